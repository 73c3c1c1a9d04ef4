// Work handed to a loop from other threads (event_loop::post()): order per
// thread, nothing lost under many posters, the wakeup of a sleeping loop, and
// the rule at destruction (every accepted function runs, later ones are
// refused). Then a loop driven from a plain poll() loop through descriptor(),
// next_timeout_ms() and run_once(0), serving a real connection with timers.
// Built under ThreadSanitizer as well (scripts/test).
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "asynchat/asynchat.h"
#include "asynchat/event_loop.h"
#include "support/bytes.h"
#include "support/capture.h"
#include "support/chat_server.h"
#include "support/loop_runner.h"
#include "support/peer_socket.h"
#include "support/producers.h"
#include "support/scripted_chat.h"
#include "support/socket_buffers.h"
#include "support/unix_path.h"

namespace {

using namespace test_support;
using asynchat::event_loop;
using namespace std::chrono_literals;

TEST(LoopPost, ManyThreadsPostingAtOnceLoseNothingAndKeepEachThreadsOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  event_loop loop;
  // Written on the loop's thread only.
  std::vector<std::vector<int>> seen(kThreads);
  std::size_t total = 0;
  std::atomic<bool> go{false};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        EXPECT_TRUE(loop.post([&seen, &total, t, i] {
          seen[static_cast<std::size_t>(t)].push_back(i);
          ++total;
        }));
      }
    });
  }
  go = true;
  const bool all = run_until(loop, [&] { return total == std::size_t{kThreads} * kPerThread; });
  for (std::thread& p : posters) p.join();
  ASSERT_TRUE(all) << total;
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    const auto& got = seen[static_cast<std::size_t>(t)];
    ASSERT_EQ(std::size_t{kPerThread}, got.size());
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(i, got[static_cast<std::size_t>(i)]);
  }
  // Nothing runs twice.
  run_iterations(loop, 3);
  EXPECT_EQ(std::size_t{kThreads} * kPerThread, total);
}

TEST(LoopPost, WakesALoopWaitingWithoutTimersAndRunsOnItsThread) {
  event_loop loop;
  std::thread::id ran_on;
  event_loop* current = nullptr;
  std::thread poster([&] {
    std::this_thread::sleep_for(20ms);
    loop.post([&] {
      ran_on = std::this_thread::get_id();
      current = event_loop::current();
      loop.stop();
    });
  });
  // run() sleeps in epoll_wait with no timeout: only the post can end it.
  std::thread runner([&] { loop.run(event_loop::run_mode::until_stopped); });
  const std::thread::id runner_id = runner.get_id();
  runner.join();
  poster.join();
  EXPECT_EQ(runner_id, ran_on);
  EXPECT_EQ(&loop, current);
}

// A function that posts itself again runs once per iteration, not in a loop
// that never gives the sockets a turn; one that throws is reported and the
// next still runs.
TEST(LoopPost, FunctionsPostedFromPostedFunctionsWaitForTheNextIteration) {
  // Declared before the loop: the last repost runs in the loop's destructor.
  int reposts = 0;
  std::function<void()> again;
  event_loop loop;
  bystander other(loop);
  again = [&] {
    ++reposts;
    loop.post(again);
  };
  loop.post(again);
  EXPECT_TRUE(other.still_served(loop));
  EXPECT_GT(reposts, 0);
  const int before = reposts;
  loop.run_once(0);
  EXPECT_EQ(before + 1, reposts);

  bool after_throw = false;
  test_support::stderr_capture err;
  loop.post([] { throw std::runtime_error("posted boom"); });
  loop.post([&] { after_throw = true; });
  run_until(loop, [&] { return after_throw; });
  EXPECT_TRUE(after_throw);
  EXPECT_NE(std::string::npos, err.text().find("posted function: uncaught exception: posted boom"));
}

// Every function post() accepted runs exactly once: threads that post while
// the loop runs its last iterations see each of theirs run, in an iteration
// or, the last of them, in the loop's destructor while its channels still
// exist. From the start of the destruction post() refuses, from the loop's
// thread and from any other.
TEST(LoopPost, EveryAcceptedFunctionRunsOnceAndDestructionRefusesTheRest) {
  auto loop = std::make_unique<event_loop>();
  socket_pair pair;
  auto channel = std::make_unique<scripted_chat>(pair.channel);
  const auto rec = channel->shared_record();
  loop->add(std::move(channel));

  constexpr int kThreads = 4;
  std::atomic<bool> stop_posting{false};
  std::atomic<int> accepted{0};
  std::atomic<int> ran{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&] {
      while (!stop_posting.load()) {
        if (loop->post([&ran] { ++ran; })) ++accepted;
      }
    });
  }
  run_until(*loop, [&] { return ran.load() > 1000; });
  stop_posting = true;
  for (std::thread& p : posters) p.join();

  bool channel_alive_when_run = false;
  bool repost_accepted = true;
  bool other_thread_accepted = true;
  event_loop* dying = loop.get();
  loop->post([&] {
    channel_alive_when_run = !rec->destroyed;
    repost_accepted = dying->post([] {});
    std::thread([&] { other_thread_accepted = dying->post([] {}); }).join();
  });
  loop.reset();

  EXPECT_GT(accepted.load(), 1000);
  EXPECT_EQ(accepted.load(), ran.load());
  EXPECT_TRUE(channel_alive_when_run);
  EXPECT_FALSE(repost_accepted);
  EXPECT_FALSE(other_thread_accepted);
  EXPECT_TRUE(rec->destroyed);
}

// --- embedding: a plain poll() loop drives the event loop

TEST(LoopEmbedding, APollLoopDrivesAConnectionAndTimersThroughTheDescriptor) {
  event_loop loop;
  ASSERT_GE(loop.descriptor(), 0);
  EXPECT_EQ(-1, loop.next_timeout_ms()) << "no timers, no work";
  chat_server server(loop, [](scripted_chat& c) { echo_lines(c); });
  ASSERT_TRUE(server.listen_tcp());
  int ticks = 0;
  loop.call_every(20ms, [&] { ++ticks; });
  bool once = false;
  loop.call_after(50ms, [&] { once = true; });
  // The listener just added is work to do now.
  EXPECT_EQ(0, loop.next_timeout_ms());
  const auto settle = [&] {
    for (int i = 0; i < 100 && loop.next_timeout_ms() == 0; ++i) loop.run_once(0);
  };
  settle();
  const int limit = loop.next_timeout_ms();
  EXPECT_GT(limit, 0);
  EXPECT_LE(limit, 20);

  // The program's own poll(): the loop's descriptor and the program's own
  // socket, a client of the server. The connection waiting to be accepted
  // makes the descriptor readable.
  peer_socket client = peer_socket::tcp("127.0.0.1", server.port());
  ASSERT_GE(client.fd(), 0);
  int turns = 0;
  bool descriptor_was_readable = false;
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  auto poll_once = [&] {
    pollfd fds[2] = {{loop.descriptor(), POLLIN, 0}, {client.fd(), POLLIN, 0}};
    const int n = ::poll(fds, 2, loop.next_timeout_ms());
    if (n > 0 && (fds[0].revents & POLLIN) != 0) descriptor_was_readable = true;
    if ((fds[1].revents & POLLIN) != 0) client.read_available();
    loop.run_once(0);
    ++turns;
  };
  client.write_some("one\n");
  while (client.received != "echo:one\n" && std::chrono::steady_clock::now() < end) poll_once();
  EXPECT_EQ("echo:one\n", client.received);
  EXPECT_TRUE(descriptor_was_readable);
  while ((!once || ticks < 3) && std::chrono::steady_clock::now() < end) poll_once();
  EXPECT_TRUE(once);
  EXPECT_GE(ticks, 3);

  // A send from outside the loop's callbacks is work no descriptor
  // announces: next_timeout_ms() says to take a turn now.
  scripted_chat* served = server.last();
  ASSERT_NE(nullptr, served);
  settle();
  served->send("from outside\n");
  EXPECT_EQ(0, loop.next_timeout_ms());
  client.take();
  while (client.received != "from outside\n" && std::chrono::steady_clock::now() < end) {
    poll_once();
  }
  EXPECT_EQ("from outside\n", client.received);

  // A post from another thread makes the descriptor readable.
  settle();
  bool posted_ran = false;
  std::thread([&] { loop.post([&] { posted_ran = true; }); }).join();
  pollfd p{loop.descriptor(), POLLIN, 0};
  EXPECT_EQ(1, ::poll(&p, 1, 1000));
  loop.run_once(0);
  EXPECT_TRUE(posted_ran);
  EXPECT_GT(turns, 0);
}

// Reads one byte per call, and stops reading after each byte until resumed.
class byte_reader : public dispatcher {
 public:
  using dispatcher::dispatcher;
  bool readable() override { return !paused && dispatcher::readable(); }
  void handle_read() override {
    char c;
    if (recv(&c, 1, 0) == 1) got += c;
    paused = true;
  }
  bool paused = false;
  std::string got;
};

// Input the loop has read ahead waits in user space: the socket, and so the
// descriptor, has nothing to say about it; next_timeout_ms() has.
TEST(LoopEmbedding, ReadAheadInputIsAnnouncedByTheTimeoutNotTheDescriptor) {
  event_loop loop;
  socket_pair pair;
  byte_reader reader(pair.channel);
  loop.add(&reader);
  pair.peer.write_some("abc");
  ASSERT_TRUE(run_until(loop, [&] { return reader.got == "a"; })) << reader.got;
  while (loop.next_timeout_ms() == 0) loop.run_once(0);
  ASSERT_TRUE(reader.has_buffered_input());
  for (const char* want : {"ab", "abc"}) {
    reader.paused = false;
    reader.update_interest();
    pollfd p{loop.descriptor(), POLLIN, 0};
    EXPECT_EQ(0, ::poll(&p, 1, 0));
    EXPECT_EQ(0, loop.next_timeout_ms());
    loop.run_once(0);
    EXPECT_EQ(want, reader.got);
  }
}

}  // namespace
