// Regression tests for the delivery promise: a byte a channel accepted reaches
// the peer, or the peer sees the connection fail (a reset over TCP), never a
// short stream that ends like a whole one. Also: a channel that leaves its
// loop keeps writing, offers longer than an int are taken in parts, the end
// of stream reaches handle_close() once, and a broken producer or a failed
// send() leave nothing half done.
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <climits>
#include <stdexcept>

#include "support/bytes.h"
#include "support/capture.h"
#include "support/chat_server.h"
#include "support/loop_runner.h"
#include "support/manual_clock.h"
#include "support/peer_socket.h"
#include "support/producers.h"
#include "support/scripted_chat.h"
#include "support/socket_buffers.h"
#include "support/unix_path.h"

namespace {

using asynchat::event_loop;
using namespace test_support;
using namespace std::chrono_literals;

// How a test peer's stream ended, checked against the promise.
enum class ending { whole, reset, cut_short };

ending how_it_ended(const peer_socket& peer, const std::string& reply) {
  if (peer.error() == ECONNRESET) return ending::reset;
  if (peer.eof() && peer.received == reply) return ending::whole;
  return ending::cut_short;
}

// Reads nothing for a while, then everything, a chunk per loop step.
bool stall_then_read(event_loop& loop, peer_socket& peer, milliseconds stall) {
  run_until(
      loop, [] { return false; }, stall);
  return peer.read_to_end(loop);
}

// Reads at most `chunk` bytes every `every`, so that the whole transfer takes
// far longer than the linger timeout while never pausing for one.
bool read_slowly(event_loop& loop, peer_socket& peer, std::size_t chunk, milliseconds every) {
  auto next = std::chrono::steady_clock::now();
  return run_until(
      loop,
      [&] {
        if (std::chrono::steady_clock::now() < next) return false;
        next += every;
        char buf[65536];
        const ssize_t n = ::recv(peer.fd(), buf, std::min(chunk, sizeof buf), 0);
        if (n > 0) peer.received.append(buf, static_cast<std::size_t>(n));
        if (n == 0) return true;
        return n < 0 && errno != EAGAIN && errno != EINTR;
      },
      20s);
}

// A server channel that answers its first line with reply and a close
// request, on a socket with the smallest send buffer, so that most of the
// reply is still in user space when the close request is reached.
chat_server replying_server(event_loop& loop, const std::string& reply) {
  return chat_server(loop, [&reply](scripted_chat& c) {
    shrink_send_buffer(c.get_fd());
    c.on_line = [&reply](scripted_chat& self, const std::string&) {
      self.send(reply);
      self.send(static_cast<producer*>(nullptr));
    };
  });
}

TEST(LingeringClose, TimesOutOnlyAfterAPeriodWithoutProgress) {
  // 60 KB fits the dispatcher's gathered output, so the channel closes at once
  // with most of it unsent; the peer then takes it at about 4 KB per 40 ms,
  // some 600 ms in all, three times the linger timeout.
  const std::string reply = pattern(60 * 1024, 3);
  for (const bool over_unix : {false, true}) {
    SCOPED_TRACE(over_unix ? "unix" : "tcp");
    event_loop loop;
    loop.set_linger_timeout(200ms);
    unix_path path;
    chat_server server = replying_server(loop, reply);
    peer_socket peer;
    if (over_unix) {
      ASSERT_TRUE(server.listen_unix(path.str()));
      peer = peer_socket::unix_socket(path.str());
    } else {
      ASSERT_TRUE(server.listen_tcp());
      peer = peer_socket::tcp("127.0.0.1", server.port(), 4096);
    }
    ASSERT_GE(peer.fd(), 0);
    peer.write_some("go\n");
    ASSERT_TRUE(run_until(loop, [&] { return loop.lingering() == 1; }));
    ASSERT_TRUE(read_slowly(loop, peer, 4096, 40ms));
    EXPECT_EQ(0, peer.error()) << std::strerror(peer.error());
    EXPECT_EQ(reply.size(), peer.received.size());
    EXPECT_TRUE(peer.received == reply);
  }
}

// The peer's kernel has room for a few KiB; the server fills its own send
// buffer (a large one) and then answers with 32 KiB, which wait in the
// lingering close. Each linger period the peer takes one small read, far too
// little for the server's socket to have room again: the only sign that the
// peer reads is the kernel's send queue shrinking, and that must count.
TEST(LingeringClose, TheKernelSendQueueShrinkingCountsAsProgress) {
  auto loop = manual_loop();
  loop->set_linger_timeout(1s);
  const std::string reply = pattern(std::size_t{32} * 1024, 6);
  std::string expected;
  // The server's descriptor, which the loop keeps while the socket lingers:
  // the test looks at its kernel send queue.
  int lingering_fd = -1;
  chat_server server(*loop, [&](scripted_chat& c) {
    const int large = 256 * 1024;
    ::setsockopt(c.get_fd(), SOL_SOCKET, SO_SNDBUF, &large, sizeof large);
    c.on_line = [&](scripted_chat& self, const std::string&) {
      lingering_fd = self.get_fd();
      expected = std::string(fill_send_buffer(self.get_fd()), '#') + reply;
      self.send(reply);
      self.close_after_output();
    };
  });
  ASSERT_TRUE(server.listen_tcp());
  peer_socket peer = peer_socket::tcp("127.0.0.1", server.port(), 4096);
  ASSERT_GE(peer.fd(), 0);
  peer.write_some("go\n");
  ASSERT_TRUE(run_until(*loop, [&] { return loop->lingering() == 1; }));
  const auto kernel_queue = [&] {
    int queued = 0;
    ::ioctl(lingering_fd, SIOCOUTQ, &queued);
    return queued;
  };
  for (int period = 0; period < 4; ++period) {
    SCOPED_TRACE("linger period " + std::to_string(period));
    const int queued = kernel_queue();
    // One read, and the time for the kernel to send what made room for.
    char buf[4096];
    ASSERT_TRUE(run_until(*loop, [&] {
      const ssize_t n = ::recv(peer.fd(), buf, sizeof buf, 0);
      if (n > 0) peer.received.append(buf, static_cast<std::size_t>(n));
      return n > 0;
    }));
    ASSERT_TRUE(run_until(*loop, [&] { return kernel_queue() < queued; }));
    g_now += 1s;
    run_iterations(*loop, 5);
    ASSERT_EQ(1u, loop->lingering());
  }
  ASSERT_TRUE(peer.read_to_end(*loop));
  EXPECT_EQ(0, peer.error()) << std::strerror(peer.error());
  EXPECT_EQ(expected.size(), peer.received.size());
  EXPECT_TRUE(peer.received == expected);
}

TEST(LingeringClose, PeerThatTakesNothingGetsAResetNotAShortReply) {
  const std::string reply = pattern(60 * 1024, 4);
  event_loop loop;
  loop.set_linger_timeout(150ms);
  chat_server server = replying_server(loop, reply);
  ASSERT_TRUE(server.listen_tcp());
  peer_socket peer = peer_socket::tcp("127.0.0.1", server.port(), 4096);
  ASSERT_GE(peer.fd(), 0);
  peer.write_some("go\n");
  ASSERT_TRUE(run_until(loop, [&] { return loop.lingering() == 1; }));
  ASSERT_TRUE(stall_then_read(loop, peer, 600ms));
  EXPECT_EQ(ending::reset, how_it_ended(peer, reply)) << peer.received.size() << " bytes";
  EXPECT_EQ(0u, loop.lingering());
}

TEST(LoopDestroyed, ChannelsWithUnsentOutputAreResetNotCutShort) {
  struct case_ {
    const char* name;
    std::size_t reply_size;
    bool lingering;  // closed with the reply in the gathered output
  };
  // 4 MiB is far more than the sockets buffer while the peer reads nothing;
  // 60 KB fits the gathered output, so the channel closes and lingers.
  const case_ cases[] = {{"still writing", 4 << 20, false}, {"lingering", 60 * 1024, true}};
  for (const case_& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string reply = pattern(tc.reply_size, 5);
    peer_socket peer;
    {
      event_loop loop;
      chat_server server =
          tc.lingering ? replying_server(loop, reply) : chat_server(loop, [&](scripted_chat& c) {
            c.on_line = [&](scripted_chat& self, const std::string&) {
              self.send(new slice_producer(reply));
            };
          });
      ASSERT_TRUE(server.listen_tcp());
      peer = peer_socket::tcp("127.0.0.1", server.port(), 4096);
      ASSERT_GE(peer.fd(), 0);
      peer.write_some("go\n");
      ASSERT_TRUE(server.wait_for_connections(1));
      if (tc.lingering) {
        ASSERT_TRUE(run_until(loop, [&] { return loop.lingering() == 1; }));
      } else {
        run_until(
            loop, [] { return false; }, 200ms);
      }
    }
    event_loop pacer;
    ASSERT_TRUE(peer.read_to_end(pacer));
    EXPECT_EQ(ending::reset, how_it_ended(peer, reply)) << peer.received.size() << " bytes";
  }
}

// A connected TCP socket for a channel, and the test's end of it.
struct tcp_connection {
  int channel = -1;
  peer_socket peer;
  tcp_connection() {
    dispatcher listener;
    if (!listener.listen("127.0.0.1", 0)) return;
    peer = peer_socket::tcp("127.0.0.1", listener.local_port(), 4096);
    for (int i = 0; i < 100 && channel < 0; ++i) {
      channel = listener.accept();
      if (channel < 0) ::usleep(1000);
    }
  }
};

TEST(ChannelDestroyed, WithQueuedOutputOrAbortedTheTcpPeerSeesAReset) {
  for (const bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "abort_connection()" : "owner destroys it");
    event_loop loop;
    tcp_connection conn;
    ASSERT_GE(conn.channel, 0);
    auto channel = std::make_unique<scripted_chat>(conn.channel);
    loop.add(channel.get());
    channel->send(new slice_producer(pattern(8 << 20)));
    run_iterations(loop, 5);
    if (abort) {
      channel->abort_connection();
    } else {
      channel.reset();
    }
    ASSERT_TRUE(conn.peer.read_to_end(loop));
    EXPECT_EQ(ECONNRESET, conn.peer.error());
  }
}

// Nothing pulled from the queue yet (ac_out_buffer is empty): the output is
// lost all the same. A close request alone is not output.
TEST(ChannelDestroyed, WithOutputOnlyInItsQueueTheTcpPeerSeesAReset) {
  struct case_ {
    const char* name;
    std::function<void(scripted_chat&)> queue;
    int peer_error;
  };
  const case_ cases[] = {
      {"a producer", [](scripted_chat& c) { c.send(new slice_producer(pattern(1000))); },
       ECONNRESET},
      {"a string", [](scripted_chat& c) { c.send("reply\n"); }, ECONNRESET},
      {"a close request alone", [](scripted_chat& c) { c.close_after_output(); }, 0},
  };
  for (const case_& tc : cases) {
    SCOPED_TRACE(tc.name);
    event_loop loop;
    tcp_connection conn;
    ASSERT_GE(conn.channel, 0);
    auto channel = std::make_unique<scripted_chat>(conn.channel);
    loop.add(channel.get());
    tc.queue(*channel);
    channel.reset();
    ASSERT_TRUE(conn.peer.read_to_end(loop));
    EXPECT_EQ(tc.peer_error, conn.peer.error()) << std::strerror(conn.peer.error());
    EXPECT_EQ("", conn.peer.received);
  }
}

TEST(LoopRemove, ChannelThatLeavesFromItsOwnHandlerKeepsWriting) {
  event_loop loop;
  socket_pair pair;
  scripted_chat channel(pair.channel);
  channel.on_line = [&](scripted_chat& self, const std::string& line) {
    self.send("first:" + line + "\n");
    ASSERT_TRUE(loop.remove(&self));
    // Still inside the handler, now outside any loop.
    self.send_direct("direct\n");
  };
  loop.add(&channel);
  ASSERT_TRUE(pair.peer.write_all(loop, "a\n"));
  run_iterations(loop, 5);
  // Driven by hand from here on.
  for (int i = 0; i < 5 && channel.writable(); ++i) channel.handle_write();
  run_until(
      loop,
      [&] {
        pair.peer.read_available();
        return pair.peer.received.size() >= 17;
      },
      1s);
  EXPECT_EQ("direct\nfirst:a\n", pair.peer.received);
  EXPECT_FALSE(channel.has_pending_output());
}

// An offer longer than an int can count, mapped but never written: the kernel
// reads zero pages, and nothing of it is copied in user space.
class huge_buffer {
 public:
  static constexpr std::size_t kSize = std::size_t{INT_MAX} + 4096;
  huge_buffer()
      : p_(::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)) {}
  ~huge_buffer() {
    if (p_ != MAP_FAILED) ::munmap(p_, kSize);
  }
  huge_buffer(const huge_buffer&) = delete;
  huge_buffer& operator=(const huge_buffer&) = delete;
  const char* data() const { return p_ == MAP_FAILED ? nullptr : static_cast<const char*>(p_); }

 private:
  void* p_;
};

TEST(DispatcherSend, OfferLongerThanAnIntIsTakenInPartsNeverAsANegativeCount) {
  const huge_buffer huge;
  ASSERT_NE(nullptr, huge.data());
  event_loop loop;
  socket_pair pair;
  std::vector<int> results;
  scripted_chat channel(pair.channel);
  channel.on_line = [&](scripted_chat& self, const std::string&) {
    // Inside the loop's handler (output gathering on), with and without
    // bytes gathered before it.
    results.push_back(self.dispatcher::send(huge.data(), huge_buffer::kSize, 0));
    results.push_back(self.dispatcher::send("x", 1, 0));
    results.push_back(self.dispatcher::send(huge.data(), huge_buffer::kSize, 0));
  };
  loop.add(&channel);
  ASSERT_TRUE(pair.peer.write_all(loop, "go\n"));
  ASSERT_TRUE(run_until(loop, [&] { return results.size() == 3; }));
  for (const int n : results) {
    EXPECT_GE(n, 0);
    EXPECT_LE(n, INT_MAX);
  }
  EXPECT_GT(results[0], 0);
  // By hand, outside the loop.
  loop.remove(&channel);
  pair.peer.read_available();
  const int by_hand = channel.dispatcher::send(huge.data(), huge_buffer::kSize, 0);
  EXPECT_GE(by_hand, 0);
  EXPECT_LE(by_hand, INT_MAX);
  EXPECT_LE(channel.pending_output_size(), dispatcher::kGatherLimit);
}

TEST(EndOfStream, ChannelGetsOneHandleCloseWhenItAlsoQueuedACloseRequest) {
  struct case_ {
    const char* name;
    bool close_request;          // the reply ends with a null producer
    bool close_in_handle_close;  // handle_close() calls close() at once
    std::size_t reply_size;
  };
  const case_ cases[] = {
      {"short reply and close request", true, false, 6},
      {"large reply and close request", true, false, 8 << 20},
      {"handle_close closes at once, short reply", false, true, 6},
      {"handle_close closes at once, large reply", false, true, 8 << 20},
  };
  for (const case_& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string reply = pattern(tc.reply_size, 7);
    event_loop loop;
    chat_server server(loop, [&](scripted_chat& c) {
      c.on_line = [&](scripted_chat& self, const std::string&) {
        self.send(new slice_producer(reply));
        if (tc.close_request) self.send(static_cast<producer*>(nullptr));
      };
      if (tc.close_in_handle_close) c.close_in = "close";
    });
    ASSERT_TRUE(server.listen_tcp());
    peer_socket peer = peer_socket::tcp("127.0.0.1", server.port(), 4096);
    ASSERT_GE(peer.fd(), 0);
    peer.write_some("req\n");
    peer.shutdown_write();
    // The end of stream is read while a large reply is still going out.
    run_until(
        loop, [] { return false; }, 200ms);
    ASSERT_TRUE(peer.read_to_end(loop));
    EXPECT_EQ(ending::whole, how_it_ended(peer, reply)) << peer.received.size() << " bytes";
    ASSERT_TRUE(server.wait_for_connections(1));
    ASSERT_TRUE(run_until(loop, [&] { return server.records[0]->destroyed; }));
    EXPECT_EQ(1, server.records[0]->closes);
  }
}

// Returns nullptr from more(): a broken producer.
class null_producer : public producer {
 public:
  std::string* more() override { return nullptr; }
};

TEST(BrokenProducer, IsReportedWithTheDescriptorAndTheChannelFailsWithoutCrashing) {
  event_loop loop;
  bystander other(loop);
  chat_server server(loop, [](scripted_chat& c) {
    c.on_line = [](scripted_chat& self, const std::string&) {
      self.send("partial reply\n");
      self.send(new null_producer);
      self.send("after\n");
    };
  });
  ASSERT_TRUE(server.listen_tcp());
  peer_socket peer = peer_socket::tcp("127.0.0.1", server.port());
  ASSERT_GE(peer.fd(), 0);
  ASSERT_TRUE(server.wait_for_connections(1));
  const int fd = server.last()->get_fd();
  stderr_capture err;
  peer.write_some("go\n");
  ASSERT_TRUE(peer.read_to_end(loop));
  const std::string text = err.text();
  EXPECT_NE(std::string::npos, text.find("fd " + std::to_string(fd) + ":")) << text;
  EXPECT_NE(std::string::npos, text.find("more() returned nullptr")) << text;
  // What the peer got is not a whole reply, and it is told so.
  EXPECT_EQ(ECONNRESET, peer.error());
  EXPECT_EQ(std::string::npos, peer.received.find("after"));
  EXPECT_TRUE(run_until(loop, [&] { return server.records[0]->destroyed; }));
  EXPECT_TRUE(other.still_served(loop));
}

#ifndef NDEBUG
TEST(LoopOwnershipDeathTest, DeletingAnOwnedChannelIsACheckedError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        event_loop loop;
        socket_pair pair;
        scripted_chat* owned = loop.add(std::make_unique<scripted_chat>(pair.channel));
        delete owned;
      },
      "owned by the loop was deleted");
}
#endif

}  // namespace
