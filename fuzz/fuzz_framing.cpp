// Fuzzes inbound framing: a stream, a table of terminators (up to 512 bytes,
// the empty one included, and one too long to be accepted), a schedule of
// terminator changes made from inside the callbacks, and the sizes of the
// parts the stream arrives in over a real socket pair.
//
// Oracles:
//  - The units (the input between terminators, with the terminator that ended
//    each) equal those of a reference framer that sees the whole stream at
//    once and follows the same schedule, keyed by terminator index.
//  - Units, then the unterminated rest, then the bytes still buffered give
//    back the stream byte for byte, after every part.
//  - Between reads ac_in_buffer is empty or a proper beginning of the
//    terminator that the read handler's last pass used: shorter than that
//    terminator, so the channel stays readable. (The current terminator may be
//    shorter still: a change made in the last collect_incoming_data() of a read
//    applies from the next read on.)
//  - During collect_incoming_data() the buffer still begins with the piece,
//    and found_terminator() follows exactly the pieces that came with a
//    complete terminator behind them.
//  - A terminator over 512 bytes is refused with std::length_error and the old
//    one is kept.
//  - Under the input's fault schedule (interrupted, refused and one-byte reads)
//    all of the above still holds; a hard error comes only from a scheduled
//    reset, and after it the channel takes no more input and what it
//    delivered is the stream's beginning.
//
// Input layout (fuzz_input: past the end everything reads as zero):
//   fault block         fuzz_faults.h: faults on recv(), fatal ECONNRESET
//   u8 T                number of terminators, T % 8
//   T times:            u16 length L (% 514; 513 must be refused), u8 period P
//                       (0: P = L), then P bytes repeated up to L bytes
//   u8                  initial terminator: index % T (none if T is 0)
//   u8 S, S times u8    the change after terminator k: bits 0-6 index (>= T: no
//                       change); bit 7 set: also made from the
//                       collect_incoming_data() that delivers the piece before
//   u8 R, R times u16   part sizes, 1 + v % 1100, used in turn (R = 0: one part)
//   the rest            the stream
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "asynchat/asynchat.h"
#include "fuzz_faults.h"
#include "fuzz_input.h"
#include "fuzz_socket.h"

namespace {

constexpr std::size_t kTooLong = 513;

struct script {
  std::vector<std::string> terminators;
  std::string initial;
  std::vector<std::uint8_t> changes;
  std::vector<std::size_t> part_sizes;
  std::string stream;
};

std::string read_terminator(fuzz_input& in) {
  const std::size_t length = in.u16() % (kTooLong + 1);
  std::size_t period = in.u8();
  if (period == 0 || period > length) period = length;
  const std::string pattern = in.bytes(period);
  std::string t;
  while (!pattern.empty() && t.size() < length) t += pattern;
  t.resize(pattern.empty() ? 0 : length);
  return t;
}

script read_script(fuzz_input& in) {
  script s;
  const std::size_t count = in.u8() % 8;
  for (std::size_t i = 0; i < count; ++i) s.terminators.push_back(read_terminator(in));
  const std::uint8_t initial = in.u8();
  if (count > 0) s.initial = s.terminators[initial % count];
  for (std::size_t n = in.u8(); n > 0; --n) s.changes.push_back(in.u8());
  for (std::size_t n = in.u8(); n > 0; --n) s.part_sizes.push_back(1 + in.u16() % 1100);
  s.stream = in.rest();
  return s;
}

bool acceptable(const std::string& t) {
  return t.size() <= 512;
}

// The terminator the schedule installs after terminator k, or nullptr.
const std::string* change_after(const script& s, std::size_t k) {
  if (k >= s.changes.size()) return nullptr;
  const std::size_t index = s.changes[k] & 0x7f;
  return index < s.terminators.size() ? &s.terminators[index] : nullptr;
}

bool early_change(const script& s, std::size_t k) {
  return k < s.changes.size() && (s.changes[k] & 0x80) != 0;
}

struct unit {
  std::string data;
  std::string terminator;
  bool operator==(const unit& o) const { return data == o.data && terminator == o.terminator; }
};

struct framing {
  std::vector<unit> units;
  std::string unterminated;  // delivered after the last terminator
  std::string held;          // kept back: it may begin a terminator
};

// The longest proper beginning of t that ends rest.
std::size_t partial_terminator(const std::string& rest, const std::string& t) {
  for (std::size_t d = std::min(rest.size(), t.size() - 1); d > 0; --d) {
    if (rest.compare(rest.size() - d, d, t, 0, d) == 0) return d;
  }
  return 0;
}

// The whole stream at once: find each terminator from where the last ended.
framing reference_framing(const script& s) {
  framing f;
  std::string term = acceptable(s.initial) ? s.initial : std::string();
  std::size_t pos = 0;
  while (pos < s.stream.size()) {
    if (term.empty()) {
      f.unterminated += s.stream.substr(pos);
      break;
    }
    const std::size_t at = s.stream.find(term, pos);
    if (at == std::string::npos) {
      const std::string rest = s.stream.substr(pos);
      const std::size_t d = partial_terminator(rest, term);
      f.unterminated = rest.substr(0, rest.size() - d);
      f.held = rest.substr(rest.size() - d);
      break;
    }
    f.units.push_back({s.stream.substr(pos, at - pos), term});
    pos = at + term.size();
    const std::string* next = change_after(s, f.units.size() - 1);
    if (next != nullptr && acceptable(*next)) term = *next;
  }
  return f;
}

class framing_channel : public async_chat {
 public:
  framing_channel(int fd, const script& s) : async_chat(fd), script_(s) { install(s.initial); }

  const std::string& get_terminator() override {
    pass_terminator_ = async_chat::get_terminator();
    return async_chat::get_terminator();
  }

  void collect_incoming_data(const std::string& data) override {
    FUZZ_CHECK(!terminator_pending_, "a piece came before the found_terminator() it owed");
    FUZZ_CHECK(ac_in_buffer.compare(0, data.size(), data) == 0,
               "the buffer does not begin with the piece being delivered");
    const std::size_t length = pass_terminator_.size();
    terminator_pending_ = length > 0 && ac_in_buffer.size() >= data.size() + length &&
                          ac_in_buffer.compare(data.size(), length, pass_terminator_) == 0;
    got_.unterminated += data;
    if (terminator_pending_ && early_change(script_, got_.units.size())) {
      apply_change(got_.units.size());
    }
  }

  void found_terminator() override {
    FUZZ_CHECK(terminator_pending_, "found_terminator() without a terminator after the piece");
    terminator_pending_ = false;
    got_.units.push_back({got_.unterminated, pass_terminator_});
    got_.unterminated.clear();
    apply_change(got_.units.size() - 1);
  }

  // Checks the buffer between reads and returns what the channel has seen.
  framing seen() const {
    FUZZ_CHECK(!terminator_pending_, "a complete terminator was not reported");
    const std::size_t held = ac_in_buffer.size();
    FUZZ_CHECK(held == 0 || (held < pass_terminator_.size() &&
                             pass_terminator_.compare(0, held, ac_in_buffer) == 0),
               "%zu bytes held back, last pass's terminator has %zu", held,
               pass_terminator_.size());
    framing f = got_;
    f.held = ac_in_buffer;
    return f;
  }

 private:
  void apply_change(std::size_t k) {
    const std::string* next = change_after(script_, k);
    if (next != nullptr) install(*next);
  }

  void install(const std::string& t) {
    const std::string before = terminator;
    bool refused = false;
    try {
      set_terminator(t);
    } catch (const std::length_error&) {
      refused = true;
    }
    FUZZ_CHECK(refused == !acceptable(t), "a %zu-byte terminator was %s", t.size(),
               refused ? "refused" : "accepted");
    FUZZ_CHECK(terminator == (refused ? before : t), "the terminator is not what was set");
  }

  const script& script_;
  std::string pass_terminator_;
  bool terminator_pending_ = false;
  framing got_;
};

std::string joined(const framing& f) {
  std::string out;
  for (const unit& u : f.units) out += u.data + u.terminator;
  return out + f.unterminated + f.held;
}

// Lets the channel take in everything written so far, one read at a time,
// checking the buffer after each.
void read_all(framing_channel& channel, int fd) {
  for (int reads = 0;
       channel.socket_error() == 0 && (channel.has_buffered_input() || unread_bytes(fd) > 0);
       ++reads) {
    FUZZ_CHECK(reads < 100000, "the channel stopped taking input");
    FUZZ_CHECK(channel.readable(), "input is waiting but the channel is not readable");
    channel.handle_read();
    channel.seen();
  }
}

void check_same(const framing& got, const framing& want) {
  FUZZ_CHECK(got.units.size() == want.units.size(), "%zu terminators found, %zu expected",
             got.units.size(), want.units.size());
  for (std::size_t i = 0; i < got.units.size(); ++i) {
    FUZZ_CHECK(got.units[i] == want.units[i], "unit %zu differs (%zu+%zu bytes, %zu+%zu expected)",
               i, got.units[i].data.size(), got.units[i].terminator.size(),
               want.units[i].data.size(), want.units[i].terminator.size());
  }
  FUZZ_CHECK(got.unterminated == want.unterminated, "unterminated rest: %zu bytes, %zu expected",
             got.unterminated.size(), want.unterminated.size());
  FUZZ_CHECK(got.held == want.held, "held back: %zu bytes, %zu expected", got.held.size(),
             want.held.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_input in(data, size);
  const fuzz_faults faults(fuzz_fault_schedule(in, "recv", "ECONNRESET"));
  const script s = read_script(in);
  fuzz_socket_pair sockets;
  framing_channel channel(sockets.ours, s);

  std::size_t written = 0;
  for (std::size_t part = 0; written < s.stream.size() && channel.socket_error() == 0; ++part) {
    const std::size_t want =
        s.part_sizes.empty() ? s.stream.size() : s.part_sizes[part % s.part_sizes.size()];
    const std::size_t n = std::min(want, s.stream.size() - written);
    sockets.peer_write(s.stream.substr(written, n));
    written += n;
    read_all(channel, sockets.ours);
    if (channel.socket_error() != 0) break;
    FUZZ_CHECK(joined(channel.seen()) == s.stream.substr(0, written),
               "the input seen so far does not give back the %zu bytes written", written);
  }
  if (channel.socket_error() != 0) {
    FUZZ_CHECK(faults.fatal(), "a hard error (errno %d) without a fatal fault scheduled",
               channel.socket_error());
    const std::string before = joined(channel.seen());
    FUZZ_CHECK(s.stream.compare(0, before.size(), before) == 0,
               "the %zu bytes seen before a hard error are not the stream's beginning",
               before.size());
    for (int i = 0; i < 3; ++i) channel.handle_read();
    FUZZ_CHECK(joined(channel.seen()) == before, "input was delivered after a hard error");
    return 0;
  }
  check_same(channel.seen(), reference_framing(s));
  return 0;
}
