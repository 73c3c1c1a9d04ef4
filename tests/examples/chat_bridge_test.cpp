// The parts of the chat servers' bridge that need no connection: what a
// server accepts from Redis, how it counts what it missed, and the bound on
// what the others may send.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "bridge_parts.h"

namespace {

using chat_bridge::kind;
using chat_bridge::relay_message;

// Sixteen lower-case hex digits. The refusal cases show that upper case is turned down, and so are
// 15 or 17 digits.
const std::string kInstance = "0123456789abcdef";

// Supplies a valid tag and instance, so that a case built with it can only be refused for a later
// field or for its length.
std::string header(const std::string& rest) {
  return "chat1 " + kInstance + " " + rest;
}

// parse() returns an empty string when it accepts and the reason when it refuses. The text is the
// last field, so its double spaces, tab and trailing space must survive the trip. The second case
// carries the largest number 64 bits hold; one more is refused in the next test.
TEST(BridgeMessage, WhatIsEncodedIsReadBack) {
  const std::vector<relay_message> cases = {
      {kInstance, 1, "a", kind::say, "alice", "hello"},
      {kInstance, 18446744073709551615u, "srv-2_x", kind::say, "b", "two  spaces, a\ttab "},
      {kInstance, 7, "a", kind::say, "alice", std::string(chat_member::max_line, 'x')},
      {kInstance, 2, "a", kind::join, "alice", ""},
      {kInstance, 3, "a", kind::left, "alice", ""},
      {kInstance, 4, "a", kind::dropped, "alice", ""},
  };
  for (const relay_message& sent : cases) {
    const std::string wire = chat_bridge::encode(sent);
    SCOPED_TRACE(wire.substr(0, 80));
    relay_message got;
    ASSERT_EQ("", chat_bridge::parse(wire, &got));
    EXPECT_EQ(sent.instance, got.instance);
    EXPECT_EQ(sent.number, got.number);
    EXPECT_EQ(sent.server, got.server);
    EXPECT_EQ(sent.what, got.what);
    EXPECT_EQ(sent.nick, got.nick);
    EXPECT_EQ(sent.text, got.text);
  }
}

TEST(BridgeMessage, RefusesWhatIsNotOfItsForm) {
  // Used at two lengths: one byte over max_line is refused for the line bound, while 200 bytes
  // over must be refused as "longer than", although it breaks the line bound too. So the payload's
  // whole length has to be checked before its text.
  const std::string longest_line(chat_member::max_line, 'x');
  // (payload, why it is refused)
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "an empty field"},
      {"hello", "not a chat message"},
      {"chat2 " + kInstance + " 1 a say alice hi", "not a chat message"},
      {"chat1 " + kInstance + " 1 a say", "too few fields"},
      {"chat1  " + kInstance + " 1 a say alice hi", "an empty field"},
      {header("1 a  say alice hi"), "an empty field"},
      {"chat1 0123456789ABCDEF 1 a say alice hi", "a bad instance"},
      {"chat1 0123456789abcde 1 a say alice hi", "a bad instance"},
      {"chat1 0123456789abcdef0 1 a say alice hi", "a bad instance"},
      {header("0 a say alice hi"), "a bad number"},
      {header("01 a say alice hi"), "a bad number"},
      {header("-1 a say alice hi"), "a bad number"},
      {header("1x a say alice hi"), "a bad number"},
      {header("18446744073709551616 a say alice hi"), "a bad number"},
      {header("1 a@b say alice hi"), "a bad server name"},
      {header("1 " + std::string(17, 's') + " say alice hi"), "a bad server name"},
      {header("1 a shout alice hi"), "an unknown kind"},
      {header("1 a say al:ice hi"), "a bad nickname"},
      {header("1 a say alice@x hi"), "a bad nickname"},
      {header("1 a say *"), "a bad nickname"},
      {header("1 a say alice"), "a line without text"},
      {header("1 a say alice "), "a line without text"},
      {header("1 a join alice hi"), "text after a join"},
      {header("1 a left alice "), "text after a left"},
      {header("1 a say alice x" + longest_line), "a line over the line bound"},
      {header("1 a say alice " + longest_line + std::string(200, 'x')), "longer than"},
  };
  for (const auto& [payload, why] : cases) {
    SCOPED_TRACE(payload.substr(0, 80));
    relay_message got;
    const std::string refused = chat_bridge::parse(payload, &got);
    // rfind() from position 0 matches only at the start, so a reason may go on with details after
    // the expected words. An accepted payload gives an empty reason, which matches none of them
    // and fails here.
    EXPECT_EQ(0u, refused.rfind(why, 0)) << refused;
  }
}

// ESC, CR, LF and DEL each become one question mark, while the tab stays.
TEST(BridgeMessage, MasksControlBytesInWhatComesFromAfar) {
  relay_message got;
  ASSERT_EQ("", chat_bridge::parse(header("1 a say bob a\x1b[2Jb\rc\nd\te\x7f"), &got));
  EXPECT_EQ("a?[2Jb?c?d\te?", got.text);
}

TEST(SequenceCheck, CountsWhatWasSkippedAndDropsRepeats) {
  chat_bridge::sequence_check check(8);
  // (process, number, fresh, missed)
  struct step {
    const char* process;
    std::uint64_t number;
    bool fresh;
    // The numbers skipped since the last fresh one from the same process: 9 after 6 misses 7 and
    // 8, and 102 after 2 misses 99.
    std::uint64_t missed;
  };
  // The steps share one check, so their order matters. The late 3 must not move a's mark back: 10
  // still follows 9 with nothing missed, where counting from 3 would give 6.
  const std::vector<step> steps = {
      {"a", 5, true, 0},  // the first heard of a: nothing known before
      {"a", 6, true, 0}, {"a", 9, true, 2},  {"a", 9, false, 0}, {"a", 3, false, 0},
      {"b", 1, true, 0}, {"a", 10, true, 0}, {"b", 2, true, 0},  {"b", 102, true, 99},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(std::string(s.process) + " " + std::to_string(s.number));
    const chat_bridge::arrival a = check.note(s.process, s.number);
    EXPECT_EQ(s.fresh, a.fresh);
    EXPECT_EQ(s.missed, a.missed);
  }
}

TEST(SequenceCheck, ForgetsTheProcessHeardFromLongestAgo) {
  chat_bridge::sequence_check check(2);
  check.note("a", 1);
  check.note("b", 1);
  check.note("a", 2);  // b is now the one heard from longest ago
  check.note("c", 1);  // forgets b
  EXPECT_EQ(2u, check.processes());
  // 4 after 2 misses one number; a forgotten process would start afresh with none missed. This
  // must come before b is noted again, since a would then be the one heard from longest ago and
  // would make room for b.
  EXPECT_EQ(1u, check.note("a", 4).missed) << "a was forgotten";
  // Had b been remembered at 1, a 5 would report three missed.
  const chat_bridge::arrival b = check.note("b", 5);
  EXPECT_TRUE(b.fresh);
  EXPECT_EQ(0u, b.missed) << "b was kept";
}

TEST(RateBound, TakesWithinTheRateAndTheBurst) {
  using ms = std::chrono::milliseconds;
  // The test passes every time in itself, so it neither sleeps nor depends on the real clock.
  const auto start = chat_bridge::rate_bound::clock::time_point();
  chat_bridge::rate_bound bound(1000, 500, start);  // 1,000 a second, bursts of 500
  // (when, cost, taken)
  struct step {
    int at_ms;
    double cost;
    bool taken;
  };
  // A refused take costs nothing: at 100 ms the refused 101 leaves the whole 100 for the next
  // step. By 10,000 ms the credit is back at 500, which one take empties, so 0.5 is refused; one
  // millisecond later 1 has come in, enough for 0.9.
  const std::vector<step> steps = {
      {0, 400, true},      {0, 100, true},     {0, 1, false},  // the burst used up
      {100, 101, false},   {100, 100, true},                   // 100 ms bring 100
      {10000, 501, false}, {10000, 500, true},                 // never more than the burst
      {10000, 0.5, false}, {10001, 0.9, true},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(std::to_string(s.at_ms) + " ms, " + std::to_string(s.cost));
    EXPECT_EQ(s.taken, bound.take(s.cost, start + ms(s.at_ms)));
  }
}

}  // namespace
