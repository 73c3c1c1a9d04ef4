// chat: a chat room. A client's first line is its nickname; every later line
// goes to all the other members as "nick: text". Joins and leaves are
// announced with "* nick joined" and "* nick left", and "/quit" leaves.
//
//   ./chat --port 7001        then, in two terminals:   nc 127.0.0.1 7001
//
// Browsers join the same room: the port also answers HTTP with the chat page
// (http://127.0.0.1:7001/), whose WebSocket makes a member like any other
// (chat_door.h tells the two kinds of client apart, web_member.h relays).
//
// What it shows beyond the echo example: one channel sending on other
// channels from inside its own callback (a message fans out to the room, see
// chat_room.h), shared state, the room, that outlives the channels
// registered in it, and a socket handed from one channel to another once the
// first bytes say what protocol it speaks.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "asynchat/event_loop.h"
#include "asynchat/listener.h"
#include "chat_door.h"
#include "chat_room.h"
#include "cli.h"

namespace {

const char kUsage[] =
    "usage: chat [--host ADDR] [--port N] [--nick-timeout SECONDS] [--idle-timeout SECONDS]\n"
    "            [--drain SECONDS]\n"
    "  A chat room: the first line is your nickname, /quit leaves. Browsers join the\n"
    "  same room from the page served on the same port (http://HOST:PORT/).\n"
    "  --host ADDR             address to listen on (default 127.0.0.1)\n"
    "  --port N                port to listen on (default 0: any free port)\n"
    "  --nick-timeout SECONDS  close a client that has not chosen a nickname this long\n"
    "                          after it connected, telling it why (default 20, 0: never)\n"
    "  --idle-timeout SECONDS  close a member that sends no line (an empty one will do)\n"
    "                          and takes none of its output for this long\n"
    "                          (default 300, 0: never)\n"
    "  --drain SECONDS         on SIGINT or SIGTERM, let the messages in flight reach the\n"
    "                          members for at most this long (default 5); a second signal,\n"
    "                          or the end of that time, resets the rest\n"
    "  --help, --version       this text; the program's version\n";

}  // namespace

int main(int argc, char** argv) {
  const cli::options options(argc, argv, "chat", kUsage, {"nick-timeout", "idle-timeout", "drain"});
  member_timeouts timeouts;
  timeouts.nickname = std::chrono::seconds(options.number("nick-timeout", 20, 0, 86400));
  timeouts.idle = std::chrono::seconds(options.number("idle-timeout", 300, 0, 86400));
  const std::chrono::seconds drain(options.number("drain", 5, 0, 3600));
  // The room is declared before the loop, so it is destroyed after it: the
  // loop destroys the members it owns first, and they leave a room that still
  // exists.
  chat_room room;
  asynchat::event_loop loop;
  room.start(loop);
  loop.stop_on_signals();  // before announcing, so an early SIGTERM stops us cleanly

  // Each accepted connection waits at the door until its first bytes say
  // whether it is a line client or a browser, and then becomes a member of
  // the room (or is served the page), owned by the loop.
  auto* server = loop.add(std::make_unique<asynchat::listener>(
      asynchat::listener::of<chat_door>(std::ref(room), timeouts)));
  if (!server->listen(options.host(), options.port())) {
    std::fprintf(stderr, "chat: cannot listen: %s\n", server->error_text().c_str());
    return 1;
  }
  cli::announce(options.host(), server->local_port());
  loop.run();  // returns after SIGINT or SIGTERM
  // The listener closes and the members get what they were sent; a second
  // signal ends the drain (see event_loop::shutdown()).
  cli::announce_drain("chat", drain, "messages");
  loop.shutdown(drain);
  // What waits for standard error gets a moment; a reader that takes
  // nothing must not keep the server from exiting.
  chat_log_writer().finish(std::chrono::seconds(2));
  return 0;
}
