// A channel that overrides collect_incoming_view() gets exactly what a
// channel taking strings gets in collect_incoming_data(): the same pieces, in
// the same order, between the same found_terminator() calls, with the same
// ac_in_buffer around each callback, in the buffer passes and in in-place
// framing, by terminator and by count. Both kinds are driven by hand with
// the same writes, so their reads are the same; check_splits() then shows
// the view channel's units do not depend on how the input is cut. A channel
// taking one call per piece (collect_piece()) gets the same pieces, and the
// end of each unit with its last piece, seeing the input then as
// found_terminator() would.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "asynchat/asynchat.h"
#include "asynchat/event_loop.h"
#include "asynchat/testing.h"
#include "support/bytes.h"
#include "support/raw_socket_pair.h"
#include "support/socket_buffers.h"

namespace {

// What a channel is told to do after each unit: the next terminator, or a
// count ("#n"). The schedule repeats.
using schedule = std::vector<std::string>;

// Logs each piece with the input buffer as the callback saw it, and each
// found_terminator() likewise; also the units alone, for check_splits().
class logging_base : public async_chat {
 public:
  logging_base(int fd, bool in_place, schedule plan) : async_chat(fd), plan_(std::move(plan)) {
    set_in_place_framing(in_place);
    apply(plan_[0]);
  }
  void found_terminator() override { end_unit(); }
  void handle_close() override {}
  std::string log;
  std::string units;

 protected:
  void piece(std::string_view data) {
    log += "C(" + test_support::show(std::string(data)) + ")";
    last_buffer_at_ = log.size();
    log += "[" + test_support::show(ac_in_buffer) + "] ";
    unit_ += data;
  }
  // The input buffer around a unit's last piece is not compared: a piece
  // callback sees it without the unit, as found_terminator() does.
  void end_unit() {
    log.resize(last_buffer_at_);
    log += "[=] F[" + test_support::show(ac_in_buffer) + "] ";
    units += unit_ + "|";
    unit_.clear();
    apply(plan_[++step_ % plan_.size()]);
  }

 private:
  void apply(const std::string& what) {
    if (what.rfind('#', 0) == 0) {
      expect_bytes(std::stoul(what.substr(1)));
    } else {
      set_terminator(what);
    }
  }
  schedule plan_;
  std::size_t step_ = 0;
  std::size_t last_buffer_at_ = 0;
  std::string unit_;
};

class string_channel : public logging_base {
 public:
  using logging_base::logging_base;
  void collect_incoming_data(const std::string& data) override { piece(data); }
};

class view_channel : public logging_base {
 public:
  using logging_base::logging_base;
  void collect_incoming_view(std::string_view data) override { piece(data); }
  // Never called once views are taken.
  void collect_incoming_data(const std::string&) override { log += "STRING! "; }
};

// One call per piece; the end of a unit comes with its last piece.
class piece_channel : public logging_base {
 public:
  piece_channel(int fd, bool in_place, schedule plan)
      : logging_base(fd, in_place, std::move(plan)) {
    set_piece_callback(true);
  }
  void collect_piece(std::string_view data, bool unit_ended) override {
    piece(data);
    if (unit_ended) end_unit();
  }
  void collect_incoming_view(std::string_view) override { log += "VIEW! "; }
  void collect_incoming_data(const std::string&) override { log += "STRING! "; }
  void found_terminator() override { log += "FOUND! "; }
};

// The piece callback on, not overridden: its default makes the two calls.
class default_piece_channel : public string_channel {
 public:
  default_piece_channel(int fd, bool in_place, schedule plan)
      : string_channel(fd, in_place, std::move(plan)) {
    set_piece_callback(true);
  }
};

// Writes each part to the channel's socket and lets it read everything, as
// an event loop would but by hand, so that two channels fed the same parts
// make the same reads.
template <typename Channel>
std::string feed(const std::vector<std::string>& parts, bool in_place, const schedule& plan) {
  test_support::raw_socket_pair sp;
  asynchat::event_loop loop;  // registered for the read-ahead; never run
  Channel channel(sp.ours, in_place, plan);
  loop.add(&channel);
  for (const std::string& part : parts) {
    sp.peer_write(part);
    do {
      channel.handle_read();
    } while (channel.readable() &&
             (channel.has_buffered_input() || test_support::bytes_waiting(channel.get_fd()) > 0));
  }
  loop.remove(&channel);
  return channel.log;
}

const schedule kPlans[] = {
    {"\n"},
    {"\r\n"},
    {"\r\n\r\n"},
    {"\r\n", "#7", "\n"},
    {"ab", "aab", "#1"},
    {"\r\n", ""},
    {"#600", "\n", "#2000"},
};

TEST(ViewDelivery, SamePiecesAndBufferAsTheStringCallbackInEveryFraming) {
  std::mt19937 rng(20270102);
  const std::string alphabet = "ab\r\nxy";
  for (const bool in_place : {false, true}) {
    for (const schedule& plan : kPlans) {
      SCOPED_TRACE(std::string(in_place ? "in place, " : "buffer passes, ") + "first " +
                   test_support::show(plan[0]));
      std::vector<std::string> parts;
      for (int i = 0; i < 40; ++i) {
        std::string part;
        const std::size_t length = 1 + rng() % (i % 4 == 0 ? 3000 : 90);
        for (std::size_t j = 0; j < length; ++j) part += alphabet[rng() % alphabet.size()];
        parts.push_back(part);
      }
      const std::string strings = feed<string_channel>(parts, in_place, plan);
      const std::string views = feed<view_channel>(parts, in_place, plan);
      EXPECT_NE(std::string::npos, strings.find("F["));
      EXPECT_EQ(strings, views);
      EXPECT_EQ(strings, feed<piece_channel>(parts, in_place, plan));
      EXPECT_EQ(strings, feed<default_piece_channel>(parts, in_place, plan));
    }
  }
}

TEST(ViewDelivery, UnitsDoNotDependOnHowTheInputIsCut) {
  const std::string input = "GET /a\r\nHost: x\r\n\r\nab" + std::string(700, 'z') + "\r\n\r\nlast";
  for (const bool in_place : {false, true}) {
    for (const schedule& plan : kPlans) {
      SCOPED_TRACE(std::string(in_place ? "in place, " : "buffer passes, ") + "first " +
                   test_support::show(plan[0]));
      const auto result = asynchat::testing::check_splits<view_channel>(
          input, [&](int fd) { return std::make_unique<view_channel>(fd, in_place, plan); },
          [](view_channel& c) { return c.units; });
      EXPECT_TRUE(result.ok) << result.describe();
      EXPECT_LT(0u, result.cases);
      const auto pieces = asynchat::testing::check_splits<piece_channel>(
          input, [&](int fd) { return std::make_unique<piece_channel>(fd, in_place, plan); },
          [](piece_channel& c) {
            return c.units + (c.log.find('!') == std::string::npos ? "" : " misdirected");
          });
      EXPECT_TRUE(pieces.ok) << pieces.describe();
    }
  }
}

// A piece that ends what a connection has read ahead is copied before its
// bytes are handed out: once another connection took the loop's block for
// its own read, those bytes are in a string of the first one's, which
// handing out the last of them empties.
class replying_piece_channel : public async_chat {
 public:
  explicit replying_piece_channel(int fd) : async_chat(fd) {
    set_in_place_framing(true);
    set_piece_callback(true);
    set_terminator("\n");
    // Holds delivery after each reply, so that the rest of a read waits.
    asynchat::dispatcher::output_limits limits;
    limits.high_water = 1;
    set_output_limits(limits);
  }
  void collect_piece(std::string_view data, bool unit_ended) override {
    units += test_support::show(std::string(data)) + (unit_ended ? "|" : "");
    if (unit_ended) send(std::string("ok"));
  }
  void handle_close() override {}
  std::string units;
};

TEST(ViewDelivery, APieceEndingAReadAheadMovedAsideArrivesIntact) {
  test_support::raw_socket_pair first_pair, second_pair;
  asynchat::event_loop loop;  // registered for the read-ahead; never run
  replying_piece_channel first(first_pair.ours), second(second_pair.ours);
  loop.add(&first);
  loop.add(&second);
  first_pair.peer_write("r\nbc\n");
  first.handle_read();  // "r", then held: "bc\n" waits in the loop's block
  EXPECT_EQ(first.units, "r|");
  second_pair.peer_write("z\n");
  second.handle_read();  // takes the block: "bc\n" moves aside
  first.handle_write();  // the reply goes, delivery resumes
  first.handle_read();
  EXPECT_EQ(first.units, "r|bc|");
  EXPECT_EQ(second.units, "z|");
  loop.remove(&first);
  loop.remove(&second);
}

}  // namespace
