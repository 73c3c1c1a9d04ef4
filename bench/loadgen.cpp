// Load client for the line benchmark. Runs one workload against one server
// and prints a single machine-readable line:
//   RESULT mode=ping value=123456.7 unit=req/s ok=1 ...
// Exits non-zero when any reply fails verification, a connection breaks, or
// the run exceeds --timeout. Every run is bounded and ends by itself.
#include <csignal>
#include <cstdio>
#include <exception>

#include "loadgen/modes.hpp"
#include "loadgen/net.hpp"

using namespace loadgen;

namespace {

// Checks the descriptor budget up front: failing half-way through opening
// ten thousand sockets would say much less.
bool enough_descriptors(const Options& o, std::string* err) {
  long limit = raise_nofile_limit();
  long need = static_cast<long>(o.idle) + o.conns + 16;
  if (limit >= need) return true;
  *err = "RLIMIT_NOFILE is " + std::to_string(limit) + ", need " + std::to_string(need);
  return false;
}

Result run_mode(const Options& o, Loop& loop, double deadline) {
  if (o.mode == "ping") return run_ping(o, loop, deadline);
  if (o.mode == "ingest") return run_ingest(o, loop, deadline);
  return run_egress(o, loop, deadline);
}

Result run(const Options& o) {
  Result r;
  if (!enough_descriptors(o, &r.error)) return r;
  Loop loop;
  double deadline = now_seconds() + o.timeout;
  Sessions idle;  // held open, and watched, until the workload is over
  if (!open_idle(o, loop, deadline, &idle, &r.error)) return r;
  return run_mode(o, loop, deadline);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_options(argc, argv, &o)) return 2;
  std::signal(SIGPIPE, SIG_IGN);
  Result r;
  try {
    r = run(o);
  } catch (const std::exception& e) {
    r.ok = false;
    r.error = e.what();
  }
  if (!r.ok) std::fprintf(stderr, "loadgen: %s: %s\n", o.mode.c_str(), r.error.c_str());
  std::printf("RESULT mode=%s value=%.1f unit=%s ok=%d conns=%d depth=%d idle=%d %s\n",
              o.mode.c_str(), r.value, r.unit.empty() ? "none" : r.unit.c_str(), r.ok ? 1 : 0,
              o.conns, o.depth, o.idle, r.detail.c_str());
  return r.ok ? 0 : 1;
}
