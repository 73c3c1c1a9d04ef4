#include "epoll_poller.h"

#include <cerrno>
#include <system_error>

#include <unistd.h>

epoll_poller::epoll_poller() : epfd_(::epoll_create1(EPOLL_CLOEXEC)), events_(256) {
  if (epfd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
}

epoll_poller::~epoll_poller() {
  ::close(epfd_);
}

bool epoll_poller::add(int fd, std::uint32_t events, std::uint64_t tag) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tag;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0) return true;
  return errno == EEXIST && ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

bool epoll_poller::modify(int fd, std::uint32_t events, std::uint64_t tag) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tag;
  if (::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) == 0) return true;
  return errno == ENOENT && ::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void epoll_poller::remove(int fd) {
  epoll_event ev{};
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, &ev);
}

int epoll_poller::wait(int timeout_ms) {
  const int n = ::epoll_wait(epfd_, events_.data(), static_cast<int>(events_.size()), timeout_ms);
  if (n < 0) return errno == EINTR ? 0 : -1;
  // A full batch suggests more were ready: offer more room next time.
  if (static_cast<std::size_t>(n) == events_.size() && events_.size() < 65536) {
    events_.resize(events_.size() * 2);
  }
  return n;
}
