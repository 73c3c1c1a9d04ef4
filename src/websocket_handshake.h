// The WebSocket opening handshake's text, apart from any socket: parsing an
// HTTP head, the checks on an upgrade request and on the answer to one, the
// key and accept values, and the client's URL.
#ifndef ASYNCHAT_SRC_WEBSOCKET_HANDSHAKE_H_
#define ASYNCHAT_SRC_WEBSOCKET_HANDSHAKE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asynchat/websocket_heads.h"

namespace asynchat::detail {

using http_fields = std::vector<std::pair<std::string, std::string>>;

// Splits a head (its lines, CRLF-separated, without the empty line that
// ends it) into its first line and its fields, values trimmed. False for a
// head that is not well formed: a bare CR or LF, a folded line, a field
// without a colon or with a name that is not a token.
bool parse_http_head(std::string_view head, std::string* first_line, http_fields* fields);

// Parses "METHOD SP target SP HTTP/x.y" into request; false when malformed.
bool parse_request_line(std::string_view line, websocket_request* request);

// The values of every field called name (case-insensitively), joined as one
// comma-separated list.
std::string field_value(const http_fields& fields, std::string_view name);
// True when a field called name (case-insensitively) is present.
bool has_field(const http_fields& fields, std::string_view name);
// True when the comma-separated list holds token, compared case-insensitively.
bool list_has_token(std::string_view list, std::string_view token);
// The list's elements, trimmed; empty ones dropped.
std::vector<std::string> split_list(std::string_view list);

// What a server's checks of an upgrade request found.
struct upgrade_check {
  int status = 0;   // 0: acceptable; else the HTTP status to answer
  std::string why;  // a few words for the error body
  std::string key;  // the client's Sec-WebSocket-Key, when acceptable
};
upgrade_check check_upgrade_request(const websocket_request& request);

// The answers of the server side.
std::string switching_protocols(const std::string& key, const std::string& protocol);
std::string http_error(int status, const std::string& why);
std::string http_response(int status, const std::string& content_type, const std::string& body,
                          const std::string& extra_fields);
const char* http_reason(int status);

// Sec-WebSocket-Accept for a key: base64(SHA-1(key + the protocol's GUID)).
std::string accept_value(std::string_view key);
// True for a key that is 16 bytes in base64.
bool key_valid(std::string_view key);
// A fresh random key, and a fresh random mask.
std::string random_key();
void random_mask(unsigned char mask[4]);

// A ws:// or wss:// URL.
struct ws_url {
  bool tls = false;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string host_field;  // as the Host field gives it
  std::string target;      // path and query, at least "/"
};
// False, with *error saying why, for a URL that is not one.
bool parse_ws_url(std::string_view url, ws_url* out, std::string* error);

// The client's request, and its check of the server's answer: an empty
// string when the answer accepts the upgrade, else why not; *protocol
// receives the subprotocol the server chose.
std::string client_request(const std::string& host_field, const std::string& target,
                           const std::string& key, const websocket_client_options& options);
std::string check_upgrade_answer(std::string_view head, const std::string& key,
                                 const std::vector<std::string>& offered, std::string* protocol);

}  // namespace asynchat::detail

#endif  // ASYNCHAT_SRC_WEBSOCKET_HANDSHAKE_H_
