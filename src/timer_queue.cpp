#include "timer_queue.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace asynchat::detail {

std::uint64_t timer_queue::call_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  const std::uint64_t id = next_id_++;
  timers_.emplace(id, timer{std::move(fn), std::chrono::milliseconds{0}});
  queue_.emplace(now_() + delay, id);
  return id;
}

std::uint64_t timer_queue::call_every(std::chrono::milliseconds interval,
                                      std::function<void()> fn) {
  if (interval.count() <= 0) interval = std::chrono::milliseconds{1};
  const std::uint64_t id = next_id_++;
  timers_.emplace(id, timer{std::move(fn), interval});
  queue_.emplace(now_() + interval, id);
  return id;
}

bool timer_queue::cancel(std::uint64_t id) {
  const bool found = timers_.erase(id) > 0;
  // Timers re-armed on every request must not pile up in the queue.
  if (found && queue_.size() > 2 * timers_.size() + 1024) compact();
  return found;
}

void timer_queue::compact() {
  std::vector<entry> live;
  while (!queue_.empty()) {
    if (timers_.count(queue_.top().second) != 0) live.push_back(queue_.top());
    queue_.pop();
  }
  for (const entry& e : live) queue_.push(e);
}

void timer_queue::run_due() {
  const steady_clock::time_point now = now_();
  // Entries re-armed during this pass are due later, but a budget keeps a
  // timer whose next run is also due from running twice in one pass.
  std::size_t budget = queue_.size();
  while (budget-- > 0 && !queue_.empty() && queue_.top().first <= now) {
    const entry due = queue_.top();
    queue_.pop();
    run_one(due, now);
  }
}

void timer_queue::run_one(const entry& due, steady_clock::time_point now) {
  auto it = timers_.find(due.second);
  if (it == timers_.end()) return;
  const auto interval = it->second.interval;
  // The callback may cancel its own timer, so it runs from a local copy.
  std::function<void()> fn = std::move(it->second.fn);
  if (interval.count() == 0) timers_.erase(it);
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "asynchat: timer: uncaught exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "asynchat: timer: uncaught exception: unknown exception\n");
  }
  if (interval.count() == 0) return;
  it = timers_.find(due.second);
  if (it == timers_.end()) return;
  it->second.fn = std::move(fn);
  // A loop that fell behind does not fire the timer again and again to catch
  // up: the next run is a full interval away.
  steady_clock::time_point next = due.first + interval;
  if (next <= now) next = now + interval;
  queue_.emplace(next, due.second);
}

int timer_queue::wait_limit(int timeout_ms) {
  while (!queue_.empty() && timers_.count(queue_.top().second) == 0) queue_.pop();
  if (queue_.empty()) return timeout_ms;
  const auto left = queue_.top().first - now_();
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  const int until_timer = ms <= 0 ? 0 : static_cast<int>(std::min<long long>(ms, 1 << 30));
  return timeout_ms < 0 ? until_timer : std::min(timeout_ms, until_timer);
}

}  // namespace asynchat::detail
