// Producers on their own and their life on a channel's queue: how
// simple_producer cuts a string into chunks, when the channel deletes a
// producer it owns, and what it deletes when it is destroyed with output
// still queued. Channels are driven by hand over a socketpair, and then by a
// loop, to a peer that takes a little at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "asynchat/asynchat.h"
#include "asynchat/event_loop.h"
#include "support/bytes.h"
#include "support/capture.h"
#include "support/hand_driven_chat.h"
#include "support/loop_runner.h"
#include "support/peer_socket.h"
#include "support/producers.h"
#include "support/raw_socket_pair.h"
#include "support/scripted_chat.h"
#include "support/socket_buffers.h"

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

// Chunks of every size the refill treats apart: tiny ones, ones around the
// 512 bytes of a refill, and ones large enough to be adopted whole, arriving
// while a partial send left bytes in the output buffer; producers that are
// dry at once, and strings between them.
std::vector<std::string> random_chunks(std::mt19937& rng, unsigned seed) {
  std::vector<std::string> chunks(rng() % 6);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::size_t band = rng() % 3;
    const std::size_t size = band == 0   ? 1 + rng() % 16
                             : band == 1 ? 400 + rng() % 300
                                         : 4096 + rng() % 16384;
    chunks[i] = test_support::pattern(size, seed + static_cast<unsigned>(i));
  }
  return chunks;
}

TEST(ProducerOwnership, OverALoopEachRunsDryOnceIsDeletedOnceAndCountsUntilThen) {
  std::mt19937 rng(20240611);
  asynchat::event_loop loop;
  test_support::socket_pair pair;
  test_support::shrink_send_buffer(pair.channel);
  test_support::scripted_chat channel(pair.channel);
  loop.add(&channel);
  constexpr int kProducers = 40;
  std::vector<producer_tally> tallies(kProducers);
  std::vector<std::size_t> chunk_counts(kProducers);
  std::string expected;
  for (int i = 0; i < kProducers; ++i) {
    std::vector<std::string> chunks = random_chunks(rng, static_cast<unsigned>(i));
    if (i == 0) {
      // The first turn gathers all but 1536 bytes of the gather limit in
      // chunks of 4000 bytes...
      chunks.clear();
      for (std::size_t left = dispatcher::kGatherLimit - 1536; left > 0;) {
        chunks.push_back(test_support::pattern(std::min<std::size_t>(left, 4000), 1));
        left -= chunks.back().size();
      }
    } else if (i == 1) {
      // ...and 1536 of these 2000, which leaves 464 in the output buffer, so
      // that the next turn's refill meets the large chunk with bytes before
      // it.
      chunks = {test_support::pattern(1000, 2), test_support::pattern(1000, 3),
                test_support::pattern(8192, 4)};
    }
    chunk_counts[i] = chunks.size();
    for (const std::string& c : chunks) expected += c;
    channel.send(new scripted_producer(chunks, &tallies[i]));
    if (i % 4 == 3) {
      const std::string text = test_support::pattern(rng() % 1500, 99);
      expected += text;
      channel.send(text);
    }
  }
  // Between iterations every queued byte is either counted in the backlog
  // (the output buffer, what each producer says it has left, the gathered
  // output) or taken by the kernel.
  std::string received;
  std::size_t miscounts = 0;
  ASSERT_TRUE(test_support::run_until(loop, [&] {
    char buf[8192];
    const ssize_t n = ::recv(pair.peer.fd(), buf, 1 + rng() % sizeof buf, 0);
    if (n > 0) received.append(buf, static_cast<std::size_t>(n));
    if (channel.output_backlog() + channel.bytes_written() != expected.size()) ++miscounts;
    const bool all_out = !channel.writable() && channel.output_backlog() == 0 &&
                         test_support::bytes_waiting(pair.peer.fd()) == 0;
    return received.size() >= expected.size() || all_out;
  }));
  EXPECT_EQ(0u, miscounts) << "iterations at which backlog and bytes written missed the total";
  EXPECT_EQ(0u, channel.output_backlog());
  EXPECT_EQ(expected.size(), received.size());
  EXPECT_TRUE(expected == received);
  for (int i = 0; i < kProducers; ++i) {
    SCOPED_TRACE("producer " + std::to_string(i) + " of " + std::to_string(chunk_counts[i]) +
                 " chunks");
    EXPECT_EQ(1, tallies[i].deletions);
    EXPECT_EQ(0, tallies[i].calls_after_dry);
    EXPECT_EQ(static_cast<int>(chunk_counts[i]) + 1, tallies[i].more_calls);
  }
  loop.remove(&channel);
}

}  // namespace

namespace {

// The channel's queue is a double-ended queue like std::deque: random
// pushes and pops at both ends, against a deque doing the same, give the
// same entries in the same order at every step; and it holds no heap memory
// whenever it is empty.
TEST(ProducerQueue, BehavesAsADequeAtBothEndsAndHoldsNothingWhenEmpty) {
  std::mt19937 rng(20270102);
  asynchat::producer_queue queue;
  std::deque<producer*> model;
  std::vector<simple_producer> pool(8, simple_producer(""));
  for (int step = 0; step < 20000; ++step) {
    producer* p = rng() % 5 == 0 ? nullptr : &pool[rng() % pool.size()];
    switch (rng() % 6) {
      case 0:
      case 1:
        queue.push_back(p);
        model.push_back(p);
        break;
      case 2:
        queue.push_front(p);
        model.push_front(p);
        break;
      case 3:
        if (!model.empty()) {
          queue.pop_front();
          model.pop_front();
        }
        break;
      case 4:
        if (!model.empty()) {
          queue.pop_back();
          model.pop_back();
        }
        break;
      default:
        if (rng() % 50 == 0) {
          queue.clear();
          model.clear();
        }
        break;
    }
    ASSERT_EQ(model.size(), queue.size()) << step;
    ASSERT_TRUE(std::equal(model.begin(), model.end(), queue.begin(), queue.end())) << step;
    if (!model.empty()) {
      ASSERT_EQ(model.front(), queue.front());
      ASSERT_EQ(model.back(), queue.back());
      const std::size_t i = rng() % model.size();
      ASSERT_EQ(model[i], queue[i]);
    } else {
      ASSERT_EQ(0U, queue.heap_bytes()) << step;
    }
  }
}

}  // namespace
