// Ingest load: each connection streams 64-byte lines (62 payload bytes plus
// CRLF), half-closes, and checks the server's "<lines> <bytes>" summary.
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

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

// The pattern in a memory file, for --sendfile: the kernel copies the lines
// from its page cache into the socket, so the client spends no user-space
// copy on them. -1 when the file cannot be made.
int pattern_file() {
  static const int fd = [] {
    const int f = memfd_create("loadgen-ingest", MFD_CLOEXEC);
    if (f < 0) return -1;
    const std::string& p = pattern();
    if (write(f, p.data(), p.size()) != static_cast<ssize_t>(p.size())) {
      close(f);
      return -1;
    }
    return f;
  }();
  return fd;
}

class IngestSession : public Session {
 public:
  IngestSession(int fd, uint64_t lines, bool handshake, bool use_file, double* last_summary)
      : Session(fd),
        file_(use_file ? pattern_file() : -1),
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
      ssize_t w = send_from(p, want);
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
  ssize_t send_from(const std::string& p, std::size_t want) {
    if (file_ < 0) return send(fd(), p.data() + pos_, want, MSG_NOSIGNAL);
    off_t at = static_cast<off_t>(pos_);
    return sendfile(fd(), file_, &at, want);
  }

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

  int file_;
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
  if (o.sendfile && pattern_file() < 0) {
    r.error = std::string("memfd_create: ") + std::strerror(errno);
    return r;
  }
  auto make = [&](int fd) {
    return std::unique_ptr<Session>(new IngestSession(fd, lines, o.handshake, o.sendfile, &last));
  };
  if (!open_sessions(o, o.conns, make, loop, &sessions, &r.error)) return r;
  r.ok = loop.run(raw(sessions), deadline);
  if (!r.ok) r.error = loop.error();
  r.amount = static_cast<double>(lines * kLine * o.conns) / 1048576.0;
  r.end = last;
  return r;
}

}  // namespace loadgen
