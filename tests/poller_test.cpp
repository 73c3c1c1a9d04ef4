// Every poller backend of the build against the same contract, over real
// socket pairs: the library's own readiness bits for input, room, a hang-up
// and an error; interest changed, dropped and re-added; a removed descriptor
// never reported; wake() from another thread and from a signal handler ends
// a wait and is never reported as an event; descriptor() polls readable
// while something waits (where the backend has one); a batch larger than
// the backend's first event array is reported whole; and readiness is
// level-triggered: what a wait reported and the loop left in place (unread
// input, room not filled) is reported again by the next.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "poller.h"

namespace {

using asynchat::detail::kError;
using asynchat::detail::kHangup;
using asynchat::detail::kReadable;
using asynchat::detail::kWritable;
using asynchat::detail::poll_event;
using asynchat::detail::poller;
using asynchat::detail::ready_set;

// Generous: a wait that should end at once must not fail on a busy machine.
constexpr int kLongWaitMs = 10000;

struct pair_fds {
  int a = -1;
  int b = -1;
  pair_fds() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) == 0) {
      a = sv[0];
      b = sv[1];
    }
  }
  ~pair_fds() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  pair_fds(const pair_fds&) = delete;
  pair_fds& operator=(const pair_fds&) = delete;
};

std::string bits(ready_set r) {
  std::string out;
  if ((r & kReadable) != 0) out += "R";
  if ((r & kWritable) != 0) out += "W";
  if ((r & kError) != 0) out += "E";
  if ((r & kHangup) != 0) out += "H";
  return out.empty() ? "-" : out;
}

class PollerContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    p_ = asynchat::detail::make_poller(GetParam());
    ASSERT_NE(nullptr, p_);
  }

  // What one wait fired, by tag, as "R", "W", "RW", "RH" and so on.
  std::map<std::uint64_t, std::string> wait(int timeout_ms = 0) {
    p_->wait(timeout_ms, fired_);
    std::map<std::uint64_t, std::string> out;
    for (const poll_event& ev : fired_) {
      EXPECT_EQ(0U, out.count(ev.tag)) << "one entry per descriptor";
      out[ev.tag] = bits(ev.ready);
    }
    return out;
  }

  // Waits with nothing to report until ms have passed: every wait reports
  // nothing, and the waits add up to ms. One may end early on an
  // interruption (the kernel's teardown of a ring made earlier on this
  // thread interrupts the next wait once), but a wait that ignores its
  // timeout fails the count.
  void expect_quiet_for(int ms) {
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::milliseconds(ms);
    int waits = 0;
    for (auto now = start; now < until; now = std::chrono::steady_clock::now()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      EXPECT_TRUE(wait(static_cast<int>(left)).empty());
      ASSERT_LT(++waits, 4) << "the waits return before their timeout";
    }
  }

  std::unique_ptr<poller> p_;
  std::vector<poll_event> fired_;
};

TEST_P(PollerContract, ReportsTheLibrarysBitsUnderTheTagsGiven) {
  pair_fds s;
  ASSERT_TRUE(p_->add(s.a, kReadable | kWritable, 7));
  // Room to write, nothing to read yet.
  EXPECT_EQ((std::map<std::uint64_t, std::string>{{7, "W"}}), wait());
  ASSERT_EQ(1, ::write(s.b, "x", 1));
  EXPECT_EQ((std::map<std::uint64_t, std::string>{{7, "RW"}}), wait());
  // Interest in input only: room is no longer reported; the same descriptor
  // under a new tag reports the new tag.
  ASSERT_TRUE(p_->modify(s.a, kReadable, 8));
  EXPECT_EQ((std::map<std::uint64_t, std::string>{{8, "R"}}), wait());
  // The peer's end: input (the end of stream) and a hang-up.
  ::close(s.b);
  s.b = -1;
  const auto ended = wait();
  ASSERT_EQ(1U, ended.size());
  EXPECT_NE(std::string::npos, ended.at(8).find('R')) << ended.at(8);
  EXPECT_NE(std::string::npos, ended.at(8).find('H')) << ended.at(8);
}

TEST_P(PollerContract, EmptyInterestStillReportsAHangUp) {
  pair_fds s;
  ASSERT_TRUE(p_->add(s.a, 0, 3));
  EXPECT_TRUE(wait().empty());
  ::close(s.b);
  s.b = -1;
  EXPECT_EQ((std::map<std::uint64_t, std::string>{{3, "H"}}), wait());
}

TEST_P(PollerContract, ASocketErrorIsReportedAsAnError) {
  // A write into a pair whose other end is gone leaves the socket failed.
  pair_fds s;
  ::close(s.b);
  s.b = -1;
  ASSERT_EQ(-1, ::send(s.a, "x", 1, MSG_NOSIGNAL));
  ASSERT_TRUE(p_->add(s.a, kWritable, 4));
  const auto out = wait();
  ASSERT_EQ(1U, out.size());
  // Either bit tells the loop to look at the socket's error; one must be set.
  EXPECT_NE(std::string::npos, out.at(4).find_first_of("EH")) << out.at(4);
}

TEST_P(PollerContract, RemovedDescriptorsAreNeverReportedAndCanComeBack) {
  pair_fds s1;
  pair_fds s2;
  pair_fds s3;
  ASSERT_TRUE(p_->add(s1.a, kWritable, 1));
  ASSERT_TRUE(p_->add(s2.a, kWritable, 2));
  ASSERT_TRUE(p_->add(s3.a, kWritable, 3));
  // The first of three removed: the others stay where they were watched.
  p_->remove(s1.a);
  EXPECT_EQ((std::map<std::uint64_t, std::string>{{2, "W"}, {3, "W"}}), wait());
  p_->remove(s3.a);
  p_->remove(s3.a);  // twice does nothing more
  EXPECT_EQ((std::map<std::uint64_t, std::string>{{2, "W"}}), wait());
  // add() of one watched modifies it; modify() of one not watched adds it.
  ASSERT_TRUE(p_->add(s2.a, kWritable, 20));
  ASSERT_TRUE(p_->modify(s1.a, kWritable, 10));
  EXPECT_EQ((std::map<std::uint64_t, std::string>{{10, "W"}, {20, "W"}}), wait());
}

TEST_P(PollerContract, AWaitWithNothingToReportLastsItsTimeout) {
  pair_fds s;
  ASSERT_TRUE(p_->add(s.a, kReadable, 1));
  expect_quiet_for(50);
}

TEST_P(PollerContract, WakeFromAnotherThreadEndsAWaitAndIsNoEvent) {
  pair_fds s;
  ASSERT_TRUE(p_->add(s.a, kReadable, 1));
  // Woken before the wait, twice: the wait returns at once, and takes both
  // wake-ups with it, so the next wait lasts its timeout.
  p_->wake();
  p_->wake();
  EXPECT_TRUE(wait(kLongWaitMs).empty());
  expect_quiet_for(50);
  // Woken during the wait.
  std::thread waker([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    p_->wake();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait(kLongWaitMs).empty());
  waker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kLongWaitMs / 2));
}

poller* g_signal_target = nullptr;
void wake_from_handler(int) {
  g_signal_target->wake();
}

TEST_P(PollerContract, WakeIsSafeFromASignalHandler) {
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = wake_from_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ASSERT_EQ(0, ::sigaction(SIGUSR1, &sa, &old));
  g_signal_target = p_.get();
  // The handler runs on the sending thread (raise() signals the caller), so
  // the wait is not merely interrupted: only the wake-up can end it.
  std::thread sender([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::raise(SIGUSR1);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait(kLongWaitMs).empty());
  sender.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kLongWaitMs / 2));
  ::sigaction(SIGUSR1, &old, nullptr);
  g_signal_target = nullptr;
}

TEST_P(PollerContract, DescriptorPollsReadableWhileSomethingWaits) {
  const int d = p_->descriptor();
  if (d < 0) GTEST_SKIP() << GetParam() << " has no descriptor to embed with";
  auto readable = [d] {
    pollfd pfd{d, POLLIN, 0};
    return ::poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN) != 0;
  };
  pair_fds s;
  ASSERT_TRUE(p_->add(s.a, kReadable, 1));
  EXPECT_FALSE(readable());
  ASSERT_EQ(1, ::write(s.b, "x", 1));
  EXPECT_TRUE(readable());
  EXPECT_EQ((std::map<std::uint64_t, std::string>{{1, "R"}}), wait());
  char c;
  ASSERT_EQ(1, ::read(s.a, &c, 1));
  // A backend that learns of readiness from the socket's wake-ups (io_uring)
  // may report the byte once more after it was read; then it is quiet, and
  // so is its descriptor.
  auto left = wait();
  if (!left.empty()) left = wait();
  EXPECT_TRUE(left.empty());
  EXPECT_FALSE(readable());
  p_->wake();
  EXPECT_TRUE(readable());
  EXPECT_TRUE(wait().empty());
  EXPECT_FALSE(readable());
}

TEST_P(PollerContract, WhatStaysReadyIsReportedAgainByEachWait) {
  pair_fds s;
  ASSERT_TRUE(p_->add(s.a, kReadable | kWritable, 5));
  ASSERT_EQ(3, ::write(s.b, "abc", 3));
  // Nothing read, nothing written: input and room are reported by each wait,
  // not once per arrival.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ((std::map<std::uint64_t, std::string>{{5, "RW"}}), wait()) << "round " << round;
  }
  // Part of the input read: the rest is still reported.
  char c;
  ASSERT_EQ(1, ::read(s.a, &c, 1));
  EXPECT_EQ((std::map<std::uint64_t, std::string>{{5, "RW"}}), wait());
  ASSERT_TRUE(p_->modify(s.a, kReadable, 5));
  EXPECT_EQ((std::map<std::uint64_t, std::string>{{5, "R"}}), wait());
  char rest[2];
  ASSERT_EQ(2, ::read(s.a, rest, 2));
  auto left = wait();
  if (!left.empty()) left = wait();
  EXPECT_TRUE(left.empty());
}

TEST_P(PollerContract, ABatchLargerThanTheFirstEventArrayIsReportedWhole) {
  // More ready descriptors than any backend's first batch: every one is
  // reported, within a few waits, each under its own tag.
  constexpr std::size_t kPairs = 300;
  std::vector<std::unique_ptr<pair_fds>> pairs;
  for (std::size_t i = 0; i < kPairs; ++i) {
    pairs.push_back(std::make_unique<pair_fds>());
    ASSERT_GE(pairs.back()->a, 0) << "out of descriptors at " << i;
    ASSERT_TRUE(p_->add(pairs.back()->a, kWritable, 1000 + i));
  }
  std::vector<bool> seen(kPairs, false);
  for (int round = 0; round < 8; ++round) {
    for (const auto& tagged : wait()) {
      ASSERT_GE(tagged.first, 1000U);
      ASSERT_LT(tagged.first, 1000U + kPairs);
      seen[tagged.first - 1000] = true;
    }
  }
  EXPECT_EQ(kPairs, static_cast<std::size_t>(std::count(seen.begin(), seen.end(), true)));
}

std::string backend_name(const ::testing::TestParamInfo<std::string>& info) {
  return info.param;
}

INSTANTIATE_TEST_SUITE_P(Backends, PollerContract,
                         ::testing::ValuesIn(asynchat::detail::backend_names()), backend_name);

TEST(PollerTable, NamesEveryBackendOnceAndMakesNothingForAnUnknownName) {
  const std::vector<std::string>& names = asynchat::detail::backend_names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ("epoll", names.front()) << "the best backend on Linux comes first";
  for (const std::string& name : names) {
    auto p = asynchat::detail::make_poller(name);
    ASSERT_NE(nullptr, p) << name;
    EXPECT_EQ(name, p->name());
  }
  EXPECT_EQ(nullptr, asynchat::detail::make_poller("kqueue"));
  EXPECT_EQ(nullptr, asynchat::detail::make_poller("auto"));
}

}  // namespace
