// What a peer can make a connection cost, and the tools that bound it: the
// output backlog in bytes, water marks that stop reading, hard and soft
// output limits, an idle timeout that only progress resets (and that runs on
// every socket a channel opens), a graceful shutdown, and writes to closed
// pipes that fail instead of killing. The marks and limits are checked
// exactly at their edges, on a backlog the test sets byte for byte.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <thread>

#include "support/bytes.h"
#include "support/chat_server.h"
#include "support/loop_runner.h"
#include "support/manual_clock.h"
#include "support/peer_socket.h"
#include "support/producers.h"
#include "support/scripted_chat.h"
#include "support/socket_buffers.h"

namespace {

using asynchat::event_loop;
using namespace test_support;
using namespace std::chrono_literals;

// Reports a fixed remainder, or cannot tell.
class sized_producer : public producer {
 public:
  explicit sized_producer(std::size_t left) : left_(left) {}
  // An empty string means the producer is used up, so left_ is only a claim for the backlog count
  // and no such bytes ever come out.
  std::string* more() override { return new std::string; }
  std::size_t bytes_left() const override { return left_; }

 private:
  std::size_t left_;
};

class inspect_chat : public scripted_chat {
 public:
  using scripted_chat::scripted_chat;
  // Lets a test put bytes in the output buffer directly, without a send() that would queue them.
  std::string& out_buffer() { return ac_out_buffer; }
};

// A channel whose output backlog is exactly what the test sets: the one
// producer it queues reports that many bytes left, and the loop is told the
// channel has nothing to write, so the producer is never pulled. Each line
// the channel reads is counted.
class held_backlog {
 public:
  held_backlog(event_loop& loop, const dispatcher::output_limits& limits) {
    auto c = std::make_unique<unwritten_chat>(pair.channel);
    c->set_output_limits(limits);
    c->send(new reporting_producer(left_));
    c->on_line = [this](scripted_chat&, const std::string&) { ++lines_read_; };
    c->on_error = [this](scripted_chat& self, int) { error_text = self.error_text(); };
    rec = c->shared_record();
    channel_ = loop.add(std::move(c));
  }

  // Sets the backlog, and has the loop ask the channel again.
  void set(std::size_t bytes) {
    *left_ = bytes;
    if (!rec->destroyed) channel_->update_interest();
  }
  // Sends one more line; whether the channel then reads every line sent so
  // far, within the usual deadline.
  bool reads_line(event_loop& loop) {
    ++lines_sent_;
    pair.peer.write_some("x\n");
    return run_until(loop, [&] { return lines_read_ == lines_sent_; });
  }
  // A line sent now stays unread for a number of iterations.
  bool line_waits(event_loop& loop) {
    const int before = lines_read_;
    ++lines_sent_;
    pair.peer.write_some("x\n");
    run_iterations(loop, 10);
    return lines_read_ == before;
  }

  socket_pair pair;
  std::shared_ptr<chat_record> rec;
  std::string error_text;

 private:
  // Reports what the test set, and hands out nothing.
  class reporting_producer : public producer {
   public:
    explicit reporting_producer(std::shared_ptr<std::size_t> left) : left_(std::move(left)) {}
    std::string* more() override { return new std::string; }
    std::size_t bytes_left() const override { return *left_; }

   private:
    std::shared_ptr<std::size_t> left_;
  };
  class unwritten_chat : public scripted_chat {
   public:
    using scripted_chat::scripted_chat;
    bool writable() override { return false; }
  };

  std::shared_ptr<std::size_t> left_ = std::make_shared<std::size_t>(0);
  unwritten_chat* channel_ = nullptr;
  int lines_sent_ = 0;
  int lines_read_ = 0;
};

TEST(OutputBacklog, CountsWhatWaitsInTheBufferTheProducersAndTheGatheredOutput) {
  socket_pair pair;
  inspect_chat c(pair.channel);
  EXPECT_EQ(0u, c.output_backlog());
  c.send(std::string(1000, 'a'));
  EXPECT_EQ(1000u, c.output_backlog());
  c.send(new sized_producer(300));
  c.send(new sized_producer(producer::kUnknown));  // counts as nothing
  c.close_after_output();
  // 1000 from the string plus 300 from the sized producer. The producer of unknown size and the
  // close request each add 0.
  EXPECT_EQ(1300u, c.output_backlog());
  // Adds 3 bytes to the 1300 still queued, which gives 1303 and shows that buffer and queue are
  // summed.
  c.out_buffer() = "xyz";
  EXPECT_EQ(1303u, c.output_backlog());

  // Gathered inside a loop handler: still the backlog until written.
  event_loop loop;
  socket_pair full;
  shrink_send_buffer(full.channel);
  // With the socket already full, the 500 bytes sent below cannot slip into the kernel, so they
  // have to show up in the backlog.
  fill_send_buffer(full.channel);
  scripted_chat g(full.channel);
  std::size_t seen = 0;
  g.on_line = [&](scripted_chat& self, const std::string&) {
    self.send_direct(std::string(500, 'g'));
    // Read inside the handler, right after the send, because that is the moment when the output
    // has been gathered but not yet written.
    seen = self.output_backlog();
  };
  loop.add(&g);
  full.peer.write_some("go\n");
  ASSERT_TRUE(run_until(loop, [&] { return seen != 0; }));
  EXPECT_EQ(500u, seen);
}

TEST(WaterMarks, PeerThatSendsWithoutReadingStopsBeingReadAndLosesNothing) {
  event_loop loop;
  chat_server server(loop, [](scripted_chat& c) {
    dispatcher::output_limits limits;
    limits.high_water = 64 * 1024;
    limits.low_water = 16 * 1024;
    c.set_output_limits(limits);
    echo_lines(c);
  });
  ASSERT_TRUE(server.listen_tcp());
  peer_socket peer = peer_socket::tcp("127.0.0.1", server.port(), 8192);
  ASSERT_GE(peer.fd(), 0);
  std::string requests;
  // Numbered lines, "0", "1", "2" and so on up to 8 MiB, so that a lost, doubled or reordered
  // reply changes the result.
  for (int i = 0; requests.size() < (8u << 20); ++i) requests += std::to_string(i) + "\n";
  // The peer writes without reading until the server stops taking input.
  std::size_t sent = 0;
  std::size_t most_backlog = 0;
  // The result is ignored on purpose: the condition holds only if the server takes in all the
  // input, so running into the 1500 ms limit is the expected way out.
  run_until(
      loop,
      [&] {
        sent += peer.write_some(requests, sent);
        // last() is null until the server has accepted the connection, and a destroyed channel
        // must not be asked for its backlog.
        if (server.last() != nullptr && !server.records[0]->destroyed) {
          most_backlog = std::max(most_backlog, server.last()->output_backlog());
        }
        return sent == requests.size();
      },
      1500ms);
  // If reading did not stop at the high mark, all 8 MiB would go through. The peak backlog may
  // exceed the 65536 byte mark a little, but has to stay under 65536 + 16384 = 81920 bytes.
  EXPECT_LT(sent, requests.size()) << "the server read everything without being read";
  // One turn may queue a few more replies past the mark before it stops.
  EXPECT_LT(most_backlog, std::size_t{64 * 1024 + 16 * 1024});
  // Now the peer reads: everything comes back, in order.
  std::string expected;
  // Builds the replies line by line: "7\n" turns into "echo:7\n". Every request ends in a newline,
  // so find() always succeeds before the loop ends.
  for (std::size_t from = 0; from < requests.size();) {
    const std::size_t nl = requests.find('\n', from);
    expected += "echo:" + requests.substr(from, nl + 1 - from);
    from = nl + 1;
  }
  ASSERT_TRUE(run_until(
      loop,
      [&] {
        // Goes on from the offset where the first phase stopped. Without the rest of the requests
        // the reply could never reach the expected size.
        sent += peer.write_some(requests, sent);
        peer.read_available();
        // Also stops when the connection ends, so that a failure shows at once instead of after 30
        // s.
        return peer.received.size() >= expected.size() || peer.ended();
      },
      30s));
  // Compared inside EXPECT_TRUE so that a mismatch prints two sizes rather than megabytes of text.
  EXPECT_TRUE(peer.received == expected) << peer.received.size() << " of " << expected.size();
}

TEST(WaterMarks, ReadingStopsAboveTheHighMarkAndResumesAtTheLowOne) {
  struct step {
    std::size_t backlog;
    bool reads;
  };
  struct case_ {
    const char* name;
    std::size_t high, low;
    std::vector<step> steps;
  };
  const case_ cases[] = {
      {"a low mark below the high one",
       1000,
       400,
       {{1000, true},
        {1001, false},
        {401, false},
        {400, true},
        {1000, true},
        {1001, false},
        {0, true}}},
      {"a low mark above the high one is taken as the high one",
       1000,
       5000,
       {{1001, false}, {4000, false}, {1000, true}}},
      {"no low mark: the high one", 1000, 0, {{1001, false}, {1000, true}}},
  };
  for (const case_& tc : cases) {
    SCOPED_TRACE(tc.name);
    event_loop loop;
    dispatcher::output_limits limits;
    limits.high_water = tc.high;
    limits.low_water = tc.low;
    held_backlog h(loop, limits);
    for (const step& s : tc.steps) {
      SCOPED_TRACE("backlog " + std::to_string(s.backlog));
      h.set(s.backlog);
      if (s.reads) {
        EXPECT_TRUE(h.reads_line(loop));
      } else {
        EXPECT_TRUE(h.line_waits(loop));
      }
    }
    EXPECT_EQ(0, h.rec->errors);
  }
}

TEST(OutputLimits, PastAHardLimitOrLongAboveASoftOneTheConnectionFailsWithItsReason) {
  struct case_ {
    const char* name;
    dispatcher::output_limits limits;
    bool peer_reads;
    bool fails;
    const char* reason;
  };
  dispatcher::output_limits hard;
  hard.hard_limit = 1 << 20;
  dispatcher::output_limits soft;
  soft.soft_limit = 64 * 1024;
  soft.soft_time = 2000ms;
  const case_ cases[] = {
      {"hard limit", hard, false, true, "hard limit"},
      {"soft limit, peer takes nothing", soft, false, true, "soft limit"},
      {"soft limit, peer keeps reading", soft, true, false, ""},
  };
  for (const case_& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto loop = manual_loop();
    std::string reason;
    chat_server server(*loop, [&](scripted_chat& c) {
      c.set_output_limits(tc.limits);
      c.on_line = [](scripted_chat& self, const std::string&) {
        for (int i = 0; i < 4; ++i) self.send(pattern(1 << 20));
      };
      c.on_error = [&](scripted_chat& self, int code) {
        if (code == ENOBUFS) reason = self.error_text();
      };
    });
    ASSERT_TRUE(server.listen_tcp());
    peer_socket peer = peer_socket::tcp("127.0.0.1", server.port(), 4096);
    ASSERT_GE(peer.fd(), 0);
    peer.write_some("go\n");
    ASSERT_TRUE(server.wait_for_connections(1));
    for (int i = 0; i < 40 && !server.records[0]->destroyed; ++i) {
      // A peer that keeps reading gets the turns to keep up: with the ring
      // sending, a stream of small offers moves one send (at most the
      // gathering limit) per connection per iteration.
      if (tc.peer_reads) {
        peer.read_available();
        run_iterations(*loop, 4);
      }
      step_clock(*loop, 100ms, 100ms);
    }
    EXPECT_EQ(tc.fails, reason.find(tc.reason) != std::string::npos && !reason.empty()) << reason;
    if (tc.fails) {
      ASSERT_TRUE(peer.read_to_end(*loop));
      EXPECT_EQ(ECONNRESET, peer.error());
    } else {
      EXPECT_FALSE(server.records[0]->destroyed);
    }
  }
}

TEST(OutputLimits, ABacklogExactlyAtTheHardLimitStaysUpAndOneByteMoreFailsIt) {
  event_loop loop;
  dispatcher::output_limits limits;
  limits.hard_limit = 1000;
  held_backlog h(loop, limits);
  h.set(1000);
  EXPECT_TRUE(h.reads_line(loop));
  h.set(1001);
  ASSERT_TRUE(run_until(loop, [&] { return h.rec->destroyed; }));
  EXPECT_EQ("L(x) E(" + std::to_string(ENOBUFS) + ")", h.rec->log);
  EXPECT_NE(std::string::npos, h.error_text.find("hard limit of 1000 bytes")) << h.error_text;
}

TEST(OutputLimits, ABacklogThatFallsToTheSoftLimitStartsItsTimeAgain) {
  auto loop = manual_loop();
  dispatcher::output_limits limits;
  limits.soft_limit = 1000;
  limits.soft_time = 2000ms;
  held_backlog h(*loop, limits);
  h.set(1001);
  step_clock(*loop, 1500ms);
  // At the limit is not above it: the time above it starts again from here.
  h.set(1000);
  step_clock(*loop, 200ms);
  h.set(1001);
  step_clock(*loop, 1500ms);
  EXPECT_FALSE(h.rec->destroyed) << "above the limit for 1.5 s twice, 3.2 s in all";
  step_clock(*loop, 1000ms);
  ASSERT_TRUE(h.rec->destroyed) << "above the limit for 2.5 s at a stretch";
  EXPECT_EQ("E(" + std::to_string(ENOBUFS) + ")", h.rec->log);
  EXPECT_NE(std::string::npos, h.error_text.find("soft limit of 1000 bytes")) << h.error_text;
}

TEST(IdleTimeout, OnlyWhatTheApplicationCountsAsProgressResetsIt) {
  struct case_ {
    const char* name;
    unsigned counts;
    bool note_blank_lines;  // the channel reports a blank line as progress
    bool closes;
  };
  const case_ cases[] = {
      {"blank lines against a timeout on reported progress", dispatcher::reported_progress, false,
       true},
      {"blank lines reported as progress", dispatcher::reported_progress, true, false},
      {"blank lines against a timeout on any input", dispatcher::input_progress, false, false},
  };
  for (const case_& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto loop = manual_loop();
    chat_server server(*loop, [&](scripted_chat& c) {
      // 15 s is three times the 5 s between blank lines. With input_progress each line starts the
      // wait afresh; with reported_progress only note_progress() does.
      c.set_idle_timeout(15s, tc.counts);
      c.on_line = [&](scripted_chat& self, const std::string&) {
        if (tc.note_blank_lines) self.note_progress();
      };
    });
    ASSERT_TRUE(server.listen_tcp());
    peer_socket peer = peer_socket::tcp("127.0.0.1", server.port());
    ASSERT_GE(peer.fd(), 0);
    ASSERT_TRUE(server.wait_for_connections(1));
    // A blank line every 5 s for a minute of the loop's time.
    for (int i = 0; i < 12 && !peer.ended(); ++i) {
      // An empty line is input, yet carries nothing the application need count. Twelve rounds of 5
      // s make 60 s, four times the timeout.
      peer.write_some("\n");
      step_clock(*loop, 5s, 500ms);
      peer.read_available();
    }
    EXPECT_EQ(tc.closes, server.records[0]->destroyed);
    if (tc.closes) {
      // Takes the log from its last 'E' to the end, so the timeout error must also be the last
      // thing the channel logged.
      EXPECT_EQ("E(" + std::to_string(ETIMEDOUT) + ")",
                server.records[0]->log.substr(server.records[0]->log.rfind('E')));
    }
  }
}

TEST(IdleTimeout, OutputTheSlowPeerTakesCountsUntilItStops) {
  auto loop = manual_loop();
  chat_server server(*loop, [](scripted_chat& c) {
    c.set_idle_timeout(2s, dispatcher::output_progress);
    c.on_line = [](scripted_chat& self, const std::string&) {
      // 2 MiB is far more than the peer takes in the ten reads below, so output is still waiting
      // throughout.
      self.send(new slice_producer(pattern(2 << 20)));
    };
  });
  ASSERT_TRUE(server.listen_tcp());
  peer_socket peer = peer_socket::tcp("127.0.0.1", server.port(), 4096);
  ASSERT_GE(peer.fd(), 0);
  peer.write_some("go\n");
  ASSERT_TRUE(server.wait_for_connections(1));
  // Taking a little every second keeps it alive well past the timeout...
  for (int i = 0; i < 10; ++i) {
    char buf[4096];
    // At most 4096 bytes a round, just enough to make room. Waiting here leaves the loop's clock
    // alone, so slow delivery cannot use up the timeout.
    ASSERT_TRUE(run_until(*loop, [&] { return ::recv(peer.fd(), buf, sizeof buf, 0) > 0; }));
    step_clock(*loop, 1s);
  }
  // Ten rounds of 1 s are five timeouts, so the connection lives only because the output moved.
  EXPECT_FALSE(server.records[0]->destroyed);
  // ...and taking nothing ends it: within two timeouts once the peer's
  // kernel has stopped taking bytes into its receive buffer too.
  for (int i = 0; i < 20 && !server.records[0]->destroyed; ++i) step_clock(*loop, 1s);
  EXPECT_TRUE(server.records[0]->destroyed);
}

// A connection closed with everything delivered lingers only to let the
// peer end its stream, and that is worth one linger timeout: the
// acknowledgement of our FIN, which leaves the kernel's send queue, is no
// byte taken and buys no second period.
TEST(Linger, WithEverythingTakenItLastsOneTimeoutForAPeerThatNeverEnds) {
  struct case_ {
    const char* name;
    bool idle_close;  // else a reply and a close request
  };
  for (const case_& tc : {case_{"idle timeout", true}, case_{"reply, then close request", false}}) {
    SCOPED_TRACE(tc.name);
    auto loop = manual_loop();
    chat_server server(*loop, [&](scripted_chat& c) {
      if (tc.idle_close) c.set_idle_timeout(1s, dispatcher::input_progress);
      c.on_line = [](scripted_chat& self, const std::string&) {
        self.send("bye\n");
        self.close_after_output();
      };
    });
    ASSERT_TRUE(server.listen_tcp());
    peer_socket peer = peer_socket::tcp("127.0.0.1", server.port());
    ASSERT_GE(peer.fd(), 0);
    ASSERT_TRUE(server.wait_for_connections(1));
    if (tc.idle_close) {
      step_clock(*loop, 1500ms);
    } else {
      peer.write_some("go\n");
    }
    ASSERT_TRUE(run_until(*loop, [&] { return loop->lingering() == 1; }));
    ASSERT_TRUE(run_until(*loop, [&] {
      peer.read_available();
      return peer.eof();
    }));
    // Real time for the acknowledgements to cross.
    run_until(
        *loop, [] { return false; }, 100ms);
    step_clock(*loop, 5100ms);
    EXPECT_EQ(0u, loop->lingering());
  }
}

TEST(IdleTimeout, WithNothingQueuedTheEndIsOrderlyAndWithOutputQueuedAReset) {
  for (const bool reply_queued : {false, true}) {
    SCOPED_TRACE(reply_queued ? "a reply the peer does not read" : "nothing queued");
    auto loop = manual_loop();
    chat_server server(*loop, [](scripted_chat& c) {
      c.set_idle_timeout(2s, dispatcher::reported_progress);
      c.on_line = [](scripted_chat& self, const std::string&) {
        self.send(new slice_producer(pattern(4 << 20)));
      };
    });
    ASSERT_TRUE(server.listen_tcp());
    peer_socket peer = peer_socket::tcp("127.0.0.1", server.port(), 4096);
    ASSERT_GE(peer.fd(), 0);
    if (reply_queued) peer.write_some("go\n");
    ASSERT_TRUE(server.wait_for_connections(1));
    step_clock(*loop, 3s);
    ASSERT_TRUE(server.records[0]->destroyed);
    const std::string timed_out = "E(" + std::to_string(ETIMEDOUT) + ")";
    EXPECT_EQ(reply_queued ? "L(go) " + timed_out : timed_out, server.records[0]->log);
    ASSERT_TRUE(peer.read_to_end(*loop));
    if (reply_queued) {
      EXPECT_EQ(ECONNRESET, peer.error());
    } else {
      EXPECT_EQ(0, peer.error()) << std::strerror(peer.error());
      EXPECT_TRUE(peer.eof());
      EXPECT_EQ("", peer.received);
    }
  }
}

TEST(IdleTimeout, RunsOnEverySocketTheChannelConnects) {
  for (const bool set_before_connect : {true, false}) {
    SCOPED_TRACE(set_before_connect ? "set before the first connect()"
                                    : "set on one socket, kept for the next connect()");
    auto loop = manual_loop();
    chat_server server(*loop, nullptr);
    ASSERT_TRUE(server.listen_tcp());
    auto channel = std::make_unique<scripted_chat>();
    const auto rec = channel->shared_record();
    scripted_chat* client = loop->add(std::move(channel));
    if (set_before_connect) client->set_idle_timeout(2s);
    ASSERT_TRUE(client->connect("127.0.0.1", server.port()));
    ASSERT_TRUE(run_until(*loop, [&] { return rec->log == "K"; }));
    if (!set_before_connect) {
      client->set_idle_timeout(2s);
      ASSERT_TRUE(client->connect("127.0.0.1", server.port()));
      ASSERT_TRUE(run_until(*loop, [&] { return rec->log == "K K"; }));
    }
    step_clock(*loop, 3s);
    EXPECT_TRUE(rec->destroyed);
    const std::string timed_out = "E(" + std::to_string(ETIMEDOUT) + ")";
    EXPECT_EQ(set_before_connect ? "K " + timed_out : "K K " + timed_out, rec->log);
  }
}

// The timeout works while the dispatcher is in a loop: one that leaves
// (remove()) is never failed by it later, and one destroyed after leaving
// leaves no timer behind to call it (a sanitized build sees such a call).
TEST(IdleTimeout, StopsWhenTheDispatcherLeavesItsLoop) {
  for (const bool destroyed : {false, true}) {
    SCOPED_TRACE(destroyed ? "destroyed after leaving" : "kept after leaving");
    auto loop = manual_loop();
    socket_pair pair;
    auto channel = std::make_unique<scripted_chat>(pair.channel);
    const auto rec = channel->shared_record();
    loop->add(channel.get());
    channel->set_idle_timeout(2s);
    step_clock(*loop, 1s);
    ASSERT_TRUE(loop->remove(channel.get()));
    if (destroyed) channel.reset();
    step_clock(*loop, 5s);
    EXPECT_EQ("", rec->log);
    if (!destroyed) {
      EXPECT_EQ(0, channel->socket_error());
      EXPECT_TRUE(channel->is_connected());
    }
  }
}

TEST(Shutdown, DownloadsFinishIdleConnectionsCloseAndStalledOnesAreReset) {
  const std::string reply = pattern(4 << 20, 2);
  for (const bool with_stalled_peer : {false, true}) {
    SCOPED_TRACE(with_stalled_peer ? "with a stalled peer" : "all peers read");
    event_loop loop;
    chat_server server(loop, [&](scripted_chat& c) {
      c.on_line = [&](scripted_chat& self, const std::string&) {
        self.send(new slice_producer(reply));
      };
    });
    ASSERT_TRUE(server.listen_tcp());
    const uint16_t port = server.port();
    peer_socket downloading = peer_socket::tcp("127.0.0.1", port, 16384);
    peer_socket idle = peer_socket::tcp("127.0.0.1", port);
    // Stays unconnected in the first round, where all peers read.
    peer_socket stalled;
    downloading.write_some("get\n");
    if (with_stalled_peer) {
      stalled = peer_socket::tcp("127.0.0.1", port, 4096);
      stalled.write_some("get\n");
    }
    ASSERT_TRUE(server.wait_for_connections(with_stalled_peer ? 3 : 2));
    // Lets the server read the "get" lines, so that the replies are queued before the shutdown
    // begins.
    run_iterations(loop, 5);

    // The downloading peer reads from another thread while the loop drains.
    std::thread reader([&] {
      // Until join() only this thread touches the downloading peer, so its fields need no lock.
      while (!downloading.ended()) {
        downloading.read_available();
        ::usleep(1000);
      }
    });
    // With a stalled peer the drain cannot finish, so a short limit keeps the test quick;
    // otherwise 10 s leaves ample time for 4 MiB.
    const bool finished = loop.shutdown(with_stalled_peer ? 1500ms : 10s);
    // Joined before any check, since the checks read what the thread wrote.
    reader.join();
    EXPECT_EQ(!with_stalled_peer, finished);
    // Holds in both rounds: connections that ran out of time are dropped, not left behind.
    EXPECT_EQ(0u, loop.lingering());
    EXPECT_TRUE(downloading.eof() && downloading.received == reply)
        << downloading.received.size() << " bytes, error " << downloading.error();
    // A fresh loop that only drives the waiting in read_to_end(), as the server's loop has been
    // shut down.
    event_loop pacer;
    ASSERT_TRUE(idle.read_to_end(pacer));
    EXPECT_TRUE(idle.eof());
    // The idle peer asked for nothing, so it gets a plain end of stream without a byte before it.
    EXPECT_EQ("", idle.received);
    if (with_stalled_peer) {
      ASSERT_TRUE(stalled.read_to_end(pacer));
      EXPECT_EQ(ECONNRESET, stalled.error());
    }
    // Nobody listens any more.
    EXPECT_LT(peer_socket::tcp("127.0.0.1", port).fd(), 0);
  }
}

// A drain that would last 20 s, cut short by what a second Ctrl-C does:
// the stalled peer is reset at once; and a stop() made before the drain
// began does not cut it.
TEST(Shutdown, AStopOrASecondSignalDuringTheDrainEndsItAtOnce) {
  enum class trigger { stop_while_draining, second_signal, stop_before_draining };
  const struct {
    const char* name;
    trigger how;
  } cases[] = {
      {"stop() while draining", trigger::stop_while_draining},
      {"a second signal while draining", trigger::second_signal},
      {"stop() before the drain", trigger::stop_before_draining},
  };
  const std::string reply = pattern(4 << 20, 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool cut = c.how != trigger::stop_before_draining;
    event_loop loop;
    chat_server server(loop, [&](scripted_chat& ch) {
      ch.on_line = [&](scripted_chat& self, const std::string&) {
        self.send(new slice_producer(reply));
      };
    });
    ASSERT_TRUE(server.listen_tcp());
    // A cut drain leaves a peer that takes nothing; a whole one, a peer that
    // reads everything from another thread.
    peer_socket peer = peer_socket::tcp("127.0.0.1", server.port(), 4096);
    peer.write_some("get\n");
    ASSERT_TRUE(server.wait_for_connections(1));
    run_iterations(loop, 5);
    std::thread reader;
    if (!cut) {
      reader = std::thread([&] {
        while (!peer.ended()) {
          peer.read_available();
          ::usleep(1000);
        }
      });
    }
    const auto start = std::chrono::steady_clock::now();
    bool finished = false;
    switch (c.how) {
      case trigger::stop_while_draining:
        loop.call_after(200ms, [&loop] { loop.stop(); });
        finished = loop.shutdown(20s);
        break;
      case trigger::second_signal:
        loop.stop_on_signals(20s);
        loop.call_after(1ms, [] { std::raise(SIGINT); });
        // Runs inside the drain that the first signal started.
        loop.call_after(200ms, [] { std::raise(SIGINT); });
        loop.run();
        break;
      case trigger::stop_before_draining:
        loop.stop();
        finished = loop.shutdown(20s);
        break;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    if (reader.joinable()) reader.join();
    EXPECT_EQ(0u, loop.lingering());
    if (cut) {
      EXPECT_FALSE(finished);
      EXPECT_LT(took, 10s) << "the drain ran on to its deadline";
      event_loop pacer;
      ASSERT_TRUE(peer.read_to_end(pacer));
      EXPECT_EQ(ECONNRESET, peer.error());
    } else {
      EXPECT_TRUE(finished);
      EXPECT_TRUE(peer.eof() && peer.received == reply)
          << peer.received.size() << " bytes, error " << peer.error();
    }
  }
}

TEST(Sigpipe, WritingToAClosedPipeFailsWithEpipeOnceALoopExists) {
  // Done in a child process, so that a SIGPIPE kills only the child and the changed signal setting
  // does not reach other tests.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Loops made by earlier tests may have changed the setting the child inherits. It has to be
    // reset before the loop is built, or the test would not show what the loop does.
    std::signal(SIGPIPE, SIG_DFL);
    event_loop loop;
    int p[2];
    if (::pipe(p) != 0) ::_exit(2);
    ::close(p[0]);
    // No reader is left, so the write fails. Exit code 0 means EPIPE, 3 another result and 2 that
    // no pipe could be made.
    const bool epipe = ::write(p[1], "x", 1) < 0 && errno == EPIPE;
    ::_exit(epipe ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  // A child killed by SIGPIPE has not exited normally, and the message then names the signal.
  EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
