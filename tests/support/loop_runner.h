// Running an event loop from a test: until a condition holds, until it stops,
// or for a number of iterations, always within a deadline, so that a hang
// fails the test instead of stalling the run.
#ifndef ASYNCHAT_TESTS_SUPPORT_LOOP_RUNNER_H_
#define ASYNCHAT_TESTS_SUPPORT_LOOP_RUNNER_H_

#include <chrono>

#include "asynchat/event_loop.h"

namespace test_support {

using std::chrono::milliseconds;

// Long enough for a loaded machine, short enough that a hang fails quickly.
constexpr milliseconds kDeadline{10000};

// Runs loop iterations of at most step_ms until done() holds or the deadline
// passes; returns done(). The short step lets done() do the test peer's I/O
// between iterations without slowing the exchange down.
template <typename Done>
bool run_until(asynchat::event_loop& loop, Done done, milliseconds limit = kDeadline,
               int step_ms = 2) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    loop.run_once(step_ms);
  }
  return true;
}

// Runs loop.run() and stops it anyway once the deadline passes; false then,
// so that a stop that never arrives fails the test instead of hanging it.
inline bool run_to_stop(asynchat::event_loop& loop, milliseconds limit = kDeadline) {
  bool timed_out = false;
  const auto guard = loop.call_after(limit, [&] {
    timed_out = true;
    loop.stop();
  });
  loop.run();
  loop.cancel(guard);
  return !timed_out;
}

// Runs exactly n iterations of at most step_ms each.
inline void run_iterations(asynchat::event_loop& loop, int n, int step_ms = 1) {
  for (int i = 0; i < n; ++i) loop.run_once(step_ms);
}

}  // namespace test_support

#endif  // ASYNCHAT_TESTS_SUPPORT_LOOP_RUNNER_H_
