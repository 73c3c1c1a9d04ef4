// The sends the io_uring backend makes for the loop (poller::send()), by
// descriptor: at most one per descriptor at a time, whose bytes this table
// owns from the send's start until the kernel's last completion of it, so
// that nothing above can touch, move or free them while the kernel may still
// read them. An end of the ring's own (cancelled, no memory) is retried a
// few times; the end of the send (bytes taken, all or some, the socket's
// error, or a stop asked for by the loop) waits here until the connection
// takes it, with the bytes not sent, which the connection sends next. The table knows no
// ring: the backend prepares and submits the requests. Internal; used on the
// loop's thread only.
#ifndef ASYNCHAT_SRC_RING_SEND_H_
#define ASYNCHAT_SRC_RING_SEND_H_

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "poller.h"

namespace asynchat::detail {

class ring_sends {
 public:
  // Ends of the ring's own in a row before the send fails with the last one.
  static constexpr unsigned kMaxRetries = 8;

  // Whether fd has a send that has not ended (submitted, or waiting for a
  // submission entry).
  bool in_flight(int fd) const { return state_of(fd) == state::flying; }
  // The arming of fd's current request.
  std::uint32_t serial(int fd) const { return slots_[static_cast<std::size_t>(fd)].serial; }
  bool current(int fd, std::uint32_t serial) const {
    return in_flight(fd) && slots_[static_cast<std::size_t>(fd)].serial == serial;
  }

  // Takes bytes as fd's send. An outcome nobody took, or a send a stop gave
  // up on (its bytes kept until the table goes), is dropped first.
  void start(int fd, std::string bytes) {
    if (static_cast<std::size_t>(fd) >= slots_.size()) slots_.resize(fd + std::size_t{1});
    slot& s = slots_[static_cast<std::size_t>(fd)];
    if (s.st == state::flying) abandoned_.push_back(std::move(s.bytes));
    s = slot{};
    s.bytes = std::make_unique<std::string>(std::move(bytes));
    s.st = state::flying;
  }
  // The bytes still to send, for the next request (armed as serial); fake:
  // the errno the faults make the request end with (it then sends nothing).
  std::pair<const char*, std::size_t> armed(int fd, std::uint32_t serial, int fake) {
    slot& s = slots_[static_cast<std::size_t>(fd)];
    s.serial = serial;
    s.fake = fake;
    s.submitted = true;
    return {s.bytes->data() + s.done, s.bytes->size() - s.done};
  }
  // No submission entry was free: the rest is submitted later.
  void unsubmitted(int fd) { slots_[static_cast<std::size_t>(fd)].submitted = false; }
  bool submitted(int fd) const { return slots_[static_cast<std::size_t>(fd)].submitted; }

  // The loop wants fd's send ended: whatever completes next ends it, and
  // what it did not send goes back with the outcome.
  void stopping(int fd) {
    slot& s = slots_[static_cast<std::size_t>(fd)];
    s.stop = true;
    if (!s.submitted) finish(s, 0);
  }

  // fd's current request completed with res (bytes, or -errno). True when
  // the send goes on: it is to be submitted again (an end of the ring's).
  bool completed(int fd, int res) {
    slot& s = slots_[static_cast<std::size_t>(fd)];
    s.submitted = false;
    if (s.fake != 0 && res >= 0) res = -s.fake;
    // Bytes end the send, short or not: the connection counts them now,
    // and sends the rest itself (a slow peer's progress shows at once).
    if (res > 0) {
      s.done += static_cast<std::size_t>(res);
      return finish(s, 0);
    }
    const int err = res == 0 ? EAGAIN : -res;
    if (s.stop && err == ECANCELED) return finish(s, 0);
    if (ring_end(err) && !s.stop && ++s.retries < kMaxRetries) return true;
    return finish(s, err);
  }

  // fd's send once it has ended: the bytes the kernel took, the error that
  // ended it (0: none), and (after a short send or a stop) the bytes it did
  // not send, which the caller must send before any later byte. False while it goes on, or
  // when fd has no send.
  bool take(int fd, std::size_t* taken, int* error, std::string* unsent) {
    if (state_of(fd) != state::ended) return false;
    slot& s = slots_[static_cast<std::size_t>(fd)];
    *taken = s.done;
    *error = s.error;
    if (s.error == 0) unsent->assign(*s.bytes, s.done, std::string::npos);
    s = slot{};
    return true;
  }

  // The descriptors whose send has not ended.
  std::vector<int> flying() const {
    std::vector<int> out;
    for (std::size_t fd = 0; fd < slots_.size(); ++fd) {
      if (slots_[fd].st == state::flying) out.push_back(static_cast<int>(fd));
    }
    return out;
  }

 private:
  enum class state : std::uint8_t { none, flying, ended };
  struct slot {
    // The send's bytes, on the heap so that they stay put when the table
    // grows (a short string's bytes live inside it); the first done of
    // them the kernel took.
    std::unique_ptr<std::string> bytes;
    std::size_t done = 0;
    std::uint32_t serial = 0;
    // The errno the faults made up for the current request.
    int fake = 0;
    int error = 0;
    unsigned retries = 0;
    state st = state::none;
    // A request for it is in the ring (or its submission queue).
    bool submitted = false;
    bool stop = false;
  };

  state state_of(int fd) const {
    if (fd < 0 || static_cast<std::size_t>(fd) >= slots_.size()) return state::none;
    return slots_[static_cast<std::size_t>(fd)].st;
  }
  static bool finish(slot& s, int error) {
    s.st = state::ended;
    s.error = error;
    return false;
  }
  // Ends that are the ring's rather than the socket's.
  static bool ring_end(int err) {
    return err == ECANCELED || err == ENOMEM || err == EAGAIN || err == EINTR || err == EBUSY;
  }

  std::vector<slot> slots_;
  // Bytes of sends a stop could not end: the kernel may read them yet.
  std::vector<std::unique_ptr<std::string>> abandoned_;
};

}  // namespace asynchat::detail

#endif  // ASYNCHAT_SRC_RING_SEND_H_
