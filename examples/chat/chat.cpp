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
//
// With --redis HOST:PORT, servers that use the same Redis share the room:
// each publishes its members' lines, joins and departures, and shows the
// others' as "nick@server" (room_bridge.h).
#include <unistd.h>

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
#include "room_bridge.h"

namespace {

const char kUsage[] =
    "usage: chat [--host ADDR] [--port N] [--nick-timeout SECONDS] [--idle-timeout SECONDS]\n"
    "            [--drain SECONDS] [--redis HOST:PORT [--server-name NAME] [--room NAME]]\n"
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
    "  --redis HOST:PORT       share the room with the other chat servers that use this\n"
    "                          Redis: their members are shown as nick@server\n"
    "  --server-name NAME      this server's name there (default: the host's name)\n"
    "  --room NAME             the room's name there (default lobby)\n"
    "  --help, --version       this text; the program's version\n";

// The host's name up to its first dot, in a nickname's form.
std::string host_name() {
  char buffer[256] = {};
  ::gethostname(buffer, sizeof buffer - 1);
  std::string name;
  for (const char* c = buffer; *c != '\0' && *c != '.' && name.size() < chat_room::max_nick; ++c) {
    name += chat_room::valid_name(std::string(1, *c)) ? *c : '-';
  }
  return name.empty() ? "chat" : name;
}

std::unique_ptr<room_bridge> bridge_for(const cli::options& options, asynchat::event_loop& loop,
                                        chat_room& room) {
  const std::string address = options.get("redis", "");
  if (address.empty()) {
    if (options.flag("server-name") || options.flag("room")) {
      options.fail("--server-name and --room need --redis");
    }
    return nullptr;
  }
  room_bridge::options bridge;
  if (!redis::parse_address(address, &bridge.redis)) options.fail("--redis wants HOST:PORT");
  bridge.server = options.get("server-name", host_name());
  bridge.room = options.get("room", bridge.room);
  for (const std::string* name : {&bridge.server, &bridge.room}) {
    if (!chat_room::valid_name(*name)) {
      options.fail("a server or room name must be 1 to 16 letters, digits, '-' and '_': " + *name);
    }
  }
  return std::make_unique<room_bridge>(loop, room, bridge);
}

}  // namespace

int main(int argc, char** argv) {
  const cli::options options(
      argc, argv, "chat", kUsage,
      {"nick-timeout", "idle-timeout", "drain", "redis", "server-name", "room"});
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
  std::unique_ptr<room_bridge> bridge = bridge_for(options, loop, room);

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
  if (bridge) bridge->start();
  loop.run();  // returns after SIGINT or SIGTERM
  // The links would reconnect during the drain; the members leaving now are
  // not told to the other servers.
  bridge.reset();
  // The listener closes and the members get what they were sent; a second
  // signal ends the drain (see event_loop::shutdown()).
  cli::announce_drain("chat", drain, "messages");
  loop.shutdown(drain);
  // What waits for standard error gets a moment; a reader that takes
  // nothing must not keep the server from exiting.
  chat_log_writer().finish(std::chrono::seconds(2));
  return 0;
}
