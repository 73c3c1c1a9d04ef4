// The epoll backend: the only file that calls epoll.
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "poller.h"

namespace asynchat::detail {
namespace {

// Wraps one epoll instance and a reusable array of results. Each registration stores the caller's
// tag as the event's data, wait() fills the array, and event() reads entries back as tag and event
// bits. An index is valid only below the count wait() last returned, and only until the next
// wait().
class epoll_poller final : public poller {
 public:
  epoll_poller() : epfd_(::epoll_create1(EPOLL_CLOEXEC)), events_(256) {
    // Throwing here skips the destructor, so no negative descriptor is closed.
    if (epfd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  }
  ~epoll_poller() override { ::close(epfd_); }
  epoll_poller(const epoll_poller&) = delete;
  epoll_poller& operator=(const epoll_poller&) = delete;

  bool add(int fd, std::uint32_t events, std::uint64_t tag) override {
    epoll_event ev = make(events, tag);
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0) return true;
    // Already registered: replace its events and tag instead of failing.
    return errno == EEXIST && ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) == 0;
  }

  bool modify(int fd, std::uint32_t events, std::uint64_t tag) override {
    epoll_event ev = make(events, tag);
    if (::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) == 0) return true;
    // Closing a descriptor can drop its registration, so a reused number may have none; register
    // it then.
    return errno == ENOENT && ::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  void remove(int fd) override {
    epoll_event ev{};
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, &ev);
  }

  int wait(int timeout_ms) override {
    const int n = ::epoll_wait(epfd_, events_.data(), static_cast<int>(events_.size()), timeout_ms);
    // A signal counts as a wait without events, not as a failure.
    if (n < 0) return errno == EINTR ? 0 : -1;
    // A full batch suggests more were ready: offer more room next time.
    if (static_cast<std::size_t>(n) == events_.size() && events_.size() < 65536) {
      // Grows 256, 512 and so on up to 65536. Resizing keeps the entries just filled, so event()
      // can still read this batch.
      events_.resize(events_.size() * 2);
    }
    return n;
  }

  poll_event event(int i) const override {
    const epoll_event& ev = events_[static_cast<std::size_t>(i)];
    return poll_event{ev.data.u64, ev.events};
  }

  // An epoll instance is itself pollable: readable while it has events ready.
  int descriptor() const override { return epfd_; }

 private:
  static epoll_event make(std::uint32_t events, std::uint64_t tag) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    return ev;
  }

  int epfd_;
  std::vector<epoll_event> events_;
};

}  // namespace

std::unique_ptr<poller> make_epoll_poller() {
  return std::make_unique<epoll_poller>();
}

}  // namespace asynchat::detail
