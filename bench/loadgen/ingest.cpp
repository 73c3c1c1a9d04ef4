// Ingest load: each connection streams 64-byte lines (62 payload bytes plus
// CRLF), half-closes, and checks the server's "<lines> <bytes>" summary.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "modes.hpp"
#include "net.hpp"

namespace loadgen {

namespace {

constexpr std::size_t kLine = 64, kPayload = kLine - 2;
constexpr std::size_t kPattern = 4096 * kLine;  // a whole number of lines, so it tiles the stream

// Varied payloads so a server that frames by fixed offsets would miscount;
// none starts with '*' or spells a command.
const std::string& pattern() {
  static const std::string p = [] {
    std::string s;
    s.reserve(kPattern);
    for (std::size_t i = 0; s.size() < kPattern; i++) {
      for (std::size_t j = 0; j < kPayload; j++) s.push_back(static_cast<char>('a' + (i + j) % 26));
      s += "\r\n";
    }
    return s;
  }();
  return p;
}

class IngestSession : public Session {
 public:
  IngestSession(int fd, uint64_t lines, bool handshake, double* last_summary)
      : Session(fd),
        lines_(lines),
        left_(lines * kLine),
        expect_err_(handshake),
        last_summary_(last_summary) {}

  void start() override {
    if (expect_err_) queue("*1\r\n");
    on_writable();
  }

  // Streams straight from the shared pattern: no per-connection copy.
  void on_writable() override {
    if (!flush() || output_queued()) return;
    const std::string& p = pattern();
    while (left_ > 0) {
      std::size_t want = std::min<uint64_t>(left_, kPattern - pos_);
      ssize_t w = send(fd(), p.data() + pos_, want, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno != EAGAIN && errno != EINTR) fail(std::string("send: ") + std::strerror(errno));
        return;
      }
      left_ -= static_cast<uint64_t>(w);
      pos_ = (pos_ + static_cast<std::size_t>(w)) % kPattern;
      if (static_cast<std::size_t>(w) < want) return;  // socket buffer full
    }
    if (!shut_) {
      shut_ = true;
      half_close();
    }
  }

 private:
  bool wants_more_output() const override { return left_ > 0; }

  void on_line(std::string_view line) override {
    uint64_t n, bytes;
    if (expect_err_) {
      expect_err_ = false;
      if (line != "-ERR") fail("expected -ERR for the handshake line");
    } else if (summary_ || !parse_pair(line, &n, &bytes)) {
      fail("unexpected line: " + std::string(line.substr(0, 80)));
    } else if (n != lines_ || bytes != lines_ * kPayload) {
      fail("summary " + std::string(line) + " != " + std::to_string(lines_) + " " +
           std::to_string(lines_ * kPayload));
    } else {
      summary_ = true;
      *last_summary_ = now_seconds();
    }
  }

  void on_eof() override {
    if (summary_) return finish();
    fail("EOF before the summary");
  }

  uint64_t lines_, left_;
  std::size_t pos_ = 0;
  bool expect_err_, shut_ = false, summary_ = false;
  double* last_summary_;
};

}  // namespace

Result run_ingest(const Options& o, Loop& loop, double deadline) {
  Result r;
  uint64_t lines = static_cast<uint64_t>(o.mib * 1048576.0) / kLine;
  double last = 0;
  Sessions sessions;
  auto make = [&](int fd) {
    return std::unique_ptr<Session>(new IngestSession(fd, lines, o.handshake, &last));
  };
  if (!open_sessions(o, o.conns, make, loop, &sessions, &r.error)) return r;
  r.ok = loop.run(raw(sessions), deadline);
  if (!r.ok) r.error = loop.error();
  r.amount = static_cast<double>(lines * kLine * o.conns) / 1048576.0;
  r.end = last;
  return r;
}

}  // namespace loadgen
