// Runs a workload on --threads threads, each with its own epoll loop and its
// share of the connections, and combines their results into one rate.
#pragma once

#include <string>

#include "options.hpp"

namespace loadgen {

struct Summary {
  bool ok = false;
  double value = 0;    // amount / seconds
  double amount = 0;   // requests or MiB
  double seconds = 0;  // from the common start to the last completion
  int threads = 1;
  long rss_base_kib = -1;     // --rss-pid: the server's VmRSS before any connection
  long rss_idle_kib = -1;     // and with every idle connection open, before the load
  long rss_settled_kib = -1;  // --settle: and again after holding them that long
  std::string error;
};

Summary run_all(const Options& o);

}  // namespace loadgen
