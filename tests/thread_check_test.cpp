// The thread rule checked at the doors: in debug builds, a call that an
// application makes on a loop's channel, or on the loop, from a thread other
// than the one running the loop aborts with a message naming the call and the
// place it came from, instead of racing the loop quietly.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "asynchat/asynchat.h"
#include "asynchat/event_loop.h"
#include "support/peer_socket.h"

namespace {

#ifdef NDEBUG
TEST(ThreadCheckDeathTest, OnlyInDebugBuilds) {
  GTEST_SKIP() << "the thread checks are compiled into debug builds only";
}
#else

using asynchat::event_loop;

struct misuse_case {
  const char* call;  // as the message names it
  std::function<void(event_loop&, async_chat&)> make;
};

const misuse_case kMisuses[] = {
    {"async_chat::send", [](event_loop&, async_chat& c) { c.send("x"); }},
    {"async_chat::send", [](event_loop&, async_chat& c) { c.close_after_output(); }},
    {"async_chat::set_terminator", [](event_loop&, async_chat& c) { c.set_terminator("\n"); }},
    {"dispatcher::close", [](event_loop&, async_chat& c) { c.close(); }},
    {"dispatcher::update_interest", [](event_loop&, async_chat& c) { c.update_interest(); }},
    {"dispatcher::set_idle_timeout",
     [](event_loop&, async_chat& c) { c.set_idle_timeout(std::chrono::seconds(1)); }},
    {"event_loop::call_after",
     [](event_loop& l, async_chat&) { l.call_after(std::chrono::seconds(1), [] {}); }},
    {"event_loop::remove", [](event_loop& l, async_chat& c) { l.remove(&c); }},
};

TEST(ThreadCheckDeathTest, ACallFromAnotherThreadNamesItselfAndItsCaller) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const misuse_case& m : kMisuses) {
    SCOPED_TRACE(m.call);
    event_loop loop;
    test_support::socket_pair pair;
    async_chat channel(pair.channel);
    loop.add(&channel);
    // The loop belongs to the thread that runs it.
    std::thread([&] { loop.run_once(0); }).join();
    const std::string expected = std::string(m.call) +
                                 "\\(\\) called from a thread other than (its|the) loop's; called "
                                 "from .*thread_check_test";
    EXPECT_DEATH(m.make(loop, channel), expected);
  }
}

TEST(ThreadCheck, TheLoopsOwnThreadAndAChannelOutsideALoopAreFree) {
  event_loop loop;
  test_support::socket_pair pair;
  async_chat outside(pair.channel);
  std::thread([&] {
    outside.send("x");
    outside.set_terminator("\n");
  }).join();
  async_chat inside;
  loop.add(&inside);
  std::thread([&] {
    loop.run_once(0);
    inside.send("x");
    loop.remove(&inside);
  }).join();
  SUCCEED();
}

#endif

}  // namespace
