/*
 * Moves bytes between one socket and a subclass's line handler. Each readable event does one recv,
 * whose bytes pass through on_bytes and feed_line to on_line, with an unfinished line kept in
 * partial_ until later reads complete it. Output collects in out_, and flush sends from out_off_
 * onward. A failure or finish() makes closed() true, which stops the framing loop.
 */
#include "session.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace loadgen {

namespace {
constexpr std::size_t kMaxLine = 1 << 20;  // replies are short; anything longer is a bug
}

Session::~Session() {
  if (fd_ >= 0) close(fd_);
}

void Session::fail(const std::string& why) {
  // The first error is kept, so follow-on failures cannot hide the cause.
  if (failed_) return;
  failed_ = true;
  error_ = why;
}

void Session::half_close() {
  if (shutdown(fd_, SHUT_WR) != 0) fail(std::string("shutdown: ") + std::strerror(errno));
}

bool Session::flush() {
  while (out_off_ < out_.size()) {
    ssize_t w = send(fd_, out_.data() + out_off_, out_.size() - out_off_, MSG_NOSIGNAL);
    if (w < 0) {
      // Unsent bytes stay behind out_off_, so wants_write() remains true and a later flush resumes
      // there.
      if (errno == EAGAIN || errno == EINTR) return true;
      fail(std::string("send: ") + std::strerror(errno));
      return false;
    }
    out_off_ += static_cast<std::size_t>(w);
  }
  out_.clear();
  out_off_ = 0;
  return true;
}

void Session::on_readable(char* scratch, std::size_t cap) {
  ssize_t n = recv(fd_, scratch, cap, 0);
  if (n > 0) {
    on_bytes(scratch, static_cast<std::size_t>(n));
  } else if (n == 0) {
    // Must precede on_eof(), whose default would otherwise record its vaguer message first.
    if (!partial_.empty()) fail("EOF inside a reply line");
    on_eof();
  } else if (errno != EAGAIN && errno != EINTR) {
    fail(std::string("recv: ") + std::strerror(errno));
  }
}

void Session::on_bytes(const char* p, std::size_t n) {
  while (n > 0 && !closed()) {
    std::size_t k = feed_line(p, n);
    p += k;
    n -= k;
  }
}

std::size_t Session::feed_line(const char* p, std::size_t n) {
  const void* lf = std::memchr(p, '\n', n);
  // For "1 2\r\n3" take is 5, leaving "3" for the next call.
  std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - p) + 1 : n;
  std::string_view line;
  if (partial_.empty() && lf) {
    line = std::string_view(p, take);  // common case: whole line inside this read, no copy
  } else {
    partial_.append(p, take);
    if (partial_.size() > kMaxLine) fail("reply line too long");
    if (!lf) return take;
    line = partial_;
  }
  if (line.size() < 2 || line[line.size() - 2] != '\r') {
    fail("reply line not ended by CRLF");
  } else {
    on_line(line.substr(0, line.size() - 2));
  }
  // line may view partial_, so it is cleared only after on_line returns.
  partial_.clear();
  return take;
}

// "12 34" gives 12 and 34; "12 34x" or an overflowing number returns false, though *a may already
// be written.
bool parse_pair(std::string_view line, uint64_t* a, uint64_t* b) {
  const char* end = line.data() + line.size();
  auto r1 = std::from_chars(line.data(), end, *a);
  if (r1.ec != std::errc() || r1.ptr == end || *r1.ptr != ' ') return false;
  auto r2 = std::from_chars(r1.ptr + 1, end, *b);
  return r2.ec == std::errc() && r2.ptr == end;
}

}  // namespace loadgen
