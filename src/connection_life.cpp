// The connection's socket life: adopting a socket, closing, aborting or
// handing it on, the errors and end of stream it records, accepting, and
// connecting to each address in turn.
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

void connection::check_thread(const char* message, const void* caller) const {
  if (reg.loop != nullptr) reg.loop->check_thread(message, caller);
}

void connection::notify_loop() {
  if (reg.loop != nullptr) reg.loop->mark_dirty(*this);
}

void connection::reset_socket_state() {
  error_ = 0;
  error_reported_ = end_seen_ = false;
  accept_paused_ = accepted_one_ = accept_queue_empty_ = last_read_full_ = false;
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
  socket_ops::close_at_once(old_fd, mode == close_mode::graceful ? pending : std::string(),
                            mode == close_mode::reset);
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

// --- accept and connect

int connection::accept() {
  if (fd_ < 0 || state_ != conn_state::listening) return -1;
  const int s = socket_ops::accept_one(fd_);
  if (s >= 0) {
    accepted_one_ = true;
    return s;
  }
  if (socket_ops::would_block(errno)) accept_queue_empty_ = true;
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
