// The connection's two buffers on their own: the read-ahead lease (one
// block lent to one lease at a time, the holder's unread bytes spilled when
// another lease takes the block or the block goes, bytes put back in front)
// and the gathered output (bounded appends, partial takes), and the heap
// run of bytes both keep their bytes in when they have any.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "byte_run.h"
#include "gathered_output.h"
#include "read_ahead.h"

namespace {

using asynchat::detail::byte_run;
using asynchat::detail::gathered_output;
using asynchat::detail::read_ahead;

// A read that hands out bytes (or, for an empty string, the end of stream;
// for nullptr, a failure) as read(2) would.
struct scripted_read {
  const char* bytes;
  ssize_t operator()(char* buf, std::size_t room) const {
    if (bytes == nullptr) return -1;
    const std::size_t n = std::min(room, std::strlen(bytes));
    std::memcpy(buf, bytes, n);
    return static_cast<ssize_t>(n);
  }
};

std::string unread(const read_ahead::lease& l) {
  return std::string(l.view());
}

std::string copy_out(read_ahead::lease& l, std::size_t len, bool consume) {
  std::string out(len, '\0');
  out.resize(l.copy_out(&out[0], len, consume));
  return out;
}

TEST(ReadAheadLease, HandsOutWhatOneReadBroughtAndLetsTheBlockGoWhenUsedUp) {
  read_ahead block;
  read_ahead::lease l;
  EXPECT_TRUE(l.empty());
  ASSERT_EQ(6, l.fill(block, scripted_read{"abcdef"}));
  EXPECT_TRUE(l.holds_block());
  EXPECT_EQ("ab", copy_out(l, 2, false));  // a peek
  EXPECT_EQ("abcdef", unread(l));
  EXPECT_EQ("ab", copy_out(l, 2, true));
  l.consume(1);
  EXPECT_EQ("def", unread(l));
  EXPECT_EQ("def", copy_out(l, 100, true));
  EXPECT_TRUE(l.empty());
  EXPECT_FALSE(l.holds_block());
}

TEST(ReadAheadLease, AReadThatBringsNothingLeavesTheLeaseEmpty) {
  for (const char* answer : {"", static_cast<const char*>(nullptr)}) {
    read_ahead block;
    read_ahead::lease l;
    EXPECT_GE(0, l.fill(block, scripted_read{answer}));
    EXPECT_TRUE(l.empty());
    EXPECT_FALSE(l.holds_block());
  }
}

struct takeover_case {
  const char* name;
  std::size_t first_consumed;  // of "abcdef", before the second lease reads
  bool second_read_fails;
  const char* first_keeps;
};

TEST(ReadAheadLease, AnotherLeaseTakingTheBlockSpillsTheHoldersUnreadBytes) {
  const std::vector<takeover_case> cases = {
      {"nothing read yet", 0, false, "abcdef"},
      {"partly read", 2, false, "cdef"},
      {"the second read fails", 2, true, "cdef"},
  };
  for (const takeover_case& c : cases) {
    SCOPED_TRACE(c.name);
    read_ahead block;
    read_ahead::lease first;
    read_ahead::lease second;
    ASSERT_EQ(6, first.fill(block, scripted_read{"abcdef"}));
    first.consume(c.first_consumed);
    second.fill(block, scripted_read{c.second_read_fails ? nullptr : "xyz"});
    EXPECT_FALSE(first.holds_block());
    EXPECT_EQ(c.first_keeps, unread(first));
    EXPECT_EQ(c.second_read_fails ? "" : "xyz", unread(second));
    // The spilled bytes are handed out as the block's would have been, and
    // the lease can read into the block again once they are.
    first.consume(1);
    EXPECT_EQ(std::string(c.first_keeps).substr(1), copy_out(first, 100, true));
    EXPECT_TRUE(first.empty());
    ASSERT_EQ(2, first.fill(block, scripted_read{"pq"}));
    EXPECT_EQ("pq", unread(first));
    EXPECT_EQ(c.second_read_fails ? "" : "xyz", unread(second));
  }
}

TEST(ReadAheadLease, ABlockDestroyedFirstLeavesItsHolderItsBytes) {
  read_ahead::lease l;
  {
    auto block = std::make_unique<read_ahead>();
    ASSERT_EQ(5, l.fill(*block, scripted_read{"hello"}));
    l.consume(1);
  }
  EXPECT_FALSE(l.holds_block());
  EXPECT_EQ("ello", unread(l));
}

TEST(ReadAheadLease, ALeaseDestroyedFirstGivesTheBlockBack) {
  read_ahead block;
  auto gone = std::make_unique<read_ahead::lease>();
  ASSERT_EQ(3, gone->fill(block, scripted_read{"abc"}));
  gone.reset();
  // The next lease takes the block without touching the one that went
  // (a sanitized build catches a spill into it).
  read_ahead::lease next;
  ASSERT_EQ(2, next.fill(block, scripted_read{"xy"}));
  EXPECT_EQ("xy", unread(next));
}

TEST(ReadAheadLease, BytesPutBackComeFirstAndTakeHandsOverEverything) {
  read_ahead block;
  read_ahead::lease l;
  l.put_back("");
  EXPECT_TRUE(l.empty());
  ASSERT_EQ(8, l.fill(block, scripted_read{"--world!"}));
  l.consume(2);
  l.put_back("hello ");
  EXPECT_FALSE(l.holds_block());
  EXPECT_EQ("hello world!", unread(l));
  l.consume(6);
  l.put_back("big ");
  EXPECT_EQ("big world!", unread(l));
  EXPECT_EQ("big world!", l.take());
  EXPECT_TRUE(l.empty());
  // take() of bytes still in the block hands them over too.
  ASSERT_EQ(3, l.fill(block, scripted_read{"abc"}));
  l.consume(1);
  EXPECT_EQ("bc", l.take());
  EXPECT_TRUE(l.empty());
  EXPECT_FALSE(l.holds_block());
  l.clear();
  EXPECT_TRUE(l.empty());
}

struct append_case {
  std::size_t held;
  std::size_t offered;
  std::size_t limit;
  std::size_t taken;
};

TEST(GatheredOutput, AppendsTakeOnlyWhatFitsUnderTheLimit) {
  const std::vector<append_case> cases = {
      {0, 10, 64, 10}, {60, 10, 64, 4}, {64, 10, 64, 0}, {70, 10, 64, 0}, {0, 0, 64, 0},
  };
  for (const append_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.held) + " held, " + std::to_string(c.offered) + " offered");
    gathered_output out;
    const std::string before(c.held, 'h');
    out.append(before.data(), before.size());
    const std::string offer(c.offered, 'o');
    EXPECT_EQ(c.taken, out.append_within(offer.data(), offer.size(), c.limit));
    EXPECT_EQ(c.held + c.taken, out.size());
  }
}

TEST(GatheredOutput, TakenBytesLeaveFromTheFrontAndTheRestCanBeHandedOn) {
  gathered_output out;
  out.append("abcdef", 6);
  out.taken(2);
  EXPECT_EQ("cdef", std::string(out.data(), out.size()));
  out.append("gh", 2);
  out.taken(3);
  EXPECT_EQ("fgh", std::string(out.data(), out.size()));
  EXPECT_EQ("fgh", out.take_rest());
  EXPECT_TRUE(out.empty());
  out.append("xy", 2);
  out.taken(5);  // more than held: all of it
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(0U, out.size());
  EXPECT_EQ(0U, out.heap_bytes());
}

// One step on a run and on a string that models it: append, consume or
// prepend n bytes.
struct run_step {
  char op;
  std::size_t n;
};

TEST(ByteRun, HoldsWhatAStringWouldAndNoHeapWhileEmpty) {
  // Sizes around the smallest run (232 bytes of room), growth past it, room
  // found again by moving the rest to the front, and prepends into the room
  // consumed at the front or into a new run.
  const std::vector<std::vector<run_step>> scripts = {
      {{'a', 7}, {'c', 7}, {'a', 5}, {'c', 2}, {'c', 9}},
      {{'a', 200}, {'c', 150}, {'a', 150}, {'c', 199}, {'a', 1}, {'c', 2}},
      {{'a', 232}, {'a', 1}, {'c', 100}, {'a', 600}, {'c', 733}},
      {{'p', 10}, {'c', 3}, {'p', 3}, {'p', 1}, {'a', 4}, {'c', 18}},
      {{'a', 100}, {'c', 40}, {'p', 30}, {'p', 300}, {'c', 390}},
      {{'a', 230}, {'c', 229}, {'a', 231}, {'c', 232}},
  };
  char next = 'a';
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    byte_run run;
    std::string model;
    for (std::size_t k = 0; k < scripts[i].size(); ++k) {
      const run_step step = scripts[i][k];
      SCOPED_TRACE("script " + std::to_string(i) + " step " + std::to_string(k));
      std::string bytes;
      for (std::size_t j = 0; j < step.n; ++j, next = next == 'z' ? 'a' : next + 1) bytes += next;
      if (step.op == 'a') {
        run.append(bytes.data(), bytes.size());
        model += bytes;
      } else if (step.op == 'p') {
        run.prepend(bytes);
        model.insert(0, bytes);
      } else {
        run.consume(step.n);
        model.erase(0, step.n);
      }
      ASSERT_EQ(model, std::string(run.view()));
      ASSERT_EQ(model.empty(), run.empty());
      ASSERT_EQ(model.empty(), run.heap_bytes() == 0);
    }
  }
  byte_run handed;
  handed.append("abcdef", 6);
  handed.consume(2);
  EXPECT_EQ("cdef", handed.take());
  EXPECT_EQ(0U, handed.heap_bytes());
  handed.append("", 0);
  EXPECT_EQ(0U, handed.heap_bytes());
}

}  // namespace
