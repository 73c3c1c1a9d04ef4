#include "signals.h"

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

#include "poller.h"

namespace asynchat::detail::stop_signals {
namespace {

constexpr int kMaxLoops = 256;
std::atomic<unsigned> g_count{0};
std::atomic<poller*> g_loops[kMaxLoops];
// Handlers running now, on any thread: leave() waits for them to finish
// before its poller may go.
std::atomic<int> g_in_handler{0};

void on_stop_signal(int /*signo*/) {
  const int saved = errno;
  g_in_handler.fetch_add(1);
  g_count.fetch_add(1);
  for (auto& slot : g_loops) {
    if (poller* p = slot.load()) p->wake();
  }
  g_in_handler.fetch_sub(1);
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

unsigned enrol(poller& p) {
  const unsigned seen = g_count.load();
  for (auto& slot : g_loops) {
    poller* expected = nullptr;
    if (slot.compare_exchange_strong(expected, &p)) break;
  }
  install_handlers();
  return seen;
}

void leave(poller& p) {
  for (auto& slot : g_loops) {
    poller* expected = &p;
    slot.compare_exchange_strong(expected, nullptr);
  }
  // A handler on another thread may have read the slot just before: it is
  // done within a few instructions. (One on this thread has finished before
  // this line runs.)
  while (g_in_handler.load() != 0) sched_yield();
}

unsigned count() {
  return g_count.load();
}

}  // namespace asynchat::detail::stop_signals
