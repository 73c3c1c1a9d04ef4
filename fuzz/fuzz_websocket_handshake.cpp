// Fuzzes the WebSocket handshake's text (src/websocket_handshake.h): request
// heads as a server reads them, answer heads as a client reads them, and the
// client's URLs.
//
// Input: byte 0 picks what the rest is (0: a request head, 1: an answer head,
// 2: a URL), as the channel hands it over (a head without its final empty
// line).
//
// Oracles (AddressSanitizer and UBSan catch the rest):
//  - a request the checks accept has a valid key, and the answer built for
//    it is accepted by the client's check of answers for that key;
//  - a parsed head has token names and values without CR, LF or NUL, or
//    surrounding whitespace;
//  - a URL that parses has a host, a port above 0 and a target beginning
//    with '/'; the request a client builds from it parses back, passes the
//    server's checks with the same target and Host, and its answer passes
//    the client's check.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "websocket_handshake.h"

namespace {

namespace d = asynchat::detail;

// The head without its final empty line, as the channel cuts it.
std::string head_of(const std::string& text) {
  return text.substr(0, text.size() - 4);
}

void check_fields(const d::http_fields& fields) {
  for (const auto& [name, value] : fields) {
    FUZZ_CHECK(!name.empty() && name.find_first_of(" \t:\r\n") == std::string::npos, "field name");
    FUZZ_CHECK(value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos, "field value");
    FUZZ_CHECK(value.empty() || (value.front() != ' ' && value.back() != ' ' &&
                                 value.front() != '\t' && value.back() != '\t'),
               "a value with whitespace around it");
  }
}

void check_answer_accepted(const std::string& key) {
  std::string protocol;
  const std::string why =
      d::check_upgrade_answer(head_of(d::switching_protocols(key, "")), key, {}, &protocol);
  FUZZ_CHECK(why.empty(), "our own answer refused: %s", why.c_str());
}

void fuzz_request(const std::string& head) {
  std::string first;
  d::http_fields fields;
  if (!d::parse_http_head(head, &first, &fields)) return;
  check_fields(fields);
  asynchat::websocket_request request;
  if (!d::parse_request_line(first, &request)) return;
  request.fields = fields;
  const d::upgrade_check check = d::check_upgrade_request(request);
  FUZZ_CHECK(check.status == 0 || check.status == 400 || check.status == 426, "status %d",
             check.status);
  if (check.status != 0) return;
  FUZZ_CHECK(d::key_valid(check.key), "an accepted key that is not valid");
  check_answer_accepted(check.key);
}

void fuzz_answer(const std::string& head) {
  std::string protocol;
  d::check_upgrade_answer(head, "dGhlIHNhbXBsZSBub25jZQ==", {"chat"}, &protocol);
}

void fuzz_url(const std::string& url) {
  d::ws_url parsed;
  std::string error;
  if (!d::parse_ws_url(url, &parsed, &error)) {
    FUZZ_CHECK(!error.empty(), "a refused URL without a reason");
    return;
  }
  FUZZ_CHECK(!parsed.host.empty() && parsed.port > 0, "host or port");
  FUZZ_CHECK(!parsed.target.empty() && parsed.target[0] == '/', "target");
  // Only what may go into a request line and a field is sent: a URL with
  // spaces or control bytes would be refused by a server, which is fine.
  if (parsed.target.find_first_of(std::string(" \r\n\t\0", 5)) != std::string::npos ||
      parsed.host_field.find_first_of(std::string(" \r\n\t\0,", 6)) != std::string::npos) {
    return;
  }
  const std::string key = d::random_key();
  const std::string text = d::client_request(parsed.host_field, parsed.target, key, {});
  std::string first;
  d::http_fields fields;
  FUZZ_CHECK(d::parse_http_head(head_of(text), &first, &fields), "our request does not parse");
  asynchat::websocket_request request;
  if (!d::parse_request_line(first, &request)) return;  // a target with bytes >= 0x7F
  request.fields = fields;
  const d::upgrade_check check = d::check_upgrade_request(request);
  FUZZ_CHECK(check.status == 0, "our request refused: %s", check.why.c_str());
  FUZZ_CHECK(request.target == parsed.target, "the target changed");
  FUZZ_CHECK(d::field_value(request.fields, "Host") == parsed.host_field, "the Host changed");
  FUZZ_CHECK(check.key == key, "the key changed");
  check_answer_accepted(key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_input in(data, size);
  const unsigned what = in.u8() % 3;
  const std::string text = in.rest();
  if (what == 0) fuzz_request(text);
  if (what == 1) fuzz_answer(text);
  if (what == 2) fuzz_url(text);
  return 0;
}
