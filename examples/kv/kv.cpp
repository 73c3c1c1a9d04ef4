// kv: a tiny in-memory key-value store whose values are any bytes, and its
// command-line client, in one program.
//
//   ./kv --port 7002                                  serves, then:
//   ./kv --connect localhost:7002 set a hello get a   prints +OK, then hello
//
// What it shows beyond the other examples: counted reads (expect_bytes())
// for a length-prefixed protocol, on both sides; a client that connects by
// name, the lookup running off the loop's thread; and the bounds a server
// sets on what one client can make it hold. The channels are in
// kv_channel.h.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "asynchat/event_loop.h"
#include "asynchat/listener.h"
#include "cli.h"
#include "kv_channel.h"

namespace {

const char kUsage[] =
    "usage: kv [--host ADDR] [--port N] [--max-value BYTES] [--max-memory BYTES]\n"
    "          [--idle-timeout SECONDS] [--drain SECONDS]\n"
    "       kv --connect HOST:PORT [COMMAND...]\n"
    "  Serves an in-memory key-value store, or with --connect is its client.\n"
    "  --host ADDR             address to listen on (default 127.0.0.1)\n"
    "  --port N                port to listen on (default 0: any free port)\n"
    "  --max-value BYTES       the longest value a SET may store (default 1048576)\n"
    "  --max-memory BYTES      the most bytes the store may allocate, counting each\n"
    "                          entry's node and blocks, values being read and values\n"
    "                          replies still send (default 67108864)\n"
    "  --idle-timeout SECONDS  close a client that sends no whole command and takes\n"
    "                          none of its replies for this long (default 300, 0: never)\n"
    "  --drain SECONDS         on SIGINT or SIGTERM, let replies in flight finish for at\n"
    "                          most this long (default 5); a second signal, or the end\n"
    "                          of that time, resets the rest\n"
    "  --connect HOST:PORT     send each COMMAND and print its reply; the commands are\n"
    "                          set KEY VALUE, get KEY, del KEY and quit. Without any,\n"
    "                          they are read from standard input, one a line\n"
    "                          (SET KEY the rest of the line is the value).\n"
    "  --help, --version       this text; the program's version\n";

const char* const kServerOptions[] = {"host",       "port",         "max-value",
                                      "max-memory", "idle-timeout", "drain"};

int serve(const cli::options& options) {
  // Declared before the loop, so that it outlives the channels using it.
  kv::store data(static_cast<std::size_t>(options.number("max-memory", 64L << 20, 0, LONG_MAX)));
  kv::server_limits limits;
  limits.max_value = static_cast<std::size_t>(options.number("max-value", 1L << 20, 0, 1L << 30));
  limits.idle_timeout = std::chrono::seconds(options.number("idle-timeout", 300, 0, 86400));
  const std::chrono::seconds drain(options.number("drain", 5, 0, 3600));

  asynchat::event_loop loop;
  // Before announcing: a SIGTERM sent as soon as we say "listening" must
  // already stop the loop instead of killing the process.
  loop.stop_on_signals();
  auto* server = loop.add(std::make_unique<asynchat::listener>(
      asynchat::listener::of<kv::server_channel>(std::ref(data), limits)));
  if (!server->listen(options.host(), options.port())) {
    std::fprintf(stderr, "kv: cannot listen: %s\n", server->error_text().c_str());
    return 1;
  }
  cli::announce(options.host(), server->local_port());
  loop.run();  // returns after SIGINT or SIGTERM
  // The listener closes and the clients get what they were sent; a second
  // signal ends the drain (see event_loop::shutdown()).
  cli::announce_drain("kv", drain, "replies");
  loop.shutdown(drain);
  return 0;
}

// The commands given on the command line, on the wire: each name takes a
// known number of words after it.
std::vector<std::string> commands_from_words(const cli::options& options) {
  std::vector<std::string> wire;
  const std::vector<std::string>& words = options.words();
  for (std::size_t i = 0; i < words.size();) {
    std::string name = words[i++];
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::size_t takes = name == "SET" ? 2 : name == "GET" || name == "DEL" ? 1 : 0;
    if (takes == 0 && name != "QUIT") options.fail("unknown command: " + words[i - 1]);
    if (words.size() - i < takes) options.fail("missing arguments for " + words[i - 1]);
    if (name == "SET") {
      wire.push_back(kv::set_command(words[i], words[i + 1]));
    } else {
      wire.push_back(name + (takes == 1 ? " " + words[i] : "") + "\r\n");
    }
    i += takes;
  }
  return wire;
}

// A line typed at the client. "SET key the rest" stores the rest of the line,
// spaces and all, with its length in front; any other line goes as typed.
// The command's name may be in either case.
std::string command_from_line(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const std::size_t space = line.find(' ');
  for (std::size_t i = 0; i < std::min(space, line.size()); ++i) {
    line[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[i])));
  }
  if (line.compare(0, 4, "SET ") != 0) return line + "\r\n";
  const std::size_t key_end = line.find(' ', 4);
  if (key_end == std::string::npos) return kv::set_command(line.substr(4), "");
  return kv::set_command(line.substr(4, key_end - 4), line.substr(key_end + 1));
}

int run_client(const cli::options& options) {
  for (const char* name : kServerOptions) {
    if (options.flag(name)) {
      options.fail(std::string("option --") + name + " is for serving, not for --connect");
    }
  }
  const std::string target = options.get("connect", "");
  // HOST:PORT, the host maybe an IPv6 literal in brackets: [::1]:7002.
  const std::size_t colon = target.rfind(':');
  std::size_t port = 0;
  if (colon == std::string::npos || colon == 0 ||
      !kv::parse_length(target.substr(colon + 1), &port) || port == 0 || port > 65535) {
    options.fail("bad value for --connect: " + target);
  }
  std::string host = target.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }

  kv::client_channel::command_source next;
  std::vector<std::string> given = commands_from_words(options);
  std::size_t sent = 0;
  if (!given.empty()) {
    next = [&given, &sent](std::string* wire) {
      if (sent == given.size()) return false;
      *wire = given[sent++];
      return true;
    };
  } else {
    // Waiting for the terminal blocks the loop's thread, which a server must
    // never do; this loop drives one connection that has nothing to do until
    // the next command anyway. Blank lines are skipped.
    next = [](std::string* wire) {
      for (std::string line; std::getline(std::cin, line);) {
        if (line.find_first_not_of(" \r") == std::string::npos) continue;
        *wire = command_from_line(line);
        return true;
      }
      return false;
    };
  }

  kv::client_result result;
  asynchat::event_loop loop;
  auto* client = loop.add(std::make_unique<kv::client_channel>(next, std::cout, result));
  // A name is looked up on one of the library's threads; the loop goes on
  // meanwhile, and a failure reaches the channel's handle_error().
  if (!client->connect(host, static_cast<std::uint16_t>(port))) {
    std::fprintf(stderr, "kv: %s\n", client->error_text().c_str());
    return 1;
  }
  loop.run();  // until the last reply, or the connection failed
  if (!result.error.empty()) {
    std::cout.flush();
    std::fprintf(stderr, "kv: %s\n", result.error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const cli::options options(argc, argv, "kv", kUsage,
                             {"max-value", "max-memory", "idle-timeout", "drain", "connect"}, {},
                             cli::trailing::words);
  if (options.flag("connect")) return run_client(options);
  if (!options.words().empty()) options.fail("unexpected argument: " + options.words()[0]);
  return serve(options);
}
