/*
 * Records SIGINT and SIGTERM in a process-wide count and wakes loops through a fixed table of
 * atomic slots, which the handler can walk without a lock. enrol() claims a free slot and leave()
 * empties it, both by compare-exchange, so threads may do so concurrently. The handler raises the
 * count before it writes, so a woken loop finds the change.
 */
#include "signals.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>

namespace asynchat::detail::stop_signals {
namespace {

constexpr int kMaxLoops = 256;
std::atomic<unsigned> g_count{0};
std::atomic<int> g_fds[kMaxLoops];  // descriptor + 1; 0 is free

void on_stop_signal(int /*signo*/) {
  const int saved = errno;
  g_count.fetch_add(1);
  const std::uint64_t one = 1;
  for (auto& slot : g_fds) {
    const int v = slot.load();
    if (v > 0) {
      const ssize_t ignored = ::write(v - 1, &one, sizeof one);
      (void)ignored;
    }
  }
  errno = saved;
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  });
}

}  // namespace

unsigned enrol(int wakeup_fd) {
  // Read before the slot is claimed, so a signal that arrives during enrolment still makes count()
  // differ from the returned value.
  const unsigned seen = g_count.load();
  for (auto& slot : g_fds) {
    int expected = 0;
    if (slot.compare_exchange_strong(expected, wakeup_fd + 1)) break;
  }
  install_handlers();
  return seen;
}

void leave(int wakeup_fd) {
  for (auto& slot : g_fds) {
    int expected = wakeup_fd + 1;
    slot.compare_exchange_strong(expected, 0);
  }
}

unsigned count() {
  return g_count.load();
}

}  // namespace asynchat::detail::stop_signals
