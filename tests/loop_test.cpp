// The event loop over real sockets: accepting and connecting on each
// transport, end of stream, graceful close, timers, stopping, closing and
// destroying channels from inside their handlers, descriptor reuse, how often
// channels are asked for their interest, and loops in several threads.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>

#include "support/bytes.h"
#include "support/chat_server.h"
#include "support/loop_runner.h"
#include "support/peer_socket.h"
#include "support/producers.h"
#include "support/scripted_chat.h"
#include "support/unix_path.h"

namespace {

using asynchat::event_loop;
using namespace test_support;
using namespace std::chrono_literals;

// Listens on 127.0.0.1 or on path and connects a test peer to it.
peer_socket listen_and_connect(chat_server& server, bool over_unix, const unix_path& path) {
  if (over_unix) {
    if (!server.listen_unix(path.str())) return peer_socket();
    return peer_socket::unix_socket(path.str());
  }
  if (!server.listen_tcp()) return peer_socket();
  return peer_socket::tcp("127.0.0.1", server.port());
}

// The bytes of a large reply compared without printing megabytes on failure.
::testing::AssertionResult same_bytes(const std::string& want, const std::string& got) {
  if (want == got) return ::testing::AssertionSuccess();
  std::size_t i = 0;
  while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
  return ::testing::AssertionFailure()
         << "want " << want.size() << " bytes, got " << got.size() << ", first difference at " << i;
}

// --- accepting and connecting

struct transport_case {
  const char* name;
  const char* host;  // nullptr: a Unix-domain socket
};

class LoopTransport : public ::testing::TestWithParam<transport_case> {};

TEST_P(LoopTransport, ClientAndServerExchangeALineAndCloseOnce) {
  const transport_case& tc = GetParam();
  event_loop loop;
  unix_path path;
  chat_server server(loop, [](scripted_chat& c) {
    c.on_line = [](scripted_chat& self, const std::string& line) {
      self.send("echo:" + line + "\n");
      self.send(static_cast<producer*>(nullptr));
    };
  });
  if (tc.host == nullptr) {
    ASSERT_TRUE(server.listen_unix(path.str()));
    EXPECT_EQ(0, server.port());
  } else if (!server.listen_tcp(tc.host)) {
    if (errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT) GTEST_SKIP() << tc.host << " unavailable";
    FAIL() << "listen on " << tc.host << ": " << std::strerror(errno);
  } else {
    EXPECT_NE(0, server.port());
  }

  auto client = std::make_unique<scripted_chat>();
  const auto rec = client->shared_record();
  client->on_connect = [](scripted_chat& self) { self.send("hello\n"); };
  scripted_chat* c = loop.add(std::move(client));
  ASSERT_TRUE(tc.host == nullptr ? c->connect_unix(path.str())
                                 : c->connect(tc.host, server.port()));
  // handle_connect() runs from the loop, never from inside connect().
  EXPECT_EQ("", rec->log);

  ASSERT_TRUE(run_until(loop, [&] {
    return rec->destroyed && server.records.size() == 1 && server.records[0]->destroyed;
  }));
  EXPECT_EQ("K L(echo:hello) C", rec->log);
  EXPECT_TRUE(rec->connected_in_connect);
  EXPECT_EQ("L(hello) C", server.records[0]->log);
  EXPECT_EQ(1u, loop.size());
  EXPECT_TRUE(run_until(loop, [&] { return loop.lingering() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Transports, LoopTransport,
                         ::testing::Values(transport_case{"tcp4", "127.0.0.1"},
                                           transport_case{"tcp6", "::1"},
                                           transport_case{"unix", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// A TCP port on 127.0.0.1 that refuses connections: bound, not listening, and
// held for the socket's lifetime so that nobody else can take it.
class refusing_port {
 public:
  refusing_port() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), len);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
  }
  ~refusing_port() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// A Unix socket file with nobody listening on it.
void bind_without_listening(const std::string& path) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::strncpy(un.sun_path, path.c_str(), sizeof un.sun_path - 1);
  ::bind(s, reinterpret_cast<sockaddr*>(&un), sizeof un);
  ::close(s);
}

TEST(LoopConnect, FailureIsReportedOnceThenTheChannelClosesAndGoes) {
  enum class when { now, either };
  struct failure_case {
    const char* name;
    int code;
    when reported;
    std::function<bool(scripted_chat&)> start;
  };
  refusing_port refusing;
  unix_path stale_socket;
  bind_without_listening(stale_socket.str());
  const unix_path missing;
  const failure_case cases[] = {
      {"tcp port refusing", ECONNREFUSED, when::either,
       [&](scripted_chat& c) { return c.connect("127.0.0.1", refusing.port()); }},
      {"unix path missing", ENOENT, when::now,
       [&](scripted_chat& c) { return c.connect_unix(missing.str()); }},
      {"unix socket without listener", ECONNREFUSED, when::now,
       [&](scripted_chat& c) { return c.connect_unix(stale_socket.str()); }},
      {"unix path too long", ENAMETOOLONG, when::now,
       [](scripted_chat& c) { return c.connect_unix("/tmp/" + std::string(200, 'x')); }},
  };
  for (const failure_case& tc : cases) {
    SCOPED_TRACE(tc.name);
    event_loop loop;
    auto client = std::make_unique<scripted_chat>();
    const auto rec = client->shared_record();
    scripted_chat* c = loop.add(std::move(client));
    errno = 0;
    const bool started = tc.start(*c);
    const int code_now = errno;
    // An immediate failure is reported one way only, by the result and
    // errno, with no handler call; a later one only from the loop, once.
    EXPECT_EQ(0, rec->errors);
    if (tc.reported == when::now) {
      EXPECT_FALSE(started);
    }
    if (!started) {
      EXPECT_EQ(tc.code, code_now);
      EXPECT_EQ(-1, c->get_fd());
      EXPECT_NE(std::string::npos, c->error_text().find(std::strerror(tc.code))) << c->error_text();
    }
    ASSERT_TRUE(run_until(loop, [&] { return rec->destroyed; }));
    EXPECT_EQ(started ? "E(" + std::to_string(tc.code) + ")" : "", rec->log);
    EXPECT_TRUE(rec->errno_matched_code);
    EXPECT_EQ(0u, loop.size());
  }
}

// A failure leaves its reason in error_text() until the next connect, which
// starts without one: a channel that reconnects must not read the old reason
// as the new connection's.
TEST(LoopConnect, AConnectAfterAFailedOneStartsWithNoErrorText) {
  struct failure_case {
    const char* name;
    std::function<bool(scripted_chat&)> fail;
  };
  refusing_port refusing;
  const failure_case failures[] = {
      {"a refused tcp connect",
       [&](scripted_chat& c) { return c.connect("127.0.0.1", refusing.port()); }},
      {"a unix path too long",
       [](scripted_chat& c) { return c.connect_unix("/tmp/" + std::string(200, 'x')); }},
  };
  for (const failure_case& f : failures) {
    for (const bool over_unix : {false, true}) {
      SCOPED_TRACE(std::string(f.name) + ", then a connect over " + (over_unix ? "unix" : "tcp"));
      event_loop loop;
      unix_path path;
      chat_server server(loop, nullptr);
      ASSERT_TRUE(over_unix ? server.listen_unix(path.str()) : server.listen_tcp());
      scripted_chat client;
      loop.add(&client);
      if (f.fail(client)) {
        ASSERT_TRUE(run_until(loop, [&] { return client.record().errors == 1; }));
      }
      ASSERT_FALSE(client.error_text().empty());
      std::string text_in_connect = "not called";
      client.on_connect = [&](scripted_chat& self) { text_in_connect = self.error_text(); };
      ASSERT_TRUE(over_unix ? client.connect_unix(path.str())
                            : client.connect("127.0.0.1", server.port()));
      EXPECT_EQ("", client.error_text());
      ASSERT_TRUE(run_until(loop, [&] { return text_in_connect != "not called"; }));
      EXPECT_EQ("", text_in_connect);
    }
  }
}

// --- end of stream

TEST(LoopHalfClose, RepliesQueuedBeforeAndAtEndOfStreamArriveThenTheSocketCloses) {
  const std::string big = pattern(1 << 20);
  for (const bool over_unix : {false, true}) {
    SCOPED_TRACE(over_unix ? "unix" : "tcp");
    event_loop loop;
    unix_path path;
    chat_server server(loop, [&](scripted_chat& c) {
      c.on_line = [&](scripted_chat& self, const std::string&) {
        self.send(new slice_producer(big));
      };
      c.on_close = [](scripted_chat& self) { self.send("bye\n"); };
    });
    peer_socket peer = listen_and_connect(server, over_unix, path);
    ASSERT_GE(peer.fd(), 0);
    peer.write_some("req\n");
    peer.shutdown_write();
    ASSERT_TRUE(server.wait_for_connections(1));
    const auto rec = server.records[0];
    ASSERT_TRUE(run_until(loop, [&] { return rec->log == "L(req)"; }));

    // The peer reads nothing yet: a channel at end of stream with its reply
    // stuck must wait quietly, neither reading nor being asked over and over.
    run_iterations(loop, 5);
    const int reads = rec->reads;
    const int asks = rec->readable_calls;
    run_iterations(loop, 50);
    EXPECT_EQ(reads, rec->reads);
    EXPECT_LT(rec->readable_calls - asks, 10);

    ASSERT_TRUE(peer.read_to_end(loop));
    EXPECT_EQ(0, peer.error());
    EXPECT_TRUE(same_bytes(big + "bye\n", peer.received));
    ASSERT_TRUE(run_until(loop, [&] { return rec->destroyed; }));
    EXPECT_EQ(1, rec->closes);
    EXPECT_EQ("L(req) C", rec->log);
  }
}

TEST(LoopHalfClose, EndOfStreamMetOutsideTheHandlersIsStillReported) {
  event_loop loop;
  socket_pair pair;
  auto channel = std::make_unique<scripted_chat>(pair.channel);
  // The loop does not read for this channel; a timer does, outside the
  // loop's own turn for it.
  channel->paused = true;
  const auto rec = channel->shared_record();
  scripted_chat* c = loop.add(std::move(channel));
  run_iterations(loop, 2);
  pair.peer.write_some("x\n");
  pair.peer.shutdown_write();
  loop.call_after(1ms, [c] {
    for (int i = 0; i < 4 && !c->at_eof(); ++i) c->handle_read();
  });
  ASSERT_TRUE(run_until(loop, [&] { return rec->destroyed; }));
  EXPECT_EQ("L(x) C", rec->log);
}

// --- graceful close

TEST(LoopLingeringClose, PeerStillSendingReceivesTheWholeReplyWithoutReset) {
  struct junk_case {
    const char* name;
    std::size_t junk;
  };
  const junk_case cases[] = {
      {"extra input taken in by the first read", 1000},
      {"extra input left in the socket", 256 * 1024},
      {"peer keeps sending while it reads", 8 << 20},
  };
  const std::string reply = pattern(1 << 20, 5);
  for (const junk_case& tc : cases) {
    SCOPED_TRACE(tc.name);
    event_loop loop;
    chat_server server(loop, [&](scripted_chat& c) {
      c.on_line = [&](scripted_chat& self, const std::string&) {
        // Done with the request: the rest of the input stays unread.
        self.paused = true;
        self.send(new slice_producer(reply));
        self.send(static_cast<producer*>(nullptr));
      };
    });
    ASSERT_TRUE(server.listen_tcp());
    peer_socket peer = peer_socket::tcp("127.0.0.1", server.port());
    ASSERT_GE(peer.fd(), 0);
    const std::string request = "req\n" + pattern(tc.junk, 9);
    std::size_t sent = 0;
    ASSERT_TRUE(run_until(loop, [&] {
      sent += peer.write_some(request, sent);
      peer.read_available();
      return peer.ended();
    }));
    EXPECT_EQ(0, peer.error()) << std::strerror(peer.error());
    EXPECT_TRUE(same_bytes(reply, peer.received));
    peer.close();
    ASSERT_TRUE(server.wait_for_connections(1));
    EXPECT_TRUE(
        run_until(loop, [&] { return server.records[0]->destroyed && loop.lingering() == 0; }));
  }
}

// --- timers

TEST(LoopTimers, OneShotTimersRunOnceInDeadlineOrder) {
  event_loop loop;
  std::string order;
  std::vector<event_loop::timer_id> ids;
  for (const int ms : {30, 10, 20, 0}) {
    ids.push_back(loop.call_after(std::chrono::milliseconds(ms),
                                  [&order, ms] { order += std::to_string(ms) + " "; }));
  }
  bool sentinel = false;
  loop.call_after(60ms, [&] { sentinel = true; });
  ASSERT_TRUE(run_until(loop, [&] { return sentinel; }));
  EXPECT_EQ("0 10 20 30 ", order);
  for (const auto id : ids) EXPECT_FALSE(loop.cancel(id));
}

TEST(LoopTimers, RepeatingTimerStopsWhenItCancelsItself) {
  event_loop loop;
  int runs = 0;
  bool cancelled = false;
  event_loop::timer_id id = 0;
  id = loop.call_every(1ms, [&] {
    if (++runs == 3) cancelled = loop.cancel(id);
  });
  ASSERT_TRUE(run_until(loop, [&] { return runs == 3; }));
  EXPECT_TRUE(cancelled);
  bool later = false;
  loop.call_after(20ms, [&] { later = true; });
  ASSERT_TRUE(run_until(loop, [&] { return later; }));
  EXPECT_EQ(3, runs);
  EXPECT_FALSE(loop.cancel(id));
}

TEST(LoopTimers, RepeatingTimerWithoutAnIntervalRepeatsAtTheShortestOne) {
  for (const auto interval : {0ms, -5ms}) {
    SCOPED_TRACE(std::to_string(interval.count()) + " ms");
    event_loop loop;
    int runs = 0;
    const auto id = loop.call_every(interval, [&] { ++runs; });
    ASSERT_TRUE(run_until(loop, [&] { return runs >= 3; }));
    EXPECT_TRUE(loop.cancel(id)) << "still repeating";
  }
}

TEST(LoopTimers, CancelledTimerNeverRunsEvenWhenDueInTheSameBatch) {
  event_loop loop;
  std::string ran;
  const auto victim = loop.call_after(2ms, [&] { ran += "victim "; });
  // Both are due by the time the loop first looks, so they meet in one pass
  // over the due timers; the first must still stop the second.
  loop.call_after(1ms, [&] {
    ran += "first ";
    EXPECT_TRUE(loop.cancel(victim));
  });
  const auto never = loop.call_after(5ms, [&] { ran += "never "; });
  EXPECT_TRUE(loop.cancel(never));
  EXPECT_FALSE(loop.cancel(never));
  EXPECT_FALSE(loop.cancel(987654));
  bool self_cancel = true;
  event_loop::timer_id self = 0;
  self = loop.call_after(3ms, [&] {
    // A one-shot timer has already run once its callback starts: its own id
    // is no longer pending.
    self_cancel = loop.cancel(self);
  });
  std::this_thread::sleep_for(10ms);  // let every timer fall due before the first pass
  bool sentinel = false;
  loop.call_after(20ms, [&] { sentinel = true; });
  ASSERT_TRUE(run_until(loop, [&] { return sentinel; }));
  EXPECT_EQ("first ", ran);
  EXPECT_FALSE(self_cancel);
}

TEST(LoopTimers, RepeatingTimerThatFellBehindFiresOnceThenAFullIntervalLater) {
  event_loop loop;
  constexpr auto interval = 40ms;
  std::vector<event_loop::clock::time_point> fired;
  event_loop::clock::time_point stall_ended{};
  const auto id = loop.call_every(interval, [&] {
    fired.push_back(event_loop::clock::now());
    if (fired.size() == 1) {
      // The loop falls five intervals behind.
      std::this_thread::sleep_for(5 * interval);
      stall_ended = event_loop::clock::now();
    }
  });
  ASSERT_TRUE(run_until(loop, [&] { return fired.size() >= 3; }));
  loop.cancel(id);
  // Once right after the stall, not once for every interval missed; the next
  // run is a full interval after that one. (A loaded machine only makes the
  // gaps longer.)
  const auto soon_after = std::count_if(fired.begin(), fired.end(), [&](const auto& t) {
    return t >= stall_ended && t < stall_ended + interval * 3 / 4;
  });
  EXPECT_EQ(1, soon_after);
  EXPECT_GE((fired[2] - fired[1]) / 1ms, (interval * 3 / 4) / 1ms);
}

TEST(LoopTimers, IdleTimerClosesAQuietConnectionAfterItsReplies) {
  event_loop loop;
  const auto idle = 100ms;
  chat_server server(loop, [&](scripted_chat& c) {
    auto timer = std::make_shared<event_loop::timer_id>(0);
    auto arm = [&loop, &c, idle, timer] {
      loop.cancel(*timer);
      *timer = loop.call_after(idle, [&c] { c.close(); });
    };
    arm();
    c.on_line = [arm](scripted_chat& self, const std::string& line) {
      self.send(line + "\n");
      arm();
    };
    // A channel that goes away before its timer fires takes the timer along.
    c.on_close = [&loop, timer](scripted_chat&) { loop.cancel(*timer); };
    c.on_error = [&loop, timer](scripted_chat&, int) { loop.cancel(*timer); };
  });
  ASSERT_TRUE(server.listen_tcp());
  peer_socket peer = peer_socket::tcp("127.0.0.1", server.port());
  ASSERT_TRUE(peer.write_all(loop, "one\ntwo\nthree\n"));
  ASSERT_TRUE(peer.read_to_end(loop));
  EXPECT_TRUE(peer.eof());
  EXPECT_EQ("one\ntwo\nthree\n", peer.received);
  ASSERT_TRUE(run_until(loop, [&] { return server.records[0]->destroyed; }));
  EXPECT_EQ("L(one) L(two) L(three)", server.records[0]->log);
}

// --- stopping

TEST(LoopStop, StopFromACallbackEndsRunAndRunCanStartAgain) {
  event_loop loop;
  socket_pair pair;
  auto channel = std::make_unique<scripted_chat>(pair.channel);
  channel->on_line = [&loop](scripted_chat&, const std::string&) { loop.stop(); };
  loop.add(std::move(channel));
  pair.peer.write_some("stop\n");
  EXPECT_TRUE(run_to_stop(loop));
  EXPECT_FALSE(loop.stopped());

  int ticks = 0;
  loop.call_every(1ms, [&] {
    if (++ticks == 3) loop.stop();
  });
  EXPECT_TRUE(run_to_stop(loop));
  EXPECT_EQ(3, ticks);
  EXPECT_EQ(1u, loop.size());
}

TEST(LoopStop, StopFromAnotherThreadEndsRun) {
  event_loop loop;
  std::promise<void> running;
  loop.call_after(0ms, [&] { running.set_value(); });
  std::thread stopper([&] {
    running.get_future().wait();
    loop.stop();
  });
  // The loop is blocked waiting when the stop arrives: it must wake up.
  EXPECT_TRUE(run_to_stop(loop));
  stopper.join();
}

TEST(LoopStop, SignalEndsRunAndTheLoopThenDestroysItsChannels) {
  for (const int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    std::vector<std::shared_ptr<chat_record>> records;
    std::vector<socket_pair> pairs(3);
    {
      event_loop loop;
      loop.stop_on_signals();
      for (auto& pair : pairs) {
        auto channel = std::make_unique<scripted_chat>(pair.channel);
        records.push_back(channel->shared_record());
        loop.add(std::move(channel));
      }
      loop.call_after(1ms, [signo] { std::raise(signo); });
      EXPECT_TRUE(run_to_stop(loop));
      for (const auto& rec : records) EXPECT_FALSE(rec->destroyed);
    }
    for (const auto& rec : records) EXPECT_TRUE(rec->destroyed);
  }
}

TEST(LoopStop, OneSignalStopsEveryLoopThatAsked) {
  constexpr int kLoops = 3;
  std::vector<std::promise<void>> running(kLoops);
  std::vector<char> stopped(kLoops, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kLoops; ++i) {
    threads.emplace_back([&running, &stopped, i] {
      const auto k = static_cast<std::size_t>(i);
      event_loop loop;
      loop.stop_on_signals();
      loop.call_after(0ms, [&running, k] { running[k].set_value(); });
      stopped[k] = run_to_stop(loop);
    });
  }
  for (auto& r : running) r.get_future().wait();
  std::raise(SIGTERM);
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::vector<char>(kLoops, 1), stopped);
}

// --- running until nothing is left to do

// Runs loop.run() in its default mode; a watchdog thread stops the loop after
// limit, so that a run() that never runs out of work fails the test instead
// of hanging it. False when the watchdog had to stop it.
bool run_until_out_of_work(event_loop& loop, milliseconds limit = kDeadline) {
  std::mutex mu;
  std::condition_variable returned;
  bool done = false;
  bool stopped_by_watchdog = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mu);
    if (!returned.wait_for(lock, limit, [&] { return done; })) {
      stopped_by_watchdog = true;
      loop.stop();
    }
  });
  loop.run();
  {
    const std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  returned.notify_one();
  watchdog.join();
  return !stopped_by_watchdog;
}

// What a case leaves behind for its check: the peers its channels talk to,
// what its callbacks did, a thread reading for a peer.
struct work_scene {
  std::vector<socket_pair> pairs;
  std::vector<std::shared_ptr<chat_record>> records;
  std::vector<std::string> ran;
  std::thread reader;
  ~work_scene() {
    if (reader.joinable()) reader.join();
  }
};

struct out_of_work_case {
  const char* name;
  // Gives the loop its work; run() must return once it is done.
  void (*give)(event_loop&, work_scene&);
  void (*check)(event_loop&, work_scene&);
};

// Adds an owned channel on a fresh socket pair that answers "bye" with "ok"
// and closes after the answer. The peer has ended its stream, so the close
// does not linger.
void add_closing_channel(event_loop& loop, work_scene& scene) {
  scene.pairs.emplace_back();
  auto channel = std::make_unique<scripted_chat>(scene.pairs.back().channel);
  channel->on_line = [](scripted_chat& self, const std::string&) {
    self.send("ok\n");
    self.close_after_output();
  };
  scene.records.push_back(channel->shared_record());
  loop.add(std::move(channel));
  scene.pairs.back().peer.write_some("bye\n");
  scene.pairs.back().peer.shutdown_write();
}

// A channel that closes with 60 KiB accepted but not yet taken by its small
// socket buffer: the loop keeps them in a lingering close, which ends once a
// peer thread has read them (starting a little later, so that they are still
// there when the channel is gone) and ended its own stream.
void add_lingering_close(event_loop& loop, work_scene& scene) {
  scene.pairs.emplace_back();
  socket_pair& pair = scene.pairs.back();
  const int small = 4096;
  ::setsockopt(pair.channel, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  auto channel = std::make_unique<scripted_chat>(pair.channel);
  channel->on_line = [](scripted_chat& self, const std::string&) {
    // Small offers are gathered, and written once the handler returns.
    const std::string reply = pattern(60 * 1024, 3);
    for (std::size_t at = 0; at < reply.size(); at += 1024) {
      EXPECT_EQ(1024, self.send_direct(reply.substr(at, 1024)));
    }
    self.close();
  };
  scene.records.push_back(channel->shared_record());
  loop.add(std::move(channel));
  pair.peer.write_some("go\n");
  peer_socket* peer = &pair.peer;
  scene.reader = std::thread([peer] {
    std::this_thread::sleep_for(100ms);
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!peer->ended() && std::chrono::steady_clock::now() < end) {
      peer->read_available();
      std::this_thread::sleep_for(1ms);
    }
    peer->shutdown_write();
  });
}

const out_of_work_case kOutOfWorkCases[] = {
    {"an empty loop", [](event_loop&, work_scene&) {},
     [](event_loop& loop, work_scene&) { EXPECT_EQ(0u, loop.size()); }},
    {"a channel that closes after its reply", add_closing_channel,
     [](event_loop& loop, work_scene& scene) {
       EXPECT_TRUE(scene.records[0]->destroyed);
       EXPECT_EQ(0u, loop.size());
       scene.pairs[0].peer.read_available();
       EXPECT_EQ("ok\n", scene.pairs[0].peer.received);
       EXPECT_TRUE(scene.pairs[0].peer.eof());
     }},
    {"a timer",
     [](event_loop& loop, work_scene& scene) {
       loop.call_after(20ms, [&scene] { scene.ran.emplace_back("timer"); });
     },
     [](event_loop&, work_scene& scene) {
       EXPECT_EQ(std::vector<std::string>{"timer"}, scene.ran);
     }},
    {"a repeating timer that cancels itself on its third run",
     [](event_loop& loop, work_scene& scene) {
       auto id = std::make_shared<event_loop::timer_id>();
       *id = loop.call_every(1ms, [&loop, &scene, id] {
         scene.ran.emplace_back("tick");
         if (scene.ran.size() == 3) loop.cancel(*id);
       });
     },
     [](event_loop&, work_scene& scene) { EXPECT_EQ(3u, scene.ran.size()); }},
    {"a posted function that posts another",
     [](event_loop& loop, work_scene& scene) {
       loop.post([&loop, &scene] {
         scene.ran.emplace_back("first");
         loop.post([&scene] { scene.ran.emplace_back("second"); });
       });
     },
     [](event_loop&, work_scene& scene) {
       EXPECT_EQ((std::vector<std::string>{"first", "second"}), scene.ran);
     }},
    {"a timer that adds a channel",
     [](event_loop& loop, work_scene& scene) {
       loop.call_after(5ms, [&loop, &scene] { add_closing_channel(loop, scene); });
     },
     [](event_loop&, work_scene& scene) {
       ASSERT_EQ(1u, scene.records.size());
       EXPECT_TRUE(scene.records[0]->destroyed);
     }},
    {"a close lingering with bytes the peer has not taken", add_lingering_close,
     [](event_loop& loop, work_scene& scene) {
       EXPECT_EQ(0u, loop.lingering());
       scene.reader.join();
       const peer_socket& peer = scene.pairs[0].peer;
       EXPECT_TRUE(peer.eof());
       EXPECT_TRUE(pattern(60 * 1024, 3) == peer.received) << peer.received.size() << " bytes";
     }},
};

TEST(LoopRun, ReturnsOnceNothingIsLeftThatCouldGiveItWork) {
  for (const out_of_work_case& c : kOutOfWorkCases) {
    SCOPED_TRACE(c.name);
    work_scene scene;
    event_loop loop;
    c.give(loop, scene);
    ASSERT_TRUE(run_until_out_of_work(loop)) << "run() did not return by itself";
    c.check(loop, scene);
  }
}

TEST(LoopRun, UntilStoppedKeepsRunningWithoutWorkUntilStop) {
  event_loop loop;
  std::atomic<bool> fired{false};
  std::atomic<bool> returned{false};
  loop.call_after(1ms, [&] { fired = true; });
  std::thread stopper([&] {
    while (!fired) std::this_thread::sleep_for(1ms);
    // Time for a run() that wrongly gave up to have returned.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(returned) << "run(until_stopped) returned without stop()";
    loop.stop();
  });
  loop.run(event_loop::run_mode::until_stopped);
  returned = true;
  stopper.join();
  EXPECT_TRUE(fired);
  EXPECT_FALSE(loop.stopped());  // ready to run again
}

// --- closing from inside handlers, ownership

TEST(LoopCloseInsideHandler, OwnedChannelIsDestroyedAtTheEndOfThatIteration) {
  for (const char* where : {"connect", "read", "line", "write", "close", "error", "accept"}) {
    SCOPED_TRACE(where);
    const std::string w = where;
    event_loop loop;
    bystander other(loop);
    chat_server server(loop, [&](scripted_chat& c) {
      echo_lines(c);
      if (w != "connect") c.close_in = w;
    });
    ASSERT_TRUE(server.listen_tcp());
    std::shared_ptr<chat_record> rec;
    peer_socket peer;
    if (w == "connect") {
      auto client = std::make_unique<scripted_chat>();
      client->close_in = w;
      rec = client->shared_record();
      ASSERT_TRUE(loop.add(std::move(client))->connect("127.0.0.1", server.port()));
    } else if (w == "accept") {
      auto listener = std::make_unique<scripted_listener>();
      listener->close_in_accept = true;
      listener->on_accept = [&](int fd) {
        auto channel = std::make_unique<scripted_chat>(fd);
        echo_lines(*channel);
        loop.add(std::move(channel));
      };
      ASSERT_TRUE(listener->listen("127.0.0.1", 0));
      const uint16_t port = listener->local_port();
      rec = listener->shared_record();
      loop.add(std::move(listener));
      peer = peer_socket::tcp("127.0.0.1", port);
      peer.write_some("a\n");
    } else {
      peer = peer_socket::tcp("127.0.0.1", server.port());
      ASSERT_TRUE(server.wait_for_connections(1));
      rec = server.records[0];
      if (w == "close") {
        peer.write_some("a\n");
        peer.shutdown_write();
      } else if (w == "error") {
        peer.reset();
      } else {
        peer.write_some("a\nb\nc\n");
      }
    }
    ASSERT_TRUE(run_until(loop, [&] { return rec->log.find("closed") != std::string::npos; }));
    // Checked right after the iteration that closed it.
    EXPECT_TRUE(rec->destroyed);
    EXPECT_FALSE(rec->destroyed_inside_handler);
    if (w == "accept") {
      // The connection it accepted before closing is served on.
      EXPECT_TRUE(peer.read_at_least(loop, 7));
      EXPECT_EQ("echo:a\n", peer.received);
    } else if (w != "connect" && w != "error") {
      EXPECT_TRUE(peer.read_to_end(loop));
      EXPECT_TRUE(peer.eof());
    }
    EXPECT_TRUE(other.still_served(loop));
  }
}

TEST(LoopOwnership, NonOwnedChannelCanLeaveReturnAndBeDestroyedByItsOwner) {
  event_loop loop;
  bystander other(loop);
  socket_pair pair;
  auto channel = std::make_unique<scripted_chat>(pair.channel);
  echo_lines(*channel);
  const auto rec = channel->shared_record();
  loop.add(channel.get());
  EXPECT_EQ(2u, loop.size());
  ASSERT_TRUE(pair.peer.write_all(loop, "a\n"));
  ASSERT_TRUE(pair.peer.read_at_least(loop, 7));
  EXPECT_EQ("echo:a\n", pair.peer.take());

  // Taken out, it keeps its socket and hears nothing.
  ASSERT_TRUE(loop.remove(channel.get()));
  EXPECT_EQ(nullptr, channel->loop());
  EXPECT_EQ(1u, loop.size());
  EXPECT_TRUE(channel->is_connected());
  const int reads = rec->reads;
  pair.peer.write_some("b\n");
  run_iterations(loop, 10);
  EXPECT_EQ(reads, rec->reads);

  // Back in, it picks up the line that waited.
  loop.add(channel.get());
  ASSERT_TRUE(pair.peer.read_at_least(loop, 7));
  EXPECT_EQ("echo:b\n", pair.peer.take());

  // Destroyed by its owner while input waits: the loop lets go of it and the
  // peer sees the end of the stream.
  pair.peer.write_some("c\n");
  channel.reset();
  EXPECT_EQ(1u, loop.size());
  EXPECT_TRUE(pair.peer.read_to_end(loop));
  EXPECT_TRUE(pair.peer.eof());
  EXPECT_TRUE(other.still_served(loop));
}

TEST(LoopOwnership, LoopDestroyedFirstLeavesNonOwnedChannelsUsable) {
  socket_pair pair;
  scripted_chat channel(pair.channel);
  {
    event_loop loop;
    loop.add(&channel);
    // Owned channels are another matter: the loop will not hand them back.
    socket_pair owned_pair;
    scripted_chat* owned = loop.add(std::make_unique<scripted_chat>(owned_pair.channel));
    EXPECT_FALSE(loop.remove(owned));
  }
  EXPECT_EQ(nullptr, channel.loop());
  EXPECT_TRUE(channel.is_connected());
  event_loop second;
  second.add(&channel);
  echo_lines(channel);
  ASSERT_TRUE(pair.peer.write_all(second, "again\n"));
  EXPECT_TRUE(pair.peer.read_at_least(second, 11));
  EXPECT_EQ("echo:again\n", pair.peer.received);
}

// --- descriptor reuse

TEST(LoopDescriptorReuse, ConnectionTakingAClosedChannelsDescriptorGetsOnlyItsOwnEvents) {
  event_loop loop;
  // Two listeners outside the loop: one for the first channel, and one that
  // holds a connection back until that channel has closed.
  scripted_listener first_listener;
  scripted_listener spare;
  ASSERT_TRUE(first_listener.listen("127.0.0.1", 0));
  ASSERT_TRUE(spare.listen("127.0.0.1", 0));
  peer_socket peer_a = peer_socket::tcp("127.0.0.1", first_listener.local_port());
  peer_socket peer_b = peer_socket::tcp("127.0.0.1", spare.local_port());

  // The first channel is not owned by the loop, so that the test decides when
  // it is destroyed: after the newcomer has registered the same descriptor.
  auto first = std::make_unique<scripted_chat>(first_listener.accept());
  const auto first_rec = first->shared_record();
  const int old_fd = first->get_fd();
  int new_fd = -1;
  auto second = std::make_shared<chat_record>();
  echo_lines(*first, "A:");
  first->on_close = [&](scripted_chat& self) {
    self.close();
    new_fd = spare.accept();
    auto b = std::make_unique<scripted_chat>(new_fd, second);
    echo_lines(*b, "B:");
    loop.add(std::move(b));
  };
  loop.add(first.get());
  // Waiting before the newcomer exists.
  peer_b.write_some("b\n");
  peer_a.write_some("a\n");
  peer_a.shutdown_write();

  ASSERT_TRUE(peer_a.read_to_end(loop));
  EXPECT_EQ("A:a\n", peer_a.received);
  EXPECT_TRUE(peer_a.eof());
  EXPECT_EQ(old_fd, new_fd);
  ASSERT_TRUE(peer_b.read_at_least(loop, 4));
  EXPECT_EQ("B:b\n", peer_b.take());
  EXPECT_EQ("L(a) C", first_rec->log);

  // Destroying the closed channel must leave the newcomer's registration of
  // the same descriptor alone.
  first.reset();
  ASSERT_TRUE(peer_b.write_all(loop, "c\n"));
  ASSERT_TRUE(peer_b.read_at_least(loop, 4));
  EXPECT_EQ("B:c\n", peer_b.received);
  EXPECT_EQ("L(b) L(c)", second->log);
}

TEST(LoopDescriptorReuse, EventFetchedForAChannelDestroyedEarlierInTheBatchIsDropped) {
  event_loop loop;
  socket_pair pair_x, pair_y, pair_new;
  std::unique_ptr<scripted_chat> x = std::make_unique<scripted_chat>(pair_x.channel);
  std::unique_ptr<scripted_chat> y = std::make_unique<scripted_chat>(pair_y.channel);
  const auto rec_x = x->shared_record();
  const auto rec_y = y->shared_record();
  auto newcomer = std::make_unique<scripted_chat>(pair_new.channel);
  const auto rec_new = newcomer->shared_record();
  echo_lines(*newcomer);
  // Whichever of x and y runs first destroys the other and registers the
  // newcomer, which takes the freed place in the loop. The other's event is
  // still in the batch and must not reach the newcomer, whose socket is quiet.
  auto first_one_wins = [&](std::unique_ptr<scripted_chat>& victim) {
    return [&](scripted_chat&, const std::string&) {
      if (!victim) return;
      victim.reset();
      loop.add(newcomer.get());
    };
  };
  x->on_line = first_one_wins(y);
  y->on_line = first_one_wins(x);
  loop.add(x.get());
  loop.add(y.get());
  loop.run_once(0);
  pair_x.peer.write_some("go\n");
  pair_y.peer.write_some("go\n");
  ASSERT_TRUE(run_until(loop, [&] { return rec_x->destroyed || rec_y->destroyed; }));
  EXPECT_EQ("L(go)", rec_x->destroyed ? rec_y->log : rec_x->log);
  EXPECT_EQ("", rec_x->destroyed ? rec_x->log : rec_y->log);
  EXPECT_EQ(0, rec_new->reads);

  ASSERT_TRUE(pair_new.peer.write_all(loop, "hi\n"));
  EXPECT_TRUE(pair_new.peer.read_at_least(loop, 8));
  EXPECT_EQ("echo:hi\n", pair_new.peer.received);
  EXPECT_EQ(1, rec_new->reads);
}

// --- interest

TEST(LoopInterest, AnIterationAsksOnlyTheChannelsThatHadEvents) {
  constexpr int kIdle = 200;
  event_loop loop;
  std::vector<socket_pair> idle_pairs(kIdle);
  std::vector<scripted_chat*> idle;
  for (auto& pair : idle_pairs)
    idle.push_back(loop.add(std::make_unique<scripted_chat>(pair.channel)));
  socket_pair active_pair;
  auto active_channel = std::make_unique<scripted_chat>(active_pair.channel);
  echo_lines(*active_channel);
  scripted_chat* active = loop.add(std::move(active_channel));
  run_iterations(loop, 3);

  auto forget_asks = [&] {
    for (scripted_chat* c : idle) c->record().readable_calls = c->record().writable_calls = 0;
    active->record().readable_calls = active->record().writable_calls = 0;
  };
  auto idle_asked = [&] {
    std::string asked;
    for (std::size_t i = 0; i < idle.size(); ++i) {
      if (idle[i]->record().readable_calls + idle[i]->record().writable_calls > 0) {
        asked += std::to_string(i) + " ";
      }
    }
    return asked;
  };

  forget_asks();
  ASSERT_TRUE(active_pair.peer.write_all(loop, "x\n"));
  ASSERT_TRUE(active_pair.peer.read_at_least(loop, 7));
  EXPECT_EQ("", idle_asked());
  EXPECT_GT(active->record().readable_calls, 0);

  // A channel that asks to be asked again is asked alone.
  run_iterations(loop, 3);
  forget_asks();
  idle[7]->update_interest();
  run_iterations(loop, 3);
  EXPECT_EQ("7 ", idle_asked());
  EXPECT_EQ(0, active->record().readable_calls);
}

TEST(LoopInterest, ChannelThatStopsReadingGetsNoInputUntilItAsksAgain) {
  event_loop loop;
  bystander other(loop);
  socket_pair pair;
  auto channel = std::make_unique<scripted_chat>(pair.channel);
  // Pausing from inside its own callback needs no update_interest(): the loop
  // asks again after every event of the channel.
  channel->on_line = [](scripted_chat& self, const std::string& line) {
    self.send("echo:" + line + "\n");
    self.paused = true;
  };
  const auto rec = channel->shared_record();
  scripted_chat* c = loop.add(std::move(channel));
  // Far more than one read of the channel takes in: most of it waits, read
  // from the socket but not yet handed out, while the channel is paused.
  std::string lines;
  std::string echoes;
  for (int i = 0; i < 300; ++i) {
    lines += "line-" + std::to_string(i) + "\n";
    echoes += "echo:line-" + std::to_string(i) + "\n";
  }
  ASSERT_TRUE(pair.peer.write_all(loop, lines));
  ASSERT_TRUE(run_until(loop, [&] { return !rec->log.empty(); }));
  run_iterations(loop, 5);
  const int reads = rec->reads;
  const std::string seen = rec->log;
  // Another channel's reads meanwhile must not disturb the waiting input.
  EXPECT_TRUE(other.still_served(loop));
  run_iterations(loop, 20);
  EXPECT_EQ(reads, rec->reads);
  EXPECT_EQ(seen, rec->log);
  EXPECT_LT(pair.peer.received.size(), echoes.size());

  c->on_line = [](scripted_chat& self, const std::string& line) {
    self.send("echo:" + line + "\n");
  };
  c->paused = false;
  c->update_interest();
  ASSERT_TRUE(pair.peer.read_at_least(loop, echoes.size()));
  EXPECT_EQ(echoes, pair.peer.received);
}

// --- several loops

// Runs one loop with its own server and clients; returns what went wrong.
std::string serve_own_clients(int loop_number, int clients, int lines) {
  event_loop loop;
  std::string failures;
  if (event_loop::current() != nullptr) failures += "current() set outside run; ";
  const std::string prefix = "loop" + std::to_string(loop_number) + ":";
  chat_server server(loop, [&](scripted_chat& c) {
    c.on_line = [&](scripted_chat& self, const std::string& line) {
      if (event_loop::current() != &loop) failures += "current() is not this loop; ";
      self.send(prefix + line + "\n");
    };
  });
  if (!server.listen_tcp()) return "listen failed";
  int finished = 0;
  for (int k = 0; k < clients; ++k) {
    auto client = std::make_unique<scripted_chat>();
    auto next = std::make_shared<int>(0);
    const std::string tag = std::to_string(k) + "-";
    client->on_connect = [tag, lines](scripted_chat& self) {
      for (int i = 0; i < lines; ++i) self.send(tag + pattern(1 + i * 37, i) + "\n");
    };
    client->on_line = [&, tag, next, lines](scripted_chat& self, const std::string& line) {
      if (line != prefix + tag + pattern(1 + *next * 37, *next)) failures += "wrong line; ";
      if (++*next == lines) {
        ++finished;
        self.close();
      }
    };
    if (!loop.add(std::move(client))->connect("127.0.0.1", server.port())) return "connect failed";
  }
  if (!run_until(loop, [&] { return finished == clients; })) failures += "clients unfinished; ";
  return failures;
}

TEST(LoopThreads, SeveralLoopsServeTheirOwnChannelsAtOnce) {
  constexpr int kLoops = 4;
  std::vector<std::string> failures(kLoops);
  std::vector<std::thread> threads;
  for (int i = 0; i < kLoops; ++i) {
    threads.emplace_back(
        [&failures, i] { failures[static_cast<std::size_t>(i)] = serve_own_clients(i, 25, 20); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kLoops; ++i)
    EXPECT_EQ("", failures[static_cast<std::size_t>(i)]) << "loop " << i;
}

}  // namespace
