// Counted reads beside the terminator: "the next N bytes as one unit", as
// length-prefixed and binary protocols need. A Redis-style client channel
// reads bulk replies ("$5\r\nab\r\nc\r\n") whose bodies hold CRLF, checked at
// every split point of the input; and the close request written as
// send(nullptr).
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "asynchat/asynchat.h"
#include "asynchat/testing.h"
#include "support/raw_socket_pair.h"

namespace {

// Reads replies of a line protocol with bulk strings: "+OK\r\n" is a status
// line, "$<n>\r\n<n bytes>\r\n" a bulk string, "$-1\r\n" a null one. Each
// reply is logged as "S(OK)" or "B(body)" or "N".
class bulk_reader : public async_chat {
 public:
  explicit bulk_reader(int fd) : async_chat(fd) { set_terminator("\r\n"); }

  void collect_incoming_data(const std::string& data) override { unit_ += data; }

  void found_terminator() override {
    std::string unit;
    unit.swap(unit_);
    if (in_body_) {
      // The body and its CRLF came as one counted unit.
      in_body_ = false;
      if (unit.size() < 2 || unit.compare(unit.size() - 2, 2, "\r\n") != 0) return bad(unit);
      log_ += "B(" + unit.substr(0, unit.size() - 2) + ") ";
      return;
    }
    if (unit.empty()) return bad(unit);
    if (unit[0] == '+') {
      log_ += "S(" + unit.substr(1) + ") ";
    } else if (unit == "$-1") {
      log_ += "N ";
    } else if (unit[0] == '$') {
      const std::size_t n = std::stoul(unit.substr(1));
      in_body_ = true;
      expect_bytes(n + 2);
    } else {
      bad(unit);
    }
  }

  const std::string& log() const { return log_; }

 private:
  void bad(const std::string& unit) {
    log_ += "?(" + unit + ") ";
    send("bad reply\n");
    send(nullptr);
  }

  std::string unit_;
  std::string log_;
  bool in_body_ = false;
};

TEST(CountedRead, BulkRepliesHoldingCrlfAreFramedAtEverySplitPoint) {
  struct case_ {
    const char* name;
    std::string input;
    std::string log;
  };
  const std::vector<case_> cases = {
      {"body with CRLF inside", "$8\r\nab\r\ncd\r\n\r\n+OK\r\n", "B(ab\r\ncd\r\n) S(OK) "},
      {"empty body, then null", "$0\r\n\r\n$-1\r\n", "B() N "},
      {"body of only CR LF pairs", "$4\r\n\r\n\r\n\r\n", "B(\r\n\r\n) "},
      {"a body longer than one read", "$1000\r\n" + std::string(1000, 'x') + "\r\n+A\r\n",
       "B(" + std::string(1000, 'x') + ") S(A) "},
  };
  for (const case_& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto result = asynchat::testing::check_splits<bulk_reader>(
        tc.input, [](int fd) { return std::make_unique<bulk_reader>(fd); },
        [](bulk_reader& c) { return c.log(); });
    EXPECT_TRUE(result.ok) << result.describe();
    EXPECT_EQ(tc.log, result.whole.observed);
  }
}

// Logs each callback: "C(piece)" and "F".
class unit_log : public async_chat {
 public:
  explicit unit_log(int fd) : async_chat(fd) {}
  void handle_close() override {}
  void collect_incoming_data(const std::string& data) override { log += "C(" + data + ") "; }
  void found_terminator() override {
    log += "F ";
    if (next_count > 0) {
      expect_bytes(next_count);
      next_count = 0;
    }
  }
  std::string log;
  std::size_t next_count = 0;
};

TEST(CountedRead, CountOverridesTheTerminatorThenFramingReturnsToIt) {
  test_support::raw_socket_pair pair;
  unit_log ch(pair.ours);
  ch.set_terminator("\n");
  ch.expect_bytes(5);
  pair.peer_write("ab\ncd");  // the "\n" is body, not a terminator
  ch.handle_read();
  EXPECT_EQ("C(ab\ncd) F ", ch.log);
  EXPECT_EQ(0u, ch.bytes_expected());
  ch.log.clear();

  // A count set in found_terminator() frames what follows in the same read.
  ch.next_count = 3;
  pair.peer_write("x\n123y\n");
  ch.handle_read();
  EXPECT_EQ("C(x) F C(123) F C(y) F ", ch.log);
  ch.log.clear();

  // A count larger than a read is delivered in pieces as bytes arrive.
  ch.expect_bytes(6);
  pair.peer_write("12");
  ch.handle_read();
  EXPECT_EQ(4u, ch.bytes_expected());
  pair.peer_write("3456\n");
  ch.handle_read();
  EXPECT_EQ("C(12) C(3456) F C() F ", ch.log);
}

// Whether async_chat::send(T) compiles.
template <typename T, typename = void>
struct accepts : std::false_type {};
template <typename T>
struct accepts<T, std::void_t<decltype(std::declval<async_chat&>().send(std::declval<T>()))>>
    : std::true_type {};

TEST(CloseRequest, SendNullptrQueuesTheCloseRequest) {
  test_support::raw_socket_pair pair;
  unit_log ch(pair.ours);
  ch.send("bye\n");
  ch.send(nullptr);
  for (int i = 0; i < 4 && ch.get_fd() >= 0; ++i) ch.handle_write();
  EXPECT_EQ(-1, ch.get_fd());
  EXPECT_EQ("bye\n", pair.peer_read_available());
  // send(0) does not compile: integers are refused rather than taken for a
  // null producer.
  static_assert(accepts<std::nullptr_t>::value);
  static_assert(!accepts<int>::value);
  static_assert(!accepts<long>::value);
}

}  // namespace
