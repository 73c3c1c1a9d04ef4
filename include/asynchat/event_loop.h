// event_loop: the single-threaded epoll loop that drives dispatchers.
//
// For each registered dispatcher the loop asks readable() and writable(),
// waits on the sockets, and calls handle_accept() (listening socket readable),
// handle_connect() (non-blocking connect done; connected is set first),
// handle_read() (data) and handle_write() (room). It turns end of stream into
// one handle_close() call and a hard socket error into one handle_error(code)
// call followed by close(). An exception escaping any handler is reported on
// standard error with the descriptor and the exception's text, and that
// channel is closed; the others go on.
//
// Asking: the loop asks a channel again only after one of its events, or after
// send(), close() or dispatcher::update_interest() marked it, so an iteration
// costs in proportion to the active channels. It changes a socket's epoll
// interest only when an answer changed.
//
// Ownership: add(std::unique_ptr) hands a channel to the loop, which destroys
// it at the end of the iteration in which it was closed (never inside one of
// its handlers), and destroys the rest when the loop itself is destroyed.
// add(dispatcher*) registers a channel that its owner keeps; it leaves the loop
// when it is destroyed. A closed socket is released gracefully: see
// dispatcher::close().
//
// Threads: one loop per thread; each loop and its channels are used only from
// the thread that runs it. stop() is the exception: any thread may call it.
#ifndef ASYNCHAT_EVENT_LOOP_H_
#define ASYNCHAT_EVENT_LOOP_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "asynchat/dispatcher.h"

class epoll_poller;

class event_loop {
 public:
  using clock = std::chrono::steady_clock;
  using timer_id = std::uint64_t;

  event_loop();
  // Destroys the owned channels still registered, detaches the others and
  // releases the descriptors still lingering.
  ~event_loop();
  event_loop(const event_loop&) = delete;
  event_loop& operator=(const event_loop&) = delete;

  // Registers d without taking ownership. d must not be in another loop.
  void add(dispatcher* d);
  // Registers d and takes ownership of it; returns the raw pointer, which stays
  // valid until the end of the iteration in which the channel is closed.
  template <typename T>
  T* add(std::unique_ptr<T> d) {
    T* raw = d.get();
    add_owned(std::unique_ptr<dispatcher>(d.release()));
    return raw;
  }
  // Takes a non-owned dispatcher out of the loop; it keeps its socket. False
  // (and nothing done) for an owned one or one of another loop.
  bool remove(dispatcher* d);
  // The number of registered dispatchers.
  std::size_t size() const { return live_; }

  // Runs until stop() (or a signal enabled by stop_on_signals()).
  void run();
  // One iteration: waits at most timeout_ms (-1: until something happens),
  // handles what is ready, runs due timers. Returns false once stopped.
  // Throws std::system_error if waiting itself fails (epoll_wait with
  // anything but EINTR): the loop cannot go on, and run() passes the
  // exception to its caller.
  bool run_once(int timeout_ms = -1);
  // Makes run() return after the current iteration. Any thread.
  void stop();
  bool stopped() const { return stop_requested_.load(std::memory_order_relaxed); }
  // SIGINT and SIGTERM stop this loop (and every other loop that asked).
  void stop_on_signals();

  // Calls fn once after delay, or every interval, from the loop's thread.
  // Returns an id for cancel(). Exceptions from fn are reported and dropped.
  timer_id call_after(std::chrono::milliseconds delay, std::function<void()> fn);
  timer_id call_every(std::chrono::milliseconds interval, std::function<void()> fn);
  // Cancels a timer; false if it already ran (one-shot) or is unknown. Safe
  // from inside the timer's own callback.
  bool cancel(timer_id id);

  // How long a closed connection may linger without the peer taking a byte
  // (default 5 s). While the peer keeps taking its last bytes the linger goes
  // on; after a whole timeout without progress the loop gives up: it resets a
  // connection whose accepted output is still unsent (see
  // dispatcher::close()), and closes the others.
  void set_linger_timeout(std::chrono::milliseconds t) { linger_timeout_ = t; }
  // How many descriptors are lingering now.
  std::size_t lingering() const { return lingers_.size(); }

  // The loop running on this thread, or nullptr.
  static event_loop* current();

 private:
  friend class dispatcher;
  // One registered dispatcher. The epoll tag of its socket carries the slot
  // index and gen, so an event that was queued for a socket closed earlier in
  // the same batch, or for a dispatcher that left, is recognised and dropped.
  struct slot {
    dispatcher* d = nullptr;
    std::unique_ptr<dispatcher> owned;
    // Changes when a dispatcher joins or leaves the slot.
    std::uint64_t serial = 0;
    // Changes with every socket the slot's dispatcher opens or closes.
    std::uint32_t gen = 0;
    int reg_fd = -1;
    std::uint32_t reg_events = 0;
    bool dirty = false;
    bool ready = false;
    bool closed = false;
  };
  // A closed connection still delivering its last bytes, then discarding the
  // peer's late input until the peer ends its stream or the timer fires.
  struct linger {
    int fd = -1;
    std::string pending;
    std::size_t pos = 0;
    timer_id timeout = 0;
    bool shut = false;
    bool peer_done = false;
    // What the peer had taken when the timeout was last armed: the timeout
    // ends the linger only after a whole period in which it took no byte.
    std::size_t pos_at_arm = 0;
    std::size_t kernel_unsent_at_arm = 0;
  };
  struct timer {
    std::function<void()> fn;
    std::chrono::milliseconds interval{0};  // zero for one-shot timers
  };
  struct timer_order {
    bool operator()(const std::pair<clock::time_point, timer_id>& a,
                    const std::pair<clock::time_point, timer_id>& b) const {
      return a.first > b.first;
    }
  };

  // Called by dispatcher.
  void mark_dirty(dispatcher* d);
  void descriptor_changed(dispatcher* d);
  void detach(dispatcher* d);
  void release_descriptor(dispatcher* d, int fd, dispatcher::close_mode mode, bool peer_done,
                          std::string pending);
  void pause_accepting(dispatcher* d);

  void add_owned(std::unique_ptr<dispatcher> d);
  std::uint32_t attach(dispatcher* d);
  void unregister(slot& s);
  bool exists(std::uint32_t index, std::uint64_t serial) const;
  bool same_socket(std::uint32_t index, std::uint32_t gen) const;
  static std::uint32_t wanted_events(dispatcher& d, bool* wants_buffered_read);
  void refresh_interest(std::uint32_t index);
  void process_dirty();
  void dispatch(std::uint64_t tag, std::uint32_t events);
  void service(std::uint32_t index, std::uint32_t events);
  void serve_ready();
  void run_handlers(std::uint32_t index, std::uint32_t gen, std::uint32_t events);
  void finish_connect(std::uint32_t index, std::uint32_t gen);
  void accept_turn(std::uint32_t index, std::uint32_t gen);
  void read_turn(std::uint32_t index, std::uint32_t gen);
  void write_turn(std::uint32_t index, std::uint32_t gen);
  void after_io(std::uint32_t index, std::uint32_t gen);
  void report_exception(std::uint32_t index, std::uint64_t serial, int fd, const char* what);
  void destroy_closed();
  void start_linger(int fd, bool peer_done, std::string pending);
  static std::uint32_t linger_events(const linger& l);
  static bool linger_write(linger& l);
  void linger_event(std::uint64_t id, std::uint32_t events);
  void arm_linger_timeout(std::uint64_t id, linger& l);
  void linger_timed_out(std::uint64_t id);
  void end_linger(std::uint64_t id, bool reset = false);
  static bool done_writing(dispatcher& d);
  int next_timeout(int timeout_ms);
  void run_timers();
  void compact_timers();
  void drain_wakeup();

  std::unique_ptr<epoll_poller> poller_;
  // The read-ahead block shared by this loop's dispatchers.
  std::unique_ptr<dispatcher::read_ahead> read_block_;
  int wakeup_fd_ = -1;
  std::atomic<bool> stop_requested_{false};
  bool destroying_ = false;
  bool on_signals_ = false;
  unsigned signals_seen_ = 0;
  std::uint32_t gen_counter_ = 0;
  std::uint64_t serial_counter_ = 0;

  std::vector<slot> slots_;
  std::vector<std::uint32_t> free_slots_;
  std::size_t live_ = 0;
  // Channels to ask again before the next wait.
  std::vector<std::uint32_t> dirty_;
  // Channels holding read-ahead input while readable: served without waiting.
  std::vector<std::uint32_t> ready_;
  // Owned channels closed during this iteration, destroyed at its end.
  std::vector<std::uint32_t> closed_;
  // Storage reused by the passes over the three lists above.
  std::vector<std::uint32_t> dirty_work_, ready_work_, closed_work_;

  std::unordered_map<std::uint64_t, linger> lingers_;
  std::uint64_t next_linger_ = 1;
  std::chrono::milliseconds linger_timeout_{5000};

  std::unordered_map<timer_id, timer> timers_;
  std::priority_queue<std::pair<clock::time_point, timer_id>,
                      std::vector<std::pair<clock::time_point, timer_id>>, timer_order>
      timer_queue_;
  timer_id next_timer_ = 1;
};

#endif  // ASYNCHAT_EVENT_LOOP_H_
