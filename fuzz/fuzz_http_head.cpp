// Fuzzes the httpd example's request head parser, the responses built from
// what it returns, the readers of the validator and Range fields, and the
// access log's escaping. The input is one request head as the channel hands
// it over (its lines, ending with CRLF or LF, before the empty line), so
// seeds are plain HTTP text.
//
// Oracles (AddressSanitizer and UBSan catch out-of-bounds reads and the like):
//  - parse_request_head() answers 0, 400, 414, 431 or 505; oversize_status()
//    answers 414 or 431; semantic_status() 0 or 400.
//  - A head parsed with status 0 has a token method, a non-empty target of
//    visible ASCII, version "HTTP/1.0" or "HTTP/1.1" with the matching minor
//    version, and its request line, after any leading empty lines (CRLF or
//    LF), is exactly "method SP target SP version", followed by the end of the
//    input or a line end. Every header name is a token; no value holds CR, LF
//    or NUL, or begins or ends with a space or tab.
//  - An HTTP/1.1 head that semantic_status() accepts has exactly one Host.
//  - decode_target_path() answers 0, 400 or 404; with 0 the path begins with
//    '/' and holds no NUL and no ".." segment.
//  - Every response head built for the outcome is well formed: a status line
//    "HTTP/1.1 NNN reason", then "Name: value" lines, each ending CRLF, then
//    one empty line; no other CR or LF; Content-Length equals the length set
//    (and is absent from a 304); an error body reads "NNN reason\n".
//  - parse_range() of any field value (the input's first line, and every
//    header value) against a size: a part lies within the file, and only a
//    non-empty file has parts or unsatisfiable ranges. parse_http_date() of
//    the same values, when it reads a date, reads its IMF-fixdate back as the
//    same time. An entity tag selects itself in If-None-Match, weak or not,
//    and in If-Match and If-Range only when strong; any value may be
//    compared with it. A parsed head without If-Match, If-None-Match,
//    If-Modified-Since or If-Unmodified-Since has no precondition to fail.
//  - The access log fields of a request are printable ASCII only, bounded by
//    the field limits, with exactly six quotes (the three fields' own).
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "access_log.h"
#include "conditional.h"
#include "fs_path.h"
#include "fuzz_input.h"
#include "http_date.h"
#include "mime.h"
#include "request.h"
#include "response.h"

namespace {

bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool is_visible_ascii(std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
  }
  return true;
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void check_request_line(const std::string& head, const httpd::parse_result& r) {
  FUZZ_CHECK(is_token(r.method), "method is not a token");
  FUZZ_CHECK(!r.target.empty() && is_visible_ascii(r.target), "bad target");
  FUZZ_CHECK(r.version == "HTTP/1.0" || r.version == "HTTP/1.1", "version %s", r.version.c_str());
  FUZZ_CHECK(r.minor_version == r.version[7] - '0', "minor version %d", r.minor_version);
  std::string_view rest = head;
  while (rest.substr(0, 2) == "\r\n" || rest.substr(0, 1) == "\n") {
    rest.remove_prefix(rest[0] == '\n' ? 1 : 2);
  }
  const std::string line = r.method + " " + r.target + " " + r.version;
  FUZZ_CHECK(rest.substr(0, line.size()) == line, "the request line is not what was parsed");
  const std::string_view after = rest.substr(line.size());
  FUZZ_CHECK(after.empty() || after.substr(0, 2) == "\r\n" || after.front() == '\n',
             "the request line goes on");
}

void check_fields(const httpd::parse_result& r) {
  int hosts = 0;
  for (const httpd::header_field& h : r.headers) {
    FUZZ_CHECK(is_token(h.name), "header name is not a token");
    FUZZ_CHECK(h.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
               "CR, LF or NUL in a header value");
    const bool padded = !h.value.empty() && (h.value.front() == ' ' || h.value.front() == '\t' ||
                                             h.value.back() == ' ' || h.value.back() == '\t');
    FUZZ_CHECK(!padded, "header value keeps surrounding whitespace");
    if (ieq(h.name, "Host")) ++hosts;
  }
  const int semantic = httpd::semantic_status(r);
  FUZZ_CHECK(semantic == 0 || semantic == 400, "semantic status %d", semantic);
  if (semantic == 0 && r.minor_version == 1) FUZZ_CHECK(hosts == 1, "%d Host fields", hosts);
  httpd::wants_keep_alive(r);
  httpd::has_body(r);
}

void check_target_path(const std::string& target) {
  std::string path;
  const int status = httpd::decode_target_path(target, &path);
  FUZZ_CHECK(status == 0 || status == 400 || status == 404, "path status %d", status);
  if (status != 0) return;
  FUZZ_CHECK(!path.empty() && path.front() == '/', "path does not begin with '/'");
  FUZZ_CHECK(path.find('\0') == std::string::npos, "NUL in path");
  const std::string bounded = "/" + path + "/";
  FUZZ_CHECK(bounded.find("/../") == std::string::npos, "\"..\" segment in path");
  httpd::raw_target_path(target);
  httpd::content_type_for(path);
}

// Splits off the next CRLF-terminated line; false when there is none.
bool take_line(std::string_view* rest, std::string_view* line) {
  const std::size_t end = rest->find("\r\n");
  if (end == std::string_view::npos) return false;
  *line = rest->substr(0, end);
  rest->remove_prefix(end + 2);
  return true;
}

void check_response(const httpd::response_head& head) {
  const std::string text = httpd::format_head(head);
  std::string_view rest = text;
  std::string_view line;
  FUZZ_CHECK(take_line(&rest, &line), "no status line");
  const std::string status_line =
      "HTTP/1.1 " + std::to_string(head.status) + " " + httpd::reason_phrase(head.status);
  FUZZ_CHECK(line == status_line, "status line");
  bool length_seen = false;
  while (take_line(&rest, &line) && !line.empty()) {
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string_view::npos, "bare CR or LF");
    const std::size_t colon = line.find(": ");
    FUZZ_CHECK(colon != std::string_view::npos && is_token(line.substr(0, colon)),
               "malformed field line");
    if (ieq(line.substr(0, colon), "Content-Length")) {
      FUZZ_CHECK(!length_seen, "two Content-Length fields");
      length_seen = true;
      FUZZ_CHECK(line.substr(colon + 2) == std::to_string(head.content_length),
                 "Content-Length differs from the length set");
    }
  }
  FUZZ_CHECK(line.empty() && rest.empty(), "the head does not end with one empty line");
  FUZZ_CHECK(length_seen == (head.status != 304), "Content-Length present with 304 or absent");
  const std::string body = httpd::error_body(head.status);
  FUZZ_CHECK(body == std::to_string(head.status) + " " + httpd::reason_phrase(head.status) + "\n",
             "error body");
}

// The responses the server would build: an error for a refused head, a
// redirect and a file response for an accepted one.
void check_responses(const httpd::parse_result& r, std::size_t size) {
  httpd::response_head head;
  head.content_length = size;
  if (r.status != 0) {
    head.status = r.status;
    head.content_type = "text/plain; charset=utf-8";
    head.connection = httpd::connection_field::close;
    return check_response(head);
  }
  head.status = 301;
  head.location = std::string(httpd::raw_target_path(r.target)) + "/";
  check_response(head);
  head.status = 200;
  head.location.clear();
  head.content_type = httpd::content_type_for(r.target);
  head.connection = httpd::wants_keep_alive(r) ? httpd::connection_field::keep_alive
                                               : httpd::connection_field::close;
  const httpd::entity_tag tag(size, static_cast<std::int64_t>(size) * 1000003);
  head.etag = tag.view();
  head.last_modified = static_cast<std::time_t>(size) * 7919;
  head.accept_ranges = true;
  head.cache_control = "no-cache";
  check_response(head);
  for (const int status : {206, 304, 416, 503}) {
    head.status = status;
    head.range_first = size / 3;
    head.range_last = size / 2;
    head.complete_length = size;
    head.retry_after = status == 503 ? 1 : 0;
    check_response(head);
  }
}

void check_range(std::string_view value, std::uint64_t size) {
  const httpd::byte_range range = httpd::parse_range(value, size);
  if (range.what == httpd::byte_range::kind::part) {
    FUZZ_CHECK(range.first <= range.last && range.last < size, "range %llu-%llu of %llu",
               static_cast<unsigned long long>(range.first),
               static_cast<unsigned long long>(range.last), static_cast<unsigned long long>(size));
  }
  if (range.what != httpd::byte_range::kind::whole)
    FUZZ_CHECK(size > 0, "a range of an empty file");
}

void check_field_value(std::string_view value, std::uint64_t size) {
  // Small sizes too, where the numbers in a value often reach the end.
  check_range(value, size);
  for (std::uint64_t small = 0; small <= 40; ++small) check_range(value, small);
  std::time_t t = 0;
  if (httpd::parse_http_date(value, &t)) {
    std::time_t back = 0;
    FUZZ_CHECK(httpd::parse_http_date(httpd::imf_fixdate(t), &back) && back == t,
               "a date does not read back");
  }
  const httpd::entity_tag tag(size, static_cast<std::int64_t>(value.size()) << 20);
  const std::string weak = "W/" + std::string(tag.view());
  FUZZ_CHECK(httpd::none_match_selects(tag.view(), tag.view()), "a tag does not select itself");
  FUZZ_CHECK(httpd::none_match_selects(weak, tag.view()), "a weak tag does not select its own");
  FUZZ_CHECK(httpd::strong_match(tag.view(), tag.view()), "a tag does not match itself");
  FUZZ_CHECK(!httpd::strong_match(weak, tag.view()), "a weak tag matches strongly");
  FUZZ_CHECK(httpd::match_selects(tag.view(), tag.view()), "If-Match misses its own tag");
  FUZZ_CHECK(!httpd::match_selects(weak, tag.view()), "If-Match takes a weak tag");
  httpd::none_match_selects(value, tag.view());
  httpd::match_selects(value, tag.view());
  httpd::strong_match(value, tag.view());
}

void check_preconditions(const httpd::parse_result& r, std::uint64_t size) {
  const httpd::entity_tag tag(size, static_cast<std::int64_t>(size) << 20);
  const auto modified = static_cast<std::time_t>(size) * 7919;
  const httpd::precondition p = httpd::evaluate_preconditions(r, tag.view(), modified);
  bool conditional = false;
  for (const httpd::header_field& h : r.headers) {
    for (const char* name :
         {"If-Match", "If-None-Match", "If-Modified-Since", "If-Unmodified-Since"}) {
      conditional = conditional || httpd::equals_ignoring_case(h.name, name);
    }
  }
  FUZZ_CHECK(conditional || p == httpd::precondition::proceed,
             "a precondition decided without a conditional field");
}

void check_log_fields(const httpd::parse_result* r) {
  httpd::request_fields fields;
  httpd::access_log::describe(r, &fields);
  const std::string& text = fields.text;
  FUZZ_CHECK(
      text.size() <= httpd::kMaxRequestField + httpd::kMaxRefererField + httpd::kMaxAgentField + 8,
      "log fields of %zu bytes", text.size());
  int quotes = 0;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    FUZZ_CHECK(u >= 0x20 && u < 0x7f, "byte 0x%02x in the log fields", u);
    quotes += c == '"' ? 1 : 0;
  }
  FUZZ_CHECK(quotes == 6, "%d quotes in the log fields", quotes);
  FUZZ_CHECK(fields.split < text.size() && text[fields.split] == ' ', "split misplaced");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string head(reinterpret_cast<const char*>(data), size);
  const int oversize = httpd::oversize_status(head);
  FUZZ_CHECK(oversize == 414 || oversize == 431, "oversize status %d", oversize);

  const httpd::parse_result r = httpd::parse_request_head(head);
  const int s = r.status;
  FUZZ_CHECK(s == 0 || s == 400 || s == 414 || s == 431 || s == 505, "status %d", s);
  if (s == 0) {
    check_request_line(head, r);
    check_fields(r);
    check_target_path(r.target);
    for (const httpd::header_field& h : r.headers) check_field_value(h.value, size);
    check_preconditions(r, size);
  }
  check_field_value(std::string_view(head).substr(0, head.find('\n')), size);
  check_log_fields(s == 0 ? &r : nullptr);
  check_responses(r, size);
  return 0;
}
