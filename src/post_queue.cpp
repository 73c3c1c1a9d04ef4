#include "post_queue.h"

#include <unistd.h>

#include <cstdint>

namespace asynchat::detail {

bool post_queue::push(std::function<void()>& fn) {
  const std::lock_guard<std::mutex> lock(mu_);
  if (!open_) return false;
  items_.push_back(std::move(fn));
  if (!pending_.load(std::memory_order_relaxed)) {
    pending_.store(true, std::memory_order_release);
    // Under the lock: close() cannot slip in between, so the descriptor is
    // still the loop's when it is written.
    const std::uint64_t one = 1;
    const ssize_t ignored = ::write(wakeup_fd_, &one, sizeof one);
    (void)ignored;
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
