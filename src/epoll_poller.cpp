// The epoll backend: the only file that calls epoll, and the only one that
// knows its event bits. Its wake-up is an eventfd, watched like any other
// descriptor under the reserved tag and drained here, never reported.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "poller.h"

namespace asynchat::detail {
namespace {

// Translates between the loop's readiness bits and epoll's, and keeps the set of watched
// descriptors in the kernel. add() and modify() store the caller's tag with each descriptor, and
// wait() hands that tag back with the converted bits, so no table from descriptor to tag is kept
// here. wake() makes a wait() in progress return by writing to the eventfd. make_epoll_poller() is
// how the rest of the library gets one.
std::uint32_t to_epoll(ready_set want) {
  std::uint32_t events = 0;
  if ((want & kReadable) != 0) events |= EPOLLIN;
  if ((want & kWritable) != 0) events |= EPOLLOUT;
  return events;
}

// epoll reports EPOLLERR and EPOLLHUP without being asked, which is why to_epoll() has no case for
// them and why kError or kHangup can arrive for a descriptor watched with no interest at all.
ready_set from_epoll(std::uint32_t events) {
  ready_set ready = 0;
  if ((events & EPOLLIN) != 0) ready |= kReadable;
  if ((events & EPOLLOUT) != 0) ready |= kWritable;
  if ((events & EPOLLERR) != 0) ready |= kError;
  if ((events & EPOLLHUP) != 0) ready |= kHangup;
  return ready;
}

class epoll_poller final : public poller {
 public:
  epoll_poller() : epfd_(::epoll_create1(EPOLL_CLOEXEC)), events_(256) {
    if (epfd_ < 0) throw poller_error(errno, "epoll_create1");
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const char* refused = wake_fd_ < 0 ? "eventfd" : nullptr;
    if (refused == nullptr && !add(wake_fd_, kReadable, kReservedTag)) refused = "epoll_ctl";
    if (refused != nullptr) {
      // Kept before the closes, which may overwrite errno. They are done by hand because a
      // constructor that throws does not get its destructor run.
      const int code = errno;
      if (wake_fd_ >= 0) ::close(wake_fd_);
      ::close(epfd_);
      throw poller_error(code, refused);
    }
  }
  ~epoll_poller() override {
    ::close(wake_fd_);
    ::close(epfd_);
  }
  epoll_poller(const epoll_poller&) = delete;
  epoll_poller& operator=(const epoll_poller&) = delete;

  bool add(int fd, ready_set want, std::uint64_t tag) override {
    epoll_event ev = make(want, tag);
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0) return true;
    // A descriptor that is already registered takes the new interest and tag instead of failing.
    return errno == EEXIST && ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) == 0;
  }

  bool modify(int fd, ready_set want, std::uint64_t tag) override {
    epoll_event ev = make(want, tag);
    if (::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) == 0) return true;
    // The reverse of add(): the kernel drops a registration when the last reference to the open
    // file is closed, so a reused descriptor number may have none to modify.
    return errno == ENOENT && ::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  void remove(int fd) override {
    // Old kernels insist on a non-null event for a delete, though its contents are ignored. The
    // result is dropped, so removing an unregistered descriptor does nothing.
    epoll_event ev{};
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, &ev);
  }

  void wait(int timeout_ms, std::vector<poll_event>& fired) override {
    // Cleared before waiting, so a timeout or an interrupted wait leaves an empty list, not the
    // previous batch.
    fired.clear();
    const int n = ::epoll_wait(epfd_, events_.data(), static_cast<int>(events_.size()), timeout_ms);
    if (n < 0) {
      if (errno == EINTR) return;
      throw poller_error(errno, "epoll_wait");
    }
    for (int i = 0; i < n; ++i) {
      const epoll_event& ev = events_[static_cast<std::size_t>(i)];
      if (ev.data.u64 == kReservedTag) {
        drain_wake();
        continue;
      }
      fired.push_back(poll_event{ev.data.u64, from_epoll(ev.events)});
    }
    // A full batch suggests more were ready: offer more room next time.
    if (static_cast<std::size_t>(n) == events_.size() && events_.size() < 65536) {
      // Starting from 256, eight doublings reach 65536, where growth stops. The batch has already
      // been copied into fired, so the storage may move.
      events_.resize(events_.size() * 2);
    }
  }

  void wake() override {
    // The eventfd adds up what is written, so several wakes before the next wait() are seen as
    // one.
    const std::uint64_t one = 1;
    const ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
    (void)ignored;
  }

  // An epoll instance is itself pollable: readable while it has events
  // ready, the eventfd's among them.
  int descriptor() const override { return epfd_; }
  const char* name() const override { return "epoll"; }

 private:
  static epoll_event make(ready_set want, std::uint64_t tag) {
    epoll_event ev{};
    ev.events = to_epoll(want);
    ev.data.u64 = tag;
    return ev;
  }

  void drain_wake() {
    // One read resets the counter to zero. Without it the level-triggered eventfd would stay
    // readable and every later wait would return at once.
    std::uint64_t value = 0;
    const ssize_t ignored = ::read(wake_fd_, &value, sizeof value);
    (void)ignored;
  }

  int epfd_;
  int wake_fd_ = -1;
  // Its size, not its capacity, is the most events one wait can return.
  std::vector<epoll_event> events_;
};

}  // namespace

std::unique_ptr<poller> make_epoll_poller() {
  return std::make_unique<epoll_poller>();
}

}  // namespace asynchat::detail
