// The listener helper (factories, refusals, factories that throw) and the
// worker pool: connections spread over the loops in both modes, each channel
// made on its own worker's thread, posts from the main thread to every loop, a
// graceful stop that delivers a reply still being written, and a loop that
// fails ending the pool with its exception. Real sockets on 127.0.0.1. Built
// under ThreadSanitizer as well (scripts/test).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "asynchat/asynchat.h"
#include "asynchat/event_loop.h"
#include "asynchat/listener.h"
#include "asynchat/workers.h"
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
using asynchat::accept_mode;
using asynchat::accept_options;
using asynchat::listener;
using asynchat::worker_pool;

// Answers each line with "<tag>:<line>"; "big" gets big_size bytes instead.
class tagged_echo : public async_chat {
 public:
  static constexpr std::size_t big_size = std::size_t{4} << 20;
  tagged_echo(int fd, std::string tag) : async_chat(fd), tag_(std::move(tag)) {
    set_terminator("\n");
  }
  tagged_echo(int fd, std::size_t worker) : tagged_echo(fd, std::to_string(worker)) {}
  void collect_incoming_data(const std::string& data) override { line_ += data; }
  void found_terminator() override {
    if (line_ == "big") {
      send(new slice_producer(pattern(big_size)));
    } else {
      send(tag_ + ":" + line_ + "\n");
    }
    line_.clear();
  }
  void handle_close() override {}
  void handle_error(int) override {}

 private:
  std::string tag_;
  std::string line_;
};

// The test's end of a connection to a server running on other threads: it
// may block (with a deadline), since no loop runs on this thread.
std::string ask(std::uint16_t port, const std::string& line) {
  peer_socket peer = peer_socket::tcp("127.0.0.1", port);
  if (peer.fd() < 0) return "connect failed";
  peer.write_some(line + "\n");
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (peer.received.find('\n') == std::string::npos && !peer.ended()) {
    if (std::chrono::steady_clock::now() >= end) return "timed out";
    pollfd p{peer.fd(), POLLIN, 0};
    ::poll(&p, 1, 50);
    peer.read_available();
  }
  return peer.received;
}

// --- the listener helper

TEST(Listener, MakesAChannelPerConnectionAndSurvivesFactoriesThatRefuseOrThrow) {
  struct factory_case {
    const char* name;
    listener::factory make;
    std::string reply;  // "" : the connection is closed without a reply
    std::string stderr_has;
  };
  std::string shared_tag = "shared";
  const factory_case cases[] = {
      {"of<Channel>(args)", listener::of<tagged_echo>(std::string("of")), "of:hi\n", ""},
      {"of<Channel>(std::ref)", listener::of<tagged_echo>(std::ref(shared_tag)), "shared:hi\n", ""},
      {"a lambda", [](int fd) { return std::make_unique<tagged_echo>(fd, "lambda"); },
       "lambda:hi\n", ""},
      {"refusing", [](int) { return nullptr; }, "", ""},
      {"throwing", [](int) -> std::unique_ptr<dispatcher> { throw std::runtime_error("no room"); },
       "", "channel not made: no room"},
      // The channel that took the descriptor closes it as it is destroyed.
      {"throwing after making the channel",
       [](int fd) -> std::unique_ptr<dispatcher> {
         auto made = std::make_unique<tagged_echo>(fd, "dropped");
         throw std::runtime_error("changed its mind");
       },
       "", "channel not made: changed its mind"},
  };
  for (const factory_case& tc : cases) {
    SCOPED_TRACE(tc.name);
    test_support::stderr_capture err;
    event_loop loop;
    auto* server = loop.add(std::make_unique<listener>(tc.make));
    ASSERT_TRUE(server->listen("127.0.0.1", 0));
    // Twice: a factory that failed leaves the listener accepting.
    for (int round = 0; round < 2; ++round) {
      peer_socket peer = peer_socket::tcp("127.0.0.1", server->local_port());
      ASSERT_GE(peer.fd(), 0);
      ASSERT_TRUE(peer.write_all(loop, "hi\n"));
      if (tc.reply.empty()) {
        EXPECT_TRUE(peer.read_to_end(loop));
        EXPECT_EQ("", peer.received);
      } else {
        EXPECT_TRUE(peer.read_at_least(loop, tc.reply.size()));
        EXPECT_EQ(tc.reply, peer.received);
      }
    }
    EXPECT_EQ(2u, server->accepted());
    EXPECT_TRUE(server->is_accepting());
    const std::string text = err.text();
    if (!tc.stderr_has.empty()) {
      EXPECT_NE(std::string::npos, text.find(tc.stderr_has)) << text;
    }
  }
}

// The descriptor's one owner when a factory fails: the listener closes it
// only while no channel took it. A channel that took it and closed it again
// leaves the number free, and whatever reuses the number (here a file the
// factory opens before it throws) is not the listener's to close.
TEST(Listener, ClosesOnlyADescriptorNoChannelTookNeverOneThatReusedItsNumber) {
  struct failing_case {
    const char* name;
    bool made_a_channel;
  };
  for (const failing_case& tc :
       {failing_case{"nobody took it", false}, failing_case{"a channel took it and went", true}}) {
    SCOPED_TRACE(tc.name);
    test_support::stderr_capture err;
    int accepted = -1;
    int reused = -1;
    event_loop loop;
    auto* server = loop.add(std::make_unique<listener>([&](int fd) -> std::unique_ptr<dispatcher> {
      accepted = fd;
      if (tc.made_a_channel) {
        std::make_unique<tagged_echo>(fd, "gone").reset();
        reused = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      }
      throw std::runtime_error("changed its mind");
    }));
    ASSERT_TRUE(server->listen("127.0.0.1", 0));
    peer_socket peer = peer_socket::tcp("127.0.0.1", server->local_port());
    ASSERT_GE(peer.fd(), 0);
    EXPECT_TRUE(peer.read_to_end(loop));
    ASSERT_GE(accepted, 0);
    if (tc.made_a_channel) {
      ASSERT_EQ(accepted, reused) << "the file was to take the freed number";
      EXPECT_NE(-1, ::fcntl(reused, F_GETFD)) << "the listener closed a file it never had";
      ::close(reused);
    } else {
      EXPECT_EQ(-1, ::fcntl(accepted, F_GETFD)) << "the refused descriptor was left open";
    }
  }
}

// --- the worker pool

TEST(WorkerPool, SpreadsConnectionsOverItsLoopsAndMakesEachChannelOnItsWorkersThread) {
  constexpr std::size_t kWorkers = 4;
  constexpr int kConnections = 40;
  struct mode_case {
    const char* name;
    accept_mode mode;
  };
  for (const mode_case& tc : {mode_case{"reuse_port", accept_mode::reuse_port},
                              mode_case{"round_robin", accept_mode::round_robin}}) {
    SCOPED_TRACE(tc.name);
    worker_pool pool(kWorkers);
    std::vector<event_loop*> loops;
    for (std::size_t i = 0; i < kWorkers; ++i) loops.push_back(&pool.loop(i));
    std::atomic<int> made_elsewhere{0};
    ASSERT_TRUE(pool.listen(
        "127.0.0.1", 0,
        [&](int fd, std::size_t worker) {
          if (event_loop::current() != loops[worker]) ++made_elsewhere;
          return std::make_unique<tagged_echo>(fd, worker);
        },
        accept_options{tc.mode, 128}));
    ASSERT_NE(0, pool.port());
    pool.start();
    std::vector<int> per_worker(kWorkers, 0);
    for (int i = 0; i < kConnections; ++i) {
      const std::string reply = ask(pool.port(), "n" + std::to_string(i));
      const std::size_t colon = reply.find(':');
      ASSERT_NE(std::string::npos, colon) << reply;
      ASSERT_EQ(":n" + std::to_string(i) + "\n", reply.substr(colon));
      const auto worker = static_cast<std::size_t>(std::stoul(reply.substr(0, colon)));
      ASSERT_LT(worker, kWorkers);
      ++per_worker[worker];
    }
    pool.stop();
    pool.join();
    EXPECT_EQ(0, made_elsewhere.load());
    if (tc.mode == accept_mode::round_robin) {
      EXPECT_EQ(std::vector<int>(kWorkers, kConnections / kWorkers), per_worker);
    } else {
      // The kernel hashes each connection to a socket: with 40 of them,
      // more than one loop serves.
      EXPECT_GT(std::count_if(per_worker.begin(), per_worker.end(), [](int n) { return n > 0; }),
                1);
    }
  }
}

TEST(WorkerPool, PostsFromTheMainThreadReachEveryLoopOnItsOwnThread) {
  constexpr std::size_t kWorkers = 3;
  worker_pool pool(kWorkers);
  std::vector<event_loop*> loops;
  for (std::size_t i = 0; i < kWorkers; ++i) loops.push_back(&pool.loop(i));
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> right_loop{0};
  std::atomic<int> ran{0};
  std::set<std::thread::id> exit_threads;
  pool.on_exit([&](std::size_t worker, event_loop& loop) {
    const std::lock_guard<std::mutex> lock(mu);
    if (&loop == loops[worker]) exit_threads.insert(std::this_thread::get_id());
  });
  pool.start();
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    EXPECT_EQ(kWorkers, pool.post_all([&](std::size_t worker) {
      if (event_loop::current() == loops[worker]) ++right_loop;
      {
        const std::lock_guard<std::mutex> lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      ++ran;
    }));
  }
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (ran.load() < int{kWorkers} * kRounds && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
  }
  pool.stop();
  pool.join();
  EXPECT_EQ(int{kWorkers} * kRounds, ran.load());
  EXPECT_EQ(int{kWorkers} * kRounds, right_loop.load());
  EXPECT_EQ(kWorkers, threads.size());
  EXPECT_EQ(0u, threads.count(std::this_thread::get_id()));
  // Each worker ended on its own thread, and its loop is gone.
  EXPECT_EQ(threads, exit_threads);
  EXPECT_FALSE(pool.post(0, [] {}));
  EXPECT_THROW(pool.loop(0), std::out_of_range);
}

TEST(WorkerPool, AGracefulStopDeliversTheRepliesStillBeingWritten) {
  for (const accept_mode mode : {accept_mode::reuse_port, accept_mode::round_robin}) {
    SCOPED_TRACE(mode == accept_mode::reuse_port ? "reuse_port" : "round_robin");
    worker_pool pool(2);
    ASSERT_TRUE(pool.listen(
        "127.0.0.1", 0,
        [](int fd, std::size_t worker) { return std::make_unique<tagged_echo>(fd, worker); },
        accept_options{mode, 128}));
    pool.start();
    // A small receive buffer: most of the reply waits in the server.
    peer_socket peer = peer_socket::tcp("127.0.0.1", pool.port(), 4096);
    ASSERT_GE(peer.fd(), 0);
    peer.write_some("big\n");
    // Until the server has started writing, so that the stop finds the reply
    // queued.
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (peer.received.empty() && std::chrono::steady_clock::now() < end) {
      pollfd p{peer.fd(), POLLIN, 0};
      ::poll(&p, 1, 50);
      char c;
      if (::recv(peer.fd(), &c, 1, 0) == 1) peer.received += c;
    }
    ASSERT_EQ(1u, peer.received.size());
    pool.stop(10s);
    while (!peer.ended() && std::chrono::steady_clock::now() < end) {
      pollfd p{peer.fd(), POLLIN, 0};
      ::poll(&p, 1, 50);
      peer.read_available();
    }
    pool.join();
    EXPECT_TRUE(peer.eof()) << "error " << peer.error();
    EXPECT_EQ(tagged_echo::big_size, peer.received.size());
    EXPECT_TRUE(peer.received == pattern(tagged_echo::big_size));
    // The listeners are closed too.
    EXPECT_LT(peer_socket::tcp("127.0.0.1", pool.port()).fd(), 0);
  }
}

// A loop that cannot wait any more ends its worker; the others stop too, and
// join() hands the exception to the caller instead of losing it.
TEST(WorkerPool, ALoopThatFailsEndsThePoolAndJoinRethrowsItsException) {
  // The loops wait on epoll, whatever ASYNCHAT_BACKEND says: the test breaks
  // an epoll instance (LoopPoller.FailingWait... breaks each backend).
  const char* chosen = std::getenv("ASYNCHAT_BACKEND");
  const std::string saved = chosen != nullptr ? chosen : "";
  ::setenv("ASYNCHAT_BACKEND", "epoll", 1);
  worker_pool pool(3);
  if (chosen != nullptr) {
    ::setenv("ASYNCHAT_BACKEND", saved.c_str(), 1);
  } else {
    ::unsetenv("ASYNCHAT_BACKEND");
  }
  ASSERT_TRUE(pool.listen("127.0.0.1", 0, [](int fd, std::size_t worker) {
    return std::make_unique<tagged_echo>(fd, worker);
  }));
  // Puts something that is not an epoll instance where worker 1's was.
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(pool.loop(1).descriptor(), ::dup2(null, pool.loop(1).descriptor()));
  ::close(null);
  test_support::stderr_capture err;
  pool.start();
  try {
    pool.join();
    ADD_FAILURE() << "join() returned normally";
  } catch (const std::system_error& e) {
    EXPECT_EQ(EINVAL, e.code().value());
  }
  EXPECT_NE(std::string::npos, err.text().find("asynchat: worker 1: event loop: epoll_wait"))
      << err.text();
  EXPECT_FALSE(pool.post(0, [] {}));
  EXPECT_FALSE(pool.post(2, [] {}));
}

// Setting up belongs before start(): afterwards the loops are their threads'.
TEST(WorkerPool, AStartedPoolRefusesSetUp) {
  worker_pool pool(1);
  pool.start();
  EXPECT_THROW(pool.listen("127.0.0.1", 0, nullptr), std::logic_error);
  EXPECT_THROW(pool.start(), std::logic_error);
  pool.stop();
  pool.join();
}

}  // namespace
