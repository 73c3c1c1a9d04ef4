// Producers on their own and their life on a channel's queue: how
// simple_producer cuts a string into chunks, when the channel deletes a
// producer it owns, and what it deletes when it is destroyed with output
// still queued. Channels are driven by hand over a socketpair.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "asynchat/asynchat.h"
#include "support/bytes.h"
#include "support/capture.h"
#include "support/hand_driven_chat.h"
#include "support/producers.h"
#include "support/raw_socket_pair.h"

namespace {

using test_support::inspectable_chat;
using test_support::pattern_bytes;
using test_support::producer_tally;
using test_support::scripted_producer;

// Pulls chunks until the producer returns an empty one; returns their sizes,
// e.g. "512 388". Checks on the way that data holds exactly the bytes not yet
// handed out, and that the chunks put together give back the input.
std::string chunk_sizes(simple_producer& p, const std::string& input) {
  std::string sizes;
  std::string joined;
  for (int guard = 0; guard < 100; ++guard) {
    const std::unique_ptr<std::string> chunk(p.more());
    if (chunk->empty()) break;
    joined += *chunk;
    EXPECT_EQ(input.substr(joined.size()), p.data);
    if (!sizes.empty()) sizes += ' ';
    sizes += std::to_string(chunk->size());
  }
  EXPECT_EQ(input, joined);
  return sizes;
}

TEST(SimpleProducer, CutsItsStringIntoChunksOfAtMost512Bytes) {
  struct chunking_case {
    const char* name;
    std::string input;
    const char* sizes;
  };
  const chunking_case cases[] = {
      {"empty", "", ""},
      {"one byte", "x", "1"},
      {"just under a chunk", pattern_bytes(511), "511"},
      {"exactly a chunk", pattern_bytes(512), "512"},
      {"one byte over", pattern_bytes(513), "512 1"},
      {"900 bytes", pattern_bytes(900), "512 388"},
      {"two whole chunks", pattern_bytes(1024), "512 512"},
      {"zero bytes only", std::string(600, '\0'), "512 88"},
      {"zero byte first and last", std::string("\0mid\0", 5), "5"},
  };
  for (const chunking_case& c : cases) {
    SCOPED_TRACE(c.name);
    simple_producer p(c.input);
    EXPECT_EQ(c.sizes, chunk_sizes(p, c.input));
    // Exhausted for good: every later call hands out an empty string.
    for (int i = 0; i < 3; ++i) {
      const std::unique_ptr<std::string> chunk(p.more());
      ASSERT_NE(nullptr, chunk);
      EXPECT_EQ("", *chunk);
    }
    EXPECT_EQ("", p.data);
  }
}

// What send(const std::string&) queues hands out the same chunks as a
// simple_producer of the same string, whether pulled by more() or by the
// channel's refill, and counts down bytes_left() chunk by chunk; a string of
// 1 MiB is no different.
TEST(QueuedString, SameChunksAndBytesLeftAsASimpleProducer) {
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{512}, std::size_t{513}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    const std::string input = pattern_bytes(size);
    test_support::raw_socket_pair sp;
    inspectable_chat by_more(sp.ours);
    by_more.send(input);
    producer* queued = by_more.fifo().front();
    simple_producer reference(input);
    for (int guard = 0; guard < 3000; ++guard) {
      const std::unique_ptr<std::string> ours(queued->more());
      const std::unique_ptr<std::string> theirs(reference.more());
      ASSERT_EQ(*theirs, *ours);
      ASSERT_EQ(reference.bytes_left(), queued->bytes_left());
      if (ours->empty()) break;
    }
    EXPECT_EQ(0u, queued->bytes_left());

    inspectable_chat by_refill;
    by_refill.send(input);
    std::string joined;
    for (std::size_t left = size; left > 0;) {
      by_refill.refill_buffer();
      const std::size_t chunk = std::min<std::size_t>(512, left);
      ASSERT_EQ(chunk, by_refill.out_buffer().size());
      left -= chunk;
      ASSERT_EQ(left, by_refill.fifo().front()->bytes_left());
      joined += by_refill.out_buffer();
      by_refill.out_buffer().clear();
    }
    EXPECT_EQ(input, joined);
  }
}

// The peer's view and the producer's tally after one write event.
struct write_step {
  std::string peer_receives;
  int more_calls;
  int deletions;
};

TEST(ProducerOwnership, CustomProducerIsDeletedOnceWhenDryAndNeverAskedAgain) {
  test_support::raw_socket_pair sp;
  producer_tally tally;
  {
    inspectable_chat ch(sp.ours);
    ch.send(new scripted_producer({"alpha", "beta"}, &tally));
    ch.send("!");
    const write_step steps[] = {
        {"alpha", 1, 0},
        {"beta", 2, 0},
        // The refill that finds it dry deletes it and moves on at once.
        {"!", 3, 1},
        // Later write events have nothing left to ask it.
        {"", 3, 1},
        {"", 3, 1},
    };
    for (const write_step& step : steps) {
      ch.handle_write();
      EXPECT_EQ(step.peer_receives, sp.peer_read_available());
      EXPECT_EQ(step.more_calls, tally.more_calls);
      EXPECT_EQ(step.deletions, tally.deletions);
    }
    EXPECT_TRUE(ch.fifo().empty());
  }
  // Destroying the channel must not delete it a second time.
  EXPECT_EQ(1, tally.deletions);
  EXPECT_EQ(0, tally.calls_after_dry);
}

TEST(ProducerOwnership, DestroyedChannelDeletesEveryQueuedProducerAndCallsNoHandler) {
  test_support::raw_socket_pair sp;
  producer_tally tally;
  std::string diagnostics;
  {
    auto ch = std::make_unique<inspectable_chat>(sp.ours);
    // A head producer already started, close requests between the others,
    // and a queued string: everything still owned when the channel goes.
    ch->send(new scripted_producer({"started", "never sent"}, &tally));
    ch->send(nullptr);
    ch->send(new scripted_producer({"b"}, &tally));
    ch->send(nullptr);
    ch->send("queued string");
    ch->send(new scripted_producer({"c"}, &tally));
    ch->handle_write();
    ASSERT_EQ("started", sp.peer_read_available());
    ASSERT_EQ(6u, ch->fifo().size());

    test_support::stderr_capture err;
    ch.reset();
    diagnostics = err.text();
  }
  EXPECT_EQ(3, tally.deletions);
  EXPECT_EQ(1, tally.more_calls) << "the destructor must not pull output";
  EXPECT_EQ("", diagnostics) << "the destructor must not call handle_close()";
  EXPECT_TRUE(sp.peer_sees_eof());
}

}  // namespace
