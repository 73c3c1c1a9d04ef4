// echo: the smallest useful asynchat server. Every line a client sends comes
// back unchanged, ending the way the client ended it (LF or CRLF); "QUIT"
// answers "bye" and ends the connection.
//
//   ./echo --port 7000        then, in another terminal:   nc 127.0.0.1 7000
//
// Two classes: echo_channel talks to one client, echo_server accepts clients
// and hands each one to the event loop, which owns it from then on.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "asynchat/asynchat.h"
#include "asynchat/event_loop.h"
#include "cli.h"

namespace {

const char kUsage[] =
    "usage: echo [--host ADDR] [--port N]\n"
    "  Echoes every line back. QUIT ends the connection.\n"
    "  --host ADDR  address to listen on (default 127.0.0.1)\n"
    "  --port N     port to listen on (default 0: any free port)\n";

// Queued as output, a null producer means "close once everything queued
// before me has been written". Naming it makes the intent readable.
producer* const kCloseWhenDone = nullptr;

// Without a limit, a client that never sends a newline would make us buffer
// its input for ever.
constexpr std::size_t kMaxLine = 64 * 1024;

class echo_channel : public async_chat {
 public:
  explicit echo_channel(int fd) : async_chat(fd) {
    // "\n" ends LF and CRLF lines alike; found_terminator() strips the "\r".
    set_terminator("\n");
  }

  // Input arrives in pieces of any size (part of a line, a whole one, or
  // nothing at all), so the line is assembled here.
  void collect_incoming_data(const std::string& data) override {
    if (closing_) return;  // the client is going away; ignore what it still sends
    if (line_.size() + data.size() > kMaxLine) return refuse_long_line();
    line_ += data;
  }

  // line_ now holds one complete line, without the "\n".
  void found_terminator() override {
    if (closing_) return;
    std::string eol = "\n";
    if (!line_.empty() && line_.back() == '\r') {
      line_.pop_back();
      eol = "\r\n";
    }
    if (line_ == "QUIT") {
      send("bye" + eol);
      close_after_reply();
    } else {
      send(line_ + eol);
    }
    line_.clear();
  }

  // Called when the client ends its stream and when our queued close is
  // carried out. There is nothing to clean up, and the default would print
  // "unhandled close" for every client; the loop closes the socket itself.
  void handle_close() override {}

 private:
  void refuse_long_line() {
    send("error: line longer than " + std::to_string(kMaxLine) + " bytes\n");
    close_after_reply();
  }

  // Replies queued before the close request are written first, so the client
  // receives them and then sees the connection end.
  void close_after_reply() {
    closing_ = true;
    line_.clear();
    send(kCloseWhenDone);
  }

  std::string line_;
  bool closing_ = false;
};

class echo_server : public dispatcher {
 public:
  // Called while connections are waiting. Each accepted socket becomes a
  // channel owned by the loop, which destroys it after it closes.
  void handle_accept() override {
    for (int fd = accept(); fd >= 0; fd = accept()) {
      loop()->add(std::make_unique<echo_channel>(fd));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const cli::options options(argc, argv, kUsage);
  event_loop loop;
  // Before announcing: a SIGTERM sent as soon as we say "listening" must
  // already stop the loop instead of killing the process.
  loop.stop_on_signals();

  auto* server = loop.add(std::make_unique<echo_server>());
  if (!server->listen(options.host(), options.port())) {
    std::fprintf(stderr, "echo: cannot listen on %s:%u: %s\n", options.host().c_str(),
                 options.port(), std::strerror(errno));
    return 1;
  }
  cli::announce(options.host(), server->local_port());
  loop.run();  // returns after SIGINT or SIGTERM
  return 0;
}
