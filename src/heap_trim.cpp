/*
 * Turns per-iteration connection counts into at most one pending heap trim.
 */
#include "heap_trim.h"

#include <malloc.h>

namespace asynchat::detail {

heap_trim::~heap_trim() {
  if (timer_ != 0) timers_.cancel(timer_);
}

void heap_trim::after_iteration(std::size_t live) {
  live_ = live;
  if (live > peak_) peak_ = live;
  // With peak 600, 300 live arms the timer, 301 doesn't.
  if (timer_ != 0 || peak_ - live < kMinDrop || live > peak_ / 2) return;
  timer_ = timers_.call_after(kDelay, [this] { trim_now(); });
}

void heap_trim::trim_now() {
  timer_ = 0;
  ::malloc_trim(0);
  ++trims_;
  // live_ kept updating while the timer was pending.
  peak_ = live_;
}

}  // namespace asynchat::detail
