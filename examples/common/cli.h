// A small command-line reader shared by the example programs: --name value
// pairs and bare --flags, with the common --host, --port and --help. Kept tiny
// on purpose; the examples are about the channel, not about option parsing.
#ifndef ASYNCHAT_EXAMPLES_COMMON_CLI_H_
#define ASYNCHAT_EXAMPLES_COMMON_CLI_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace cli {

class options {
 public:
  // usage is printed for --help (exit 0) and for a malformed command line
  // (exit 2). Options named in flags take no value.
  options(int argc, char** argv, const char* usage, std::initializer_list<const char*> flags = {}) {
    for (const char* f : flags) values_[f] = "";
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      if (arg == "--help" || arg == "-h") {
        std::printf("%s", usage);
        std::exit(0);
      }
      if (arg.rfind("--", 0) != 0) fail(usage, "unexpected argument: " + arg);
      std::string name = arg.substr(2);
      if (const auto eq = name.find('='); eq != std::string::npos) {
        set_[name.substr(0, eq)] = name.substr(eq + 1);
      } else if (values_.count(name) != 0 && flags_only(flags, name)) {
        set_[name] = "1";
      } else if (i + 1 < argc) {
        set_[name] = argv[++i];
      } else {
        fail(usage, "missing value for --" + name);
      }
    }
    usage_ = usage;
  }

  std::string get(const std::string& name, const std::string& fallback) const {
    const auto it = set_.find(name);
    return it == set_.end() ? fallback : it->second;
  }
  bool flag(const std::string& name) const { return set_.count(name) != 0; }
  long number(const std::string& name, long fallback, long lo, long hi) const {
    const auto it = set_.find(name);
    if (it == set_.end()) return fallback;
    char* end = nullptr;
    const long v = std::strtol(it->second.c_str(), &end, 10);
    if (end == it->second.c_str() || *end != '\0' || v < lo || v > hi) {
      fail(usage_, "bad value for --" + name + ": " + it->second);
    }
    return v;
  }
  std::string host() const { return get("host", "127.0.0.1"); }
  std::uint16_t port(long fallback = 0) const {
    return static_cast<std::uint16_t>(number("port", fallback, 0, 65535));
  }

 private:
  static bool flags_only(std::initializer_list<const char*> flags, const std::string& name) {
    for (const char* f : flags) {
      if (name == f) return true;
    }
    return false;
  }
  [[noreturn]] static void fail(const char* usage, const std::string& why) {
    std::fprintf(stderr, "%s\n%s", why.c_str(), usage);
    std::exit(2);
  }

  std::map<std::string, std::string> values_;
  std::map<std::string, std::string> set_;
  const char* usage_ = "";
};

// The line every example prints once it accepts connections.
inline void announce(const std::string& host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  std::printf("listening on %s%s%s:%u\n", v6 ? "[" : "", host.c_str(), v6 ? "]" : "", port);
  std::fflush(stdout);
}

}  // namespace cli

#endif  // ASYNCHAT_EXAMPLES_COMMON_CLI_H_
