// Faults the io_uring backend can make up in its own completions, for tests:
// the system-call shim cannot reach inside a ring, so the backend asks this
// type, at each completion and each submission, whether to pretend that the
// kernel cancelled a request, failed it, ended a multishot request, or
// refused a submission because the completion queue overflowed; and, for a
// receive, whether to deliver its bytes in two completions rather than one,
// or to end it as the kernel does when it ran out of buffers; and, for a
// send, whether to send only part of its bytes, or to end it cancelled or
// failed having sent none.
//
// Off unless ASYNCHAT_RING_FAULTS is set when the first ring is made (read
// once per process): "seed:percent", e.g. "7:5" fails about one completion
// in twenty, with choices drawn from seed. Each ring takes its own copy of
// the schedule, so rings on several threads share nothing. Each fault is one
// the kernel can produce, and the backend must hide it from the loop.
// Internal.
#ifndef ASYNCHAT_SRC_RING_FAULTS_H_
#define ASYNCHAT_SRC_RING_FAULTS_H_

#include <cstdint>
#include <cstdlib>

namespace asynchat::detail {

enum class ring_fault {
  none,
  // The request ends with -ECANCELED, as when the kernel tears it down.
  cancelled,
  // The request ends with an error (-EIO here; -ENOMEM in life).
  failed,
  // A multishot request delivers, then ends (IORING_CQE_F_MORE clear), as
  // when the completion queue had no room for the next completion.
  ended,
};

enum class receive_fault {
  none,
  // The completion's bytes arrive in two parts, the second a wait later.
  short_receive,
  // The receive ends with -ENOBUFS: no buffer was free.
  no_buffers,
  // The receive ends with -ECANCELED.
  cancelled,
  // The receive ends with -ENOMEM.
  failed,
};

enum class send_fault {
  none,
  // The send takes half the bytes offered: the rest needs another request.
  short_send,
  // The send ends with -ECANCELED, sending nothing.
  cancelled,
  // The send ends with -ENOMEM, sending nothing.
  failed,
};

class ring_faults {
 public:
  // The process's schedule, from ASYNCHAT_RING_FAULTS at the first call.
  static const ring_faults& process() {
    static ring_faults faults(std::getenv("ASYNCHAT_RING_FAULTS"));
    return faults;
  }

  bool on() const { return percent_ > 0; }
  // What to make of the next completion of a request the loop watches.
  ring_fault next_completion() {
    if (!hit()) return ring_fault::none;
    return static_cast<ring_fault>(1 + draw() % 3);
  }
  // What to make of the next completion of a receive.
  receive_fault next_receive() {
    if (!hit()) return receive_fault::none;
    return static_cast<receive_fault>(1 + draw() % 4);
  }
  // What to make of the next send request.
  send_fault next_send() {
    if (!hit()) return send_fault::none;
    return static_cast<send_fault>(1 + draw() % 3);
  }
  // Whether the next submission is refused with -EBUSY.
  bool refuse_submission() { return hit(); }

 private:
  explicit ring_faults(const char* setting) {
    if (setting == nullptr) return;
    char* rest = nullptr;
    state_ = std::strtoull(setting, &rest, 10) | 1;
    if (rest != nullptr && *rest == ':') percent_ = std::strtoul(rest + 1, nullptr, 10);
  }
  bool hit() { return on() && draw() % 100 < percent_; }
  // xorshift64: enough to spread faults, and replayable from the seed.
  std::uint64_t draw() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

  std::uint64_t state_ = 1;
  unsigned long percent_ = 0;
};

}  // namespace asynchat::detail

#endif  // ASYNCHAT_SRC_RING_FAULTS_H_
