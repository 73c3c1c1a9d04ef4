// The poll(2) backend: the interest set lives here, in user space, and every
// wait hands the whole of it to the kernel, so a wait costs in proportion to
// the descriptors watched rather than to those ready. It needs nothing beyond
// POSIX, which makes it the reference the other backends are tested against.
// The wake-up is a pipe, drained here and never reported. There is no
// descriptor that polls readable for the set: descriptor() is -1, and a
// program embedding a loop uses another backend.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

#include "poll_bits.h"
#include "poller.h"

namespace asynchat::detail {
namespace {

class poll_poller final : public poller {
 public:
  poll_poller() {
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
      throw poller_error(errno, "pipe2");
    }
    wake_read_ = ends[0];
    wake_write_ = ends[1];
    add(wake_read_, kReadable, kReservedTag);
  }
  ~poll_poller() override {
    ::close(wake_read_);
    ::close(wake_write_);
  }
  poll_poller(const poll_poller&) = delete;
  poll_poller& operator=(const poll_poller&) = delete;

  bool add(int fd, ready_set want, std::uint64_t tag) override {
    if (fd < 0) {
      errno = EBADF;
      return false;
    }
    const auto at = static_cast<std::size_t>(fd);
    if (at >= index_.size()) index_.resize(at + 1, kNone);
    if (index_[at] == kNone) {
      index_[at] = set_.size();
      set_.push_back(pollfd{fd, 0, 0});
      tags_.push_back(0);
    }
    set_[index_[at]].events = to_poll(want);
    tags_[index_[at]] = tag;
    return true;
  }

  bool modify(int fd, ready_set want, std::uint64_t tag) override { return add(fd, want, tag); }

  // The last entry takes the removed one's place.
  void remove(int fd) override {
    const auto at = static_cast<std::size_t>(fd);
    if (fd < 0 || at >= index_.size() || index_[at] == kNone) return;
    const std::size_t i = index_[at];
    const std::size_t last = set_.size() - 1;
    set_[i] = set_[last];
    tags_[i] = tags_[last];
    index_[static_cast<std::size_t>(set_[i].fd)] = i;
    set_.pop_back();
    tags_.pop_back();
    index_[at] = kNone;
  }

  void wait(int timeout_ms, std::vector<poll_event>& fired) override {
    fired.clear();
    const int n = ::poll(set_.data(), set_.size(), timeout_ms);
    if (n < 0) {
      if (errno == EINTR) return;
      throw poller_error(errno, "poll");
    }
    int left = n;
    for (std::size_t i = 0; i < set_.size() && left > 0; ++i) {
      if (set_[i].revents == 0) continue;
      --left;
      if (tags_[i] == kReservedTag) {
        drain_wake();
        continue;
      }
      fired.push_back(poll_event{tags_[i], from_poll(set_[i].revents)});
    }
  }

  void wake() override {
    const char one = 1;
    // A full pipe has a wake-up waiting already.
    const ssize_t ignored = ::write(wake_write_, &one, 1);
    (void)ignored;
  }

  int descriptor() const override { return -1; }
  const char* name() const override { return "poll"; }

 private:
  static constexpr std::size_t kNone = ~std::size_t{0};

  void drain_wake() {
    char sink[256];
    while (::read(wake_read_, sink, sizeof sink) > 0) {
    }
  }

  // The interest set as poll() takes it, the tag of each entry beside it,
  // and each descriptor's place in both.
  std::vector<pollfd> set_;
  std::vector<std::uint64_t> tags_;
  std::vector<std::size_t> index_;
  int wake_read_ = -1;
  int wake_write_ = -1;
};

}  // namespace

std::unique_ptr<poller> make_poll_poller() {
  return std::make_unique<poll_poller>();
}

}  // namespace asynchat::detail
