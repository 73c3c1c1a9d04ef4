// The output side of async_chat, driven by hand: output is queued with send(),
// each write event is a handle_write() call, and the bytes are read at the
// other end of a socketpair. Outside an event loop dispatcher::send writes
// straight to the socket, so what the peer can read right after handle_write()
// is exactly what that event sent.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "asynchat/asynchat.h"
#include "support/bytes.h"
#include "support/capture.h"
#include "support/hand_driven_chat.h"
#include "support/producers.h"
#include "support/raw_socket_pair.h"
#include "support/socket_buffers.h"

namespace {

using test_support::inspectable_chat;
using test_support::pattern_bytes;
using test_support::producer_tally;
using test_support::raw_socket_pair;
using test_support::scripted_producer;

// --- the channel's trace lines, as a test expects them

std::string write_event(int fd) {
  // The format has no line end; the default printer ends the line.
  return std::to_string(fd) + ": handle_write\n";
}

std::string popped(const void* p) {
  char text[64];
  std::snprintf(text, sizeof text, "popped producer %p\n", p);
  return text;
}

std::string sending(int fd, std::size_t n) {
  return std::to_string(fd) + ": sending " + std::to_string(n) + " bytes\n";
}

std::string closing(int fd) {
  return std::to_string(fd) + ": closing because of NULL in producer fifo\n";
}

const std::string popping_fifo = "popping fifo\n";

// Logs each handle_close() call with the state it finds, e.g.
// "handle_close(fd open, queue 0) ", and can be told to throw from it.
class closing_chat : public inspectable_chat {
 public:
  using inspectable_chat::inspectable_chat;

  void handle_close() override {
    closes += "handle_close(fd ";
    closes += fd >= 0 ? "open" : "closed";
    closes += ", queue " + std::to_string(producer_fifo.size()) + ") ";
    if (throw_from_close) throw std::runtime_error("handle_close failed");
  }

  std::string closes;
  bool throw_from_close = false;
};

// One queued entry: a string, or a close request when it holds no value.
using entry = std::optional<std::string>;

void queue_all(async_chat& ch, const std::vector<entry>& entries) {
  for (const entry& e : entries) {
    if (e) {
      ch.send(*e);
    } else {
      ch.send(static_cast<producer*>(nullptr));
    }
  }
}

// --- whole exchanges

TEST(Output, StringThenCloseRequestGoesOutChunkByChunkThenCloses) {
  raw_socket_pair sp;
  closing_chat ch(sp.ours);
  const int fd = ch.get_fd();
  const std::string reply = pattern_bytes(900);
  ch.send(reply);
  ch.send(nullptr);
  const producer* string_producer = ch.fifo().front();

  struct step {
    std::string peer_receives;
    std::string traces;
  };
  const step steps[] = {
      {reply.substr(0, 512), write_event(fd) + popped(string_producer) + sending(fd, 512)},
      {reply.substr(512), write_event(fd) + popped(string_producer) + sending(fd, 388)},
      {"",
       write_event(fd) + popped(string_producer) + popping_fifo + popped(nullptr) + closing(fd)},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.traces);
    ASSERT_EQ("", ch.closes);
    ASSERT_FALSE(sp.peer_sees_eof(0));
    test_support::trace_capture traces;
    ch.handle_write();
    EXPECT_EQ(s.traces, traces.text());
    EXPECT_EQ(s.peer_receives, sp.peer_read_available());
    EXPECT_EQ("", ch.out_buffer());
  }
  EXPECT_EQ("handle_close(fd open, queue 0) ", ch.closes);
  EXPECT_EQ(-1, ch.get_fd());
  EXPECT_FALSE(ch.is_connected());
  EXPECT_TRUE(ch.fifo().empty());
  EXPECT_FALSE(ch.writable());
  EXPECT_TRUE(sp.peer_sees_eof());
}

TEST(Output, EmptyStringsAreSkippedWithinTheSameRefill) {
  struct skip_case {
    const char* name;
    std::vector<entry> queue;
    std::string peer_receives;
    std::string closes;
    std::size_t left_queued;
  };
  const skip_case cases[] = {
      {"empty then text", {"", "xyz"}, "xyz", "", 1},
      {"two empties then text", {"", "", "xyz"}, "xyz", "", 1},
      {"empty then close request", {"", std::nullopt}, "", "handle_close(fd open, queue 0) ", 0},
  };
  for (const skip_case& c : cases) {
    SCOPED_TRACE(c.name);
    raw_socket_pair sp;
    closing_chat ch(sp.ours);
    queue_all(ch, c.queue);
    ch.handle_write();
    EXPECT_EQ(c.peer_receives, sp.peer_read_available());
    EXPECT_EQ(c.closes, ch.closes);
    EXPECT_EQ(c.left_queued, ch.fifo().size());
  }
}

// Also pins down that a send result of 0 counts as nothing sent: the socket is
// full until the test drains it, and the buffer must stay whole until then.
TEST(Output, CloseRequestWaitsWhileBytesAreBuffered) {
  raw_socket_pair sp;
  closing_chat ch(sp.ours);
  const int fd = ch.get_fd();
  test_support::shrink_send_buffer(fd);
  const std::size_t filler = test_support::fill_send_buffer(fd);
  ch.send("abc");
  ch.send(nullptr);
  const producer* abc = ch.fifo().front();

  struct step {
    bool drain_first;
    std::string traces;
    std::string out_buffer_after;
    std::size_t queued_after;
  };
  const step steps[] = {
      // The socket takes nothing: the chunk stays buffered, whole.
      {false, write_event(fd) + popped(abc) + sending(fd, 3), "abc", 2},
      // The dry producer goes; the close request waits behind the buffer.
      {false, write_event(fd) + popped(abc) + popping_fifo + popped(nullptr) + sending(fd, 3),
       "abc", 1},
      // Room again: the bytes go out, the close request still waits.
      {true, write_event(fd) + popped(nullptr) + sending(fd, 3), "", 1},
      {false, write_event(fd) + popped(nullptr) + closing(fd), "", 0},
  };
  std::string received;
  for (const step& s : steps) {
    SCOPED_TRACE(s.traces);
    ASSERT_EQ("", ch.closes);
    if (s.drain_first) {
      EXPECT_EQ(std::string(filler, '#'), sp.peer_read_available());
    }
    test_support::trace_capture traces;
    ch.handle_write();
    EXPECT_EQ(s.traces, traces.text());
    EXPECT_EQ(s.out_buffer_after, ch.out_buffer());
    EXPECT_EQ(s.queued_after, ch.fifo().size());
  }
  EXPECT_EQ("abc", sp.peer_read_available());
  EXPECT_EQ("handle_close(fd open, queue 0) ", ch.closes);
  EXPECT_TRUE(sp.peer_sees_eof());
}

TEST(Output, NotConnectedChannelBuffersButSendsNothing) {
  const std::string big = pattern_bytes(900);
  struct offline_case {
    const char* name;
    std::vector<entry> queue;
    // The output buffer after each write event.
    std::vector<std::string> buffers;
    std::size_t left_queued;
    std::string closes;
  };
  const offline_case cases[] = {
      {"one chunk per write event", {"abc", "defg"}, {"abc", "abcdefg", "abcdefg"}, 0, ""},
      {"no refill once 512 bytes are buffered",
       {big},
       {big.substr(0, 512), big.substr(0, 512)},
       1,
       ""},
      {"close request reached with an empty buffer is carried out",
       {"", std::nullopt},
       {""},
       0,
       "handle_close(fd open, queue 0) "},
  };
  for (const offline_case& c : cases) {
    SCOPED_TRACE(c.name);
    raw_socket_pair sp;
    closing_chat ch(sp.ours);
    ch.set_flags(false, false);
    queue_all(ch, c.queue);
    for (const std::string& buffer : c.buffers) {
      test_support::trace_capture traces;
      ch.handle_write();
      EXPECT_EQ(buffer, ch.out_buffer());
      EXPECT_EQ(0, test_support::bytes_waiting(sp.peer));
      EXPECT_EQ(std::string::npos, traces.text().find("sending")) << "nothing may be offered";
    }
    EXPECT_EQ(c.left_queued, ch.fifo().size());
    EXPECT_EQ(c.closes, ch.closes);
    const bool closed = !c.closes.empty();
    EXPECT_EQ(!closed, ch.writable());
    if (closed) {
      EXPECT_TRUE(sp.peer_sees_eof());
    }
  }
}

TEST(Output, EntriesBehindACloseRequestStayQueued) {
  raw_socket_pair sp;
  producer_tally tally;
  {
    closing_chat ch(sp.ours);
    ch.send("a");
    ch.send(nullptr);
    ch.send("b");
    ch.send(new scripted_producer({"c"}, &tally));
    const std::vector<producer*> behind(ch.fifo().begin() + 2, ch.fifo().end());

    ch.handle_write();
    ch.handle_write();
    EXPECT_EQ("a", sp.peer_read_available());
    EXPECT_EQ("handle_close(fd open, queue 2) ", ch.closes);
    EXPECT_EQ(-1, ch.get_fd());
    EXPECT_EQ(behind, std::vector<producer*>(ch.fifo().begin(), ch.fifo().end()));
    EXPECT_TRUE(ch.writable());
    EXPECT_TRUE(sp.peer_sees_eof());

    // A later write event pulls them like any others, with nowhere to send.
    ch.handle_write();
    EXPECT_EQ("b", ch.out_buffer());
    EXPECT_EQ(0, tally.more_calls);
  }
  EXPECT_EQ(1, tally.deletions);
}

TEST(Output, WholeBufferIsOfferedNotJustOneChunkSize) {
  raw_socket_pair sp;
  inspectable_chat ch(sp.ours);
  const std::string large = pattern_bytes(4000);
  producer_tally tally;
  ch.send(new scripted_producer({large}, &tally));
  ch.handle_write();
  EXPECT_TRUE(large == sp.peer_read_available()) << "one write event sends all 4000 bytes";
  EXPECT_EQ("", ch.out_buffer());
}

TEST(Output, PartialSendKeepsTheRestAtTheFront) {
  raw_socket_pair sp;
  inspectable_chat ch(sp.ours);
  const int fd = ch.get_fd();
  test_support::shrink_send_buffer(fd);
  // One chunk far larger than the send buffer, so the kernel takes only part.
  const std::string big = pattern_bytes(64 * 1024);
  producer_tally tally;
  ch.send(new scripted_producer({big, "tail"}, &tally));

  test_support::trace_capture traces;
  ch.handle_write();
  EXPECT_NE(std::string::npos, traces.text().find(sending(fd, big.size())))
      << "the whole buffer is offered, not 512 bytes of it";
  const std::size_t taken = big.size() - ch.out_buffer().size();
  ASSERT_GT(taken, 0u);
  ASSERT_LT(taken, big.size());
  EXPECT_EQ(big.substr(taken), ch.out_buffer());
  std::string received = sp.peer_read_available();
  EXPECT_EQ(big.substr(0, taken), received);

  for (int guard = 0; guard < 10000 && tally.deletions == 0; ++guard) {
    const std::size_t buffered = ch.out_buffer().size();
    const int calls = tally.more_calls;
    ch.handle_write();
    received += sp.peer_read_available();
    if (buffered >= 512) {
      EXPECT_EQ(calls, tally.more_calls) << "refilled with " << buffered << " buffered";
    }
  }
  EXPECT_EQ(1, tally.deletions);
  EXPECT_EQ(0, tally.calls_after_dry);
  EXPECT_TRUE(big + "tail" == received) << "received " << received.size() << " bytes";
}

// --- exceptions from application code

TEST(Output, ExceptionFromMoreLeavesTheProducerQueued) {
  raw_socket_pair sp;
  producer_tally tally;
  inspectable_chat ch(sp.ours);
  auto* p = new scripted_producer({"first"}, &tally);
  ch.send(p);
  ch.send("after");
  ch.handle_write();
  ASSERT_EQ("first", sp.peer_read_available());

  ch.out_buffer() = "held";
  p->throw_next = true;
  EXPECT_THROW(ch.handle_write(), std::runtime_error);
  EXPECT_EQ(2u, ch.fifo().size());
  EXPECT_EQ(p, ch.fifo().front());
  EXPECT_EQ(0, tally.deletions);
  EXPECT_EQ("held", ch.out_buffer());
  EXPECT_EQ("", sp.peer_read_available()) << "nothing is offered after the exception";

  // The next write event goes on where the failed one stopped.
  ch.out_buffer().clear();
  ch.handle_write();
  EXPECT_EQ("after", sp.peer_read_available());
  EXPECT_EQ(1, tally.deletions);
  EXPECT_EQ(0, tally.calls_after_dry);
}

TEST(Output, ExceptionFromHandleCloseLeavesTheSocketOpen) {
  raw_socket_pair sp;
  closing_chat ch(sp.ours);
  ch.throw_from_close = true;
  ch.send("bye");
  ch.send(nullptr);
  ch.send("behind");
  ch.handle_write();
  ASSERT_EQ("bye", sp.peer_read_available());

  EXPECT_THROW(ch.handle_write(), std::runtime_error);
  // The close request was taken off the queue, but close() never ran.
  EXPECT_EQ("handle_close(fd open, queue 1) ", ch.closes);
  EXPECT_EQ(1u, ch.fifo().size());
  EXPECT_GE(ch.get_fd(), 0);
  EXPECT_TRUE(ch.is_connected());
  EXPECT_FALSE(sp.peer_sees_eof(0));
}

}  // namespace
