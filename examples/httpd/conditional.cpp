#include "conditional.h"

#include <limits>

#include "http_date.h"
#include "request.h"

namespace httpd {
namespace {

constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();

// etagc: any visible byte but '"', and obs-text.
bool is_etagc(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u == 0x21 || (u >= 0x23 && u != 0x7f);
}

// Takes one entity-tag, [W/] DQUOTE *etagc DQUOTE, off the front of *rest and
// returns its opaque part (with the quotes) in *opaque; *weak tells whether
// it was W/. False if *rest does not start with one.
bool take_entity_tag(std::string_view* rest, std::string_view* opaque, bool* weak) {
  std::string_view s = *rest;
  *weak = s.substr(0, 2) == "W/";
  if (*weak) s.remove_prefix(2);
  if (s.empty() || s.front() != '"') return false;
  std::size_t end = 1;
  while (end < s.size() && is_etagc(s[end])) ++end;
  if (end >= s.size() || s[end] != '"') return false;
  *opaque = s.substr(0, end + 1);
  rest->remove_prefix(rest->size() - s.size() + end + 1);
  return true;
}

// Whether an If-Match or If-None-Match value selects etag: "*", or a
// comma-separated list holding a tag whose opaque part equals etag's; under
// the strong comparison a weak tag never does. A malformed list selects
// nothing.
bool list_selects(std::string_view field, std::string_view etag, bool strong) {
  field = trim_ows(field);
  if (field == "*") return true;
  // A list may hold empty elements ("a, , b"); each element is one tag.
  while (true) {
    field = trim_ows(field);
    if (!field.empty() && field.front() == ',') {
      field.remove_prefix(1);
      continue;
    }
    if (field.empty()) return false;
    std::string_view opaque;
    bool weak = false;
    if (!take_entity_tag(&field, &opaque, &weak)) return false;
    if (opaque == etag && !(strong && weak)) return true;
    field = trim_ows(field);
    if (!field.empty() && field.front() != ',') return false;
  }
}

// Digits to a number; kHuge for more digits than fit (a position beyond any
// file). False if s is empty or holds anything but digits.
bool read_number(std::string_view s, std::uint64_t* value) {
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    v = v > (kHuge - digit) / 10 ? kHuge : v * 10 + digit;
  }
  *value = v;
  return true;
}

void append_hex(char* out, std::size_t* at, std::uint64_t v) {
  static const char kHex[] = "0123456789abcdef";
  char digits[16];
  int n = 0;
  do {
    digits[n++] = kHex[v & 15];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out[(*at)++] = digits[--n];
}

}  // namespace

entity_tag::entity_tag(std::uint64_t size, std::int64_t mtime_ns) {
  text_[size_++] = '"';
  append_hex(text_, &size_, size);
  text_[size_++] = '-';
  append_hex(text_, &size_, static_cast<std::uint64_t>(mtime_ns));
  text_[size_++] = '"';
}

bool none_match_selects(std::string_view field, std::string_view etag) {
  return list_selects(field, etag, false);
}

bool match_selects(std::string_view field, std::string_view etag) {
  return list_selects(field, etag, true);
}

precondition evaluate_preconditions(const parse_result& request, std::string_view etag,
                                    std::time_t modified) {
  int match_fields = 0;
  int none_match_fields = 0;
  bool match = false;
  bool none_match = false;
  for (const header_field& h : request.headers) {
    if (equals_ignoring_case(h.name, "If-Match")) {
      ++match_fields;
      match = match || match_selects(h.value, etag);
    } else if (equals_ignoring_case(h.name, "If-None-Match")) {
      ++none_match_fields;
      none_match = none_match || none_match_selects(h.value, etag);
    }
  }
  std::time_t date = 0;
  if (match_fields > 0) {
    if (!match) return precondition::failed;
  } else if (const std::string* since = request.find("If-Unmodified-Since")) {
    if (parse_http_date(*since, &date) && modified > date) return precondition::failed;
  }
  if (none_match_fields > 0) return none_match ? precondition::not_modified : precondition::proceed;
  const std::string* since = request.find("If-Modified-Since");
  if (since != nullptr && parse_http_date(*since, &date) && modified <= date)
    return precondition::not_modified;
  return precondition::proceed;
}

bool strong_match(std::string_view tag, std::string_view etag) {
  tag = trim_ows(tag);
  return !tag.empty() && tag.front() == '"' && tag == etag;
}

byte_range parse_range(std::string_view field, std::uint64_t size) {
  byte_range result;
  field = trim_ows(field);
  // The unit is case-insensitive; "bytes" is the only one there is.
  if (!equals_ignoring_case(field.substr(0, 6), "bytes=")) return result;
  const std::string_view ranges = trim_ows(field.substr(6));
  if (size == 0 || ranges.find(',') != std::string_view::npos) return result;
  const std::size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return result;
  const std::string_view first_text = trim_ows(ranges.substr(0, dash));
  const std::string_view last_text = trim_ows(ranges.substr(dash + 1));
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (first_text.empty()) {
    // "-n": the last n bytes; "-0" asks for none of them.
    if (!read_number(last_text, &last)) return result;
    if (last == 0) {
      result.what = byte_range::kind::unsatisfiable;
      return result;
    }
    result.what = byte_range::kind::part;
    result.first = last >= size ? 0 : size - last;
    result.last = size - 1;
    return result;
  }
  if (!read_number(first_text, &first)) return result;
  if (last_text.empty()) {
    last = size - 1;
  } else if (!read_number(last_text, &last) || last < first) {
    return result;  // "5-2" is malformed: the field is ignored
  }
  if (first >= size) {
    result.what = byte_range::kind::unsatisfiable;
    return result;
  }
  result.what = byte_range::kind::part;
  result.first = first;
  result.last = last >= size ? size - 1 : last;
  return result;
}

}  // namespace httpd
