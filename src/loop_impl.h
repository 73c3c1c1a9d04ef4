// loop_impl: the state behind an event_loop, over its loop_port (the part
// connections see). It keeps the registry of connections (a slot each, with
// the channels it owns), hands each connection on its due list
// its turn to say what it wants, waits on the poller, hands each fired event
// to whoever it is for (a connection, a lingering socket, a racing connect),
// serves read-ahead input without waiting, runs the functions posted from
// other threads and the timers, and destroys owned channels that closed, at
// the end of each iteration. The lingering closes, the timers, the posted
// functions and the stop signals each live in their own type. It calls a
// connection only through loop_member, its loop handlers. Internal.
#ifndef ASYNCHAT_SRC_LOOP_IMPL_H_
#define ASYNCHAT_SRC_LOOP_IMPL_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "heap_trim.h"
#include "loop_port.h"

namespace asynchat::detail {

// The loop running on this thread, or nullptr (event_loop::current()).
event_loop* current_loop();

class loop_impl final : public loop_port {
 public:
  // A loop on the given poller and clock (see event_loop::options).
  loop_impl(event_loop& facade, std::unique_ptr<poller> p, clock_fn now);
  ~loop_impl();

  // --- registry (loop_registry.cpp)
  // Registers m, whose channel owned is when the loop takes ownership.
  void add(loop_member& m, owned_channel owned);
  // Takes a non-owned member out; false for an owned one or a stranger.
  bool remove(loop_member& m);
  std::size_t size() const { return live_; }

  // --- running (loop_dispatch.cpp)
  bool run_once(int timeout_ms);
  // Until stopped, or (not until_stopped) until nothing is left that could
  // give the loop work (see event_loop::run_mode).
  void run(bool until_stopped);
  void stop();
  bool stopped() const { return stop_requested_.load(std::memory_order_relaxed); }
  void stop_on_signals(std::chrono::milliseconds drain);
  bool shutdown(std::chrono::milliseconds deadline);

  // --- other threads, embedding, the parts event_loop shows
  bool post(std::function<void()> fn) { return posts_->push(fn); }
  int descriptor() const { return poller_->descriptor(); }
  const char* backend_name() const { return poller_->name(); }
  int next_timeout_ms();
  linger_set& lingers() { return lingers_; }

 private:
  // loop_registry.cpp
  void destroy_closed();
  void destroy_all();

  // loop_dispatch.cpp
  void ask_due();
  void deliver(const poll_event& ev);
  void serve_ready();
  void run_posted();
  void run_functions(std::vector<std::function<void()>>& fns);
  void on_watched(std::uint64_t id, ready_set events);
  void bind_thread();
  bool all_closed() const;
  // Anything left that could make the loop work (run_mode::until_out_of_work).
  bool has_work() const;

  std::atomic<bool> stop_requested_{false};
  bool on_signals_ = false;
  bool stopped_by_signal_ = false;
  // Set while shutdown() drains the channels.
  bool draining_ = false;
  std::chrono::milliseconds signal_drain_{0};
  unsigned signals_seen_ = 0;

  // What the last wait fired; reused by every iteration.
  std::vector<poll_event> fired_;
  // Storage reused by the passes over the due, ready and closed lists.
  std::vector<std::uint32_t> due_work_, ready_work_, closed_work_;
  // The batch of posted functions being run.
  std::vector<std::function<void()>> posted_work_;

  heap_trim heap_trim_{timers_};
};

}  // namespace asynchat::detail

#endif  // ASYNCHAT_SRC_LOOP_IMPL_H_
