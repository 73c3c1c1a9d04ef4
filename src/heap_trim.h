// Giving memory back after a burst. Thousands of connections that come and go
// together (a flood of stalled TLS handshakes, a crowd leaving a chat room)
// leave the allocator's heap full of free pages between the few blocks still
// in use, and the allocator returns only the free top of its heap by itself:
// the process would keep its peak size long after the peers went. Once the
// loop's connections have fallen to half of their peak (and by at least
// kMinDrop), a trim is due kDelay later, when the burst of closes is likely
// over: the allocator is then asked to give back every free page
// (malloc_trim). So memory comes back about a second after the peers go, at
// the cost of one walk of the heap per burst. Internal.
#ifndef ASYNCHAT_SRC_HEAP_TRIM_H_
#define ASYNCHAT_SRC_HEAP_TRIM_H_

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "timer_queue.h"

namespace asynchat::detail {

class heap_trim {
 public:
  // A drop of fewer connections is no burst worth a trim.
  static constexpr std::size_t kMinDrop = 256;
  static constexpr std::chrono::milliseconds kDelay{1000};

  explicit heap_trim(timer_queue& timers) : timers_(timers) {}
  ~heap_trim();
  heap_trim(const heap_trim&) = delete;
  heap_trim& operator=(const heap_trim&) = delete;

  // After an iteration; live is the number of connections now.
  void after_iteration(std::size_t live);
  // Trims done so far (for tests).
  std::size_t trims() const { return trims_; }

 private:
  void trim_now();

  timer_queue& timers_;
  std::size_t peak_ = 0;
  std::size_t live_ = 0;
  std::uint64_t timer_ = 0;
  std::size_t trims_ = 0;
};

}  // namespace asynchat::detail

#endif  // ASYNCHAT_SRC_HEAP_TRIM_H_
