#include "post_queue.h"

#include "poller.h"

namespace asynchat::detail {

bool post_queue::push(std::function<void()>& fn) {
  const std::lock_guard<std::mutex> lock(mu_);
  if (!open_) return false;
  items_.push_back(std::move(fn));
  if (!pending_.load(std::memory_order_relaxed)) {
    pending_.store(true, std::memory_order_release);
    // Under the lock: close() cannot slip in between, so the poller still
    // exists when it is woken.
    wakes_.wake();
  }
  return true;
}

void post_queue::take(std::vector<std::function<void()>>& out) {
  const std::lock_guard<std::mutex> lock(mu_);
  out.swap(items_);
  items_.clear();
  pending_.store(false, std::memory_order_relaxed);
}

void post_queue::close(std::vector<std::function<void()>>& out) {
  const std::lock_guard<std::mutex> lock(mu_);
  open_ = false;
  out.swap(items_);
  items_.clear();
  pending_.store(false, std::memory_order_relaxed);
}

}  // namespace asynchat::detail
