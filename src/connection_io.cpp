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
  reads_through_library_ = true;
  const int fd = state_.fd();
  loop_port* port = port_;
  const ssize_t n = input_.fill(port_->read_block(), [fd, port](char* buf, std::size_t room) {
    return port->read_socket(fd, buf, room);
  });
  if (n <= 0) {
    note_empty_read(n);
    return 0;
  }
  wire_read_ += static_cast<std::uint64_t>(n);
  last_read_full_ = static_cast<std::size_t>(n) == read_ahead::kSize;
  return static_cast<std::size_t>(n);
}

int connection::fill_from_socket(char* buf, unsigned int len) {
  // Outside a loop nobody else knows the bytes are here: read only what was
  // asked for. A caller asking for a block's worth or more gets it directly.
  if (port_ != nullptr && len < read_ahead::kSize) {
    return fill_block() > 0 ? serve_buffered(buf, len, true) : 0;
  }
  const std::size_t want = clamp_offer(len);
  reads_through_library_ = true;
  const ssize_t n = port_ != nullptr ? port_->read_socket(state_.fd(), buf, want)
                                     : socket_ops::read_some(state_.fd(), buf, want);
  if (n <= 0) {
    note_empty_read(n);
    return 0;
  }
  wire_read_ += static_cast<std::uint64_t>(n);
  last_read_full_ = static_cast<std::size_t>(n) == want;
  return static_cast<int>(n);
}

bool connection::read_in_place(std::string_view* bytes) {
  // The read-ahead of a TLS connection holds wire bytes, not the plaintext.
  if (port_ == nullptr || tls_) return false;
  if (input_.empty() && state_.has_socket() && !state_.end_seen() && state_.error() == 0) {
    fill_block();
  }
  *bytes = peek_in_place();
  return true;
}

// What the loop's poller received for the socket joins the unread input,
// after what is already there: from here on the socket is read directly.
void connection::stop_receiving() {
  if (port_ == nullptr || !port_->receiving(slot_)) return;
  std::string bytes;
  port_->stop_receiving(slot_, bytes);
  wire_read_ += bytes.size();
  input_.append(bytes);
}

int connection::recv(char* buf, unsigned int len, int flags) {
  if (len == 0) return 0;
  if (tls_) return tls_recv(buf, len, flags);
  // A peek, or any other flag, is the socket's to answer.
  if (flags != 0) stop_receiving();
  if (!input_.empty()) return serve_buffered(buf, len, (flags & MSG_PEEK) == 0);
  if (!state_.has_socket() || state_.end_seen() || state_.error() != 0) return 0;
  if (flags == 0) return fill_from_socket(buf, len);
  const ssize_t n = socket_ops::recv_flags(state_.fd(), buf, clamp_offer(len), flags);
  if (n > 0 && (flags & MSG_PEEK) == 0) wire_read_ += static_cast<std::uint64_t>(n);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) record_eof();
  if (n < 0 && !socket_ops::would_block(errno)) record_error(errno);
  return 0;
}

// --- send

// With send(2) always: reached only with nothing gathered and no send of the
// loop's going on, so that the bytes leave after every byte before them.
int connection::write_now(const char* buf, std::size_t len) {
  ASYNCHAT_DCHECK(sending_ == 0, "connection: a send(2) while the loop's send is going on");
  const ssize_t n = socket_ops::send_some(state_.fd(), buf, len);
  if (n >= 0) {
    wire_written_ += static_cast<std::uint64_t>(n);
    if (tls_) tls_->settle(wire_written_);
    output_.set_socket_full(static_cast<std::size_t>(n) < len);
    return static_cast<int>(n);
  }
  if (socket_ops::would_block(errno)) {
    output_.set_socket_full(true);
  } else {
    record_error(errno);
  }
  return 0;
}

bool connection::flush() {
  return ring_sends() ? ring_flush() : flush_now();
}

bool connection::flush_now() {
  settle_send(true);
  while (!output_.empty()) {
    const int n = write_now(output_.data(), output_.size());
    if (n <= 0) break;
    output_.taken(static_cast<std::size_t>(n));
  }
  return output_.empty();
}

// Inside the loop's handlers: small offers are gathered and written once the
// handler returns; a large one with nothing gathered before it goes to the
// socket now, and what the socket does not take stays with the caller.
// With ring sends the same: a large offer with nothing before it (nothing
// gathered, no send of the loop's going on) goes to the socket with send(2),
// uncopied, as much as the socket takes; the gathered rest goes through the
// loop's send, which counts against the limit until it ends.
int connection::gather(const char* buf, std::size_t len) {
  if (output_.empty() && sending_ == 0 && len >= kWriteThrough) return write_now(buf, len);
  if (output_.socket_full()) return 0;
  const std::size_t limit = dispatcher::kGatherLimit - std::min(dispatcher::kGatherLimit, sending_);
  return static_cast<int>(output_.append_within(buf, len, limit));
}

int connection::plain_send(const char* buf, std::size_t offer, int flags) {
  if (offer == 0) return 0;
  if (flags == 0 && output_.gathering()) return gather(buf, offer);
  // Outside the loop's handlers (or with special flags) the bytes go to the
  // socket now with send(2), after whatever was gathered before them; with
  // ring sends, only once the loop's send has ended (a send with special
  // flags ends it first).
  if (!(flags == 0 ? flush() : flush_now())) return 0;
  if (flags == 0) return write_now(buf, offer);
  const ssize_t n = socket_ops::send_flags(state_.fd(), buf, offer, flags);
  if (n < 0 && !socket_ops::would_block(errno)) record_error(errno);
  const int accepted = n > 0 ? static_cast<int>(n) : 0;
  wire_written_ += static_cast<std::uint64_t>(accepted);
  return accepted;
}

int connection::send(const char* buf, unsigned int len, int flags) {
  if (!state_.has_socket() || !state_.connected() || state_.error() != 0 || len == 0) return 0;
  const std::size_t offer = clamp_offer(len);
  int accepted = 0;
  if (tls_ && tls_->output) {
    accepted = tls_send(buf, offer);
  } else if (tls_ && tls_->switch_at != tls_link::kUnknown) {
    // STARTTLS: plaintext up to the switch point, and the records start there.
    const std::uint64_t before_switch = tls_->switch_at - app_accepted_;
    accepted = plain_send(
        buf, static_cast<std::size_t>(std::min<std::uint64_t>(offer, before_switch)), flags);
    if (state_.error() != 0) return 0;
    app_accepted_ += static_cast<std::uint64_t>(accepted);
    if (app_accepted_ == tls_->switch_at) {
      begin_tls_output();
      tls_activate();
    }
    return accepted;
  } else {
    accepted = plain_send(buf, offer, flags);
  }
  if (state_.error() != 0) return 0;
  app_accepted_ += static_cast<std::uint64_t>(accepted);
  return accepted;
}

int connection::send_file(int file_fd, std::uint64_t offset, std::size_t len) {
  if (!can_send_files()) {
    errno = tls_ ? EOPNOTSUPP : ENOTCONN;
    return state_.has_socket() && state_.connected() && state_.error() == 0 ? -1 : 0;
  }
  if (len == 0) return 0;
  const int fd = state_.fd();
  // The file's bytes go by sendfile(2), after the loop's send has ended.
  settle_send(true);
  if (state_.error() != 0) return 0;
  // Gathered bytes go first, marked as more to come, so that a response's
  // head and the first bytes of its file leave in the same segments.
  while (!output_.empty()) {
    const ssize_t n = socket_ops::send_flags(fd, output_.data(), output_.size(), MSG_MORE);
    if (n <= 0) {
      if (n < 0 && !socket_ops::would_block(errno)) record_error(errno);
      output_.set_socket_full(true);
      return 0;
    }
    wire_written_ += static_cast<std::uint64_t>(n);
    output_.taken(static_cast<std::size_t>(n));
  }
  const std::size_t offer = std::min(len, static_cast<std::size_t>(INT_MAX));
  const ssize_t n = socket_ops::send_file(fd, file_fd, offset, offer);
  if (n > 0) {
    wire_written_ += static_cast<std::uint64_t>(n);
    app_accepted_ += static_cast<std::uint64_t>(n);
    output_.set_socket_full(static_cast<std::size_t>(n) < offer);
    return static_cast<int>(n);
  }
  if (n == 0) {
    // The file ends before the bytes the caller offered.
    errno = ENODATA;
    return -1;
  }
  if (socket_ops::would_block(errno)) {
    output_.set_socket_full(true);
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
