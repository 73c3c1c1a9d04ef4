// The read handler's framing, driven by hand over a socketpair: the test
// writes bytes into the peer end, calls handle_read() and compares the exact
// sequence of callbacks ("C(piece)" per collect_incoming_data(), "F" per
// found_terminator()) and the bytes left waiting in the input buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/hand_driven_chat.h"
#include "support/raw_socket_pair.h"

using namespace std::string_literals;
using test_support::show;

namespace {

// A recorder on one end of a fresh socketpair; the test writes into the other.
struct rig {
  // Declared before ch, because members are built in declaration order and ch is given pair.ours.
  test_support::raw_socket_pair pair;
  test_support::recorder ch{pair.ours};

  explicit rig(const std::string& terminator) { ch.set_terminator(terminator); }
  // Writes bytes into the peer end and runs one read event; returns the events.
  std::string deliver(const std::string& bytes) {
    pair.peer_write(bytes);
    // One handle_read() per call is what lets the cases tell one read from the next; bytes beyond
    // a single read would stay in the socket.
    ch.handle_read();
    return ch.take_events();
  }
  std::string left() { return show(ch.in_buffer()); }
};

// --- exact callback sequences, one read event per step

struct read_step {
  std::string bytes;
  std::string events;
  std::string left;  // the input buffer afterwards, as show() prints it
};

struct framing_case {
  const char* name;
  std::string terminator;
  // All steps run on one channel, so what one step leaves waiting is the start of the next step's
  // input.
  std::vector<read_step> steps;
};

// Bytes at the end of the buffer that could begin the terminator are held back, and the longest
// such run counts. With "aab" and input "aaa", the last two bytes match "aa", so only the first
// "a" is delivered; "b" then completes the terminator with nothing before it, giving "C() F".
// Strings holding zero bytes need the s suffix, since a plain literal would be cut at the first
// zero.
const std::vector<framing_case> kFramingCases = {
    {"request line then the start of the next", "\r\n", {{"GET x\r\nHo", "C(GET x) F C(Ho)", ""}}},
    {"CR waits for its LF", "\r\n", {{"ab\r", "C(ab)", "\\r"}, {"\nc", "C() F C(c)", ""}}},
    {"several terminators in one read", "\r\n", {{"a\r\nb\r\n\r\n", "C(a) F C(b) F C() F", ""}}},
    {"terminator first", "\r\n", {{"\r\nx", "C() F C(x)", ""}}},
    {"buffer wholly a beginning of the terminator", "\r\n", {{"\r", "C()", "\\r"}}},
    {"only the last CR may begin the terminator", "\r\n", {{"\r\r\r", "C(\\r\\r)", "\\r"}}},
    {"a piece then an overlap", "\r\n", {{"x\r\ny\r", "C(x) F C(y)", "\\r"}}},
    {"a refuted overlap is delivered", "\r\n", {{"a\r", "C(a)", "\\r"}, {"b", "C(\\rb)", ""}}},
    {"one-byte terminator never waits",
     "\n",
     {{"abc", "C(abc)", ""}, {"\n", "C() F", ""}, {"x\ny", "C(x) F C(y)", ""}}},
    {"four-byte terminator split after two bytes",
     "\r\n\r\n",
     {{"Host: a\r\n", "C(Host: a)", "\\r\\n"}, {"\r\nbody", "C() F C(body)", ""}}},
    {"terminator longer than the buffered input",
     "\r\n\r\n",
     {{"\r\n\r", "C()", "\\r\\n\\r"}, {"\n", "C() F", ""}}},
    {"four-byte terminator arriving byte by byte",
     "\r\n\r\n",
     {{"\r", "C()", "\\r"},
      {"\n", "C()", "\\r\\n"},
      {"\r", "C()", "\\r\\n\\r"},
      {"\n", "C() F", ""}}},
    {"longest overlap wins", "aab", {{"aaa", "C(a)", "aa"}, {"b", "C() F", ""}}},
    {"overlap refuted by its last byte", "abab", {{"xaba", "C(x)", "aba"}, {"c", "C(abac)", ""}}},
    {"empty terminator delivers every read whole",
     "",
     {{"abc", "C(abc)", ""}, {"\r\n", "C(\\r\\n)", ""}}},
    {"zero bytes in the input", "\r\n", {{"a\0b\r\n"s, "C(a\\0b) F", ""}}},
    {"zero bytes in the terminator",
     "\0\0"s,
     {{"a\0"s, "C(a)", "\\0"}, {"\0b\0\0"s, "C() F C(b) F", ""}}},
};

TEST(Framing, CallbackSequencePerRead) {
  for (const framing_case& c : kFramingCases) {
    SCOPED_TRACE(c.name);
    rig r(c.terminator);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("read " + std::to_string(i + 1));
      // deliver() has to run before left(), which shows the buffer as this read leaves it.
      EXPECT_EQ(c.steps[i].events, r.deliver(c.steps[i].bytes));
      EXPECT_EQ(c.steps[i].left, r.left());
    }
  }
}

// The peer writes 601 bytes. The first read takes 512 of them and leaves 88 letters and the
// newline for the second. A one-byte terminator has no partial match, so all 512 are delivered at
// once.
TEST(Framing, OneReadTakesAtMost512Bytes) {
  rig r("\n");
  const std::string events = r.deliver(std::string(600, 'a') + "\n");
  EXPECT_EQ("C(" + std::string(512, 'a') + ")", events);
  // Driven by hand, with no loop, the channel read exactly 512 bytes: the
  // rest waits in the socket, not in a read-ahead.
  EXPECT_FALSE(r.ch.has_buffered_input());
  r.ch.handle_read();
  EXPECT_EQ("C(" + std::string(88, 'a') + ") F", r.ch.take_events());
}

// The held "\r" must be neither delivered nor dropped by a read that brings no bytes, be it an
// idle socket or the end of the stream.
TEST(Framing, ReadOfNothingCallsNothing) {
  rig r("\r\n");
  EXPECT_EQ("C(a)", r.deliver("a\r"));
  r.ch.handle_read();  // nothing waiting
  EXPECT_EQ("", r.ch.take_events());
  ::shutdown(r.pair.peer, SHUT_WR);
  r.ch.handle_read();  // end of stream
  EXPECT_EQ("", r.ch.take_events());
  EXPECT_EQ("\\r", r.left());
}

// --- terminator changes from inside the callbacks

struct change_case {
  const char* name;
  std::string terminator;
  std::string bytes;
  // Installs hooks on the channel before the bytes arrive.
  std::function<void(test_support::recorder&)> arrange;
  std::string events;
  std::string left;
};

// Runs fn the first time the returned hook is called, and never again.
std::function<void()> once(std::function<void()> fn) {
  // Shared rather than captured by value: std::function copies its target, and the hooks below
  // hold copies, which must all see the same flag.
  auto done = std::make_shared<bool>(false);
  return [done, fn] {
    if (*done) return;
    *done = true;
    // The flag is already set here, so a run of fn that ends in an exception still counts as the
    // one run. The exception cases below need this to read on after the throw.
    fn();
  };
}

// In the first case only the first "\n" ends a unit. By the next pass the terminator is "\r\n", so
// the second "\n" is plain data inside "b\nc". In the third, ";;" replaces "\n" and the single ";"
// at the end is held back as its possible beginning.
const std::vector<change_case> kChangeCases = {
    {"found_terminator switches to a longer terminator", "\n", "a\nb\nc\r\nd",
     [](test_support::recorder& ch) { ch.on_found = once([&ch] { ch.set_terminator("\r\n"); }); },
     "C(a) F C(b\\nc) F C(d)", ""},
    {"found_terminator switches to unframed", "\n", "a\nb\nc",
     [](test_support::recorder& ch) { ch.on_found = once([&ch] { ch.set_terminator(""); }); },
     "C(a) F C(b\\nc)", ""},
    {"found_terminator switches to one that is pending", "\n", "a\nbc;",
     [](test_support::recorder& ch) { ch.on_found = once([&ch] { ch.set_terminator(";;"); }); },
     "C(a) F C(bc)", ";"},
    {"collect while a terminator is found: removal counts the found one", "\r\n", "ab\r\ncd\ne",
     [](test_support::recorder& ch) {
       // The change comes during C(ab), when "\r\n" has already been found. Two bytes of data and
       // two of terminator go, leaving "cd\ne". Counting the new one-byte terminator instead would
       // leave "\ncd\ne" and add an empty unit.
       auto change = once([&ch] { ch.set_terminator("\n"); });
       ch.on_collect = [change](const std::string&) { change(); };
     },
     "C(ab) F C(cd) F C(e)", ""},
    {"collect while an overlap waits: the overlap stays as counted", "\r\n", "ab\r",
     [](test_support::recorder& ch) {
       // The buffer "ab\r" now contains the new terminator "b\r" in full, but the split was
       // settled before the callback: two bytes go and "\r" waits.
       auto change = once([&ch] { ch.set_terminator("b\r"); });
       ch.on_collect = [change](const std::string&) { change(); };
     },
     "C(ab)", "\\r"},
};

TEST(Framing, TerminatorChangedInCallbackTakesEffectOnNextPass) {
  for (const change_case& c : kChangeCases) {
    SCOPED_TRACE(c.name);
    rig r(c.terminator);
    // The hooks go in after the rig has set its terminator and before any byte is read, so the
    // first callback already meets them.
    c.arrange(r.ch);
    EXPECT_EQ(c.events, r.deliver(c.bytes));
    EXPECT_EQ(c.left, r.left());
  }
}

// Setting a terminator does not itself frame what is buffered. The waiting "\r" is now a whole
// terminator, yet it stays until the next read brings "x"; then "\rx" gives "C() F C(x)".
TEST(Framing, BufferedInputIsFramedWithANewTerminator) {
  rig r("\r\n");
  EXPECT_EQ("C(a)", r.deliver("a\r"));
  r.ch.set_terminator("\r");
  EXPECT_EQ("\\r", r.left());
  EXPECT_EQ("C() F C(x)", r.deliver("x"));
}

// A channel that takes its terminator from its own schedule: the first
// get_terminator() answers "\n", every later one ";".
class scheduled_terminator : public test_support::recorder {
 public:
  using test_support::recorder::recorder;
  // Returns a reference, so both answers are members that outlive the call.
  const std::string& get_terminator() override { return calls_++ == 0 ? newline_ : semicolon_; }

 private:
  int calls_ = 0;
  const std::string newline_ = "\n";
  const std::string semicolon_ = ";";
};

// The first pass looks for "\n" and finds "a", the second looks for ";" and finds "b". The third
// finds no ";" in "c\nx" and delivers it whole, "\n" included.
TEST(Framing, TerminatorIsFetchedThroughOverrideAtEveryPass) {
  test_support::raw_socket_pair pair;
  scheduled_terminator ch(pair.ours);
  ch.set_terminator("x");  // the field is not consulted
  pair.peer_write("a\nb;c\nx");
  ch.handle_read();
  EXPECT_EQ("C(a) F C(b) F C(c\\nx)", ch.take_events());
}

// --- what collect_incoming_data() is handed, and callbacks that touch the buffer

struct argument_case {
  const char* name;
  std::string terminator;
  std::string bytes;
  bool is_member;               // handed ac_in_buffer itself rather than a new string
  std::string buffer_at_first;  // ac_in_buffer during the first call
};

// The buffer shown still holds everything, terminator and overlap too, because bytes are removed
// only after the callback returns. A callback given the buffer itself therefore sees its argument
// change if it writes to the buffer.
const std::vector<argument_case> kArgumentCases = {
    {"unframed", "", "abc", true, "abc"},
    {"nothing can begin a terminator", "\r\n", "abc", true, "abc"},
    {"piece before a found terminator", "\r\n", "ab\r\ncd", false, "ab\\r\\ncd"},
    {"all but an overlap", "\r\n", "ab\r", false, "ab\\r"},
};

TEST(Framing, CollectGetsTheBufferOnlyWhenItTakesAllOfIt) {
  for (const argument_case& c : kArgumentCases) {
    SCOPED_TRACE(c.name);
    rig r(c.terminator);
    std::vector<bool> member;
    std::vector<std::string> buffer;
    r.ch.on_collect = [&](const std::string& data) {
      // Compares addresses, not contents: an equal copy must count as a new string.
      member.push_back(&data == &r.ch.in_buffer());
      buffer.push_back(show(r.ch.in_buffer()));
    };
    r.deliver(c.bytes);
    // Stops here if no callback came, since front() on an empty vector is undefined.
    ASSERT_FALSE(member.empty());
    EXPECT_EQ(c.is_member, member.front());
    EXPECT_EQ(c.buffer_at_first, buffer.front());
  }
}

struct buffer_write_case {
  const char* name;
  std::string terminator;
  std::string bytes;
  std::function<void(std::string&)> first_collect_does;
  std::string events;
  std::string left;
};

// Where the whole buffer was handed over, it is emptied on return, so the added "zz" is lost
// undelivered. Otherwise a count fixed before the callback is removed: "ab\r\ncd" plus "q" loses
// four bytes and "cdq" is framed next. In the last case "abc\r" plus "\n" loses three, and the
// "\r\n" now complete still waits for another read.
const std::vector<buffer_write_case> kBufferWriteCases = {
    {"unframed: everything held on return goes", "", "abc", [](std::string& b) { b += "zz"; },
     "C(abc)", ""},
    {"no overlap: everything held on return goes", "\r\n", "abc", [](std::string& b) { b += "zz"; },
     "C(abc)", ""},
    {"found: removal bounded by what is left", "\r\n", "ab\r\ncd",
     [](std::string& b) { b.clear(); }, "C(ab) F", ""},
    {"found: bytes added behind are framed next", "\r\n", "ab\r\ncd",
     [](std::string& b) { b += "q"; }, "C(ab) F C(cdq)", ""},
    {"overlap: removal bounded by what is left", "\r\n", "ab\r", [](std::string& b) { b.clear(); },
     "C(ab)", ""},
    {"overlap: the counted piece goes, the rest waits", "\r\n", "abc\r",
     [](std::string& b) { b += "\n"; }, "C(abc)", "\\r\\n"},
};

TEST(Framing, CallbackWritingIntoTheInputBuffer) {
  for (const buffer_write_case& c : kBufferWriteCases) {
    SCOPED_TRACE(c.name);
    rig r(c.terminator);
    // Limited to the first call, so that later pieces show only the effect of that one write.
    auto touch = once([&] { c.first_collect_does(r.ch.in_buffer()); });
    r.ch.on_collect = [touch](const std::string&) { touch(); };
    EXPECT_EQ(c.events, r.deliver(c.bytes));
    EXPECT_EQ(c.left, r.left());
  }
}

// --- exceptions from the callbacks

struct throw_case {
  const char* name;
  std::string terminator;
  bool from_collect;  // else from found_terminator()
  std::string bytes;
  std::string events_before_throw;
  std::string left_after_throw;
  std::string next_bytes;
  std::string next_events;
};

// Data is removed after collect_incoming_data() returns but before found_terminator() is called. A
// throw from the first therefore delivers the piece again: "ab" is collected once before the throw
// and once more when "e" arrives. A throw from the second repeats nothing, and only "cd" is left.
const std::vector<throw_case> kThrowCases = {
    {"collect before a terminator: nothing removed", "\r\n", true, "ab\r\ncd", "C(ab)",
     "ab\\r\\ncd", "e", "C(ab) F C(cde)"},
    {"collect unframed: nothing removed", "", true, "abc", "C(abc)", "abc", "d", "C(abcd)"},
    {"collect with an overlap: nothing removed", "\r\n", true, "ab\r", "C(ab)", "ab\\r", "\n",
     "C(ab) F"},
    {"found_terminator: piece and terminator removed", "\r\n", false, "ab\r\ncd", "C(ab) F", "cd",
     "e", "C(cde)"},
};

TEST(Framing, ExceptionFromCallbackLeavesTheRestBuffered) {
  for (const throw_case& c : kThrowCases) {
    SCOPED_TRACE(c.name);
    rig r(c.terminator);
    auto fail = once([] { throw std::runtime_error("application failed"); });
    if (c.from_collect) {
      r.ch.on_collect = [fail](const std::string&) { fail(); };
    } else {
      r.ch.on_found = fail;
    }
    r.pair.peer_write(c.bytes);
    EXPECT_THROW(r.ch.handle_read(), std::runtime_error);
    // The events include the call that threw.
    EXPECT_EQ(c.events_before_throw, r.ch.take_events());
    EXPECT_EQ(c.left_after_throw, r.left());
    // The buffer may hold a whole terminator at this point, as in "ab\r\ncd", and still only newly
    // arrived bytes start the framing again.
    r.ch.handle_read();  // a read that brings nothing delivers nothing again
    EXPECT_EQ("", r.ch.take_events());
    EXPECT_EQ(c.next_events, r.deliver(c.next_bytes));
  }
}

// --- the framing does not depend on how the bytes arrive

// Collects the units the application sees: the bytes before each terminator.
// After each terminator it moves on to the next terminator of its schedule.
class unit_collector : public async_chat {
 public:
  unit_collector(int fd, std::vector<std::string> schedule)
      : async_chat(fd), schedule_(std::move(schedule)) {
    // Reads the member, as the parameter has been moved from. The schedule must not be empty, here
    // or for the modulo below.
    set_terminator(schedule_.front());
  }
  // Appends, because the number of pieces a unit comes in depends on how the bytes arrived; only
  // their sum can be compared.
  void collect_incoming_data(const std::string& data) override { current_ += data; }
  void found_terminator() override {
    units_.push_back(current_);
    current_.clear();
    // The finished unit is already counted, so with two terminators the first unit leads to index
    // 1 and the second back to 0. reference_units() picks its terminator by the same rule.
    set_terminator(schedule_[units_.size() % schedule_.size()]);
  }
  // The complete units, then the unfinished one (including any bytes still
  // waiting to complete or refute a terminator).
  std::vector<std::string> seen() const {
    std::vector<std::string> out = units_;
    // After "ab\r" with terminator "\r\n", current_ is "ab" and "\r" is still buffered; joined
    // they equal the tail that reference_units() cuts.
    out.push_back(current_ + ac_in_buffer);
    return out;
  }

 private:
  std::vector<std::string> schedule_;
  std::vector<std::string> units_;
  std::string current_;
};

// The same units, cut from the whole stream at once.
std::vector<std::string> reference_units(const std::string& stream,
                                         const std::vector<std::string>& schedule) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    const std::string& term = schedule[out.size() % schedule.size()];
    // An empty terminator means unframed input. find() would match it at pos and cut empty units,
    // so it is treated as not found.
    const std::size_t found = term.empty() ? std::string::npos : stream.find(term, pos);
    if (found == std::string::npos) break;
    out.push_back(stream.substr(pos, found - pos));
    pos = found + term.size();
  }
  // The tail is added even when empty, as seen() does: "a\r\n" gives "a" and "". pos is at most
  // the stream's size, which substr() accepts.
  out.push_back(stream.substr(pos));
  return out;
}

// Feeds the stream in the given pieces, reading everything after each.
std::vector<std::string> units_when_split(const std::string& stream,
                                          const std::vector<std::string>& schedule,
                                          const std::vector<std::size_t>& piece_sizes) {
  test_support::raw_socket_pair pair;
  unit_collector ch(pair.ours, schedule);
  std::size_t pos = 0;
  // The sizes should add up to the stream's length: bytes beyond their sum are not sent, and
  // substr() throws once pos has passed the end. A size of zero is allowed.
  for (const std::size_t size : piece_sizes) {
    pair.peer_write(stream.substr(pos, size));
    pos += size;
    test_support::read_everything(ch);
  }
  return ch.seen();
}

std::string random_bytes(std::mt19937& rng, std::size_t max_len) {
  // So few characters make whole and partial terminators frequent in the stream. The s suffix
  // keeps the zero byte as the fifth one.
  static const std::string alphabet = "ab\r\n\0"s;
  std::uniform_int_distribution<std::size_t> len(0, max_len);
  // Both bounds are inclusive, hence the size less one.
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string out(len(rng), ' ');
  for (char& c : out) c = alphabet[pick(rng)];
  return out;
}

std::vector<std::size_t> random_pieces(std::mt19937& rng, std::size_t total,
                                       std::size_t max_piece) {
  std::uniform_int_distribution<std::size_t> size(1, max_piece);
  std::vector<std::size_t> out;
  for (std::size_t left = total; left > 0;) {
    // The last piece is cut to what is left: a total of 10 with draws of 6 and 7 gives 6 and 4. A
    // total of zero gives no pieces.
    const std::size_t n = std::min(left, size(rng));
    out.push_back(n);
    left -= n;
  }
  return out;
}

// Gives one to three terminators of one to four bytes. Only the last may be empty, since an empty
// one is never found and the schedule would not move past it.
std::vector<std::string> random_schedule(std::mt19937& rng) {
  std::uniform_int_distribution<int> count(1, 3);
  std::uniform_int_distribution<int> tenth(0, 9);
  std::vector<std::string> out;
  for (int i = count(rng); i > 0; --i) {
    std::string term;
    while (term.empty()) term = random_bytes(rng, 4);
    // Now and then a schedule ends in unframed input.
    out.push_back(i == 1 && tenth(rng) == 0 ? "" : term);
  }
  return out;
}

std::string describe(const std::vector<std::string>& schedule) {
  std::string out;
  for (const std::string& t : schedule) out += "[" + show(t) + "]";
  return out;
}

TEST(Framing, UnitsDoNotDependOnHowTheBytesArrive) {
  // The fixed seed repeats the same rounds on each run with the same standard library, so a
  // failing round can be run again.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 150; ++round) {
    const std::string stream = random_bytes(rng, 2000);
    const std::vector<std::string> schedule = random_schedule(rng);
    SCOPED_TRACE("round " + std::to_string(round) + " terminators " + describe(schedule));
    const std::vector<std::string> expected = reference_units(stream, schedule);
    // Even in one write, a stream longer than 512 bytes is framed over several reads.
    const std::vector<std::size_t> whole = {stream.size()};
    const std::vector<std::size_t> bytewise(stream.size(), 1);
    EXPECT_EQ(expected, units_when_split(stream, schedule, whole));
    EXPECT_EQ(expected, units_when_split(stream, schedule, bytewise));
    EXPECT_EQ(expected, units_when_split(stream, schedule, random_pieces(rng, stream.size(), 7)));
    // Pieces of up to 700 bytes can exceed one read, so cuts fall both between writes and inside
    // them.
    EXPECT_EQ(expected, units_when_split(stream, schedule, random_pieces(rng, stream.size(), 700)));
  }
}

struct split_case {
  std::string terminator;
  std::string stream;
};

// The streams put partial matches next to real ones. In "ab\r\r\n\r\nc\r" the first "\r" is data,
// giving the units "ab\r", "" and the unfinished "c\r".
TEST(Framing, EveryTwoPieceSplitGivesTheSameUnits) {
  const std::vector<split_case> cases = {
      {"\r\n", "GET x\r\nHo"},
      {"\r\n", "ab\r\r\n\r\nc\r"},
      {"\r\n\r\n", "Host: a\r\n\r\nbody\r\n\r\r\n\r\n"},
      {"aab", "aaabaabaaab"},
      {"\0\0"s, "a\0\0\0b\0"s},
  };
  for (const split_case& c : cases) {
    const std::vector<std::string> schedule = {c.terminator};
    const std::vector<std::string> expected = reference_units(c.stream, schedule);
    // Runs to the size itself, so that an empty first piece and an empty second piece are both
    // tried.
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
      SCOPED_TRACE(show(c.stream) + " cut at " + std::to_string(cut));
      EXPECT_EQ(expected, units_when_split(c.stream, schedule, {cut, c.stream.size() - cut}));
    }
  }
}

}  // namespace
