// The wait before each attempt to reconnect: exponential, bounded, with
// jitter.
//
// The n-th wait in a row is drawn from [d/2, d], where d = initial * 2^(n-1)
// capped at max: it grows quickly while the server stays away, never exceeds
// max, and the random half keeps many clients that lost the same server at
// the same moment from all coming back at the same moment. reset() starts
// again from initial, once a connection has worked.
//
// Threads: none; used by one thread at a time.
#ifndef ASYNCHAT_EXAMPLES_COMMON_BACKOFF_H_
#define ASYNCHAT_EXAMPLES_COMMON_BACKOFF_H_

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>

namespace redis {

class backoff {
 public:
  using ms = std::chrono::milliseconds;

  // initial and max are taken as at least 1 ms, and max as at least initial.
  backoff(ms initial, ms max, std::uint32_t seed)
      : initial_(std::max(initial, ms{1})), max_(std::max(max, initial_)), random_(seed) {}

  // The wait before the next attempt; each call counts one more failure.
  ms next() {
    ms ceiling = initial_;
    for (int i = 0; i < failures_ && ceiling < max_; ++i) ceiling *= 2;
    ceiling = std::min(ceiling, max_);
    ++failures_;
    std::uniform_int_distribution<ms::rep> half(ceiling.count() / 2, ceiling.count());
    return ms{half(random_)};
  }
  void reset() { failures_ = 0; }
  // The waits handed out since the last reset.
  int failures() const { return failures_; }

 private:
  const ms initial_;
  const ms max_;
  std::minstd_rand random_;
  int failures_ = 0;
};

}  // namespace redis

#endif  // ASYNCHAT_EXAMPLES_COMMON_BACKOFF_H_
