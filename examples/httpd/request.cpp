#include "request.h"

#include <cstdint>

namespace httpd {
namespace {

constexpr std::string_view kCrlf = "\r\n";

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

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Empty lines may precede the request line; they are not part of it.
std::string_view skip_empty_lines(std::string_view head) {
  while (head.substr(0, 2) == kCrlf) head.remove_prefix(2);
  return head;
}

// Takes the next line off rest, without its CRLF (the last line may lack one).
std::string_view next_line(std::string_view* rest) {
  const std::size_t end = rest->find(kCrlf);
  const std::string_view line = rest->substr(0, end);
  rest->remove_prefix(end == std::string_view::npos ? rest->size() : end + 2);
  return line;
}

bool has_bare_cr_or_lf(std::string_view line) {
  return line.find_first_of("\r\n") != std::string_view::npos;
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
  if (has_bare_cr_or_lf(line)) return 400;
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
  if (has_bare_cr_or_lf(line)) return 400;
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
    if (iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

parse_result parse_request_head(const std::string& head) {
  parse_result result;
  std::string_view rest = head;
  if (rest.size() >= 4 && rest.substr(rest.size() - 4) == "\r\n\r\n") rest.remove_suffix(4);
  if (rest.size() > kMaxHead) {
    result.status = oversize_status(rest);
    return result;
  }
  rest = skip_empty_lines(rest);
  if (rest.empty()) {
    result.status = 400;
    return result;
  }
  result.status = parse_request_line(next_line(&rest), &result);
  while (result.status == 0 && !rest.empty()) {
    result.status = parse_field(next_line(&rest), &result);
  }
  if (result.status != 0) result.headers.clear();
  return result;
}

int oversize_status(std::string_view partial_head) {
  const std::string_view rest = skip_empty_lines(partial_head);
  const std::size_t end = rest.find(kCrlf);
  return (end == std::string_view::npos || end > kMaxRequestLine) ? 414 : 431;
}

bool wants_keep_alive(const parse_result& request) {
  bool close = false;
  bool keep_alive = false;
  for (const header_field& h : request.headers) {
    if (!iequals(h.name, "Connection")) continue;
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
    if (!iequals(h.name, "Content-Length")) continue;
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
    if (iequals(h.name, "Host")) ++hosts;
    if (iequals(h.name, "Content-Length") &&
        !parse_content_length(h.value, &length, &length_seen)) {
      return 400;
    }
  }
  if (hosts > 1 || (hosts == 0 && request.minor_version >= 1)) return 400;
  // Both framings at once is the classic request-smuggling shape.
  if (length_seen && request.find("Transfer-Encoding") != nullptr) return 400;
  return 0;
}

bool list_has_token(std::string_view list, std::string_view token) {
  while (true) {
    const std::size_t comma = list.find(',');
    if (iequals(trim_ows(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace httpd
