// The split-testing aid: it must pass a channel that assembles its lines
// correctly, and catch, with the offending cut, channels with the mistakes
// people make when they assume the network delivers whole messages.
#include "asynchat/testing.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "asynchat/asynchat.h"

namespace {

using asynchat::testing::check_splits;
using asynchat::testing::split_options;
using asynchat::testing::split_result;

enum class flaw {
  none,
  // Takes each piece for the whole line.
  piece_is_line,
  // Joins only the last two pieces: right whenever a line comes in at most two.
  joins_two_pieces,
  // Replies to each piece as it comes instead of to each line.
  replies_per_piece,
  // Cannot cope with the empty piece that a terminator at the start of a read
  // produces.
  throws_on_empty_piece,
};

// Collects CRLF lines, answers "QUIT" with "bye" and a close, and on the end
// of the stream records the unfinished line. Built with a flaw to check that
// the aid catches it.
class line_channel : public async_chat {
 public:
  line_channel(int fd, flaw f) : async_chat(fd), flaw_(f) { set_terminator("\r\n"); }

  void collect_incoming_data(const std::string& data) override {
    if (quitting_) return;
    switch (flaw_) {
      case flaw::none:
        line_ += data;
        break;
      case flaw::piece_is_line:
        line_ = data;
        break;
      case flaw::joins_two_pieces:
        line_ = last_piece_ + data;
        last_piece_ = data;
        break;
      case flaw::replies_per_piece:
        line_ += data;
        send("<" + data + ">");
        break;
      case flaw::throws_on_empty_piece:
        if (data.empty()) throw std::runtime_error("empty piece");
        line_ += data;
        break;
    }
  }

  void found_terminator() override {
    if (quitting_) return;
    transcript_ += line_ + "|";
    if (line_ == "QUIT") {
      quitting_ = true;
      send("bye\r\n");
      close_after_output();
    }
    line_.clear();
    last_piece_.clear();
  }

  void handle_close() override { transcript_ += "close(" + line_ + ")"; }

  const std::string& transcript() const { return transcript_; }

 private:
  const flaw flaw_;
  std::string line_;
  std::string last_piece_;
  std::string transcript_;
  bool quitting_ = false;
};

split_result check(const std::string& input, flaw f, const split_options& options = {}) {
  return check_splits<line_channel>(
      input, [f](int fd) { return std::make_unique<line_channel>(fd, f); },
      [](line_channel& c) { return c.transcript(); }, options);
}

TEST(SplitCheck, PassesCorrectChannelOverEverySplitAndPair) {
  const std::string input = "ab\r\ncd\r\nQUIT\r\nxy\r\n";
  const split_result r = check(input, flaw::none);
  EXPECT_TRUE(r.ok) << r.describe();
  const std::size_t n = input.size();
  EXPECT_EQ((n - 1) + (n - 1) * (n - 2) / 2, r.cases);
  // The queued close calls handle_close() too.
  EXPECT_EQ("ab|cd|QUIT|close()", r.whole.observed);
  EXPECT_EQ("bye\r\n", r.whole.written);
  EXPECT_TRUE(r.whole.closed);
}

TEST(SplitCheck, InputsAbovePairLimitAreCutOncePerOffset) {
  const std::string input = "ab\r\ncd\r\n";
  split_options options;
  options.pair_limit = input.size() - 1;
  const split_result r = check(input, flaw::none, options);
  EXPECT_TRUE(r.ok) << r.describe();
  EXPECT_EQ(input.size() - 1, r.cases);
}

TEST(SplitCheck, EndOfStreamReachesChannelAfterItsLastByte) {
  split_options options;
  options.end_of_stream = true;
  const split_result r = check("ab\r\ncd", flaw::none, options);
  EXPECT_TRUE(r.ok) << r.describe();
  EXPECT_EQ("ab|close(cd)", r.whole.observed);
  EXPECT_TRUE(r.whole.closed);
}

// Each flaw is caught at the first split that exposes it, and the report
// names that split and shows what differed.
TEST(SplitCheck, CatchesFlawedChannelsAtTheFirstExposingSplit) {
  struct flaw_case {
    const char* name;
    flaw f;
    std::vector<std::size_t> cuts;
    std::string split_observed;
    std::string split_written;
    std::string split_error;
  };
  // "ab" "\r\n" "cd" "\r\n": offsets 1 to 7.
  const std::string input = "ab\r\ncd\r\n";
  const std::vector<flaw_case> cases = {
      {"piece_is_line", flaw::piece_is_line, {1}, "b|cd|", "", ""},
      // Every single cut leaves at most two pieces per line; a pair of cuts
      // inside the first line makes three.
      {"joins_two_pieces", flaw::joins_two_pieces, {1, 2}, "b|cd|", "", ""},
      {"replies_per_piece", flaw::replies_per_piece, {1}, "ab|cd|", "<a><b><cd>", ""},
      // Cut after "ab": the next read starts with the terminator.
      {"throws_on_empty_piece", flaw::throws_on_empty_piece, {2}, "", "", "empty piece"},
  };
  for (const flaw_case& c : cases) {
    SCOPED_TRACE(c.name);
    const split_result r = check(input, c.f);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(c.cuts, r.cuts);
    EXPECT_EQ(c.split_observed, r.split.observed);
    EXPECT_EQ(c.split_written, r.split.written);
    EXPECT_EQ(c.split_error, r.split.error);
    EXPECT_EQ("ab|cd|", r.whole.observed);
    EXPECT_NE(std::string::npos, r.describe().find("offset(s) " + std::to_string(c.cuts[0])));
  }
}

// A channel that claims to be readable but never reads must not hang the
// check: the run ends with an error, and since every split ends the same way,
// the splits still match.
TEST(SplitCheck, ChannelThatNeverReadsEndsTheRunWithAnError) {
  struct deaf_channel : async_chat {
    using async_chat::async_chat;
    void handle_read() override {}
  };
  const split_result r = check_splits<deaf_channel>(
      "abc", [](int fd) { return std::make_unique<deaf_channel>(fd); }, nullptr);
  EXPECT_TRUE(r.ok) << r.describe();
  EXPECT_NE(std::string::npos, r.whole.error.find("takes no input")) << r.whole.error;
}

}  // namespace
