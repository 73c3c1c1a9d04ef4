// echo: the smallest useful asynchat server. Every line a client sends comes
// back unchanged, ending the way the client ended it (LF or CRLF); "QUIT"
// answers "bye" and ends the connection.
//
//   ./echo --port 7000        then, in another terminal:   nc 127.0.0.1 7000
//
// One class of its own: echo_channel (echo_channel.h) talks to one client.
// The library's listener accepts clients and hands each one, as an
// echo_channel, to the event loop, which owns it from then on.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "asynchat/event_loop.h"
#include "asynchat/listener.h"
#include "cli.h"
#include "echo_channel.h"

namespace {

const char kUsage[] =
    "usage: echo [--host ADDR] [--port N] [--idle-timeout SECONDS] [--drain SECONDS]\n"
    "  Echoes every line back. QUIT ends the connection.\n"
    "  --host ADDR             address to listen on (default 127.0.0.1)\n"
    "  --port N                port to listen on (default 0: any free port)\n"
    "  --idle-timeout SECONDS  close a client that sends no whole line and takes\n"
    "                          none of its replies for this long (default 300, 0: never)\n"
    "  --drain SECONDS         on SIGINT or SIGTERM, let replies in flight finish for at\n"
    "                          most this long (default 5); a second signal, or the end\n"
    "                          of that time, resets the rest\n"
    "  --help, --version       this text; the program's version\n";

}  // namespace

int main(int argc, char** argv) {
  const cli::options options(argc, argv, "echo", kUsage, {"idle-timeout", "drain"});
  const std::chrono::seconds idle_timeout(options.number("idle-timeout", 300, 0, 86400));
  const std::chrono::seconds drain(options.number("drain", 5, 0, 3600));
  asynchat::event_loop loop;
  // Before announcing: a SIGTERM sent as soon as we say "listening" must
  // already stop the loop instead of killing the process.
  loop.stop_on_signals();

  // Each accepted socket becomes an echo_channel owned by the loop, which
  // destroys it after it closes.
  auto* server = loop.add(
      std::make_unique<asynchat::listener>(asynchat::listener::of<echo_channel>(idle_timeout)));
  if (!server->listen(options.host(), options.port())) {
    std::fprintf(stderr, "echo: cannot listen: %s\n", server->error_text().c_str());
    return 1;
  }
  cli::announce(options.host(), server->local_port());
  loop.run();  // returns after SIGINT or SIGTERM
  // The listener closes and the clients get what they were sent; a second
  // signal ends the drain (see event_loop::shutdown()).
  cli::announce_drain("echo", drain, "replies");
  loop.shutdown(drain);
  return 0;
}
