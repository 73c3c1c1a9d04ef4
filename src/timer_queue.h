// The loop's timers: one-shot and repeating callbacks ordered by deadline.
// Cancelled timers leave their queue entry behind until it comes up, so that
// cancel() costs no search; the queue is rebuilt when such entries outnumber
// the live ones. The clock is a plain function, so that tests can step time
// instead of sleeping. Internal.
#ifndef ASYNCHAT_SRC_TIMER_QUEUE_H_
#define ASYNCHAT_SRC_TIMER_QUEUE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <queue>
#include <unordered_map>
#include <utility>
#include <vector>

namespace asynchat::detail {

using steady_clock = std::chrono::steady_clock;
using clock_fn = steady_clock::time_point (*)();

class timer_queue {
 public:
  explicit timer_queue(clock_fn now) : now_(now) {}
  timer_queue(const timer_queue&) = delete;
  timer_queue& operator=(const timer_queue&) = delete;

  // Ids start at 1 and are never reused.
  std::uint64_t call_after(std::chrono::milliseconds delay, std::function<void()> fn);
  // A zero or negative interval counts as 1 ms.
  std::uint64_t call_every(std::chrono::milliseconds interval, std::function<void()> fn);
  // False if the timer already ran (one-shot) or is unknown. Safe from inside
  // the timer's own callback.
  bool cancel(std::uint64_t id);

  // Runs every timer due now, each at most once per call. Exceptions from a
  // callback are reported on standard error and dropped.
  void run_due();
  // How long the loop may wait for events: timeout_ms (-1: no limit), cut
  // short by the next deadline.
  int wait_limit(int timeout_ms);

  steady_clock::time_point now() const { return now_(); }
  std::size_t size() const { return timers_.size(); }

 private:
  struct timer {
    std::function<void()> fn;
    std::chrono::milliseconds interval{0};  // zero for one-shot timers
  };
  using entry = std::pair<steady_clock::time_point, std::uint64_t>;
  struct later_first {
    bool operator()(const entry& a, const entry& b) const { return a.first > b.first; }
  };

  void compact();
  void run_one(const entry& due, steady_clock::time_point now);

  clock_fn now_;
  std::unordered_map<std::uint64_t, timer> timers_;
  std::priority_queue<entry, std::vector<entry>, later_first> queue_;
  std::uint64_t next_id_ = 1;
};

}  // namespace asynchat::detail

#endif  // ASYNCHAT_SRC_TIMER_QUEUE_H_
