// The connection's input and output: reading through the read-ahead (and in
// place), gathering and writing output, sending files.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "check.h"
#include "connection.h"
#include "loop_impl.h"
#include "read_ahead.h"

namespace asynchat::detail {
namespace {

// A send this large, with nothing gathered before it, is written at once
// rather than copied.
constexpr std::size_t kWriteThrough = std::size_t{16} * 1024;

// One call never reports more than an int can hold.
std::size_t clamp_offer(unsigned int len) {
  return std::min<std::size_t>(len, static_cast<std::size_t>(INT_MAX));
}

}  // namespace

// --- receive

bool connection::has_buffered_input() const {
  if (!tls_) return wire_buffered();
  switch (tls_->phase) {
    case tls_phase::handshaking:
      return wire_buffered();
    case tls_phase::established:
      return tls_->session->pending() > 0 || wire_buffered();
    case tls_phase::waiting:
    case tls_phase::ended:
      break;
  }
  return false;
}

bool connection::wire_buffered() const {
  if (spill_pos_ < spill_.size()) return true;
  return borrowed_ != nullptr && borrowed_->owner == this && borrowed_->pos < borrowed_->len;
}

void connection::release_read_ahead() {
  if (borrowed_ != nullptr && borrowed_->owner == this) borrowed_->owner = nullptr;
  borrowed_ = nullptr;
}

void connection::spill_read_ahead() {
  if (borrowed_ == nullptr || borrowed_->owner != this) return;
  read_ahead& block = *borrowed_;
  spill_.erase(0, spill_pos_);
  spill_pos_ = 0;
  spill_.append(block.buf + block.pos, block.len - block.pos);
  release_read_ahead();
}

void connection::discard_wire_input() {
  release_read_ahead();
  spill_.clear();
  spill_pos_ = 0;
}

std::string connection::take_buffered_input() {
  spill_read_ahead();
  std::string out = spill_.substr(std::min(spill_pos_, spill_.size()));
  spill_.clear();
  spill_pos_ = 0;
  return out;
}

int connection::serve_buffered(char* buf, unsigned int len, bool consume) {
  if (spill_pos_ < spill_.size()) {
    const std::size_t n = std::min<std::size_t>(clamp_offer(len), spill_.size() - spill_pos_);
    std::memcpy(buf, spill_.data() + spill_pos_, n);
    if (consume) spill_pos_ += n;
    if (spill_pos_ == spill_.size()) {
      spill_.clear();
      spill_pos_ = 0;
    }
    return static_cast<int>(n);
  }
  read_ahead& block = *borrowed_;
  const std::size_t n = std::min<std::size_t>(clamp_offer(len), block.len - block.pos);
  std::memcpy(buf, block.buf + block.pos, n);
  if (!consume) return static_cast<int>(n);
  block.pos += n;
  if (block.pos == block.len) release_read_ahead();
  return static_cast<int>(n);
}

// Records what a socket read that brought nothing means.
void connection::note_empty_read(ssize_t n) {
  last_read_full_ = false;
  if (n == 0) {
    // Under TLS the session tells a clean end (close_notify) from a cut one.
    if (tls_) {
      tls_->wire_eof = true;
    } else {
      record_eof();
    }
  } else if (!socket_ops::would_block(errno)) {
    record_error(errno);
  }
}

std::size_t connection::fill_block() {
  read_ahead& block = reg.loop->read_block();
  if (block.owner != nullptr && block.owner != this) block.owner->spill_read_ahead();
  const ssize_t n = socket_ops::read_some(fd_, block.buf, read_ahead::kSize);
  if (n <= 0) {
    note_empty_read(n);
    return 0;
  }
  bytes_read_ += static_cast<std::uint64_t>(n);
  last_read_full_ = static_cast<std::size_t>(n) == read_ahead::kSize;
  block.owner = this;
  block.pos = 0;
  block.len = static_cast<std::size_t>(n);
  borrowed_ = &block;
  return block.len;
}

int connection::fill_from_socket(char* buf, unsigned int len) {
  // Outside a loop nobody else knows the bytes are here: read only what was
  // asked for. A caller asking for a block's worth or more gets it directly.
  if (reg.loop != nullptr && len < read_ahead::kSize) {
    return fill_block() > 0 ? serve_buffered(buf, len, true) : 0;
  }
  const std::size_t want = clamp_offer(len);
  const ssize_t n = socket_ops::read_some(fd_, buf, want);
  if (n <= 0) {
    note_empty_read(n);
    return 0;
  }
  bytes_read_ += static_cast<std::uint64_t>(n);
  last_read_full_ = static_cast<std::size_t>(n) == want;
  return static_cast<int>(n);
}

bool connection::read_in_place(std::string_view* bytes) {
  // The read-ahead of a TLS connection holds wire bytes, not the plaintext.
  if (reg.loop == nullptr || tls_) return false;
  if (!has_buffered_input() && fd_ >= 0 && !end_seen_ && error_ == 0) fill_block();
  *bytes = peek_in_place();
  return true;
}

// Under TLS the read-ahead holds the session's wire bytes: none of them is
// ever plaintext to frame, so a channel that starts TLS from one of its
// callbacks finds the view empty from then on and its pass ends there.
std::string_view connection::peek_in_place() const {
  if (tls_) return {};
  if (spill_pos_ < spill_.size()) {
    return std::string_view(spill_).substr(spill_pos_);
  }
  if (borrowed_ == nullptr || borrowed_->owner != this) return {};
  return std::string_view(borrowed_->buf + borrowed_->pos, borrowed_->len - borrowed_->pos);
}

void connection::consume_in_place(std::size_t n) {
  if (tls_) return;
  if (spill_pos_ < spill_.size()) {
    spill_pos_ += std::min(n, spill_.size() - spill_pos_);
    if (spill_pos_ == spill_.size()) {
      spill_.clear();
      spill_pos_ = 0;
    }
    return;
  }
  if (borrowed_ == nullptr || borrowed_->owner != this) return;
  borrowed_->pos += std::min(n, borrowed_->len - borrowed_->pos);
  if (borrowed_->pos == borrowed_->len) release_read_ahead();
}

int connection::recv(char* buf, unsigned int len, int flags) {
  if (len == 0) return 0;
  if (tls_) return tls_recv(buf, len, flags);
  if (has_buffered_input()) return serve_buffered(buf, len, (flags & MSG_PEEK) == 0);
  if (fd_ < 0 || end_seen_ || error_ != 0) return 0;
  if (flags == 0) return fill_from_socket(buf, len);
  const ssize_t n = socket_ops::recv_flags(fd_, buf, clamp_offer(len), flags);
  if (n > 0 && (flags & MSG_PEEK) == 0) bytes_read_ += static_cast<std::uint64_t>(n);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) record_eof();
  if (n < 0 && !socket_ops::would_block(errno)) record_error(errno);
  return 0;
}

// --- send

int connection::write_now(const char* buf, std::size_t len) {
  const ssize_t n = socket_ops::send_some(fd_, buf, len);
  if (n >= 0) {
    bytes_written_ += static_cast<std::uint64_t>(n);
    if (tls_) tls_settle();
    out_blocked_ = static_cast<std::size_t>(n) < len;
    return static_cast<int>(n);
  }
  if (socket_ops::would_block(errno)) {
    out_blocked_ = true;
  } else {
    record_error(errno);
  }
  return 0;
}

bool connection::flush() {
  while (has_pending_output()) {
    const int n = write_now(out_pending_.data() + out_pos_, pending_output_size());
    if (n <= 0) break;
    out_pos_ += static_cast<std::size_t>(n);
  }
  if (has_pending_output()) return false;
  // Written out: an idle connection keeps no gathered storage.
  std::string().swap(out_pending_);
  out_pos_ = 0;
  return true;
}

// Inside the loop's handlers: small offers are gathered and written once the
// handler returns; a large one with nothing gathered before it goes to the
// socket now, and what the socket does not take stays with the caller.
int connection::gather(const char* buf, std::size_t len) {
  if (!has_pending_output() && len >= kWriteThrough) return write_now(buf, len);
  if (out_blocked_) return 0;
  const std::size_t limit = dispatcher::kGatherLimit;
  const std::size_t take = std::min(len, limit - std::min(limit, pending_output_size()));
  out_pending_.append(buf, take);
  return static_cast<int>(take);
}

int connection::plain_send(const char* buf, std::size_t offer, int flags) {
  if (offer == 0) return 0;
  if (flags == 0 && gathering_) return gather(buf, offer);
  // Outside the loop's handlers (or with special flags) the bytes go to the
  // socket now, after whatever was gathered before them.
  if (!flush()) return 0;
  if (flags == 0) return write_now(buf, offer);
  const ssize_t n = socket_ops::send_flags(fd_, buf, offer, flags);
  if (n < 0 && !socket_ops::would_block(errno)) record_error(errno);
  const int accepted = n > 0 ? static_cast<int>(n) : 0;
  bytes_written_ += static_cast<std::uint64_t>(accepted);
  return accepted;
}

int connection::send(const char* buf, unsigned int len, int flags) {
  if (fd_ < 0 || !connected_ || error_ != 0 || len == 0) return 0;
  const std::size_t offer = clamp_offer(len);
  int accepted = 0;
  if (tls_ && tls_->output) {
    accepted = tls_send(buf, offer);
  } else if (tls_ && tls_->switch_at != tls_link::kUnknown) {
    // STARTTLS: plaintext up to the switch point, and the records start there.
    const std::uint64_t before_switch = tls_->switch_at - bytes_accepted_;
    accepted = plain_send(
        buf, static_cast<std::size_t>(std::min<std::uint64_t>(offer, before_switch)), flags);
    if (error_ != 0) return 0;
    bytes_accepted_ += static_cast<std::uint64_t>(accepted);
    if (bytes_accepted_ == tls_->switch_at) {
      begin_tls_output();
      tls_activate();
    }
    return accepted;
  } else {
    accepted = plain_send(buf, offer, flags);
  }
  if (error_ != 0) return 0;
  bytes_accepted_ += static_cast<std::uint64_t>(accepted);
  return accepted;
}

bool connection::can_send_files() const {
  return fd_ >= 0 && connected_ && error_ == 0 && !tls_;
}

int connection::send_file(int file_fd, std::uint64_t offset, std::size_t len) {
  if (!can_send_files()) {
    errno = tls_ ? EOPNOTSUPP : ENOTCONN;
    return fd_ >= 0 && connected_ && error_ == 0 ? -1 : 0;
  }
  if (len == 0) return 0;
  // Gathered bytes go first, marked as more to come, so that a response's
  // head and the first bytes of its file leave in the same segments.
  while (has_pending_output()) {
    const ssize_t n = socket_ops::send_flags(fd_, out_pending_.data() + out_pos_,
                                             pending_output_size(), MSG_MORE);
    if (n <= 0) {
      if (n < 0 && !socket_ops::would_block(errno)) record_error(errno);
      out_blocked_ = true;
      return 0;
    }
    bytes_written_ += static_cast<std::uint64_t>(n);
    out_pos_ += static_cast<std::size_t>(n);
  }
  std::string().swap(out_pending_);
  out_pos_ = 0;
  const std::size_t offer = std::min(len, static_cast<std::size_t>(INT_MAX));
  const ssize_t n = socket_ops::send_file(fd_, file_fd, offset, offer);
  if (n > 0) {
    bytes_written_ += static_cast<std::uint64_t>(n);
    bytes_accepted_ += static_cast<std::uint64_t>(n);
    out_blocked_ = static_cast<std::size_t>(n) < offer;
    return static_cast<int>(n);
  }
  if (n == 0) {
    // The file ends before the bytes the caller offered.
    errno = ENODATA;
    return -1;
  }
  if (socket_ops::would_block(errno)) {
    out_blocked_ = true;
    return 0;
  }
  // A socket that failed is the connection's error; anything else the file's.
  if (socket_ops::socket_failure(errno)) {
    record_error(errno);
    return 0;
  }
  return -1;
}

}  // namespace asynchat::detail
