// Load client for the line benchmark. Runs one workload against one server
// and prints a single machine-readable line:
//   RESULT mode=ping value=123456.7 unit=req/s ok=1 ...
// With --rss-pid it adds the server's VmRSS before any connection and with
// the idle connections open (rss_base_kib=, rss_idle_kib=), and with
// --settle again after holding them (rss_settled_kib=).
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
  const bool ping = o.mode == "ping", idle = o.mode == "idle";
  const char* unit = "MiB/s";
  const char* amount = "mib";
  if (ping) {
    unit = "req/s";
    amount = "requests";
  } else if (idle) {
    unit = "conns";
    amount = "held";
  }
  std::printf(
      "RESULT mode=%s value=%.1f unit=%s ok=%d conns=%d depth=%d idle=%d threads=%d "
      "%s=%.0f seconds=%.3f",
      o.mode.c_str(), r.value, unit, r.ok ? 1 : 0, o.conns, o.depth, o.idle, r.threads, amount,
      r.amount, r.seconds);
  if (o.rss_pid > 0) {
    std::printf(" rss_base_kib=%ld rss_idle_kib=%ld", r.rss_base_kib, r.rss_idle_kib);
  }
  if (o.settle > 0) std::printf(" rss_settled_kib=%ld", r.rss_settled_kib);
  std::printf("\n");
  return r.ok ? 0 : 1;
}
