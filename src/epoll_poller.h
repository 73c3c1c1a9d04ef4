// The epoll backend of the event loop: add, modify, remove and wait, and
// nothing else, so the loop itself never touches epoll directly. Each socket
// carries a 64-bit tag chosen by the loop. Internal: not installed.
#ifndef ASYNCHAT_SRC_EPOLL_POLLER_H_
#define ASYNCHAT_SRC_EPOLL_POLLER_H_

#include <cstdint>
#include <vector>

#include <sys/epoll.h>

class epoll_poller {
 public:
  epoll_poller();
  ~epoll_poller();
  epoll_poller(const epoll_poller&) = delete;
  epoll_poller& operator=(const epoll_poller&) = delete;

  // Each returns false with errno set when epoll refused.
  bool add(int fd, std::uint32_t events, std::uint64_t tag);
  bool modify(int fd, std::uint32_t events, std::uint64_t tag);
  void remove(int fd);

  // Waits at most timeout_ms (-1: no limit); returns the number of events,
  // which event() then reads. Interrupted waits return 0; -1 (errno set)
  // means epoll itself failed.
  int wait(int timeout_ms);
  const epoll_event& event(int i) const { return events_[static_cast<std::size_t>(i)]; }

 private:
  int epfd_;
  std::vector<epoll_event> events_;
};

#endif  // ASYNCHAT_SRC_EPOLL_POLLER_H_
