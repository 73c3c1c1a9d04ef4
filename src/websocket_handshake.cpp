// The opening handshake's text: heads, checks, keys and the client's URL.
#include "websocket_handshake.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace asynchat::detail {

namespace {

// Joined to the client's key by accept_value(); both ends must use this exact text or the accept
// values differ.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// A character's position here is its 6-bit value: base64() indexes by value, and key_valid()
// searches for the way back.
constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// ASCII only and independent of the locale; bytes outside A-Z come back unchanged.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool iequal(std::string_view a, std::string_view b) {
  // Equal lengths are what keep b[i] in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_token_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // The view ends before the literal's terminating NUL, so a NUL character is not found and counts
  // as no token character.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Takes three bytes at a time as 24 bits and writes four digits of 6 bits each. "Man" is 0x4D616E,
// digits 19, 22, 5, 46, so "TWFu". A short last group is padded: "M" alone gives "TQ==".
std::string base64(const unsigned char* data, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    // Bytes past the end count as zero bits and are not read; the matching digits become "="
    // below.
    const std::uint32_t b = (std::uint32_t{data[i]} << 16) |
                            (i + 1 < n ? std::uint32_t{data[i + 1]} << 8 : 0) |
                            (i + 2 < n ? data[i + 2] : 0);
    out += kBase64[(b >> 18) & 63];
    out += kBase64[(b >> 12) & 63];
    out += i + 1 < n ? kBase64[(b >> 6) & 63] : '=';
    out += i + 2 < n ? kBase64[b & 63] : '=';
  }
  return out;
}

// A field line is "name: value" with no whitespace before the colon.
bool parse_field(std::string_view line, http_fields* fields) {
  // The first colon splits the line, so a value may hold more of them: "Host: a:80" gives "a:80".
  // An empty value is accepted.
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return false;
  const std::string_view value = trim(line.substr(colon + 1));
  for (const char c : value) {
    if (c == '\0') return false;
  }
  fields->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return true;
}

// Exactly eight characters, so "HTTP/1.0", "HTTP/2" and "HTTP/1.10" all fail.
bool http_version_ok(std::string_view v) {
  // HTTP/1.1 or a later 1.x: the upgrade needs 1.1.
  return v.size() == 8 && v.substr(0, 7) == "HTTP/1." && v[7] >= '1' && v[7] <= '9';
}

}  // namespace

// On false, first_line and fields may already hold what was read before the bad line; use them
// only after true.
bool parse_http_head(std::string_view head, std::string* first_line, http_fields* fields) {
  fields->clear();
  bool first = true;
  while (true) {
    const std::size_t end = head.find("\r\n");
    // Without a further CRLF, end is npos and substr() takes the whole remainder as the last line.
    const std::string_view line = head.substr(0, end);
    // The line was cut at the first CRLF, so a CR or LF still in it stands alone.
    if (line.find_first_of("\r\n") != std::string_view::npos) return false;
    if (first) {
      if (line.empty()) return false;
      *first_line = std::string(line);
      first = false;
    } else if (line.empty() || line.front() == ' ' || line.front() == '\t' ||
               !parse_field(line, fields)) {
      return false;  // an empty line inside, an obsolete folded line, or no field
    }
    if (end == std::string_view::npos) return true;
    // Skips the line and its CRLF: for "GET / HTTP/1.1" end is 14, and the next line starts at 16.
    // A head that still ends in CRLF leaves an empty line here and is refused.
    head.remove_prefix(end + 2);
  }
}

// Writes method, target and version only once the whole line has passed, and leaves request's
// fields alone. The version's digits are not judged here; check_upgrade_request() does that.
bool parse_request_line(std::string_view line, websocket_request* request) {
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  // Exactly two spaces are allowed, so a doubled space or a space inside the target fails.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return false;
  }
  const std::string_view method = line.substr(0, sp1);
  // For "GET /c HTTP/1.1", sp1 is 3 and sp2 is 6, giving two characters from index 4: "/c".
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method) || target.empty() || version.substr(0, 5) != "HTTP/") return false;
  for (const char c : target) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could compare as negative and
    // be reported as below 0x20 rather than above 0x7E.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
  }
  request->method = std::string(method);
  request->target = std::string(target);
  request->version = std::string(version);
  return true;
}

// A missing field and an empty one both give ""; has_field() tells them apart. Repeats are joined
// in order, so a repeated version reads "13, 13" and no longer equals "13".
std::string field_value(const http_fields& fields, std::string_view name) {
  std::string joined;
  for (const auto& [n, v] : fields) {
    if (!iequal(n, name)) continue;
    if (!joined.empty()) joined += ", ";
    joined += v;
  }
  return joined;
}

bool has_field(const http_fields& fields, std::string_view name) {
  for (const auto& field : fields) {
    if (iequal(field.first, name)) return true;
  }
  return false;
}

// "a, ,b," gives "a" and "b": the blank element trims to nothing, and the last comma leaves an
// empty list that ends the loop.
std::vector<std::string> split_list(std::string_view list) {
  std::vector<std::string> items;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view item = trim(list.substr(0, comma));
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return items;
}

bool list_has_token(std::string_view list, std::string_view token) {
  for (const std::string& item : split_list(list)) {
    if (iequal(item, token)) return true;
  }
  return false;
}

// The first check that fails decides the status and the words. The method and version compare
// exactly, while the Upgrade and Connection tokens ignore case and may stand among others, as in
// "keep-alive, Upgrade".
upgrade_check check_upgrade_request(const websocket_request& request) {
  upgrade_check check;
  // Returns a copy of check with key still empty, since key is set only after the last check.
  const auto refuse = [&check](int status, const char* why) {
    check.status = status;
    check.why = why;
    return check;
  };
  if (request.method != "GET") return refuse(400, "an upgrade must be a GET");
  if (!http_version_ok(request.version)) return refuse(400, "an upgrade needs HTTP/1.1");
  if (field_value(request.fields, "Host").empty()) return refuse(400, "no Host");
  if (!list_has_token(field_value(request.fields, "Upgrade"), "websocket")) {
    return refuse(400, "not a WebSocket upgrade");
  }
  if (!list_has_token(field_value(request.fields, "Connection"), "upgrade")) {
    return refuse(400, "Connection does not name upgrade");
  }
  if (field_value(request.fields, "Sec-WebSocket-Version") != "13") {
    // With this status http_error() also adds the field naming the version to use.
    return refuse(426, "only version 13 is spoken");
  }
  const std::string key = field_value(request.fields, "Sec-WebSocket-Key");
  if (!key_valid(key)) return refuse(400, "Sec-WebSocket-Key is not 16 bytes in base64");
  check.key = key;
  return check;
}

// The default keeps the result non-null, so http_response() can append it for a status not listed.
const char* http_reason(int status) {
  switch (status) {
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 426:
      return "Upgrade Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

// Uses key as given, so it should be one that check_upgrade_request() accepted. An empty protocol
// leaves its field out.
std::string switching_protocols(const std::string& key, const std::string& protocol) {
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      accept_value(key) + "\r\n";
  if (!protocol.empty()) answer += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
  return answer + "\r\n";
}

// extra_fields goes in verbatim just before the empty line, so each field in it must bring its own
// CRLF.
std::string http_response(int status, const std::string& content_type, const std::string& body,
                          const std::string& extra_fields) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + http_reason(status) + "\r\n";
  if (!content_type.empty()) head += "Content-Type: " + content_type + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
  return head + extra_fields + "\r\n" + body;
}

std::string http_error(int status, const std::string& why) {
  const std::string extra = status == 426 ? "Sec-WebSocket-Version: 13\r\n" : "";
  // For 400 and "no Host" the body is "400 Bad Request: no Host" and a newline, 25 bytes.
  const std::string body = std::to_string(status) + " " + http_reason(status) + ": " + why + "\n";
  return http_response(status, "text/plain", body, extra);
}

// Hashes the key's base64 text as sent, not the 16 bytes it stands for. The 20-byte digest becomes
// 28 characters, the last one "=".
std::string accept_value(std::string_view key) {
  const std::string joined = std::string(key) + std::string(kGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  return base64(digest, sizeof digest);
}

bool key_valid(std::string_view key) {
  // 16 bytes make 22 base64 digits and "=="; the last digit carries 2 bits.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (std::size_t i = 0; i < 22; ++i) {
    if (kBase64.find(key[i]) == std::string_view::npos) return false;
  }
  // The last digit's low 4 bits belong to no byte and must be zero: "Q" (16) passes, "R" (17) does
  // not. The loop has already shown that find() succeeds here.
  return (kBase64.find(key[21]) & 0x0F) == 0;
}

std::string random_key() {
  unsigned char bytes[16];
  // RAND_bytes() returns 1 on success; anything else leaves no usable bytes, so no key is made.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a key");
  return base64(bytes, sizeof bytes);
}

void random_mask(unsigned char mask[4]) {
  // The size is written out because the parameter is really a pointer, whose sizeof is not 4.
  if (RAND_bytes(mask, 4) != 1) throw std::runtime_error("no random bytes for a mask");
}

// Fills out as it goes, so after false it may be partly written.
bool parse_ws_url(std::string_view url, ws_url* out, std::string* error) {
  const auto bad = [error](const char* why) {
    *error = why;
    return false;
  };
  std::string_view rest;
  if (url.substr(0, 5) == "ws://") {
    out->tls = false;
    rest = url.substr(5);
  } else if (url.substr(0, 6) == "wss://") {
    out->tls = true;
    rest = url.substr(6);
  } else {
    return bad("not a ws:// or wss:// URL");
  }
  if (rest.find('#') != std::string_view::npos) return bad("a WebSocket URL has no fragment");
  const std::size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  out->target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (out->target.front() == '?') out->target.insert(0, "/");
  // Only the authority is searched; an "@" in the path or query is fine.
  if (authority.find('@') != std::string_view::npos) return bad("user information in the URL");
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    // An IPv6 address has colons of its own, so the port is looked for only after the bracket:
    // "[::1]:8080" gives host "::1" and port "8080".
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("unclosed [ in the host");
    out->host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return bad("junk after the host");
    if (!after.empty()) port = after.substr(1);
  } else {
    // Any second colon lands in port and fails the digit test below.
    const std::size_t colon = authority.find(':');
    out->host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out->host.empty()) return bad("no host in the URL");
  unsigned long number = out->tls ? 443 : 80;
  if (!port.empty()) {
    // At most five digits, so stoul() can neither throw nor overflow; 99999 gets through to the
    // range check.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return bad("the port is not a number");
    }
    number = std::stoul(std::string(port));
    if (number == 0 || number > 65535) return bad("the port is out of range");
  }
  out->port = static_cast<std::uint16_t>(number);
  // Cuts the port and its colon but keeps any brackets: "example:8080" has 12 characters, less 4
  // and 1 leaves "example".
  out->host_field = std::string(
      authority.substr(0, port.empty() ? authority.size() : authority.size() - port.size() - 1));
  if (!port.empty() && number != (out->tls ? 443u : 80u)) {
    out->host_field += ":" + std::string(port);
  }
  return true;
}

// Puts its strings in as given. The caller must keep key, since check_upgrade_answer() needs the
// same one.
std::string client_request(const std::string& host_field, const std::string& target,
                           const std::string& key, const websocket_client_options& options) {
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host_field +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: " +
                        key + "\r\nSec-WebSocket-Version: 13\r\n";
  if (!options.origin.empty()) request += "Origin: " + options.origin + "\r\n";
  if (!options.protocols.empty()) {
    request += "Sec-WebSocket-Protocol: ";
    for (std::size_t i = 0; i < options.protocols.size(); ++i) {
      request += (i > 0 ? ", " : "") + options.protocols[i];
    }
    request += "\r\n";
  }
  for (const auto& [name, value] : options.fields) {
    request.append(name).append(": ").append(value).append("\r\n");
  }
  return request + "\r\n";
}

std::string check_upgrade_answer(std::string_view head, const std::string& key,
                                 const std::vector<std::string>& offered, std::string* protocol) {
  std::string status_line;
  http_fields fields;
  if (!parse_http_head(head, &status_line, &fields)) return "a malformed answer";
  // "HTTP/1.1 101" is 12 characters, so this length also makes the fixed positions read below
  // valid.
  if (status_line.size() < 12 || !http_version_ok(status_line.substr(0, 8)) ||
      status_line[8] != ' ') {
    return "an answer that is not HTTP/1.1: " + status_line.substr(0, 64);
  }
  // The code must end after three digits: "1010" is refused, while "101" with no reason after it
  // passes.
  if (status_line.compare(9, 3, "101") != 0 ||
      (status_line.size() > 12 && status_line[12] != ' ')) {
    return "the server answered " + status_line.substr(9, 64);
  }
  if (!list_has_token(field_value(fields, "Upgrade"), "websocket")) {
    return "the answer does not upgrade to websocket";
  }
  if (!list_has_token(field_value(fields, "Connection"), "upgrade")) {
    return "the answer's Connection does not name upgrade";
  }
  // Compared exactly, as case matters in base64. This ties the answer to the key sent in this
  // request.
  if (field_value(fields, "Sec-WebSocket-Accept") != accept_value(key)) {
    return "a wrong Sec-WebSocket-Accept";
  }
  if (!field_value(fields, "Sec-WebSocket-Extensions").empty()) {
    return "the server named an extension that was not offered";
  }
  *protocol = field_value(fields, "Sec-WebSocket-Protocol");
  // Naming no subprotocol is acceptable even when some were offered.
  if (protocol->empty()) return "";
  for (const std::string& p : offered) {
    // Exact match, case included. *protocol is already set when this fails, so use it only after
    // an empty result.
    if (p == *protocol) return "";
  }
  return "the server chose a subprotocol that was not offered";
}

}  // namespace asynchat::detail
