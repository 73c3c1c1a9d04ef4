// The io_uring backend's receive buffers (src/ring_buffers.h) against the
// load they are sized for, through the poller itself: thousands of
// connections whose bytes all arrive in one wait each get a buffer (none
// falls back to readiness for want of one), and the pages those buffers
// touched go back to the kernel once the connections are gone.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include "poller.h"
#include "support/fd_limit.h"

namespace {

using asynchat::detail::kReadable;
using asynchat::detail::kReceive;
using asynchat::detail::poll_event;
using asynchat::detail::poller;

// More connections than the pool once had buffers (4096).
constexpr int kConnections = 6000;

long rss_kib() {
  long pages = 0;
  long resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

class RingPool : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ASYNCHAT_RING_RECEIVE", "on", 1);
    p_ = asynchat::detail::make_poller("io_uring");
    if (p_ == nullptr || !p_->receives()) GTEST_SKIP() << "no io_uring receiving here";
    if (!limit_.ok() || !open_pairs())
      GTEST_SKIP() << "not allowed " << 2 * kConnections << " descriptors";
  }
  void TearDown() override { close_pairs(); }

  bool open_pairs() {
    for (int i = 0; i < kConnections; ++i) {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
        return false;
      pairs_.emplace_back(sv[0], sv[1]);
    }
    return true;
  }
  void close_pairs() {
    for (const auto& [ours, peer] : pairs_) {
      if (p_ != nullptr) p_->remove(ours);
      ::close(ours);
      ::close(peer);
    }
    pairs_.clear();
  }

  // Every connection receiving, then every peer sending one byte at once:
  // waits until each was reported (generous, for a busy machine), and
  // returns how many had their byte held by the backend rather than left
  // in the socket.
  int flood_and_count_held() {
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
      EXPECT_TRUE(p_->add(pairs_[i].first, kReadable | kReceive, i));
    }
    p_->wait(0, fired_);  // the receives go to the kernel
    for (const auto& pair : pairs_) EXPECT_EQ(1, ::write(pair.second, "x", 1));
    std::set<std::uint64_t> reported;
    for (int round = 0; round < 200 && reported.size() < pairs_.size(); ++round) {
      p_->wait(100, fired_);
      for (const poll_event& ev : fired_) reported.insert(ev.tag);
    }
    EXPECT_EQ(pairs_.size(), reported.size()) << "connections never reported";
    int held = 0;
    for (const auto& pair : pairs_) {
      char byte = 0;
      held += static_cast<int>(p_->take_held(pair.first, &byte, 1));
    }
    return held;
  }

  test_support::fd_limit limit_{2 * kConnections + 100};
  std::unique_ptr<poller> p_;
  std::vector<std::pair<int, int>> pairs_;
  std::vector<poll_event> fired_;
};

TEST_F(RingPool, EveryConnectionOfThousandsGetsABufferWhenAllSendAtOnce) {
  EXPECT_EQ(kConnections, flood_and_count_held());
}

TEST_F(RingPool, ThePagesTheBuffersTouchedGoBackOnceTheConnectionsAreGone) {
  const long before = rss_kib();
  ASSERT_EQ(kConnections, flood_and_count_held());
  // The buffers given back are stocked again for the receives armed anew.
  p_->wait(0, fired_);
  const long peak = rss_kib();
  close_pairs();
  p_->wait(0, fired_);
  const long after = rss_kib();
  // One 4 KiB buffer per connection was touched; most must be gone again.
  ASSERT_GT(peak - before, kConnections * 4 / 2) << "the flood touched no buffers";
  EXPECT_LT(after - before, (peak - before) / 4)
      << "RSS KiB before/peak/after: " << before << "/" << peak << "/" << after;
}

}  // namespace
