// A WebSocket echo peer built on the library, for the tests that run it
// against an independent implementation (tests/websocket/*.mjs).
//
//   ws_peer server [options]       listens on 127.0.0.1, prints "port N"
//   ws_peer client URL [options]   connects, runs until the connection ends
//
// Both sides echo every message with its kind. A text message that starts
// with "!" is a command instead: "!close CODE REASON" starts the closing
// handshake, "!ping PAYLOAD" pings. Events go to standard output, one line
// each: "open TARGET PROTOCOL" (the server) or "open PROTOCOL" (the client),
// "pong PAYLOAD", "close CODE REASON".
//
// The server answers a plain GET for /page with a page, refuses the origin
// http://refused.example, and picks the subprotocol "echo" when offered.
//
// Options: --max-message N, --max-frame N, --handshake-timeout MS,
// --close-timeout MS, --tls CERT KEY (server), --ca FILE (client),
// --protocol NAME (client, repeatable), --origin ORIGIN (client).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "asynchat/event_loop.h"
#include "asynchat/listener.h"
#include "asynchat/tls.h"
#include "asynchat/websocket.h"

namespace {

struct options {
  std::string mode;
  std::string url;
  asynchat::websocket_limits limits;
  std::string cert, key, ca;
  asynchat::websocket_client_options client;
};

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

class echo_peer : public asynchat::websocket_channel {
 public:
  using websocket_channel::websocket_channel;

  request_action on_request(const asynchat::websocket_request& request) override {
    if (request.target == "/page" && !request.is_upgrade()) {
      send_http_response(200, "text/html", "<p>page</p>\n");
      return request_action::answered;
    }
    return request_action::upgrade;
  }
  bool accept_origin(const std::string& origin) override {
    return origin != "http://refused.example";
  }
  std::string select_protocol(const std::vector<std::string>& offered) override {
    for (const std::string& p : offered) {
      if (p == "echo") return p;
    }
    return "";
  }

  void on_open() override {
    say(is_server() ? "open " + request().target + " " + protocol() : "open " + protocol());
  }
  void on_message(message_kind kind, std::string& data) override {
    if (kind == message_kind::text && data.compare(0, 7, "!close ") == 0) {
      const std::size_t space = data.find(' ', 7);
      const int code = std::atoi(data.c_str() + 7);
      send_close(static_cast<std::uint16_t>(code),
                 space == std::string::npos ? "" : data.substr(space + 1));
      return;
    }
    if (kind == message_kind::text && data.compare(0, 6, "!ping ") == 0) {
      ping(data.substr(6));
      return;
    }
    send_message(kind, std::move(data));
  }
  void on_pong(const std::string& payload) override { say("pong " + payload); }
  void on_close(int code, const std::string& reason) override {
    say("close " + std::to_string(code) + " " + reason);
  }
};

bool parse(int argc, char** argv, options* o) {
  if (argc < 2) return false;
  o->mode = argv[1];
  int i = 2;
  if (o->mode == "client") {
    if (argc < 3) return false;
    o->url = argv[i++];
  } else if (o->mode != "server") {
    return false;
  }
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--max-message" && has_value) {
      o->limits.max_message = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--max-frame" && has_value) {
      o->limits.max_frame = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--handshake-timeout" && has_value) {
      o->limits.handshake_timeout = std::chrono::milliseconds(std::atoi(argv[++i]));
    } else if (a == "--close-timeout" && has_value) {
      o->limits.close_timeout = std::chrono::milliseconds(std::atoi(argv[++i]));
    } else if (a == "--tls" && i + 2 < argc) {
      o->cert = argv[++i];
      o->key = argv[++i];
    } else if (a == "--ca" && has_value) {
      o->ca = argv[++i];
    } else if (a == "--protocol" && has_value) {
      o->client.protocols.emplace_back(argv[++i]);
    } else if (a == "--origin" && has_value) {
      o->client.origin = argv[++i];
    } else {
      return false;
    }
  }
  return true;
}

int run_server(const options& o) {
  std::unique_ptr<asynchat::tls_context> tls;
  if (!o.cert.empty()) {
    asynchat::tls_config config;
    config.cert_file = o.cert;
    config.key_file = o.key;
    tls = std::make_unique<asynchat::tls_context>(config);
  }
  asynchat::event_loop loop;
  loop.stop_on_signals();
  const asynchat::websocket_limits limits = o.limits;
  auto* server = loop.add(
      std::make_unique<asynchat::listener>([&tls, limits](int fd) -> std::unique_ptr<dispatcher> {
        auto peer = std::make_unique<echo_peer>(fd, limits);
        if (tls && !peer->start_tls(*tls)) return nullptr;
        return peer;
      }));
  if (!server->listen("127.0.0.1", 0)) {
    std::fprintf(stderr, "listen: %s\n", server->error_text().c_str());
    return 1;
  }
  say("port " + std::to_string(server->local_port()));
  loop.run();
  return 0;
}

int run_client(options o) {
  std::unique_ptr<asynchat::tls_context> tls;
  if (!o.ca.empty()) {
    asynchat::tls_config config;
    config.side = asynchat::tls_side::client;
    config.ca_file = o.ca;
    tls = std::make_unique<asynchat::tls_context>(config);
    o.client.tls = tls.get();
  }
  asynchat::event_loop loop;
  auto* client = loop.add(std::make_unique<echo_peer>(o.limits));
  if (!client->open(o.url, o.client)) {
    say("close 1006 " + client->error_text());
    return 1;
  }
  while (loop.size() > 0) loop.run_once();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  if (!parse(argc, argv, &o)) {
    std::fprintf(stderr, "usage: ws_peer server|client URL [options]\n");
    return 2;
  }
  return o.mode == "server" ? run_server(o) : run_client(o);
}
