// send() either queues and takes ownership, or throws and leaves nothing
// queued: every allocation send() makes is failed in turn, with the channel
// registered in a loop (so that telling the loop allocates too).
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "support/loop_runner.h"
#include "support/peer_socket.h"
#include "support/scripted_chat.h"

// The replacements below pair malloc with free by design; GCC cannot see that
// they replace the global operators and warns at every inlined delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Allocations left before the next one fails; negative: none fails.
thread_local long t_allocations_left = -1;

}  // namespace

void* operator new(std::size_t size) {
  if (t_allocations_left == 0) {
    t_allocations_left = -1;
    throw std::bad_alloc();
  }
  if (t_allocations_left > 0) --t_allocations_left;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using asynchat::event_loop;
using namespace test_support;

// Counts its own instances, to tell queued from released.
class counted_producer : public producer {
 public:
  static int live;
  counted_producer() { ++live; }
  ~counted_producer() override { --live; }
  std::string* more() override { return new std::string; }
};
int counted_producer::live = 0;

// Exposes the queue's length, and keeps the loop from writing it out.
class queue_probe : public scripted_chat {
 public:
  using scripted_chat::scripted_chat;
  std::size_t queued() const { return producer_fifo.size(); }
  bool writable() override { return false; }
};

TEST(SendFailure, EitherQueuedAndOwnedOrThrownAndNothingQueued) {
  for (const bool string_send : {true, false}) {
    SCOPED_TRACE(string_send ? "send(string)" : "send(producer*)");
    // Other channels already waiting to be asked, so that the loop's list
    // must grow (at some count) to take this one too.
    for (int others = 0; others < 34; ++others) {
      SCOPED_TRACE(others);
      bool succeeded = false;
      for (long fail_at = 0; fail_at < 16 && !succeeded; ++fail_at) {
        event_loop loop;
        std::vector<std::unique_ptr<socket_pair>> pairs;
        std::vector<std::unique_ptr<queue_probe>> bystanders;
        for (int i = 0; i <= others; ++i) {
          pairs.push_back(std::make_unique<socket_pair>());
          bystanders.push_back(std::make_unique<queue_probe>(pairs.back()->channel));
          loop.add(bystanders.back().get());
        }
        queue_probe& channel = *bystanders.back();
        // Fills the queue's first block so that the next entry needs a new one.
        for (int i = 0; i < 64; ++i) channel.close_after_output();
        run_iterations(loop, 2);
        for (int i = 0; i < others; ++i) bystanders[static_cast<std::size_t>(i)]->update_interest();
        const std::size_t before = channel.queued();
        auto* p = new counted_producer;
        const std::string data(100, 'd');
        bool threw = false;
        t_allocations_left = fail_at;
        try {
          if (string_send) {
            channel.send(data);
          } else {
            channel.send(p);
          }
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        t_allocations_left = -1;
        if (threw) {
          ASSERT_EQ(before, channel.queued()) << "fail_at " << fail_at;
          // Still the caller's: deleting it must not be a double free.
          delete p;
        } else {
          ASSERT_EQ(before + 1, channel.queued());
          if (string_send) delete p;
          succeeded = true;
        }
      }
      EXPECT_TRUE(succeeded);
      EXPECT_EQ(0, counted_producer::live);
    }
  }
}

}  // namespace
