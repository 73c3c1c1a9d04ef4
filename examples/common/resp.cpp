/*
 * Encodes commands and rebuilds replies from framed pieces without recursion. collect() gathers
 * one unit and end_unit() parses it as a header or a bulk body, depending on in_body_; each
 * finished value then passes through complete(), which files it in the innermost open array or
 * publishes it in ready_. The byte and value counters run across all units of one reply and
 * restart only when it is whole. A failure is final, because error_ is never cleared.
 */
#include "resp.h"

#include <cstdio>
#include <limits>
#include <utility>

namespace redis {

namespace {

// Parses an optional '-' and decimal digits, nothing else, into *out. False
// for an empty string, a '+', spaces, or a value outside int64.
bool parse_int64(const std::string& s, std::int64_t* out) {
  std::size_t i = 0;
  const bool negative = !s.empty() && s[0] == '-';
  if (negative) i = 1;
  // Refuses a lone "-" as well as the empty string.
  if (i == s.size()) return false;
  // Accumulates towards the negative side, which holds one more value.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    const int digit = s[i] - '0';
    // Tests before multiplying, since signed overflow is undefined. Division truncates toward
    // zero: with value at -922337203685477580, digit 8 passes and gives exactly the minimum, while
    // digit 9 makes the bound -922337203685477579 and is refused.
    if (value < (kMin + digit) / 10) return false;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so 9223372036854775808 without a sign is out of
    // range.
    if (value == kMin) return false;
    value = -value;
  }
  *out = value;
  return true;
}

// The backslash is escaped too, as \x5c, so that an escape in the output cannot be confused with
// the same characters in the input.
std::string printable(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) {
    // Where char is signed, a byte such as 0xff would otherwise be negative and print as ffffffff.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f && c != '\\') {
      out += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    }
  }
  return out;
}

}  // namespace

std::string resp_value::describe() const {
  switch (type) {
    case kind::simple:
      return "+" + printable(text);
    case kind::error:
      return "-" + printable(text);
    case kind::integer:
      return ":" + std::to_string(integer);
    case kind::bulk:
      return "\"" + printable(text) + "\"";
    case kind::nil:
      return "nil";
    case kind::array:
      break;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += ", ";
    out += elements[i].describe();
  }
  return out + "]";
}

std::string encode_command(const std::vector<std::string>& args) {
  // Only a size estimate to save reallocations; the string still grows if the headers need more.
  std::size_t size = 16;
  for (const std::string& a : args) size += a.size() + 16;
  std::string wire;
  wire.reserve(size);
  wire += "*" + std::to_string(args.size()) + "\r\n";
  for (const std::string& a : args) {
    // The length counts bytes, so an argument may itself contain CR LF.
    wire += "$" + std::to_string(a.size()) + "\r\n";
    wire += a;
    wire += "\r\n";
  }
  return wire;
}

resp_parser::resp_parser(const resp_limits& limits) : limits_(limits) {}

bool resp_parser::collect(const std::string& piece) {
  if (failed()) return false;
  // The bytes counted plus those collected never exceed the limit, so this subtraction cannot
  // wrap, whereas adding the piece's size to them might.
  if (piece.size() > limits_.max_reply_bytes - reply_bytes_ - unit_.size()) {
    fail("a reply longer than " + std::to_string(limits_.max_reply_bytes) + " bytes");
    return false;
  }
  unit_ += piece;
  return true;
}

resp_parser::step resp_parser::end_unit() {
  if (failed()) return step::failed;
  return in_body_ ? parse_bulk_body() : parse_header();
}

resp_value resp_parser::take_reply() {
  resp_value reply = std::move(ready_);
  // A moved-from value has unspecified contents, so it is reset to a plain nil.
  ready_ = resp_value{};
  return reply;
}

resp_parser::step resp_parser::parse_header() {
  // The "\r\n" the framing removed counts toward the reply's size too.
  if (limits_.max_reply_bytes - reply_bytes_ - unit_.size() < 2) {
    return fail("a reply longer than " + std::to_string(limits_.max_reply_bytes) + " bytes");
  }
  reply_bytes_ += unit_.size() + 2;
  std::string line;
  // Takes the line and leaves unit_ empty for the next unit in one step.
  line.swap(unit_);
  if (line.empty()) return fail("an empty reply line");
  const char type = line[0];
  std::string rest = line.substr(1);
  if (type == '$') return begin_bulk(rest);
  if (type == '*') return begin_array(rest);
  resp_value value;
  if (type == '+') {
    value.type = resp_value::kind::simple;
  } else if (type == '-') {
    value.type = resp_value::kind::error;
  } else if (type == ':') {
    value.type = resp_value::kind::integer;
    if (!parse_int64(rest, &value.integer)) return fail("a malformed integer: " + printable(rest));
    // The number lives in the integer field; text stays empty for this kind.
    rest.clear();
  } else {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(type));
    return fail(std::string("an unknown reply type byte ") + hex);
  }
  value.text = std::move(rest);
  return complete(std::move(value));
}

resp_parser::step resp_parser::begin_bulk(const std::string& digits) {
  std::int64_t length = 0;
  if (!parse_int64(digits, &length) || length < -1) {
    return fail("a malformed bulk length: " + printable(digits));
  }
  if (length == -1) return complete(resp_value{});
  // Checked before anything is read or reserved for the body.
  const std::size_t left = limits_.max_reply_bytes - reply_bytes_;
  // left is tested first because left - 2 would wrap below two. The 2 is the body's own CR LF.
  if (left < 2 || static_cast<std::uint64_t>(length) > left - 2) {
    return fail("a bulk string of " + digits + " bytes, over the bound of " +
                std::to_string(limits_.max_reply_bytes) + " bytes for a reply");
  }
  // "$5" asks for 7 bytes, and "$0" still asks for 2, so an empty string has a body unit as well.
  wanted_ = static_cast<std::size_t>(length) + 2;
  unit_.reserve(wanted_);
  in_body_ = true;
  return step::count;
}

resp_parser::step resp_parser::parse_bulk_body() {
  in_body_ = false;
  reply_bytes_ += unit_.size();
  // wanted_ is at least 2, so once the sizes match, the offset of the last two bytes is valid.
  if (unit_.size() != wanted_ || unit_.compare(unit_.size() - 2, 2, "\r\n") != 0) {
    return fail("a bulk string not followed by CR LF");
  }
  resp_value value;
  value.type = resp_value::kind::bulk;
  unit_.resize(unit_.size() - 2);
  value.text.swap(unit_);
  return complete(std::move(value));
}

resp_parser::step resp_parser::begin_array(const std::string& digits) {
  std::int64_t count = 0;
  if (!parse_int64(digits, &count) || count < -1) {
    return fail("a malformed array count: " + printable(digits));
  }
  if (count == -1) return complete(resp_value{});
  // The array and every element it announces, checked before any arrives.
  if (static_cast<std::uint64_t>(count) >= limits_.max_elements - reply_values_) {
    // The array itself takes one value, hence >= above: with a limit of 65536 and nothing counted
    // yet, 65535 elements pass and 65536 do not.
    return fail("an array of " + digits + " elements, over the bound of " +
                std::to_string(limits_.max_elements) + " values for a reply");
  }
  if (open_.size() >= limits_.max_depth) {
    return fail("arrays nested deeper than " + std::to_string(limits_.max_depth));
  }
  ++reply_values_;
  resp_value array;
  array.type = resp_value::kind::array;
  // No element will arrive to close an empty array, so it is finished at once and never opened.
  if (count == 0) return complete(std::move(array));
  open_.push_back({std::move(array), static_cast<std::size_t>(count)});
  return step::line;
}

bool resp_parser::count_value() {
  if (reply_values_ >= limits_.max_elements) return false;
  ++reply_values_;
  return true;
}

// One value can close several arrays. For "*2", "*1", ":1", ":2", the 1 fills the inner array,
// which moves into the outer one; that still lacks an element, so another line is asked for. The 2
// then fills the outer array and the reply is ready.
resp_parser::step resp_parser::complete(resp_value value) {
  // An array's own value was counted when it opened.
  if (!value.is_array() && !count_value()) {
    return fail("more than " + std::to_string(limits_.max_elements) + " values in a reply");
  }
  while (!open_.empty()) {
    open_array& top = open_.back();
    top.value.elements.push_back(std::move(value));
    if (--top.left > 0) return step::line;
    value = std::move(top.value);
    open_.pop_back();
  }
  ready_ = std::move(value);
  reply_bytes_ = 0;
  reply_values_ = 0;
  return step::reply;
}

resp_parser::step resp_parser::fail(const std::string& why) {
  // The first reason is kept. It must not be empty, since failed() is judged by this string alone.
  if (error_.empty()) error_ = why;
  unit_.clear();
  open_.clear();
  return step::failed;
}

}  // namespace redis
