// The workloads of the load client. Each opens its connections, drives them
// to completion on the shared loop and verifies what the server said.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "loop.hpp"
#include "options.hpp"

namespace loadgen {

// What one thread's share of a workload achieved; the caller combines the
// shares into one rate over the common window.
struct Result {
  bool ok = false;
  double amount = 0;  // requests (ping) or MiB (ingest, egress) completed
  double end = 0;     // monotonic time of the last completion, 0 if none
  std::string error;
};

using Sessions = std::vector<std::unique_ptr<Session>>;
using SessionFactory = std::function<std::unique_ptr<Session>(int fd)>;

// Connects n sessions made by make and adds them to loop; false (with *err)
// when a connect fails.
bool open_sessions(const Options& o, int n, const SessionFactory& make, Loop& loop, Sessions* out,
                   std::string* err);
std::vector<Session*> raw(const Sessions& s);

// Opens o.idle connections, checks each answers one PING, and leaves them
// open (and watched) in *held for the rest of the run.
bool open_idle(const Options& o, Loop& loop, double deadline, Sessions* held, std::string* err);

Result run_ping(const Options& o, Loop& loop, double deadline);
Result run_ingest(const Options& o, Loop& loop, double deadline);
Result run_egress(const Options& o, Loop& loop, double deadline);

}  // namespace loadgen
