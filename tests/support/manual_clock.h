// A clock the test moves by hand, and an event loop whose timers follow it,
// so that timeouts of seconds are tested without sleeping.
#ifndef ASYNCHAT_TESTS_SUPPORT_MANUAL_CLOCK_H_
#define ASYNCHAT_TESTS_SUPPORT_MANUAL_CLOCK_H_

#include <chrono>
#include <memory>

#include "asynchat/event_loop.h"
#include "support/loop_runner.h"

namespace test_support {

// The time the manual loops' timers see; only the test moves it.
inline std::chrono::steady_clock::time_point g_now{std::chrono::hours(1)};
inline std::chrono::steady_clock::time_point manual_now() {
  return g_now;
}

// A loop whose timers follow g_now.
inline std::unique_ptr<asynchat::event_loop> manual_loop() {
  asynchat::event_loop::options options;
  options.clock = manual_now;
  return std::make_unique<asynchat::event_loop>(options);
}

// Moves the clock on in steps, running the loop at each.
inline void step_clock(asynchat::event_loop& loop, std::chrono::milliseconds by,
                       std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
  for (auto done = std::chrono::milliseconds(0); done < by; done += step) {
    g_now += step;
    run_iterations(loop, 2);
  }
}

}  // namespace test_support

#endif  // ASYNCHAT_TESTS_SUPPORT_MANUAL_CLOCK_H_
