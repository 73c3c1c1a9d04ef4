/*
 * Turns the load client's command line into an Options, starting from the defaults already in the
 * struct. parse_options() walks argv once, and set_value() hands each flag's text to a strict
 * converter that refuses anything but a complete number in range. Only after the walk does valid()
 * judge the options together, so flags may come in any order. Either kind of failure prints the
 * usage text and returns false, possibly with some fields already changed.
 */
#include "options.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace loadgen {

namespace {

const char kUsage[] =
    "usage: loadgen --port N --mode ping|ingest|egress|idle [--host ADDR] [--conns N]\n"
    "               [--depth D] [--duration SECS] [--requests R]   (ping)\n"
    "               [--mib M] [--sendfile]                         (ingest, per connection)\n"
    "               [--blob BYTES]                                 (egress, per connection)\n"
    "               [--idle K [--http PATH]] [--threads T] [--handshake] [--timeout SECS]\n"
    "               [--rss-pid PID [--settle SECS]]\n"
    "  --rss-pid samples the VmRSS of PID before any connection and once the idle\n"
    "  connections have answered; --settle holds them SECS longer and samples again.\n"
    "  --mode idle opens the --idle connections only, checks each answers one PING,\n"
    "  and closes them; with --http PATH each is proven alive with one HTTP/1.1\n"
    "  GET of PATH (its whole response read) instead, and held as keep-alive.\n"
    "  --sendfile has the kernel send the ingest lines from a file, so that the\n"
    "  client costs little more than the kernel's own copy.\n";

bool to_u64(const char* s, uint64_t* out) {
  char* end = nullptr;
  unsigned long long v = std::strtoull(s, &end, 10);
  // Refuses text with no digits and trailing characters ("12x"). The minus test is needed because
  // strtoull accepts "-1" and wraps it to a huge value.
  if (end == s || *end != '\0' || s[0] == '-') return false;
  *out = v;
  return true;
}

bool to_double(const char* s, double* out) {
  char* end = nullptr;
  double v = std::strtod(s, &end);
  if (end == s || *end != '\0' || v < 0) return false;
  *out = v;
  return true;
}

bool to_int(const char* s, int* out) {
  uint64_t v = 0;
  // The cap keeps the cast to int lossless. It is not a port check: 70000 passes here and is
  // refused by valid().
  if (!to_u64(s, &v) || v > 1000000) return false;
  *out = static_cast<int>(v);
  return true;
}

bool to_pid(const char* s, int* out) {
  uint64_t v = 0;
  // Zero is refused because rss_pid == 0 means no sampling.
  if (!to_u64(s, &v) || v == 0 || v > 0x400000) return false;  // the kernel's largest pid_max
  *out = static_cast<int>(v);
  return true;
}

bool set_value(Options* o, const char* flag, const char* v) {
  if (!std::strcmp(flag, "--mode")) return o->mode = v, true;
  if (!std::strcmp(flag, "--host")) return o->host = v, true;
  if (!std::strcmp(flag, "--port")) return to_int(v, &o->port);
  if (!std::strcmp(flag, "--conns")) return to_int(v, &o->conns);
  if (!std::strcmp(flag, "--depth")) return to_int(v, &o->depth);
  if (!std::strcmp(flag, "--duration")) return to_double(v, &o->duration);
  if (!std::strcmp(flag, "--requests")) return to_u64(v, &o->requests);
  if (!std::strcmp(flag, "--mib")) return to_double(v, &o->mib);
  if (!std::strcmp(flag, "--blob")) return to_u64(v, &o->blob);
  if (!std::strcmp(flag, "--idle")) return to_int(v, &o->idle);
  // The path goes unchanged into the GET request line, hence the leading slash.
  if (!std::strcmp(flag, "--http")) return o->http = v, !o->http.empty() && v[0] == '/';
  if (!std::strcmp(flag, "--threads")) return to_int(v, &o->threads);
  if (!std::strcmp(flag, "--timeout")) return to_double(v, &o->timeout);
  if (!std::strcmp(flag, "--rss-pid")) return to_pid(v, &o->rss_pid);
  if (!std::strcmp(flag, "--settle")) return to_double(v, &o->settle);
  return false;
}

bool valid(const Options& o) {
  bool mode_ok = o.mode == "ping" || o.mode == "ingest" || o.mode == "egress" ||
                 (o.mode == "idle" && o.idle > 0);
  // With both budgets 0, a ping run would keep issuing requests until the timeout failed it.
  bool bounded = o.mode != "ping" || o.duration > 0 || o.requests > 0;
  // The settle hold happens inside the RSS sampling and uses up the run's deadline, so it needs a
  // PID and must be shorter than the timeout.
  bool settle_ok = o.settle == 0 || (o.rss_pid > 0 && o.settle < o.timeout);
  return mode_ok && bounded && settle_ok && o.port > 0 && o.port < 65536 && o.conns > 0 &&
         o.depth > 0 && o.threads > 0 && o.timeout > 0;
}

}  // namespace

bool parse_options(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; i++) {
    // Flags without a value are matched first, or they would consume the next argument.
    if (!std::strcmp(argv[i], "--handshake")) {
      o->handshake = true;
    } else if (!std::strcmp(argv[i], "--sendfile")) {
      o->sendfile = true;
    } else if (i + 1 >= argc || !set_value(o, argv[i], argv[i + 1])) {
      std::fprintf(stderr, "loadgen: bad argument '%s'\n%s", argv[i], kUsage);
      return false;
    } else {
      // Skips the value just consumed; a repeated flag overwrites the earlier one.
      i++;
    }
  }
  if (!valid(*o)) {
    std::fprintf(stderr, "loadgen: missing or inconsistent options\n%s", kUsage);
    return false;
  }
  return true;
}

}  // namespace loadgen
