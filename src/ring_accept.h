// What the io_uring backend keeps for one listening socket it accepts on
// itself (kAccept beside kReadable, see poller.h): the state of its
// multishot accept request (IORING_OP_ACCEPT with IORING_ACCEPT_MULTISHOT)
// and the descriptors that request took, in the order the kernel took
// them, until the listener's own accept() hands them out. An accept(2)
// error the request ended with (out of descriptors, say) is kept after the
// descriptors taken before it, and handed out once, in its place.
//
// Bound: the request is cancelled (at once, not at the next wait) when a
// wait finds kBound or more held, and is not armed again until fewer are;
// the kernel accepts whatever arrives before the cancel reaches it, so a
// listener holds at most kBound plus the connections that arrived within
// one loop iteration. Whatever is held is closed when the listener leaves
// the poller. One per listener, made when it first asks to accept;
// the other sockets pay one pointer. Internal; io_uring_poller.cpp only.
#ifndef ASYNCHAT_SRC_RING_ACCEPT_H_
#define ASYNCHAT_SRC_RING_ACCEPT_H_

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <deque>

namespace asynchat::detail {

class ring_accept {
 public:
  static constexpr std::size_t kBound = 64;

  ring_accept() = default;
  ring_accept(const ring_accept&) = delete;
  ring_accept& operator=(const ring_accept&) = delete;
  ~ring_accept() { close_held(); }

  // A descriptor the request took (>= 0), or the error it ended with
  // (-errno).
  void push(int fd_or_error) { held_.push_back(fd_or_error); }
  // The oldest of them; held() must be true.
  int pop() {
    const int v = held_.front();
    held_.pop_front();
    return v;
  }
  bool held() const { return !held_.empty(); }
  bool full() const { return held_.size() >= kBound; }
  // An error is held: nothing is accepted again before it is handed out.
  bool error_held() const { return !held_.empty() && held_.back() < 0; }

  // A request may be armed now: the listener wants it, the ring has not
  // put it on readiness, none is live, and there is room.
  bool may_arm() const {
    return wanted && !fallback && !refused && !live && !full() && !error_held();
  }
  // The poll leaves input to the request, live or to be armed.
  bool accepting() const { return wanted && !fallback && !refused; }

  // --- set by the backend
  // The interest holds kReadable | kAccept.
  bool wanted = false;
  // A request is in the kernel: no completion without IORING_CQE_F_MORE
  // yet.
  bool live = false;
  // The backend cancelled the live request; its last completion
  // (-ECANCELED) is its own doing, not the ring's.
  bool stopping = false;
  // The ring ended the request (cancelled it, or a fault said so): the
  // listener is on readiness, accepting with accept4(2), until the queue is
  // empty; then the request is armed again.
  bool fallback = false;
  // The kernel will not accept this way (no multishot accepts): readiness
  // for as long as the listener is watched.
  bool refused = false;
  // The arming of the live request.
  std::uint32_t serial = 0;

 private:
  void close_held() {
    for (const int v : held_) {
      if (v >= 0) ::close(v);
    }
    held_.clear();
  }

  std::deque<int> held_;
};

}  // namespace asynchat::detail

#endif  // ASYNCHAT_SRC_RING_ACCEPT_H_
