// A small command-line reader shared by the example programs: --name value
// pairs (or --name=value) and bare --flags, optionally followed by words (the
// commands a client sends, say). Every program knows --host, --port, --help
// and --version and declares the rest; anything else is an error. Kept tiny
// on purpose; the examples are about the channel, not about option parsing.
// Also the lines every server prints: that it listens, and that it stops.
#ifndef ASYNCHAT_EXAMPLES_COMMON_CLI_H_
#define ASYNCHAT_EXAMPLES_COMMON_CLI_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "asynchat/log_writer.h"

// The project's version, which the build passes to every example.
#ifndef ASYNCHAT_VERSION
#error "ASYNCHAT_VERSION is set by examples/CMakeLists.txt"
#endif

namespace cli {

// What a program takes after its options: nothing, or words.
enum class trailing { refused, words };

class options {
 public:
  // usage is printed for --help (exit 0) and for a malformed command line
  // (exit 2): an unknown option, a missing value, a value given to a flag.
  // --version prints "<program> (asynchat) <version>" (exit 0). with_value
  // names the options that take a value besides host and port; flags names
  // those that take none. With trailing::words the first argument that is
  // neither an option nor an option's value starts the words, which run to
  // the end (see words()); otherwise it is an error.
  options(int argc, char** argv, const char* program, const char* usage,
          std::initializer_list<const char*> with_value = {},
          std::initializer_list<const char*> flags = {}, trailing after = trailing::refused)
      : usage_(usage) {
    known_ = {{"host", true}, {"port", true}};
    for (const char* name : with_value) known_[name] = true;
    for (const char* name : flags) known_[name] = false;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--help" || arg == "-h") {
        std::printf("%s", usage);
        std::exit(0);
      }
      if (arg == "--version") {
        std::printf("%s (asynchat) %s\n", program, ASYNCHAT_VERSION);
        std::exit(0);
      }
      if (arg.rfind("--", 0) != 0) {
        if (after != trailing::words) fail("unexpected argument: " + arg);
        words_.assign(argv + i, argv + argc);
        break;
      }
      const std::size_t eq = arg.find('=');
      const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const auto known = known_.find(name);
      if (known == known_.end()) fail("unknown option --" + name);
      const bool takes_value = known->second;
      if (eq != std::string::npos) {
        if (!takes_value) fail("option --" + name + " takes no value");
        set_[name] = arg.substr(eq + 1);
      } else if (!takes_value) {
        set_[name] = "1";
      } else if (i + 1 < argc) {
        set_[name] = argv[++i];
      } else {
        fail("missing value for --" + name);
      }
    }
  }

  std::string get(const std::string& name, const std::string& fallback) const {
    const auto it = find(name);
    return it == set_.end() ? fallback : it->second;
  }
  bool flag(const std::string& name) const { return find(name) != set_.end(); }
  long number(const std::string& name, long fallback, long lo, long hi) const {
    const auto it = find(name);
    if (it == set_.end()) return fallback;
    char* end = nullptr;
    const long v = std::strtol(it->second.c_str(), &end, 10);
    if (end == it->second.c_str() || *end != '\0' || v < lo || v > hi) {
      fail("bad value for --" + name + ": " + it->second);
    }
    return v;
  }
  std::string host() const { return get("host", "127.0.0.1"); }
  std::uint16_t port(long fallback = 0) const {
    return static_cast<std::uint16_t>(number("port", fallback, 0, 65535));
  }
  // The words after the options, for trailing::words.
  const std::vector<std::string>& words() const { return words_; }

  // Prints why and the usage, and exits 2: for the mistakes only the program
  // can see, such as options that do not go together.
  [[noreturn]] void fail(const std::string& why) const {
    std::fprintf(stderr, "%s\n%s", why.c_str(), usage_);
    std::exit(2);
  }

 private:
  // Reading an option the program never declared is the program's mistake:
  // the user could not have set it.
  std::map<std::string, std::string>::const_iterator find(const std::string& name) const {
    if (known_.count(name) == 0) {
      std::fprintf(stderr, "cli: option --%s is read but was not declared\n", name.c_str());
      std::abort();
    }
    return set_.find(name);
  }

  const char* usage_;
  std::map<std::string, bool> known_;  // name -> takes a value
  std::map<std::string, std::string> set_;
  std::vector<std::string> words_;
};

// The line every example prints once it accepts connections. A second
// listener of another kind names it after the port: "listening on
// 127.0.0.1:8443 (https)".
inline void announce(const std::string& host, std::uint16_t port, const char* kind = nullptr) {
  const bool v6 = host.find(':') != std::string::npos;
  std::printf("listening on %s%s%s:%u%s%s%s\n", v6 ? "[" : "", host.c_str(), v6 ? "]" : "", port,
              kind != nullptr ? " (" : "", kind != nullptr ? kind : "", kind != nullptr ? ")" : "");
  std::fflush(stdout);
}

// Writes one line (ending in '\n') to standard error through the library's
// writer: at once when the descriptor takes it, otherwise by the writer's
// thread, or dropped and counted. A server must not hang, when stopping or at
// any time, on a reader of its standard error that has stopped reading, and a
// write of its own beside the writer's thread could block on a pipe the
// thread has just filled.
inline void notice(const std::string& line) {
  asynchat::standard_error().write(line, 1);
}

// What a server says on its first SIGINT or SIGTERM: that it stops, how long
// what it still owes its clients (the "replies" or "responses" in flight)
// may take to go out, and that a second signal cuts that short.
inline void announce_drain(const char* program, std::chrono::seconds drain, const char* owed) {
  if (drain.count() == 0) return notice(std::string(program) + ": stopping\n");
  notice(std::string(program) + ": stopping: " + owed + " in flight have up to " +
         std::to_string(drain.count()) + " s to finish; a second Ctrl-C (SIGINT or SIGTERM) " +
         "stops at once\n");
}

}  // namespace cli

#endif  // ASYNCHAT_EXAMPLES_COMMON_CLI_H_
