#include "request.h"

#include <cstdint>

namespace httpd {
namespace {

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!is_tchar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Visible ASCII: a request target holds no spaces, controls or bytes >= 0x80.
bool is_target(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
  }
  return true;
}

// Field values may hold spaces, tabs and bytes >= 0x80, but no other control
// byte: a CR, LF or NUL in a value is how header injection starts.
bool is_field_value(std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
  }
  return true;
}

bool is_ows(char c) {
  return c == ' ' || c == '\t';
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The length of the empty line at the start of s ("\n" or "\r\n"), or 0.
std::size_t empty_line_at(std::string_view s) {
  if (!s.empty() && s[0] == '\n') return 1;
  return s.size() >= 2 && s[0] == '\r' && s[1] == '\n' ? 2 : 0;
}

// Empty lines may precede the request line; they are not part of it.
std::string_view skip_empty_lines(std::string_view head) {
  for (std::size_t n = empty_line_at(head); n != 0; n = empty_line_at(head)) head.remove_prefix(n);
  return head;
}

// Takes the next line off rest, without its line end: LF, with the CR before
// it if there is one (the last line may have no line end at all).
std::string_view next_line(std::string_view* rest) {
  const std::size_t end = rest->find('\n');
  if (end == std::string_view::npos) {
    const std::string_view line = *rest;
    rest->remove_prefix(rest->size());
    return line;
  }
  const std::size_t length = end > 0 && (*rest)[end - 1] == '\r' ? end - 1 : end;
  const std::string_view line = rest->substr(0, length);
  rest->remove_prefix(end + 1);
  return line;
}

// Line ends are taken off by next_line(), so any CR left in a line is a bare
// one: a byte that some parsers treat as a line end and others do not.
bool has_bare_cr(std::string_view line) {
  return line.find('\r') != std::string_view::npos;
}

// "HTTP/d.d": 0 for 1.0 and 1.1, 505 for other versions, 400 for anything else.
int check_version(std::string_view v, parse_result* out) {
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || !is_digit(v[5]) || v[6] != '.' ||
      !is_digit(v[7])) {
    return 400;
  }
  if (v[5] != '1' || (v[7] != '0' && v[7] != '1')) return 505;
  out->version = std::string(v);
  out->minor_version = v[7] - '0';
  return 0;
}

// method SP request-target SP HTTP-version, each part separated by one space.
int parse_request_line(std::string_view line, parse_result* out) {
  if (line.size() > kMaxRequestLine) return 414;
  if (has_bare_cr(line)) return 400;
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return 400;
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return 400;
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!is_token(method) || !is_target(target)) return 400;
  if (const int status = check_version(line.substr(sp2 + 1), out)) return status;
  out->method = std::string(method);
  out->target = std::string(target);
  return 0;
}

// field-name ":" OWS field-value OWS. A line starting with whitespace is an
// obsolete continuation line, which is refused rather than folded.
int parse_field(std::string_view line, parse_result* out) {
  if (has_bare_cr(line)) return 400;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return 400;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trim_ows(line.substr(colon + 1));
  if (!is_token(name) || !is_field_value(value)) return 400;
  out->headers.push_back(header_field{std::string(name), std::string(value)});
  return 0;
}

// A Content-Length value: digits, possibly repeated as a list ("5, 5") by a
// proxy that merged fields. Returns false when malformed or inconsistent.
bool parse_content_length(std::string_view list, std::uint64_t* length, bool* seen) {
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view item = trim_ows(list.substr(0, comma));
    if (item.empty() || item.size() > 18) return false;
    std::uint64_t value = 0;
    for (const char c : item) {
      if (!is_digit(c)) return false;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (*seen && value != *length) return false;
    *seen = true;
    *length = value;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

const std::string* parse_result::find(std::string_view name) const {
  for (const header_field& h : headers) {
    if (equals_ignoring_case(h.name, name)) return &h.value;
  }
  return nullptr;
}

parse_result parse_request_head(const std::string& head) {
  parse_result result;
  if (head.size() > kMaxHead) {
    result.status = oversize_status(head);
    return result;
  }
  std::string_view rest = skip_empty_lines(head);
  if (rest.empty()) {
    result.status = 400;
    return result;
  }
  result.status = parse_request_line(next_line(&rest), &result);
  while (result.status == 0 && !rest.empty()) {
    const std::string_view line = next_line(&rest);
    if (line.empty()) {
      // The empty line that ends the head; nothing may follow it.
      if (!rest.empty()) result.status = 400;
      break;
    }
    result.status = parse_field(line, &result);
  }
  if (result.status != 0) result.headers.clear();
  return result;
}

int oversize_status(std::string_view partial_head) {
  const std::string_view rest = skip_empty_lines(partial_head);
  const std::size_t end = rest.find('\n');
  if (end == std::string_view::npos) return 414;
  const std::size_t length = end > 0 && rest[end - 1] == '\r' ? end - 1 : end;
  return length > kMaxRequestLine ? 414 : 431;
}

bool wants_keep_alive(const parse_result& request) {
  bool close = false;
  bool keep_alive = false;
  for (const header_field& h : request.headers) {
    if (!equals_ignoring_case(h.name, "Connection")) continue;
    close = close || list_has_token(h.value, "close");
    keep_alive = keep_alive || list_has_token(h.value, "keep-alive");
  }
  if (close) return false;
  return request.minor_version >= 1 || keep_alive;
}

bool has_body(const parse_result& request) {
  if (request.find("Transfer-Encoding") != nullptr) return true;
  std::uint64_t length = 0;
  bool seen = false;
  for (const header_field& h : request.headers) {
    if (!equals_ignoring_case(h.name, "Content-Length")) continue;
    // A malformed length is semantic_status()'s to refuse; counted as a body
    // here, so that nobody reads past it as if it were the next request.
    if (!parse_content_length(h.value, &length, &seen)) return true;
  }
  return length > 0;
}

int semantic_status(const parse_result& request) {
  int hosts = 0;
  std::uint64_t length = 0;
  bool length_seen = false;
  for (const header_field& h : request.headers) {
    if (equals_ignoring_case(h.name, "Host")) ++hosts;
    if (equals_ignoring_case(h.name, "Content-Length") &&
        !parse_content_length(h.value, &length, &length_seen)) {
      return 400;
    }
  }
  if (hosts > 1 || (hosts == 0 && request.minor_version >= 1)) return 400;
  // Both framings at once is the classic request-smuggling shape.
  if (length_seen && request.find("Transfer-Encoding") != nullptr) return 400;
  return 0;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool list_has_token(std::string_view list, std::string_view token) {
  while (true) {
    const std::size_t comma = list.find(',');
    if (equals_ignoring_case(trim_ows(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace httpd
