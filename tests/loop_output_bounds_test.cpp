// The output a channel has handed over but the socket has not yet taken: it
// still reaches the peer when the channel closes right after the peer ended
// its stream, and it stays bounded, whatever a channel queues, for a peer
// that does not read.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "asynchat/asynchat.h"
#include "asynchat/event_loop.h"
#include "support/bytes.h"
#include "support/chat_server.h"
#include "support/loop_runner.h"
#include "support/peer_socket.h"
#include "support/producers.h"
#include "support/scripted_chat.h"
#include "support/socket_buffers.h"

namespace {

using namespace test_support;
using asynchat::event_loop;
using namespace std::chrono_literals;

constexpr std::size_t kKiB = 1024;
// The gathered output one channel may hold: the loop's 256 KiB bound, plus the
// one chunk or piece that took it over the bound.
constexpr std::size_t kGatherBound = 256 * kKiB;

// Hands out size bytes of pattern in pieces of `piece`, made on demand, so
// that a test can queue far more than it wants in memory at once.
class generating_producer : public producer {
 public:
  generating_producer(std::size_t size, std::size_t piece, std::size_t* handed_out)
      : size_(size), piece_(piece), handed_out_(handed_out) {}
  std::string* more() override {
    const std::size_t n = std::min(piece_, size_ - *handed_out_);
    auto* chunk = new std::string(n, static_cast<char>('a' + *handed_out_ / piece_ % 23));
    *handed_out_ += n;
    return chunk;
  }

 private:
  std::size_t size_;
  std::size_t piece_;
  std::size_t* handed_out_;
};

TEST(LoopOutputAtClose, ReplyQueuedWithACloseRequestAfterThePeersEndOfStreamArrivesWhole) {
  struct close_case {
    const char* name;
    bool sliced;  // 64 KiB slices rather than one string (512-byte chunks)
    int rcvbuf;   // the peer's receive buffer; small keeps output pending
    bool at_end;  // queued by handle_close(); else by the last line, with
                  // the end of stream arriving behind it
  };
  const close_case cases[] = {
      {"one string, queued at the end of stream", false, 0, true},
      {"64 KiB slices, queued at the end of stream", true, 0, true},
      {"one string, small receive buffer", false, 4096, true},
      {"64 KiB slices, small receive buffer", true, 4096, true},
      {"one string for the last line, end of stream behind it", false, 4096, false},
  };
  const std::string reply = pattern(384 * kKiB, 5);
  for (const close_case& tc : cases) {
    SCOPED_TRACE(tc.name);
    event_loop loop;
    chat_server server(loop, [&](scripted_chat& c) {
      auto answered = std::make_shared<bool>(false);
      auto answer = [&, answered](scripted_chat& self) {
        // Once: handle_close() may run again for the close request itself.
        if (*answered) return;
        *answered = true;
        if (tc.sliced) {
          self.send(new slice_producer(reply));
        } else {
          self.send(reply);
        }
        self.close_after_output();
      };
      if (tc.at_end) {
        c.on_close = answer;
      } else {
        c.on_line = [answer](scripted_chat& self, const std::string&) { answer(self); };
      }
    });
    ASSERT_TRUE(server.listen_tcp());
    peer_socket peer = peer_socket::tcp("127.0.0.1", server.port(), tc.rcvbuf);
    ASSERT_GE(peer.fd(), 0);
    ASSERT_TRUE(peer.write_all(loop, "request\n"));
    peer.shutdown_write();
    ASSERT_TRUE(peer.read_to_end(loop));
    EXPECT_TRUE(peer.eof()) << "the stream ended with errno " << peer.error();
    EXPECT_EQ(reply.size(), peer.received.size());
    EXPECT_TRUE(peer.received == reply);
  }
}

TEST(LoopOutputBound, OutputGatheredForAPeerThatDoesNotReadStaysBounded) {
  constexpr std::size_t kPiece = 64 * kKiB;
  constexpr std::size_t kOffered = std::size_t{64} * 1024 * kKiB;
  struct bound_case {
    const char* name;
    bool direct;  // dispatcher::send() in one handler, rather than a producer
  };
  const bound_case cases[] = {
      {"64 MiB offered by send() inside one handler", true},
      {"a 64 MiB producer, pulled by the loop's write turns", false},
  };
  for (const bound_case& tc : cases) {
    SCOPED_TRACE(tc.name);
    event_loop loop;
    std::size_t accepted = 0;
    std::size_t handed_out = 0;
    std::size_t most_pending = 0;
    chat_server server(loop, [&](scripted_chat& c) {
      c.on_line = [&](scripted_chat& self, const std::string&) {
        if (!tc.direct) {
          self.send(new generating_producer(kOffered, kPiece, &handed_out));
          return;
        }
        const std::string piece(kPiece, 'd');
        for (std::size_t offered = 0; offered < kOffered; offered += kPiece) {
          accepted += static_cast<std::size_t>(self.send_direct(piece));
          most_pending = std::max(most_pending, self.pending_output_size());
        }
      };
    });
    ASSERT_TRUE(server.listen_tcp());
    // A small receive buffer that is never read.
    peer_socket peer = peer_socket::tcp("127.0.0.1", server.port(), 4096);
    ASSERT_GE(peer.fd(), 0);
    const std::string request = "go ahead\n";
    ASSERT_EQ(request.size(), peer.write_some(request));
    ASSERT_TRUE(server.wait_for_connections(1));
    for (int i = 0; i < 300; ++i) {
      loop.run_once(1);
      if (server.last() != nullptr && !server.records[0]->destroyed) {
        most_pending = std::max(most_pending, server.last()->pending_output_size());
      }
    }
    ASSERT_FALSE(server.records[0]->destroyed);
    EXPECT_LE(most_pending, kGatherBound + kPiece);
    // What left the application: what the socket took (a few MiB at most,
    // with the peer not reading) and the bounded gathered rest.
    EXPECT_LT(tc.direct ? accepted : handed_out, std::size_t{8} * 1024 * kKiB);
  }
}

// --- limits inside one read turn

// Answers every 2-byte request with 10 KiB and keeps the largest backlog it
// saw right after queuing a reply; with pieces on, from collect_piece().
class flooded_channel : public async_chat {
 public:
  flooded_channel(int fd, bool in_place, bool pieces, const dispatcher::output_limits& limits)
      : async_chat(fd) {
    set_terminator("\n");
    set_in_place_framing(in_place);
    set_piece_callback(pieces);
    set_output_limits(limits);
  }
  void collect_piece(std::string_view, bool unit_ended) override {
    if (unit_ended) found_terminator();
  }
  void found_terminator() override {
    send(std::string(10 * kKiB, 'r'));
    ++answered;
    peak = std::max(peak, output_backlog());
  }
  void handle_error(int code) override { error = code; }
  void handle_close() override {}
  std::size_t peak = 0;
  int answered = 0;
  int error = 0;
};

// 60 KB of pipelined requests from a peer that never reads: every limit holds
// within the read turn that brings them, not only after it. A hard limit fails
// the connection the moment it is passed; the high-water mark stops in-place
// delivery between units as it stops reads in the buffer passes (512 bytes,
// 256 requests, at a time).
TEST(LoopOutputBound, LimitsHoldWithinTheReadTurnThatPassesThem) {
  struct limit_case {
    const char* name;
    bool in_place;
    std::size_t hard_limit, high_water;
    std::size_t most;  // the largest backlog allowed
    bool fails;
  };
  constexpr std::size_t kReply = 10 * kKiB;
  const limit_case cases[] = {
      {"hard limit, buffer passes", false, 1 << 20, 0, (1 << 20) + kReply, true},
      {"hard limit, in place", true, 1 << 20, 0, (1 << 20) + kReply, true},
      {"high water, buffer passes", false, 0, 100 * kKiB, 100 * kKiB + 256 * kReply, false},
      {"high water, in place", true, 0, 100 * kKiB, 100 * kKiB + kReply, false},
  };
  for (const limit_case& c : cases) {
    for (const bool pieces : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (pieces ? ", one call per piece" : ""));
      event_loop loop;
      socket_pair pair;
      shrink_send_buffer(pair.channel);
      dispatcher::output_limits limits;
      limits.hard_limit = c.hard_limit;
      limits.high_water = c.high_water;
      flooded_channel channel(pair.channel, c.in_place, pieces, limits);
      loop.add(&channel);
      std::string requests;
      for (int i = 0; i < 30000; ++i) requests += "a\n";
      pair.peer.write_some(requests);
      if (c.fails) {
        EXPECT_TRUE(run_until(loop, [&] { return channel.error != 0; }));
      }
      run_iterations(loop, 50);
      EXPECT_LE(channel.peak, c.most) << channel.answered << " answered";
      EXPECT_EQ(channel.error, c.fails ? ENOBUFS : 0);
      EXPECT_GT(channel.answered, 0);
    }
  }
}

// Small offers are gathered until the handler returns, not written: the
// bound is on what all of them together gathered. (A peer that reads stays
// out of the way: nothing is written before the handler returns.)
TEST(LoopOutputBound, TheGatherLimitHoldsForEverythingOneHandlerGathered) {
  event_loop loop;
  socket_pair pair;
  scripted_chat channel(pair.channel);
  std::string accepted;
  std::size_t most_pending = 0;
  channel.on_line = [&](scripted_chat& self, const std::string&) {
    for (unsigned i = 0; i < 200; ++i) {
      const std::string piece = pattern(1000, i);
      const int n = self.send_direct(piece);
      accepted.append(piece, 0, static_cast<std::size_t>(n));
      most_pending = std::max(most_pending, self.pending_output_size());
    }
  };
  loop.add(&channel);
  pair.peer.write_some("go\n");
  ASSERT_TRUE(pair.peer.read_at_least(loop, dispatcher::kGatherLimit));
  run_iterations(loop, 5);
  pair.peer.read_available();
  EXPECT_EQ(dispatcher::kGatherLimit, accepted.size());
  EXPECT_EQ(dispatcher::kGatherLimit, most_pending);
  EXPECT_TRUE(accepted == pair.peer.received) << pair.peer.received.size() << " bytes received";
}

}  // namespace
