#include "asynchat/dispatcher.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

#include <sys/socket.h>
#include <unistd.h>

#include "asynchat/event_loop.h"
#include "read_ahead.h"
#include "socket_ops.h"

namespace {

// Output gathered inside the loop's handlers is written once the handlers
// return; past this many bytes send() accepts no more until the socket drains.
constexpr std::size_t kGatherLimit = std::size_t{256} * 1024;
// A send this large, with nothing gathered before it, is written at once
// rather than copied.
constexpr std::size_t kWriteThrough = std::size_t{16} * 1024;

}  // namespace

dispatcher::read_ahead& dispatcher::read_block() {
  if (loop_ != nullptr) return *loop_->read_block_;
  thread_local auto block = std::make_unique<read_ahead>();
  return *block;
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
  read_ahead& block = *borrowed_;
  spill_.erase(0, spill_pos_);
  spill_pos_ = 0;
  spill_.append(block.buf + block.pos, block.len - block.pos);
  release_read_ahead();
}

int dispatcher::serve_buffered(char* buf, unsigned int len) {
  if (spill_pos_ < spill_.size()) {
    const std::size_t n = std::min<std::size_t>(len, spill_.size() - spill_pos_);
    std::memcpy(buf, spill_.data() + spill_pos_, n);
    spill_pos_ += n;
    if (spill_pos_ == spill_.size()) {
      spill_.clear();
      spill_pos_ = 0;
    }
    return static_cast<int>(n);
  }
  read_ahead& block = *borrowed_;
  const std::size_t n = std::min<std::size_t>(len, block.len - block.pos);
  std::memcpy(buf, block.buf + block.pos, n);
  block.pos += n;
  if (block.pos == block.len) release_read_ahead();
  return static_cast<int>(n);
}

int dispatcher::fill_from_socket(char* buf, unsigned int len) {
  read_ahead& block = read_block();
  // A caller asking for a block's worth or more gets it directly.
  const bool direct = len >= read_ahead::kSize;
  if (!direct && block.owner != nullptr && block.owner != this) block.owner->spill_read_ahead();
  char* target = direct ? buf : block.buf;
  const std::size_t want = direct ? len : read_ahead::kSize;
  const ssize_t n = socket_ops::read_some(fd, target, want);
  if (n > 0) {
    last_read_full_ = static_cast<std::size_t>(n) == want;
    if (direct) return static_cast<int>(n);
    block.owner = this;
    block.pos = 0;
    block.len = static_cast<std::size_t>(n);
    borrowed_ = &block;
    return serve_buffered(buf, len);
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
  if (has_buffered_input()) return serve_buffered(buf, len);
  if (fd < 0 || eof_ || error_ != 0) return 0;
  if (flags != 0) {
    const ssize_t n = socket_ops::recv_flags(fd, buf, len, flags);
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
    return static_cast<int>(n);
  }
  if (!socket_ops::would_block(errno)) record_error(errno);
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
    return true;
  }
  return false;
}

int dispatcher::send(const char* buf, unsigned int len, int flags) {
  if (fd < 0 || !connected || error_ != 0 || len == 0) return 0;
  int accepted = 0;
  if (flags != 0 || !gathering_) {
    // Outside the loop's handlers (or with special flags) the bytes go to the
    // socket now, after whatever was gathered before them.
    if (!flush_output()) return 0;
    const ssize_t n = flags != 0 ? socket_ops::send_flags(fd, buf, len, flags)
                                 : socket_ops::send_some(fd, buf, len);
    if (n < 0 && !socket_ops::would_block(errno)) record_error(errno);
    accepted = n > 0 ? static_cast<int>(n) : 0;
    bytes_written_ += static_cast<std::uint64_t>(accepted);
  } else if (!has_pending_output() && len >= kWriteThrough) {
    const int n = send_now(buf, len);
    if (error_ != 0) return 0;
    out_pending_.assign(buf + n, len - static_cast<std::size_t>(n));
    out_pos_ = 0;
    accepted = static_cast<int>(len);
  } else {
    if (pending_output_size() >= kGatherLimit) return 0;
    out_pending_.append(buf, len);
    accepted = static_cast<int>(len);
  }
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
  release_read_ahead();
  spill_.clear();
  spill_pos_ = 0;
  if (old_fd < 0) {
    // A channel that never got a socket (its connect failed before one was
    // made) is finished all the same: an owning loop must still destroy it.
    if (loop_ != nullptr) loop_->release_descriptor(this, -1, false, false, std::string());
    return;
  }
  std::string pending;
  if (has_pending_output()) pending.assign(out_pending_, out_pos_, std::string::npos);
  out_pending_.clear();
  out_pos_ = 0;
  const bool graceful = was_connected && error_ == 0;
  if (loop_ != nullptr) {
    loop_->release_descriptor(this, old_fd, graceful, eof_, std::move(pending));
  } else {
    if (graceful && !pending.empty()) socket_ops::send_some(old_fd, pending.data(), pending.size());
    ::close(old_fd);
  }
}

// --- listen, accept, connect

bool dispatcher::listen(const std::string& host, uint16_t port, const listen_options& options) {
  const int s = socket_ops::tcp_listener(host, port, options.backlog, options.reuse_port);
  if (s < 0) return false;
  adopt(s, false, true);
  return true;
}

bool dispatcher::listen_unix(const std::string& path, int backlog) {
  const int s = socket_ops::unix_listener(path, backlog);
  if (s < 0) return false;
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

bool dispatcher::start_connect(int family, const void* addr, unsigned addr_len) {
  const int s = socket_ops::stream_socket(family);
  if (s < 0) {
    const int code = errno;
    handle_error(code);
    close();
    return false;
  }
  adopt(s, false, false);
  if (socket_ops::connect_to(s, addr, addr_len)) {
    // Even a connect that completed at once is reported by the loop, so that
    // handle_connect() always runs from the loop and never from inside here.
    connecting_ = true;
    update_interest();
    return true;
  }
  const int code = errno;
  record_error(code);
  errno = code;
  handle_error(code);
  close();
  return false;
}

bool dispatcher::connect(const std::string& host, uint16_t port) {
  socket_ops::address addr;
  if (!socket_ops::resolve(host, port, &addr)) {
    const int code = errno;
    handle_error(code);
    close();
    return false;
  }
  return start_connect(addr.family(), addr.data(), addr.size());
}

bool dispatcher::connect_unix(const std::string& path) {
  socket_ops::address addr;
  if (!socket_ops::unix_address(path, &addr)) {
    const int code = errno;
    handle_error(code);
    close();
    return false;
  }
  return start_connect(AF_UNIX, addr.data(), addr.size());
}
