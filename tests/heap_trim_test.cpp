// Memory comes back when the peers go: a burst of connections that each held
// tens of KiB in many small blocks, interleaved with blocks that outlive them
// (as a TLS handshake's allocations interleave with everything else), leaves
// the heap full of free pages that the allocator keeps by itself. Once the
// connections are gone the process's resident size must fall back near where
// it started.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "asynchat/asynchat.h"
#include "asynchat/event_loop.h"
#include "support/fd_limit.h"
#include "support/loop_runner.h"
#include "support/peer_socket.h"

namespace {

using asynchat::event_loop;

std::size_t resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  std::size_t value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
  }
  return 0;
}

// A channel holding about 48 KiB in small blocks while it lives.
class heavy_channel : public async_chat {
 public:
  explicit heavy_channel(int fd) : async_chat(fd) {
    for (int i = 0; i < 160; ++i) state_.emplace_back(300, static_cast<char>('a' + i % 26));
  }
  void handle_close() override {}

 private:
  std::vector<std::string> state_;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;  // the sanitizer's, which keeps freed memory
#else
constexpr bool kOwnAllocator = false;
#endif

TEST(HeapTrim, ResidentMemoryFallsBackOnceABurstOfConnectionsHasGone) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator quarantines freed memory";
  constexpr int kConnections = 1500;
  const test_support::fd_limit limit(2 * kConnections + 100);
  if (!limit.ok()) GTEST_SKIP() << "cannot have " << 2 * kConnections << " descriptors";
  std::vector<test_support::socket_pair> pairs(kConnections);
  // Blocks that outlive the burst, one between each channel's, as the rest
  // of a program's allocations would be.
  std::vector<std::unique_ptr<std::string>> survivors;
  const std::size_t before = resident_kib();
  {
    event_loop loop;
    for (auto& pair : pairs) {
      loop.add(std::make_unique<heavy_channel>(pair.channel));
      survivors.push_back(std::make_unique<std::string>(40, 's'));
    }
    test_support::run_iterations(loop, 2);
    const std::size_t peak = resident_kib();
    ASSERT_GT(peak, before + std::size_t{40} * 1024);
    for (auto& pair : pairs) pair.peer.close();
    ASSERT_TRUE(test_support::run_until(loop, [&] { return loop.size() == 0; }));
    // The trim comes a moment after the burst of closes.
    test_support::run_until(
        loop, [] { return false; }, std::chrono::milliseconds(1500));
    const std::size_t after = resident_kib();
    EXPECT_LT(after, before + (peak - before) / 4)
        << "before " << before << " KiB, peak " << peak << " KiB, after " << after << " KiB";
  }
}

}  // namespace
