#include "asynchat/dispatcher.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iostream>
#include <memory>

#include <sys/socket.h>
#include <unistd.h>

#include "asynchat/event_loop.h"
#include "read_ahead.h"
#include "socket_ops.h"

namespace {

// A send this large, with nothing gathered before it, is written at once
// rather than copied.
constexpr std::size_t kWriteThrough = std::size_t{16} * 1024;

// One call never reports more than an int can hold.
std::size_t clamp_offer(unsigned int len) {
  return std::min<std::size_t>(len, static_cast<std::size_t>(INT_MAX));
}

}  // namespace

dispatcher::read_ahead& dispatcher::read_block() {
  return *loop_->read_block_;
}

dispatcher::dispatcher() : fd(-1), accepting(false), connected(false) {}

dispatcher::dispatcher(int fd_in) : dispatcher() {
  adopt(fd_in, true, false);
}

dispatcher::~dispatcher() {
  if (fd >= 0) close();
  release_read_ahead();
  if (loop_ != nullptr) loop_->detach(this);
}

// --- default handlers

bool dispatcher::readable() {
  return connected || accepting;
}

bool dispatcher::writable() {
  return false;
}

void dispatcher::handle_connect() {
  std::cerr << fd << ":unhandled connect" << std::endl;
}

void dispatcher::handle_read() {}

void dispatcher::handle_write() {}

void dispatcher::handle_close() {
  std::cerr << fd << ":unhandled close" << std::endl;
}

void dispatcher::handle_accept() {
  std::cerr << fd << ":unhandled accept" << std::endl;
}

void dispatcher::handle_error(int code) {
  const char* text = std::strerror(errno);
  std::cerr << fd << ":unhandled error:" << code << " error: " << text << std::endl;
}

// --- socket state

void dispatcher::notify_loop() {
  loop_->mark_dirty(this);
}

void dispatcher::reset_socket_state() {
  connecting_ = eof_ = eof_reported_ = error_reported_ = false;
  accept_paused_ = accepted_one_ = last_read_full_ = false;
  out_blocked_ = abort_on_close_ = false;
  error_ = 0;
  release_read_ahead();
  spill_.clear();
  spill_pos_ = 0;
  out_pending_.clear();
  out_pos_ = 0;
  bytes_written_ = 0;
}

void dispatcher::adopt(int new_fd, bool is_connected, bool is_accepting) {
  if (fd >= 0) close();
  reset_socket_state();
  if (new_fd >= 0) socket_ops::make_nonblocking_cloexec(new_fd);
  fd = new_fd;
  connected = is_connected;
  accepting = is_accepting;
  if (loop_ != nullptr) loop_->descriptor_changed(this);
}

void dispatcher::set_socket(int new_fd) {
  connect_to_.clear();
  adopt(new_fd, true, false);
}

void dispatcher::record_error(int code) {
  if (error_ == 0) error_ = code;
  // Met outside the handlers, the error must still reach handle_error().
  if (loop_ != nullptr && !gathering_) notify_loop();
  // Nothing is written after a hard error.
  out_pending_.clear();
  out_pos_ = 0;
}

void dispatcher::record_eof() {
  eof_ = true;
  // Met outside the handlers, the end of stream must still reach
  // handle_close().
  if (loop_ != nullptr && !gathering_) notify_loop();
}

bool dispatcher::set_nodelay(bool on) {
  return socket_ops::set_nodelay(fd, on);
}

uint16_t dispatcher::local_port() const {
  return socket_ops::local_port(fd);
}

// --- receive

bool dispatcher::has_buffered_input() const {
  if (spill_pos_ < spill_.size()) return true;
  return borrowed_ != nullptr && borrowed_->owner == this && borrowed_->pos < borrowed_->len;
}

void dispatcher::release_read_ahead() {
  if (borrowed_ != nullptr && borrowed_->owner == this) borrowed_->owner = nullptr;
  borrowed_ = nullptr;
}

void dispatcher::spill_read_ahead() {
  if (borrowed_ == nullptr || borrowed_->owner != this) return;
  read_ahead& block = *borrowed_;
  spill_.erase(0, spill_pos_);
  spill_pos_ = 0;
  spill_.append(block.buf + block.pos, block.len - block.pos);
  release_read_ahead();
}

std::string dispatcher::take_buffered_input() {
  spill_read_ahead();
  std::string out = spill_.substr(std::min(spill_pos_, spill_.size()));
  spill_.clear();
  spill_pos_ = 0;
  return out;
}

int dispatcher::serve_buffered(char* buf, unsigned int len, bool consume) {
  if (spill_pos_ < spill_.size()) {
    const std::size_t n = std::min<std::size_t>(clamp_offer(len), spill_.size() - spill_pos_);
    std::memcpy(buf, spill_.data() + spill_pos_, n);
    if (!consume) return static_cast<int>(n);
    spill_pos_ += n;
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

int dispatcher::fill_from_socket(char* buf, unsigned int len) {
  // Outside a loop nobody else knows the bytes are here: read only what was
  // asked for. A caller asking for a block's worth or more gets it directly.
  const bool direct = loop_ == nullptr || len >= read_ahead::kSize;
  read_ahead* block = direct ? nullptr : &read_block();
  if (!direct && block->owner != nullptr && block->owner != this) block->owner->spill_read_ahead();
  char* target = direct ? buf : block->buf;
  const std::size_t want = direct ? clamp_offer(len) : read_ahead::kSize;
  const ssize_t n = socket_ops::read_some(fd, target, want);
  if (n > 0) {
    last_read_full_ = static_cast<std::size_t>(n) == want;
    if (direct) return static_cast<int>(n);
    block->owner = this;
    block->pos = 0;
    block->len = static_cast<std::size_t>(n);
    borrowed_ = block;
    return serve_buffered(buf, len, true);
  }
  last_read_full_ = false;
  if (n == 0) {
    record_eof();
  } else if (!socket_ops::would_block(errno)) {
    record_error(errno);
  }
  return 0;
}

int dispatcher::recv(char* buf, unsigned int len, int flags) {
  if (len == 0) return 0;
  if (has_buffered_input()) return serve_buffered(buf, len, (flags & MSG_PEEK) == 0);
  if (fd < 0 || eof_ || error_ != 0) return 0;
  if (flags != 0) {
    const ssize_t n = socket_ops::recv_flags(fd, buf, clamp_offer(len), flags);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) record_eof();
    if (n < 0 && !socket_ops::would_block(errno)) record_error(errno);
    return 0;
  }
  return fill_from_socket(buf, len);
}

// --- send

int dispatcher::send_now(const char* buf, std::size_t len) {
  const ssize_t n = socket_ops::send_some(fd, buf, len);
  if (n >= 0) {
    bytes_written_ += static_cast<std::uint64_t>(n);
    if (static_cast<std::size_t>(n) < len) out_blocked_ = true;
    return static_cast<int>(n);
  }
  if (socket_ops::would_block(errno)) {
    out_blocked_ = true;
  } else {
    record_error(errno);
  }
  return 0;
}

bool dispatcher::flush_output() {
  while (has_pending_output()) {
    const int n = send_now(out_pending_.data() + out_pos_, pending_output_size());
    if (n <= 0) break;
    out_pos_ += static_cast<std::size_t>(n);
  }
  if (!has_pending_output()) {
    out_pending_.clear();
    out_pos_ = 0;
    out_blocked_ = false;
    return true;
  }
  return false;
}

// Inside the loop's handlers: small offers are gathered and written once the
// handler returns; a large one with nothing gathered before it goes to the
// socket now, and what the socket does not take stays with the caller.
int dispatcher::gather(const char* buf, std::size_t len) {
  if (!has_pending_output() && len >= kWriteThrough) return send_now(buf, len);
  if (out_blocked_) return 0;
  const std::size_t room = kGatherLimit - std::min(kGatherLimit, pending_output_size());
  const std::size_t take = std::min(len, room);
  out_pending_.append(buf, take);
  return static_cast<int>(take);
}

int dispatcher::send(const char* buf, unsigned int len, int flags) {
  if (fd < 0 || !connected || error_ != 0 || len == 0) return 0;
  const std::size_t offer = clamp_offer(len);
  int accepted = 0;
  if (flags != 0 || !gathering_) {
    // Outside the loop's handlers (or with special flags) the bytes go to the
    // socket now, after whatever was gathered before them.
    if (!flush_output()) return 0;
    if (flags == 0) {
      accepted = send_now(buf, offer);
    } else {
      const ssize_t n = socket_ops::send_flags(fd, buf, offer, flags);
      if (n < 0 && !socket_ops::would_block(errno)) record_error(errno);
      accepted = n > 0 ? static_cast<int>(n) : 0;
      bytes_written_ += static_cast<std::uint64_t>(accepted);
    }
  } else {
    accepted = gather(buf, offer);
  }
  if (error_ != 0) return 0;
  bytes_accepted_ += static_cast<std::uint64_t>(accepted);
  return accepted;
}

// --- close

void dispatcher::close() {
  const int old_fd = fd;
  const bool was_connected = connected;
  fd = -1;
  accepting = false;
  connected = false;
  connecting_ = false;
  connect_to_.clear();
  release_read_ahead();
  spill_.clear();
  spill_pos_ = 0;
  if (old_fd < 0) {
    // A channel that never got a socket (its connect failed before one was
    // made) is finished all the same: an owning loop must still destroy it.
    if (loop_ != nullptr) loop_->release_descriptor(this, -1, close_mode::now, false, {});
    return;
  }
  std::string pending;
  if (has_pending_output()) pending.assign(out_pending_, out_pos_, std::string::npos);
  out_pending_.clear();
  out_pos_ = 0;
  close_mode mode = close_mode::now;
  if (abort_on_close_) {
    mode = close_mode::reset;
  } else if (was_connected && error_ == 0) {
    mode = close_mode::graceful;
  }
  abort_on_close_ = false;
  if (loop_ != nullptr) {
    loop_->release_descriptor(this, old_fd, mode, eof_, std::move(pending));
    return;
  }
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

void dispatcher::abort_connection() {
  if (fd < 0) return;
  abort_on_close_ = true;
  close();
}

dispatcher::released_socket dispatcher::release_socket() {
  released_socket out;
  if (fd < 0) return out;
  out.unread = take_buffered_input();
  if (connected && error_ == 0) flush_output();
  if (has_pending_output()) out.unsent.assign(out_pending_, out_pos_, std::string::npos);
  out.fd = fd;
  fd = -1;
  accepting = false;
  connected = false;
  connecting_ = false;
  connect_to_.clear();
  reset_socket_state();
  // The loop forgets the descriptor (it leaves epoll) without closing it.
  if (loop_ != nullptr) loop_->release_descriptor(this, -1, close_mode::now, false, {});
  return out;
}

// --- listen, accept, connect

bool dispatcher::listen(const std::string& host, uint16_t port, const listen_options& options) {
  std::string why;
  const int s = socket_ops::tcp_listener(host, port, options.backlog, options.reuse_port, &why);
  if (s < 0) {
    const int code = errno;
    error_text_ = why;
    errno = code;
    return false;
  }
  error_text_.clear();
  connect_to_.clear();
  adopt(s, false, true);
  return true;
}

bool dispatcher::listen_unix(const std::string& path, int backlog) {
  const int s = socket_ops::unix_listener(path, backlog);
  if (s < 0) {
    const int code = errno;
    error_text_ = path + ": " + std::strerror(code);
    errno = code;
    return false;
  }
  error_text_.clear();
  connect_to_.clear();
  adopt(s, false, true);
  return true;
}

int dispatcher::accept() {
  if (fd < 0 || !accepting) return -1;
  const int s = socket_ops::accept_one(fd);
  if (s >= 0) {
    accepted_one_ = true;
    return s;
  }
  if (socket_ops::out_of_descriptors(errno) && loop_ != nullptr) {
    accept_paused_ = true;
    loop_->pause_accepting(this);
  }
  return -1;
}

void dispatcher::fail_connect(const std::string& where, int code) {
  error_text_ = where + ": " + std::strerror(code);
  // Leaves no socket behind; an owning loop then destroys the channel.
  close();
  errno = code;
}

// Starts a connect to the next address that takes one. Returns false, with
// errno set, once none is left.
bool dispatcher::connect_next() {
  int code = ECONNREFUSED;
  while (connect_next_ < connect_to_.size()) {
    const socket_ops::address& addr = connect_to_[connect_next_++];
    const int s = socket_ops::stream_socket(addr.family());
    if (s < 0) {
      code = errno;
      continue;
    }
    std::vector<socket_ops::address> candidates = std::move(connect_to_);
    adopt(s, false, false);
    connect_to_ = std::move(candidates);
    if (socket_ops::connect_to(s, addr.data(), addr.size())) {
      // Even a connect that completed at once is reported by the loop, so that
      // handle_connect() always runs from the loop and never from inside here.
      connecting_ = true;
      update_interest();
      return true;
    }
    code = errno;
  }
  errno = code;
  return false;
}

bool dispatcher::retry_connect() {
  return connect_next_ < connect_to_.size() && connect_next();
}

bool dispatcher::connect(const std::string& host, uint16_t port) {
  socket_ops::lookup found = socket_ops::resolve(host, port, false);
  if (!found.ok()) {
    const int code = found.as_errno();
    fail_connect(host, code);
    error_text_ = found.describe(host);
    return false;
  }
  connect_to_ = std::move(found.addresses);
  connect_next_ = 0;
  connect_host_ = socket_ops::host_port(host, port);
  if (connect_next()) {
    error_text_.clear();
    return true;
  }
  fail_connect(connect_host_, errno);
  return false;
}

bool dispatcher::connect_unix(const std::string& path) {
  socket_ops::address addr;
  if (!socket_ops::unix_address(path, &addr)) {
    fail_connect(path, errno);
    return false;
  }
  connect_to_.assign(1, addr);
  connect_next_ = 0;
  connect_host_ = path;
  if (connect_next()) {
    error_text_.clear();
    return true;
  }
  fail_connect(path, errno);
  return false;
}
