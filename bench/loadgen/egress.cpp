// Egress load: each connection asks for "BLOB n", checks n bytes of 'x' and
// the CRLF after them, then half-closes and checks the summary is "0 0".
#include <cstring>

#include "modes.hpp"
#include "net.hpp"

namespace loadgen {

namespace {

// Also the most that one body() call compares, so memcmp stays inside the shared block.
constexpr std::size_t kXs = 256 * 1024;

const char* xs() {
  static const std::string s(kXs, 'x');
  return s.data();
}

class EgressSession : public Session {
 public:
  // last_body is shared by the sessions of one run; each overwrites it when its reply is complete,
  // so it ends up holding the latest time.
  EgressSession(int fd, uint64_t n, bool handshake, double* last_body)
      : Session(fd), n_(n), left_(n), expect_err_(handshake), last_body_(last_body) {}

  // With a handshake the state stays kErr until on_line() has seen the -ERR. Without one, the
  // first byte back is already body, or the CRLF when n is 0.
  void start() override {
    if (expect_err_) queue("*1\r\n");
    queue("BLOB " + std::to_string(n_) + "\r\n");
    flush();
    if (!expect_err_) state_ = left_ > 0 ? kBody : kCrlf;
  }

 private:
  enum State { kErr, kBody, kCrlf, kSummary };

  // One read may hold the end of one part of the reply and the start of the next, so each handler
  // returns how many bytes it used and the state is looked at again for the rest.
  void on_bytes(const char* p, std::size_t n) override {
    while (n > 0 && !closed()) {
      std::size_t k = state_ == kBody ? body(p, n) : state_ == kCrlf ? crlf(p, n) : feed_line(p, n);
      p += k;
      n -= k;
    }
  }

  // memcmp against a block of 'x' is the fastest way to check every byte.
  std::size_t body(const char* p, std::size_t n) {
    // With 300000 bytes read and more than that still due, the first call checks 262144 and the
    // next one 37856. Capping at left_ keeps the CRLF out of the comparison.
    std::size_t k = std::min<uint64_t>({n, left_, kXs});
    if (std::memcmp(p, xs(), k) != 0) fail("BLOB body byte is not 'x'");
    left_ -= k;
    if (left_ == 0) state_ = kCrlf;
    return k;
  }

  // Takes a single byte per call, as a read can end between CR and LF; crlf_seen_ remembers which
  // of the two is due.
  std::size_t crlf(const char* p, std::size_t) {
    if (*p != "\r\n"[crlf_seen_]) {
      fail("BLOB body longer than asked or not ended by CRLF");
    } else if (++crlf_seen_ == 2) {
      *last_body_ = now_seconds();
      state_ = kSummary;
      half_close();
    }
    return 1;
  }

  void on_line(std::string_view line) override {
    uint64_t a, b;
    if (state_ == kErr) {
      if (line != "-ERR") return fail("expected -ERR for the handshake line");
      // A second line after the summary is a failure too, even if it reads "0 0".
      state_ = left_ > 0 ? kBody : kCrlf;
    } else if (summary_ || !parse_pair(line, &a, &b) || a != 0 || b != 0) {
      fail("summary not \"0 0\": " + std::string(line.substr(0, 80)));
    } else {
      summary_ = true;
    }
  }

  void on_eof() override {
    if (summary_) return finish();
    fail(state_ == kBody ? "EOF after " + std::to_string(n_ - left_) + " of the BLOB bytes"
                         : "EOF before the summary");
  }

  uint64_t n_, left_;
  int crlf_seen_ = 0;
  State state_ = kErr;
  bool expect_err_, summary_ = false;
  double* last_body_;
};

}  // namespace

Result run_egress(const Options& o, Loop& loop, double deadline) {
  Result r;
  double last = 0;
  Sessions sessions;
  auto make = [&](int fd) {
    return std::unique_ptr<Session>(new EgressSession(fd, o.blob, o.handshake, &last));
  };
  if (!open_sessions(o, o.conns, make, loop, &sessions, &r.error)) return r;
  r.ok = loop.run(raw(sessions), deadline);
  if (!r.ok) r.error = loop.error();
  // Computed from the size asked for, not from bytes counted: 4 connections of 1048576 bytes give
  // 4 MiB.
  r.amount = static_cast<double>(o.blob) * o.conns / 1048576.0;
  r.end = last;
  return r;
}

}  // namespace loadgen
