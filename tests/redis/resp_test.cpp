// The Redis client's parts that need no server: the reply reader on a real
// channel (every reply cut at every byte, and every way a reply can break the
// protocol or a bound), the command encoding, the outbox's bound, the
// reconnect waits and the address parser.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "asynchat/testing.h"
#include "backoff.h"
#include "outbox.h"
#include "redis_link.h"
#include "resp.h"
#include "resp_channel.h"

namespace {

using namespace std::string_literals;
using redis::resp_limits;

// What the channel reported, as "R(reply) " and "F(why) ".
class recorder : public redis::resp_channel::events {
 public:
  // The expected logs below contain no "C ", so a connect event during one of these runs would
  // fail the comparison.
  void channel_connected() override { log += "C "; }
  // describe() marks the kind as well as the value: +OK is a simple string, "OK" in quotes a bulk
  // string, :1 an integer. A reply of the right text but the wrong kind therefore still fails.
  void channel_reply(redis::resp_value&& reply) override { log += "R(" + reply.describe() + ") "; }
  void channel_failed(const std::string& why) override { log += "F(" + why + ") "; }
  std::string log;
};

// A channel with its own recorder; the recorder is the first base, so it
// exists before the channel that points at it.
class recorded_channel : public recorder, public redis::resp_channel {
 public:
  recorded_channel(int fd, const resp_limits& limits) : redis::resp_channel(fd, this, limits) {}
};

// Hands the input to check_splits with a factory that builds a new channel for the descriptor it
// is given, so a run starts with an empty log. The last lambda picks out that log as the result to
// compare. limits is captured by reference and must outlive the call, which the default argument
// does too.
asynchat::testing::split_result read_replies(const std::string& input,
                                             const resp_limits& limits = {}) {
  return asynchat::testing::check_splits<recorded_channel>(
      input, [&](int fd) { return std::make_unique<recorded_channel>(fd, limits); },
      [](recorded_channel& c) { return c.log; });
}

TEST(RespReplies, EveryKindIsReadTheSameAtEverySplit) {
  struct case_ {
    const char* name;
    std::string input;
    std::string log;
  };
  // The bulk cases show that the length, not a search for CR LF, ends a body: $4 takes two CR LF
  // pairs as data and the third as the terminator. The NUL case needs the s suffix, because a
  // plain literal converted to std::string would stop at the NUL.
  const std::vector<case_> cases = {
      {"simple string", "+OK\r\n", "R(+OK) "},
      {"error", "-ERR unknown command 'x'\r\n", "R(-ERR unknown command 'x') "},
      {"integers at both ends of int64",
       ":0\r\n:-42\r\n:9223372036854775807\r\n:-9223372036854775808\r\n",
       "R(:0) R(:-42) R(:9223372036854775807) R(:-9223372036854775808) "},
      {"bulk string", "$5\r\nhello\r\n", "R(\"hello\") "},
      {"empty bulk string", "$0\r\n\r\n", "R(\"\") "},
      {"bulk of CR LF pairs", "$4\r\n\r\n\r\n\r\n", "R(\"\\x0d\\x0a\\x0d\\x0a\") "},
      {"bulk with a NUL", "$3\r\na\0b\r\n"s, "R(\"a\\x00b\") "},
      {"nil bulk and nil array", "$-1\r\n*-1\r\n", "R(nil) R(nil) "},
      {"empty array", "*0\r\n", "R([]) "},
      {"pub/sub message", "*3\r\n$7\r\nmessage\r\n$4\r\nroom\r\n$2\r\nhi\r\n",
       "R([\"message\", \"room\", \"hi\"]) "},
      {"nested arrays with nil inside", "*3\r\n*2\r\n:1\r\n$-1\r\n*0\r\n+x\r\n",
       "R([[:1, nil], [], +x]) "},
      {"a pipeline of replies", "+OK\r\n$1\r\nv\r\n:2\r\n-WRONGTYPE no\r\n",
       "R(+OK) R(\"v\") R(:2) R(-WRONGTYPE no) "},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = read_replies(c.input);
    EXPECT_TRUE(result.ok) << result.describe();
    EXPECT_EQ(c.log, result.whole.observed);
    // Errors and nils are ordinary replies: even after -ERR or $-1 the channel has to stay open.
    EXPECT_FALSE(result.whole.closed);
  }
}

// The +next reply proves that reading resumes right behind the body and its CR LF; a miscounted
// body would spoil it.
TEST(RespReplies, ABulkStringLongerThanOneReadArrivesWhole) {
  const std::string body(5000, 'x');
  const auto result = read_replies("$5000\r\n" + body + "\r\n+next\r\n");
  EXPECT_TRUE(result.ok) << result.describe();
  EXPECT_EQ("R(\"" + body + "\") R(+next) ", result.whole.observed);
}

// A reply that breaks the protocol or a bound fails the channel at once,
// with the reason, and nothing after it is read.
TEST(RespReplies, BrokenRepliesFailTheChannelAndNothingAfterThemIsRead) {
  resp_limits small;
  small.max_reply_bytes = 64;
  small.max_elements = 4;
  small.max_depth = 3;
  // Sets only the depth. The too-deep case holds four arrays and an integer, five values, so under
  // small it would also break the bound of 4 values and could fail for that reason instead.
  resp_limits shallow;
  shallow.max_depth = 3;
  struct case_ {
    const char* name;
    std::string input;
    resp_limits limits;
    std::string log;
  };
  // Arrays count as values themselves. *4 is refused at its header, since it and its elements make
  // 5 against a bound of 4; in the nested case two arrays, :1 and :2 make 4, and :3 is one too
  // many. Framing counts as bytes: $63 needs 5 + 63 + 2 = 70, over 64, and is refused before a
  // body arrives. The line that never ends must fail without its CR LF, or it could grow without
  // limit.
  const std::vector<case_> cases = {
      {"unknown type byte",
       "+OK\r\n?x\r\n+never\r\n",
       {},
       "R(+OK) F(an unknown reply type byte 0x3f) "},
      {"RESP3 type byte", "%1\r\n", {}, "F(an unknown reply type byte 0x25) "},
      {"empty line", "\r\n", {}, "F(an empty reply line) "},
      {"bulk length not a number", "$abc\r\n", {}, "F(a malformed bulk length: abc) "},
      {"bulk length below -1", "$-2\r\n", {}, "F(a malformed bulk length: -2) "},
      {"bulk length with a plus", "$+3\r\nabc\r\n", {}, "F(a malformed bulk length: +3) "},
      {"huge bulk length",
       "$99999999999\r\n",
       {},
       "F(a bulk string of 99999999999 bytes, over the bound of 1048576 bytes for a reply) "},
      {"bulk not ended by CR LF", "$3\r\nabcde\r\n", {}, "F(a bulk string not followed by CR LF) "},
      {"malformed integer", ":12a\r\n", {}, "F(a malformed integer: 12a) "},
      {"integer past int64",
       ":9223372036854775808\r\n",
       {},
       "F(a malformed integer: 9223372036854775808) "},
      {"malformed array count", "*x\r\n", {}, "F(a malformed array count: x) "},
      {"huge array count",
       "*2000000000\r\n",
       {},
       "F(an array of 2000000000 elements, over the bound of 65536 values for a reply) "},
      {"too many values in a reply", "*4\r\n:1\r\n:2\r\n:3\r\n:4\r\n", small,
       "F(an array of 4 elements, over the bound of 4 values for a reply) "},
      {"too many values, nested", "*2\r\n*2\r\n:1\r\n:2\r\n:3\r\n", small,
       "F(more than 4 values in a reply) "},
      {"nested too deep", "*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n", shallow,
       "F(arrays nested deeper than 3) "},
      {"line over the reply bound", "+" + std::string(70, 'a') + "\r\n", small,
       "F(a reply longer than 64 bytes) "},
      {"line that never ends", "+" + std::string(70, 'a'), small,
       "F(a reply longer than 64 bytes) "},
      {"bulk over the reply bound", "$63\r\n", small,
       "F(a bulk string of 63 bytes, over the bound of 64 bytes for a reply) "},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = read_replies(c.input, c.limits);
    EXPECT_TRUE(result.ok) << result.describe();
    EXPECT_EQ(c.log, result.whole.observed);
    EXPECT_TRUE(result.whole.closed);
  }
}

// The bounds are exact: a reply that just fits is read.
TEST(RespReplies, RepliesThatJustFitTheBoundsAreRead) {
  resp_limits small;
  small.max_reply_bytes = 64;
  small.max_elements = 4;
  small.max_depth = 3;
  // The first case sends two replies of 4 values each, so it passes only if the count starts again
  // for the second. The last two are exactly 64 bytes long: 1 + 61 + 2 for the line, and 5 + 57 +
  // 2 for the bulk string with its header.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"*3\r\n:1\r\n:2\r\n:3\r\n*3\r\n:1\r\n:2\r\n:3\r\n", "R([:1, :2, :3]) R([:1, :2, :3]) "},
      {"*1\r\n*1\r\n*1\r\n:1\r\n", "R([[[:1]]]) "},
      {"+" + std::string(61, 'a') + "\r\n", "R(+" + std::string(61, 'a') + ") "},
      {"$57\r\n" + std::string(57, 'b') + "\r\n", "R(\"" + std::string(57, 'b') + "\") "},
  };
  for (const auto& [input, log] : cases) {
    SCOPED_TRACE(input.substr(0, 12));
    const auto result = read_replies(input, small);
    EXPECT_TRUE(result.ok) << result.describe();
    EXPECT_EQ(log, result.whole.observed);
  }
}

TEST(RespCommands, EncodingIsAnArrayOfBulkStringsThatReadsBackExactly) {
  // Lengths count bytes, so a, CR, LF, b is $4, and an empty argument still gets its header and
  // closing CR LF.
  EXPECT_EQ("*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$4\r\na\r\nb\r\n",
            redis::encode_command({"SET", "k", "a\r\nb"}));
  EXPECT_EQ("*2\r\n$4\r\nECHO\r\n$0\r\n\r\n", redis::encode_command({"ECHO", ""}));
  std::string every_byte;
  // All 256 byte values go in, CR, LF and NUL among them. The counter is an int because an
  // unsigned char would wrap at 255 and never end the loop.
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  redis::resp_parser parser;
  const std::string wire = redis::encode_command({"PUBLISH", "room", every_byte});
  // Feeds the wire form as a channel would: lines, then counted bodies.
  std::size_t at = 0;
  auto step = redis::resp_parser::step::line;
  while (step != redis::resp_parser::step::reply) {
    // Without this check a parser that failed would never reach step::reply and the loop would
    // have no proper end.
    ASSERT_NE(redis::resp_parser::step::failed, step) << parser.error();
    std::size_t end;
    if (step == redis::resp_parser::step::count) {
      // A counted unit is exactly as long as the parser asks for, and at moves by just that much.
      // A line unit is handed over without its CR LF, which the + 2 below steps over.
      end = at + parser.bytes_wanted();
      ASSERT_TRUE(parser.collect(wire.substr(at, end - at)));
      at = end;
    } else {
      end = wire.find("\r\n", at);
      ASSERT_NE(std::string::npos, end);
      ASSERT_TRUE(parser.collect(wire.substr(at, end - at)));
      at = end + 2;
    }
    // Closes the unit just collected and says which kind comes next, so the parser alone decides
    // how the wire is cut.
    step = parser.end_unit();
  }
  const redis::resp_value value = parser.take_reply();
  ASSERT_EQ(3u, value.elements.size());
  EXPECT_EQ("PUBLISH", value.elements[0].text);
  EXPECT_EQ(every_byte, value.elements[2].text);
  // Nothing may be left over: the encoder wrote one command and no stray bytes behind it.
  EXPECT_EQ(wire.size(), at);
}

TEST(RespOutbox, OverItsBoundsTheOldestCommandsAreDroppedAndCounted) {
  struct case_ {
    const char* name;
    redis::outbox_limits limits;
    std::vector<std::size_t> sizes;  // command i has this many bytes
    std::string kept;                // the indexes left, oldest first
    std::string dropped;             // the indexes handed to the callback
    std::size_t counted;
  };
  // With a bound of 30 bytes, 10 + 10 + 10 fits exactly. Adding 25 makes 55, and dropping the
  // oldest gives 45, 35 and then 25, so three go. The 31-byte command can never fit, so it is
  // refused and the older ones stay; it is counted but not handed to the callback.
  const std::vector<case_> cases = {
      {"within both bounds", {100, 5}, {10, 10, 10}, "0 1 2 ", "", 0},
      {"count bound", {100, 3}, {1, 1, 1, 1, 1}, "2 3 4 ", "0 1 ", 2},
      {"byte bound drops as many as it takes", {30, 10}, {10, 10, 10, 25}, "3 ", "0 1 2 ", 3},
      {"exactly at the byte bound", {30, 10}, {10, 10, 10}, "0 1 2 ", "", 0},
      {"a command larger than the bound is refused", {30, 10}, {10, 31, 10}, "0 2 ", "", 1},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    redis::outbox<int> box(c.limits);
    std::string dropped;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      // The payload is the command's index, which lets both strings show which commands were
      // dropped or kept, and in what order.
      box.push(std::string(c.sizes[i], 'x'), static_cast<int>(i),
               [&](redis::outbox<int>::entry&& e) { dropped += std::to_string(e.payload) + " "; });
    }
    EXPECT_EQ(c.dropped, dropped);
    EXPECT_EQ(c.counted, box.dropped());
    std::string kept;
    std::size_t bytes = 0;
    while (!box.empty()) {
      // The size is read before pop() takes the entry out of the box.
      bytes += box.front().wire.size();
      kept += std::to_string(box.pop().payload) + " ";
    }
    EXPECT_EQ(c.kept, kept);
    EXPECT_LE(bytes, c.limits.max_bytes);
    // The byte total must return to zero once drained, or later pushes would be measured against
    // bytes no longer held.
    EXPECT_EQ(0u, box.bytes());
  }
}

TEST(RespBackoff, WaitsDoubleUpToTheBoundWithJitterAndStartOverAfterReset) {
  using ms = std::chrono::milliseconds;
  const ms initial{100};
  const ms max{3000};
  std::set<ms::rep> fifth_waits;
  for (std::uint32_t seed = 1; seed <= 50; ++seed) {
    redis::backoff waits(initial, max, seed);
    // The second round expects the same ceilings from 100 ms again, and 12 failures rather than
    // 24, which holds only if reset() clears both.
    for (int round = 0; round < 2; ++round) {
      ms ceiling = initial;
      for (int n = 1; n <= 12; ++n) {
        const ms wait = waits.next();
        EXPECT_GE(wait, ceiling / 2) << "wait " << n;
        EXPECT_LE(wait, ceiling) << "wait " << n;
        if (n == 5) fifth_waits.insert(wait.count());
        // The ceilings run 100, 200, 400, 800, 1600, then 3000 instead of 3200, and stay there. A
        // wait may fall anywhere from half its ceiling up to the ceiling.
        ceiling = std::min(ceiling * 2, max);
      }
      EXPECT_EQ(12, waits.failures());
      waits.reset();
    }
  }
  // Jitter: fifty clients do not all wait alike.
  EXPECT_GT(fifth_waits.size(), 10u);
}

TEST(RespAddress, HostAndPortAreParsed) {
  struct case_ {
    const char* text;
    bool ok;
    const char* host;
    std::uint16_t port;
  };
  // An IPv6 host needs brackets, since in ::1:6380 the port cannot be told from the address; they
  // are stripped from the result. Ports 0 and 65536 lie just outside the valid range, and an empty
  // host is refused even inside brackets.
  const std::vector<case_> cases = {
      {"127.0.0.1:6379", true, "127.0.0.1", 6379},
      {"redis.local:1", true, "redis.local", 1},
      {"[::1]:6380", true, "::1", 6380},
      {"::1:6380", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {":6379", false, "", 0},
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:12x", false, "", 0},
      {"[]:1", false, "", 0},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.text);
    redis::link_options options;
    ASSERT_EQ(c.ok, redis::parse_address(c.text, &options));
    // The host and port in the refused rows are only fillers: what a failed parse leaves in
    // options is not checked.
    if (!c.ok) continue;
    EXPECT_EQ(c.host, options.host);
    EXPECT_EQ(c.port, options.port);
  }
}

}  // namespace
