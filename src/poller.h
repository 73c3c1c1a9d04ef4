// The loop's view of the kernel's readiness interface: add, modify and remove
// a descriptor's interest, and wait for events, and nothing else, so that the
// loop never touches epoll itself and tests can put a scripted poller in its
// place. Each descriptor carries a 64-bit tag chosen by the loop. The event
// bits are epoll's (EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP). Internal.
#ifndef ASYNCHAT_SRC_POLLER_H_
#define ASYNCHAT_SRC_POLLER_H_

#include <cstdint>
#include <memory>

#include <sys/epoll.h>

namespace asynchat::detail {

struct poll_event {
  std::uint64_t tag = 0;
  std::uint32_t events = 0;
};

class poller {
 public:
  virtual ~poller() = default;
  // Each returns false with errno set when the kernel refused.
  virtual bool add(int fd, std::uint32_t events, std::uint64_t tag) = 0;
  virtual bool modify(int fd, std::uint32_t events, std::uint64_t tag) = 0;
  virtual void remove(int fd) = 0;
  // Waits at most timeout_ms (-1: no limit) and returns the number of events,
  // which event() then reads; 0 when interrupted. -1, with errno set, means
  // waiting itself failed and cannot be retried.
  virtual int wait(int timeout_ms) = 0;
  virtual poll_event event(int i) const = 0;
  // A descriptor that polls readable while wait() would return events, for
  // a loop embedded in another one; -1 when there is none.
  virtual int descriptor() const { return -1; }
};

// The epoll poller every loop uses unless a test gives it another.
std::unique_ptr<poller> make_epoll_poller();

}  // namespace asynchat::detail

#endif  // ASYNCHAT_SRC_POLLER_H_
