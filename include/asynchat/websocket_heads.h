// The opening handshake's values, as a WebSocket channel's user sees them:
// the request head a server channel received (websocket_channel's request
// hook gets it) and what a client channel sends beyond the required
// fields. Plain values, owned by whoever holds them; the handshake's own
// parsing and checks (internal) build on these and on nothing of the
// channel's. See asynchat/websocket.h for the channel.
#ifndef ASYNCHAT_WEBSOCKET_HEADS_H_
#define ASYNCHAT_WEBSOCKET_HEADS_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asynchat/export.h"

namespace asynchat {

class tls_context;

// An HTTP request head as a server channel received it.
struct ASYNCHAT_EXPORT websocket_request {
  std::string method;   // "GET"
  std::string target;   // "/chat?room=1", as sent
  std::string version;  // "HTTP/1.1"
  // The fields in the order sent: names as sent, values without the
  // whitespace around them.
  std::vector<std::pair<std::string, std::string>> fields;

  // The values of every field called name (compared case-insensitively),
  // joined with ", " as HTTP lists are; empty when there is none.
  std::string field(std::string_view name) const;
  bool has_field(std::string_view name) const;
  // The request asks for a WebSocket upgrade (its Upgrade field names
  // "websocket"), whether or not the rest of it is acceptable.
  bool is_upgrade() const;
};

// What a client channel sends beyond the required fields.
struct websocket_client_options {
  // Sent as the Origin field when not empty (browsers always send one).
  std::string origin;
  // Subprotocols to offer, most preferred first; the server may pick one
  // (protocol()) and may pick none. An answer naming one not offered fails
  // the handshake.
  std::vector<std::string> protocols;
  // Further fields for the request ("Authorization", "Cookie"); names and
  // values must not hold CR or LF.
  std::vector<std::pair<std::string, std::string>> fields;
  // For wss://: the context to verify the server with (read during open()
  // only; the connection keeps what it needs). nullptr: a client context
  // that trusts the system's CAs.
  const tls_context* tls = nullptr;
  // The Sec-WebSocket-Key to send. Leave it empty: a fresh random key is then
  // made for every handshake, as the protocol requires. Only tests that
  // replay a recorded server answer fix it.
  std::string key;
};

}  // namespace asynchat

#endif  // ASYNCHAT_WEBSOCKET_HEADS_H_
