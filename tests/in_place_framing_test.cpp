// In-place framing gives a channel the same units as the read handler's
// passes over ac_in_buffer: for random streams and terminators, cut into
// random writes, two channels (one of each kind) under a loop see the same
// sequence of units (the bytes collected between terminators) and of
// terminator changes; and between reads the in-place one keeps at most a
// possible beginning of the terminator in ac_in_buffer.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string_view>

#include "asynchat/asynchat.h"
#include "asynchat/event_loop.h"
#include "support/loop_runner.h"
#include "support/peer_socket.h"

namespace {

using namespace test_support;
using released_socket_t = asynchat::dispatcher::released_socket;

// Logs units: the bytes collected up to each found_terminator(), then "|".
// After every unit it switches to the next terminator of a fixed schedule,
// or to a count, so that changes inside one read are exercised too.
// With pieces on it takes one call per piece (collect_piece()), and makes the
// same changes from the call that ends a unit.
class unit_channel : public async_chat {
 public:
  unit_channel(int fd, bool in_place, std::vector<std::string> schedule, bool pieces = false)
      : async_chat(fd), schedule_(std::move(schedule)) {
    set_in_place_framing(in_place);
    set_piece_callback(pieces);
    set_terminator(schedule_[0]);
  }
  void collect_incoming_data(const std::string& data) override { unit_ += data; }
  void collect_piece(std::string_view data, bool unit_ended) override {
    unit_ += data;
    if (unit_ended) found_terminator();
  }
  void found_terminator() override {
    log += unit_ + "|";
    unit_.clear();
    const std::string& next = schedule_[++units_ % schedule_.size()];
    if (next.rfind("#", 0) == 0) {
      expect_bytes(std::stoul(next.substr(1)));
    } else {
      set_terminator(next);
    }
  }
  void handle_read() override {
    async_chat::handle_read();
    most_held = std::max(most_held, ac_in_buffer.size());
  }
  void handle_close() override {}
  std::string log;
  std::size_t most_held = 0;

 private:
  std::vector<std::string> schedule_;
  std::string unit_;
  std::size_t units_ = 0;
};

// Every byte written has been read and framed.
bool drained(unit_channel& c) {
  int queued = 0;
  return ::ioctl(c.get_fd(), FIONREAD, &queued) == 0 && queued == 0 && !c.has_buffered_input();
}

TEST(InPlaceFraming, SameUnitsAsTheBufferPassesForAnyStreamAndCut) {
  std::mt19937 rng(20261224);
  const std::vector<std::vector<std::string>> schedules = {
      {"\n"}, {"\r\n"}, {"\r\n\r\n"}, {"\r\n", "#7", "\n"}, {"ab", "aab", "#1"}, {"\r\n", ""},
  };
  const std::string alphabet = "ab\r\nxy";
  for (int round = 0; round < 60; ++round) {
    const auto& schedule = schedules[static_cast<std::size_t>(round) % schedules.size()];
    SCOPED_TRACE(round);
    std::string stream;
    const std::size_t length = 1 + rng() % 200000;
    for (std::size_t i = 0; i < length; ++i) stream += alphabet[rng() % alphabet.size()];

    asynchat::event_loop loop;
    socket_pair normal_pair, in_place_pair, pieces_pair;
    unit_channel normal(normal_pair.channel, false, schedule);
    unit_channel in_place(in_place_pair.channel, true, schedule);
    unit_channel pieces(pieces_pair.channel, true, schedule, true);
    loop.add(&normal);
    loop.add(&in_place);
    loop.add(&pieces);
    for (std::size_t at = 0; at < stream.size();) {
      const std::size_t cut = std::min(stream.size() - at, std::size_t{1} + rng() % 70000);
      const std::string part = stream.substr(at, cut);
      ASSERT_TRUE(normal_pair.peer.write_all(loop, part));
      ASSERT_TRUE(in_place_pair.peer.write_all(loop, part));
      ASSERT_TRUE(pieces_pair.peer.write_all(loop, part));
      at += cut;
    }
    ASSERT_TRUE(
        run_until(loop, [&] { return drained(normal) && drained(in_place) && drained(pieces); }));
    EXPECT_TRUE(normal.log == in_place.log) << normal.log.size() << " vs " << in_place.log.size();
    EXPECT_TRUE(normal.log == pieces.log) << normal.log.size() << " vs " << pieces.log.size();
    EXPECT_LT(in_place.most_held, std::size_t{4});
    EXPECT_LT(pieces.most_held, std::size_t{4});
  }
}

// --- a callback that moves the read-ahead between two units

// A channel of the same loop that the loop never reads: only a callback of
// another channel does, by hand, which puts its bytes in the loop's block.
class bystander : public async_chat {
 public:
  explicit bystander(int fd) : async_chat(fd) {}
  bool readable() override { return false; }
  void handle_close() override {}
};

// What a callback does after the unit "MOVE", and the units the channel must
// get from the input below: whatever the callback did to the bytes, the next
// unit begins exactly where the input not yet handed out begins now.
struct moving_case {
  const char* name;
  void (*move)(async_chat& self, bystander& other, int peer_fd);
  const char* units;
};

const moving_case kMoves[] = {
    {"consumes two bytes itself",
     [](async_chat& self, bystander&, int) { self.consume_in_place(2); }, "<x><MOVE><><C><END>"},
    {"reads two bytes with recv()",
     [](async_chat& self, bystander&, int) {
       char buf[2];
       self.recv(buf, sizeof buf, 0);
     },
     "<x><MOVE><><C><END>"},
    {"peeks at the bytes",
     [](async_chat& self, bystander&, int) {
       std::string_view bytes;
       self.read_in_place(&bytes);
       char buf[4];
       self.recv(buf, sizeof buf, MSG_PEEK);
     },
     "<x><MOVE><AB><C><END>"},
    {"has another channel read into the loop's block",
     [](async_chat&, bystander& other, int) {
       char buf[1];
       other.recv(buf, sizeof buf, 0);
     },
     "<x><MOVE><AB><C><END>"},
    {"takes the rest and reads what came after it",
     [](async_chat& self, bystander&, int peer_fd) {
       self.consume_in_place(self.peek_in_place().size());
       const std::string later = "N1\nN2\n";
       ASSERT_EQ(::send(peer_fd, later.data(), later.size(), 0),
                 static_cast<ssize_t>(later.size()));
       std::string_view bytes;
       self.read_in_place(&bytes);
       ASSERT_EQ(bytes, later);
     },
     "<x><MOVE><N1><N2>"},
};

// Logs each unit; after "MOVE" runs the case's move. With pieces on it
// takes one call per piece (collect_piece()).
class moving_channel : public async_chat {
 public:
  moving_channel(int fd, bool pieces, const moving_case& c, bystander& other, int peer_fd)
      : async_chat(fd), case_(c), other_(other), peer_fd_(peer_fd) {
    set_in_place_framing(true);
    set_piece_callback(pieces);
    set_terminator("\n");
  }
  void collect_incoming_data(const std::string& data) override { unit_ += data; }
  void collect_piece(std::string_view data, bool unit_ended) override {
    unit_ += data;
    if (unit_ended) found_terminator();
  }
  void found_terminator() override {
    log += "<" + unit_ + ">";
    if (unit_ == "MOVE") case_.move(*this, other_, peer_fd_);
    unit_.clear();
  }
  void handle_close() override {}
  std::string log;

 private:
  const moving_case& case_;
  bystander& other_;
  int peer_fd_;
  std::string unit_;
};

TEST(InPlaceFraming, TheNextUnitBeginsWhereACallbackLeftTheInput) {
  for (const moving_case& c : kMoves) {
    for (const bool pieces : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (pieces ? ", one call per piece" : ""));
      asynchat::event_loop loop;
      socket_pair pair, other_pair;
      bystander other(other_pair.channel);
      moving_channel channel(pair.channel, pieces, c, other, pair.peer.fd());
      loop.add(&other);
      loop.add(&channel);
      ASSERT_TRUE(other_pair.peer.write_all(loop, std::string(5000, 'o')));
      ASSERT_TRUE(pair.peer.write_all(loop, "x\nMOVE\nAB\nC\nEND\n"));
      EXPECT_TRUE(run_until(loop, [&] { return channel.log.size() >= std::strlen(c.units); }));
      run_iterations(loop, 3);
      EXPECT_EQ(channel.log, c.units);
    }
  }
}

// Logs how each unit came: P<unit> through collect_piece(), F<unit> through
// collect_incoming_data() and found_terminator(). The units "OFF" and "ON"
// switch the piece callback from the call that ends them.
class switching_channel : public async_chat {
 public:
  switching_channel(int fd, bool in_place) : async_chat(fd) {
    set_in_place_framing(in_place);
    set_piece_callback(true);
    set_terminator("\n");
  }
  void collect_incoming_data(const std::string& data) override { unit_ += data; }
  void found_terminator() override { end_unit("F"); }
  void collect_piece(std::string_view data, bool unit_ended) override {
    unit_ += data;
    if (unit_ended) end_unit("P");
  }
  void handle_close() override {}
  std::string log;

 private:
  void end_unit(const char* how) {
    log += how + ("<" + unit_ + ">");
    if (unit_ == "OFF") set_piece_callback(false);
    if (unit_ == "ON") set_piece_callback(true);
    unit_.clear();
  }
  std::string unit_;
};

TEST(InPlaceFraming, ThePieceCallbackSwitchedFromACallbackTakesEffectFromTheNextPiece) {
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "buffer passes");
    asynchat::event_loop loop;
    socket_pair pair;
    switching_channel channel(pair.channel, in_place);
    loop.add(&channel);
    const std::string expected = "P<a>P<OFF>F<b>F<ON>P<c>P<d>";
    ASSERT_TRUE(pair.peer.write_all(loop, "a\nOFF\nb\nON\nc\nd\n"));
    ASSERT_TRUE(run_until(loop, [&] { return channel.log.size() >= expected.size(); }));
    EXPECT_EQ(channel.log, expected);
  }
}

// --- a callback that ends the read

// What a callback does on the line "STOP"; every later line of the same read
// must stay undelivered, in both framings and in counted reads.
struct ending_case {
  const char* name;
  void (*end)(async_chat&);
};

const ending_case kEndings[] = {
    {"close()", [](async_chat& c) { c.close(); }},
    {"abort_connection()", [](async_chat& c) { c.abort_connection(); }},
    {"a reply past the hard limit",
     [](async_chat& c) {
       asynchat::dispatcher::output_limits limits;
       limits.hard_limit = 100;
       c.set_output_limits(limits);
       c.send(std::string(1000, 'r'));
     }},
};

// Logs each unit, and ends the read on "STOP". In counted mode a counted
// unit of 2 bytes ("a\n") comes first, and its end goes on to the rest. With
// pieces on it takes one call per piece (collect_piece()).
class ending_channel : public async_chat {
 public:
  ending_channel(int fd, bool in_place, bool counted, bool pieces, void (*end)(async_chat&))
      : async_chat(fd), end_(end) {
    set_in_place_framing(in_place);
    set_piece_callback(pieces);
    set_terminator("\n");
    if (counted) expect_bytes(2);
  }
  void collect_incoming_data(const std::string& data) override { unit_ += data; }
  void found_terminator() override {
    log += "<" + unit_ + ">";
    const bool stop = unit_ == "STOP";
    unit_.clear();
    if (stop) end_(*this);
  }
  void collect_piece(std::string_view data, bool unit_ended) override {
    unit_ += data;
    if (unit_ended) found_terminator();
  }
  void handle_close() override { log += " close"; }
  void handle_error(int) override { log += " error"; }
  std::string log;

 private:
  void (*end_)(async_chat&);
  std::string unit_;
};

TEST(EndingTheRead, NoCallbackFollowsAClosingOrFailingOneInEitherFraming) {
  for (const ending_case& e : kEndings) {
    for (const bool in_place : {false, true}) {
      for (const int variant : {0, 1, 2, 3}) {
        const bool counted = (variant & 1) != 0;
        const bool pieces = (variant & 2) != 0;
        SCOPED_TRACE(std::string(e.name) + (in_place ? ", in place" : ", buffer passes") +
                     (counted ? ", counted" : "") + (pieces ? ", one call per piece" : ""));
        asynchat::event_loop loop;
        socket_pair pair;
        ending_channel channel(pair.channel, in_place, counted, pieces, e.end);
        loop.add(&channel);
        const std::string head = counted ? "a\n" : "";
        ASSERT_TRUE(
            pair.peer.write_all(loop, head + "STOP\nA\nB\n" + std::string(600, 'c') + "\n"));
        ASSERT_TRUE(run_until(loop, [&] { return channel.get_fd() < 0; }));
        run_iterations(loop, 5);
        const std::string first = counted ? "<a\n>" : "";
        const bool failed = std::string(e.name).find("hard") != std::string::npos;
        EXPECT_EQ(channel.log, first + "<STOP>" + (failed ? " error" : ""));
      }
    }
  }
}

// The default collect_piece() makes the usual two calls, and a first that
// ends the read (here on the piece "STOP") is not followed by the second.
class closing_piece_channel : public async_chat {
 public:
  closing_piece_channel(int fd, bool in_place) : async_chat(fd) {
    set_in_place_framing(in_place);
    set_piece_callback(true);
    set_terminator("\n");
  }
  void collect_incoming_data(const std::string& data) override {
    log += "(" + data + ")";
    if (data == "STOP") close();
  }
  void found_terminator() override { log += "F"; }
  void handle_close() override {}
  std::string log;
};

TEST(EndingTheRead, TheDefaultPieceCallbackStopsBetweenItsTwoCalls) {
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "buffer passes");
    asynchat::event_loop loop;
    socket_pair pair;
    closing_piece_channel channel(pair.channel, in_place);
    loop.add(&channel);
    ASSERT_TRUE(pair.peer.write_all(loop, "x\nSTOP\nA\n"));
    ASSERT_TRUE(run_until(loop, [&] { return channel.get_fd() < 0; }));
    run_iterations(loop, 5);
    EXPECT_EQ(channel.log, "(x)F(STOP)");
  }
}

// Handing the socket on after a unit hands over exactly what follows its
// terminator, whichever callback the unit ended in and in every framing.
released_socket_t* g_released = nullptr;

TEST(EndingTheRead, ReleasingAfterAUnitHandsOverExactlyWhatFollowsIt) {
  for (const bool in_place : {false, true}) {
    for (const int variant : {0, 1, 2, 3}) {
      const bool counted = (variant & 1) != 0;
      const bool pieces = (variant & 2) != 0;
      SCOPED_TRACE(std::string(in_place ? "in place" : "buffer passes") +
                   (counted ? ", counted" : "") + (pieces ? ", one call per piece" : ""));
      asynchat::event_loop loop;
      socket_pair pair;
      released_socket_t released;
      g_released = &released;
      ending_channel channel(pair.channel, in_place, counted, pieces,
                             [](async_chat& c) { *g_released = c.release_socket(); });
      loop.add(&channel);
      const std::string head = counted ? "a\n" : "";
      const std::string rest = "A\nB\n" + std::string(3000, 'c') + "\n";
      std::string input = head + "x\nSTOP\n";
      input += rest;
      ASSERT_TRUE(pair.peer.write_all(loop, input));
      ASSERT_TRUE(run_until(loop, [&] { return channel.get_fd() < 0; }));
      run_iterations(loop, 5);
      EXPECT_EQ(channel.log, (counted ? "<a\n>" : "") + std::string("<x><STOP>"));
      ASSERT_GE(released.fd, 0);
      // What the peer wrote may still be on its way beyond what was read.
      std::string unread = released.unread;
      char buf[4096];
      while (unread.size() < rest.size()) {
        const ssize_t n = ::recv(released.fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        unread.append(buf, static_cast<std::size_t>(n));
      }
      EXPECT_EQ(unread, rest);
      ::close(released.fd);
    }
  }
}

}  // namespace
