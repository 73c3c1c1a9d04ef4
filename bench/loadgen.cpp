// Load client for the line benchmark. Runs one workload against one server
// and prints a single machine-readable line:
//   RESULT mode=ping value=123456.7 unit=req/s ok=1 ...
// Exits non-zero when any reply fails verification, a connection breaks, or
// the run exceeds --timeout. Every run is bounded and ends by itself.
#include <csignal>
#include <cstdio>

#include "loadgen/options.hpp"
#include "loadgen/runner.hpp"

int main(int argc, char** argv) {
  loadgen::Options o;
  if (!loadgen::parse_options(argc, argv, &o)) return 2;
  std::signal(SIGPIPE, SIG_IGN);  // a server that closes early must give an error, not kill us
  loadgen::Summary r = loadgen::run_all(o);
  if (!r.ok) std::fprintf(stderr, "loadgen: %s: %s\n", o.mode.c_str(), r.error.c_str());
  const bool ping = o.mode == "ping";
  std::printf(
      "RESULT mode=%s value=%.1f unit=%s ok=%d conns=%d depth=%d idle=%d threads=%d "
      "%s=%.0f seconds=%.3f\n",
      o.mode.c_str(), r.value, ping ? "req/s" : "MiB/s", r.ok ? 1 : 0, o.conns, o.depth, o.idle,
      r.threads, ping ? "requests" : "mib", r.amount, r.seconds);
  return r.ok ? 0 : 1;
}
