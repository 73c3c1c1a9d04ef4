// loop_impl: the state behind an event_loop. It keeps the registry of
// dispatchers (a slot each, with the owned ones' unique_ptr), asks the
// connections on its dirty list for their interest, waits on the poller,
// dispatches events to connections, serves read-ahead input without waiting,
// runs the functions posted from other threads and the timers, and destroys
// owned channels that closed, at the end of each iteration. The lingering
// closes, the timers, the posted functions and the stop signals each live in
// their own type. Internal.
#ifndef ASYNCHAT_SRC_LOOP_IMPL_H_
#define ASYNCHAT_SRC_LOOP_IMPL_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "asynchat/event_loop.h"
#include "connection.h"
#include "heap_trim.h"
#include "linger.h"
#include "poller.h"
#include "post_queue.h"
#include "read_ahead.h"
#include "timer_queue.h"

namespace asynchat::detail {

// The loop running on this thread, or nullptr (event_loop::current()).
event_loop* current_loop();

class loop_impl {
 public:
  // A loop on the given poller and clock; event_loop's default passes epoll
  // and the steady clock, tests their own.
  loop_impl(event_loop& facade, std::unique_ptr<poller> p, clock_fn now);
  ~loop_impl();
  loop_impl(const loop_impl&) = delete;
  loop_impl& operator=(const loop_impl&) = delete;

  event_loop& facade() const { return facade_; }

  // --- registry (loop_registry.cpp)
  void add(dispatcher* d, std::unique_ptr<dispatcher> owned);
  bool remove(dispatcher* d);
  // The dispatcher is being destroyed, or leaves by remove().
  void detach(connection& c);
  std::size_t size() const { return live_; }
  // The connection in slot if it still holds the dispatcher that had serial
  // there, else nullptr: for timers that outlive what they watch.
  connection* find(std::uint32_t slot, std::uint64_t serial) const;

  // --- called by connections
  void mark_dirty(connection& c);
  // The connection's socket changed: the old one leaves the poller.
  void socket_changed(connection& c);
  // The connection let go of fd (-1 when it had none or keeps it open).
  void release(connection& c, int fd, close_mode mode, bool peer_done, std::string pending);
  void pause_accepting(connection& c);
  // Descriptors a connection keeps besides its own socket (the other
  // attempts of a connect racing the first): events for one go to
  // connection::attempt_event(). watch() returns 0, with errno set, when the
  // poller refused.
  std::uint64_t watch(connection& c, int fd, std::uint32_t events);
  void unwatch(std::uint64_t id);
  // Runs a step of c that may call its handlers, outside an event, as the
  // loop runs handlers for an event: an exception closes c and is reported.
  void run_guarded(connection& c, void (connection::*step)());
  read_ahead& read_block() { return read_block_; }
  std::uint32_t next_gen() { return ++gen_counter_ & kGenMask; }
  // Debug builds: the loop's objects are used only from its thread; a call
  // from another aborts, naming caller (see ASYNCHAT_CHECK_THREAD).
  void check_thread(const char* message, const void* caller) const;

  // --- running (loop_dispatch.cpp)
  bool run_once(int timeout_ms);
  void run(event_loop::run_mode mode);
  void stop();
  bool stopped() const { return stop_requested_.load(std::memory_order_relaxed); }
  void stop_on_signals(std::chrono::milliseconds drain);
  bool shutdown(std::chrono::milliseconds deadline);

  // --- other threads and other loops (loop_dispatch.cpp)
  bool post(std::function<void()> fn) { return posts_->push(fn); }
  // For work done off the loop's thread: the queue stays valid, refusing,
  // after the loop is gone.
  const std::shared_ptr<post_queue>& posts() const { return posts_; }
  bool destroying() const { return destroying_; }
  int descriptor() const { return poller_->descriptor(); }
  int next_timeout_ms();

  timer_queue& timers() { return timers_; }
  linger_set& lingers() { return lingers_; }

  static constexpr std::uint32_t kGenMask = 0x7fffffffU;

 private:
  struct slot {
    dispatcher* d = nullptr;
    std::unique_ptr<dispatcher> owned;
    // Changes when a dispatcher joins or leaves the slot.
    std::uint64_t serial = 0;
    // Set once an owned channel closed, until the end of the iteration.
    bool closed = false;
  };

  // loop_registry.cpp
  void unregister(connection& c);
  void refresh_interest(std::uint32_t index);
  void process_dirty();
  void destroy_closed();
  void destroy_all();

  // loop_dispatch.cpp
  void dispatch(const poll_event& ev);
  void service(std::uint32_t index, std::uint32_t events);
  void report_exception(std::uint32_t index, std::uint64_t serial, int fd, const char* what);
  void serve_ready();
  void run_posted();
  void run_functions(std::vector<std::function<void()>>& fns);
  void on_watched(std::uint64_t id, std::uint32_t events);
  void drain_wakeup();
  void bind_thread();
  bool all_closed() const;
  // Anything left that could make the loop work (run_mode::until_out_of_work).
  bool has_work() const;

  event_loop& facade_;
  std::unique_ptr<poller> poller_;
  timer_queue timers_;
  read_ahead read_block_;
  int wakeup_fd_ = -1;
  std::atomic<bool> stop_requested_{false};
  bool destroying_ = false;
  bool on_signals_ = false;
  bool stopped_by_signal_ = false;
  // Set while shutdown() drains the channels.
  bool draining_ = false;
  std::chrono::milliseconds signal_drain_{0};
  unsigned signals_seen_ = 0;
  std::uint32_t gen_counter_ = 0;
  std::uint64_t serial_counter_ = 0;
  // The thread that uses the loop: the one that made it until it first runs,
  // then the one that runs it.
  std::thread::id thread_;
  bool ran_ = false;

  std::vector<slot> slots_;
  std::vector<std::uint32_t> free_slots_;
  std::size_t live_ = 0;
  // Connections to ask again before the next wait.
  std::vector<std::uint32_t> dirty_;
  // Connections holding read-ahead input while readable: served without waiting.
  std::vector<std::uint32_t> ready_;
  // Owned channels closed during this iteration, destroyed at its end.
  std::vector<std::uint32_t> closed_;
  // Storage reused by the passes over the three lists above.
  std::vector<std::uint32_t> dirty_work_, ready_work_, closed_work_;

  // Functions posted from other threads, and the batch being run.
  std::shared_ptr<post_queue> posts_;
  std::vector<std::function<void()>> posted_work_;

  // Descriptors watched for connections (watch()), by id.
  struct watched {
    std::uint32_t slot = 0;
    std::uint64_t serial = 0;
    int fd = -1;
  };
  std::unordered_map<std::uint64_t, watched> watched_;
  std::uint64_t next_watch_ = 1;

  heap_trim heap_trim_{timers_};

  // Declared last: destroyed first, while the poller and timers still exist.
  linger_set lingers_;
};

}  // namespace asynchat::detail

#endif  // ASYNCHAT_SRC_LOOP_IMPL_H_
