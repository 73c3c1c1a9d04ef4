// The connection's socket operations: adopting and closing sockets, reading
// through the read-ahead, gathering and writing output, accepting and
// connecting.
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

read_ahead::~read_ahead() {
  if (owner != nullptr) owner->spill_read_ahead();
}

connection::connection(dispatcher& owner, int& fd, bool& accepting, bool& connected)
    : owner_(owner), fd_(fd), accepting_(accepting), connected_(connected) {
  set_fields(-1, false, false);
}

connection::~connection() {
  release_read_ahead();
}

void connection::set_fields(int fd, bool accepting, bool connected) {
  fd_ = fd;
  accepting_ = accepting;
  connected_ = connected;
}

void connection::notify_loop() {
  if (reg.loop != nullptr) reg.loop->mark_dirty(*this);
}

void connection::reset_socket_state() {
  error_ = 0;
  error_reported_ = end_seen_ = false;
  accept_paused_ = accepted_one_ = last_read_full_ = false;
  out_blocked_ = abort_on_close_ = clean_failure_ = false;
  release_read_ahead();
  spill_.clear();
  spill_pos_ = 0;
  out_pending_.clear();
  out_pos_ = 0;
  bytes_written_ = 0;
  tls_.reset();
}

// --- socket life

void connection::adopt(int fd, conn_state state) {
  // A TLS client waiting for its connect goes on to the next address's try.
  std::unique_ptr<tls_link> tls = state == conn_state::connecting ? take_waiting_tls() : nullptr;
  if (fd_ >= 0) close();
  reset_socket_state();
  tls_ = std::move(tls);
  if (fd >= 0) socket_ops::make_nonblocking_cloexec(fd);
  state_ = fd >= 0 ? state : conn_state::closed;
  set_fields(fd, state_ == conn_state::listening, state_ == conn_state::open);
  if (reg.loop != nullptr) reg.loop->socket_changed(*this);
  arm_guards();
}

void connection::close() {
  const int old_fd = fd_;
  const bool was_connected = connected_;
  // A connection that failed ends with a reset, so that its peer knows: a
  // plain close would read as a whole exchange. Only a failure the library
  // decided with nothing left to send (an idle timeout) ends gracefully.
  close_mode mode = close_mode::now;
  if (abort_on_close_) {
    mode = close_mode::reset;
  } else if (was_connected && (error_ == 0 || clean_failure_)) {
    mode = close_mode::graceful;
  } else if (was_connected) {
    mode = close_mode::reset;
  }
  clean_failure_ = false;
  // A graceful close of a TLS connection ends with a close_notify, written
  // after the output already accepted.
  if (tls_) tls_close(mode == close_mode::graceful && old_fd >= 0);
  set_fields(-1, false, false);
  state_ = conn_state::closed;
  attempt_.reset();
  disarm_guards();
  release_read_ahead();
  spill_.clear();
  spill_pos_ = 0;
  std::string pending;
  if (has_pending_output()) pending.assign(out_pending_, out_pos_, std::string::npos);
  out_pending_.clear();
  out_pos_ = 0;
  abort_on_close_ = false;
  // A dispatcher that never got a socket (its connect failed before one was
  // made) is finished all the same: an owning loop must still destroy it.
  if (reg.loop != nullptr) return reg.loop->release(*this, old_fd, mode, end_seen_, pending);
  if (old_fd < 0) return;
  // Without a loop nothing can wait for the socket: what it does not take
  // now is lost, and the peer must not mistake the result for a whole reply.
  if (mode == close_mode::graceful && !pending.empty()) {
    const ssize_t n = socket_ops::send_some(old_fd, pending.data(), pending.size());
    if (n < 0 || static_cast<std::size_t>(n) < pending.size()) mode = close_mode::reset;
  }
  if (mode == close_mode::reset) {
    socket_ops::abort_close(old_fd);
  } else {
    ::close(old_fd);
  }
}

void connection::abort() {
  if (fd_ < 0) return;
  abort_on_close_ = true;
  close();
}

dispatcher::released_socket connection::release() {
  dispatcher::released_socket out;
  if (fd_ < 0) return out;
  out.unread = take_buffered_input();
  gathering_ = false;
  if (connected_ && error_ == 0) flush();
  if (has_pending_output()) out.unsent.assign(out_pending_, out_pos_, std::string::npos);
  out.fd = fd_;
  set_fields(-1, false, false);
  state_ = conn_state::closed;
  attempt_.reset();
  disarm_guards();
  reset_socket_state();
  // The loop forgets the descriptor (it leaves the poller) without closing it.
  if (reg.loop != nullptr) reg.loop->release(*this, -1, close_mode::now, false, {});
  return out;
}

void connection::record_error(int code) {
  if (error_ == 0) {
    error_ = code;
    // Nothing is written after a hard error, so output still waiting here or
    // in the channel's queue is lost: the peer must see the connection fail
    // (a reset), whatever the error was (a local ENOBUFS or ENOMEM leaves
    // the connection itself intact, and a plain close would end it cleanly).
    if (output_backlog() > 0) abort_on_close_ = true;
  }
  // Met outside the handlers, the error must still reach handle_error().
  if (!gathering_) notify_loop();
  out_pending_.clear();
  out_pos_ = 0;
}

void connection::record_eof() {
  end_seen_ = true;
  if (state_ == conn_state::open) state_ = conn_state::peer_ended;
  // Met outside the handlers, the end of stream must still reach
  // handle_close().
  if (!gathering_) notify_loop();
}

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

std::string_view connection::peek_in_place() const {
  if (spill_pos_ < spill_.size()) {
    return std::string_view(spill_).substr(spill_pos_);
  }
  if (borrowed_ == nullptr || borrowed_->owner != this) return {};
  return std::string_view(borrowed_->buf + borrowed_->pos, borrowed_->len - borrowed_->pos);
}

void connection::consume_in_place(std::size_t n) {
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
  out_pending_.clear();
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
  if (reg.loop != nullptr) reg.loop->check_thread("dispatcher::send() called from another thread");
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
  if (reg.loop != nullptr)
    reg.loop->check_thread("dispatcher::send_file() called from another thread");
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
  out_pending_.clear();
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

// --- accept and connect

int connection::accept() {
  if (fd_ < 0 || state_ != conn_state::listening) return -1;
  const int s = socket_ops::accept_one(fd_);
  if (s >= 0) {
    accepted_one_ = true;
    return s;
  }
  if (socket_ops::out_of_descriptors(errno) && reg.loop != nullptr) {
    accept_paused_ = true;
    reg.loop->pause_accepting(*this);
  }
  return -1;
}

bool connection::start_connect(std::vector<socket_ops::address> addresses, std::string where) {
  auto attempt = std::make_unique<connect_attempt>();
  attempt->addresses = socket_ops::interleave_families(std::move(addresses));
  attempt->where = std::move(where);
  attempt_ = std::move(attempt);
  return connect_next();
}

// Puts the next attempt on the dispatcher's own socket: one already racing
// beside it, else a connect to the next address that takes one (which arms
// the fallback timer for the address after it).
bool connection::connect_next() {
  if (attempt_ && !attempt_->racers.empty()) {
    promote_racer(0);
    return true;
  }
  int code = ECONNREFUSED;
  while (attempt_ && attempt_->next < attempt_->addresses.size()) {
    const socket_ops::address addr = attempt_->addresses[attempt_->next++];
    const int s = socket_ops::stream_socket(addr.family());
    if (s < 0) {
      code = attempt_->last_error = errno;
      continue;
    }
    // adopt() closes the previous attempt's socket, which ends the attempt.
    std::unique_ptr<connect_attempt> attempt = std::move(attempt_);
    adopt(s, conn_state::connecting);
    attempt_ = std::move(attempt);
    if (socket_ops::connect_to(s, addr.data(), addr.size())) {
      arm_fallback();
      // Even a connect that completed at once is reported by the loop, so that
      // handle_connect() always runs from the loop and never from inside here.
      notify_loop();
      return true;
    }
    code = attempt_->last_error = errno;
  }
  errno = code;
  return false;
}

}  // namespace asynchat::detail
