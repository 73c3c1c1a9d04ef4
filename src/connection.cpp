// The connection's side of one wakeup: which events it wants, the order in
// which its handlers run, and how the end of stream, errors and closing are
// reported. After every handler it checks that it still has the socket it
// started with: a handler may close it, open another, or take the
// dispatcher out of the loop.
#include <cerrno>
#include <cstring>

#include "connection.h"
#include "loop_impl.h"
#include "socket_ops.h"

namespace asynchat::detail {
namespace {

// Bounds on the work one wakeup does for one connection, so that a busy peer
// cannot starve the others. 512 reads of 512 bytes are 256 KiB.
constexpr int kMaxReadsPerTurn = 512;
constexpr int kMaxWritesPerTurn = 512;
constexpr int kMaxAcceptsPerTurn = 128;

}  // namespace

std::uint32_t connection::wanted_events(bool* buffered_read) {
  *buffered_read = false;
  if (fd_ < 0) return 0;
  switch (state_) {
    case conn_state::closed:
      return 0;
    case conn_state::connecting:
      return kWritable;
    case conn_state::listening:
      return !accept_paused_ && owner_.readable() ? kReadable : 0U;
    default:
      break;
  }
  if (error_ != 0) return 0;
  std::uint32_t want = 0;
  if (tls_ && tls_->phase == tls_phase::handshaking) {
    // The handshake runs whatever the channel would answer.
    if (wire_buffered()) *buffered_read = true;
    if (!tls_->wire_eof) want |= kReadable;
    if (has_pending_output()) want |= kWritable;
    return want;
  }
  // Before a STARTTLS switch the input waits for the session.
  const bool r = owner_.readable() && !reading_held() && !tls_input_frozen();
  if (r && has_buffered_input()) *buffered_read = true;
  // After the end of stream the socket stays readable for ever; bytes still
  // in the read-ahead are served without asking the poller.
  if (r && !end_seen_) want |= kReadable;
  if (has_pending_output() || (connected_ && !tls_holds_output() && owner_.writable())) {
    want |= kWritable;
  }
  return want;
}

connection::work connection::work_due() {
  if (fd_ < 0 || state_ == conn_state::connecting || state_ == conn_state::listening) {
    return work::none;
  }
  // An error or end of stream met outside the handlers (a send from a timer,
  // say) is reported now: the socket leaves the poller and would never wake
  // the connection for it.
  if (!within_limits()) return work::report;
  // A handshake that can move without waiting for the socket: a client's
  // first flight, or input already read ahead.
  if (tls_ && tls_->kick && tls_->phase == tls_phase::handshaking && error_ == 0) {
    return work::report;
  }
  // (The end of stream is reported once the output before it is written.)
  const bool unreported =
      (error_ != 0 && !error_reported_) ||
      (error_ == 0 && state_ == conn_state::peer_ended && at_eof() && done_writing());
  // A channel that reported its end, or is being drained, and whose last
  // output went out at the end of its turn, closes now: no event would
  // bring it back.
  const bool finished =
      (state_ == conn_state::closing || draining_) && error_ == 0 && done_writing();
  if (unreported || finished) return work::report;
  // Output queued outside this connection's own turn is written now rather
  // than after another trip through the poller, unless the socket is known to
  // be full (a broadcast to many stalled peers then costs no system calls).
  if (connected_ && error_ == 0 && !out_blocked_ && !has_pending_output() && !tls_holds_output() &&
      owner_.writable()) {
    return work::write;
  }
  return work::none;
}

bool connection::same_socket(const loop_impl* loop, std::uint32_t gen) const {
  return reg.loop == loop && reg.gen == gen;
}

void connection::handle_events(std::uint32_t events) {
  gathering_ = true;
  // A connect or a listener that failed before it could get an event (the
  // poller refused the socket, say) reports it now: no event would come.
  if (error_ != 0 && !error_reported_ &&
      (state_ == conn_state::connecting || state_ == conn_state::listening)) {
    return report_error();
  }
  switch (state_) {
    case conn_state::connecting:
      if ((events & (kWritable | kError | kHangup)) != 0) finish_connect();
      return;
    case conn_state::listening:
      if ((events & (kReadable | kError | kHangup)) != 0) accept_turn();
      return;
    case conn_state::closed:
      return;
    default:
      break;
  }
  const loop_impl* loop = reg.loop;
  const std::uint32_t gen = reg.gen;
  if ((events & kWritable) != 0) out_blocked_ = false;
  if ((events & kError) != 0) {
    const int err = socket_ops::pending_error(fd_);
    if (err != 0) record_error(err);
  }
  if (tls_ && tls_->phase == tls_phase::handshaking && error_ == 0) {
    tls_turn();
    if (!same_socket(loop, gen)) return;
  }
  // Under TLS the channel reads plaintext only once the handshake is done.
  const bool readable_now = !tls_ || tls_->phase == tls_phase::established;
  if ((events & (kReadable | kHangup | kError)) != 0 && error_ == 0 && readable_now) {
    read_turn();
    if (!same_socket(loop, gen)) return;
  }
  write_turn();
  if (!same_socket(loop, gen)) return;
  after_io();
}

void connection::end_turn() {
  gathering_ = false;
  // Output gathered by a handler that then failed still belongs to the peer.
  if (fd_ >= 0 && has_pending_output()) flush();
}

void connection::fail_turn() {
  gathering_ = false;
  if (fd_ < 0) return;
  // Output still queued will never be written now: the peer must see the
  // connection fail, not take what it got for a whole reply.
  bool queued = true;
  try {
    queued = owner_.writable();
  } catch (...) {
  }
  if (queued) abort_on_close_ = true;
  close();
}

void connection::left_loop() {
  spill_read_ahead();
  if (!gathering_) return;
  gathering_ = false;
  if (fd_ >= 0 && connected_ && error_ == 0) flush();
}

void connection::finish_connect() {
  const loop_impl* loop = reg.loop;
  std::uint32_t gen = reg.gen;
  const int err = socket_ops::pending_error(fd_);
  if (err != 0) {
    if (attempt_) attempt_->last_error = err;
    // An attempt racing this one, or the next of the name's addresses, gets
    // its turn first.
    if (connect_next()) return;
    // Every address failed: one report, with the errno of the last failure.
    // The socket now may be one that connect_next() opened and saw fail at
    // once; it is closed after the report like the one that failed here.
    gen = reg.gen;
    const int code = attempt_ ? attempt_->last_error : err;
    if (attempt_) error_text_ = attempt_->where + ": " + std::strerror(code);
    state_ = conn_state::open;
    record_error(code);
    error_reported_ = true;
    errno = code;
    owner_.handle_error(code);
    if (same_socket(loop, gen)) close();
    return;
  }
  attempt_.reset();
  state_ = conn_state::open;
  // A TLS client's connect is reported once its handshake is done.
  if (tls_ && tls_->phase == tls_phase::waiting) {
    tls_activate();
    tls_turn();
    if (same_socket(loop, gen)) after_io();
    return;
  }
  connected_ = true;
  owner_.handle_connect();
  if (!same_socket(loop, gen)) return;
  write_turn();
  if (same_socket(loop, gen)) after_io();
}

void connection::accept_turn() {
  const loop_impl* loop = reg.loop;
  const std::uint32_t gen = reg.gen;
  // Calls the handler again while it keeps accepting, so that a handler that
  // takes one connection per call still empties the queue.
  for (int i = 0; i < kMaxAcceptsPerTurn; ++i) {
    accepted_one_ = accept_queue_empty_ = false;
    owner_.handle_accept();
    socket_ops::forget_fresh_accept();
    if (!same_socket(loop, gen)) return;
    if (!accepted_one_ || accept_paused_ || accept_queue_empty_) return;
  }
}

void connection::read_turn() {
  const loop_impl* loop = reg.loop;
  const std::uint32_t gen = reg.gen;
  for (int i = 0; i < kMaxReadsPerTurn; ++i) {
    if (!owner_.readable() || reading_held()) return;
    owner_.handle_read();
    if (!same_socket(loop, gen)) return;
    if (error_ != 0 || at_eof()) return;
    // Stop once the read-ahead is used up and the socket was drained by it.
    if (!has_buffered_input() && !last_read_full_) return;
  }
}

void connection::write_turn() {
  const loop_impl* loop = reg.loop;
  const std::uint32_t gen = reg.gen;
  if (!connected_ || fd_ < 0 || error_ != 0) return;
  if (has_pending_output() && !flush()) return;
  // Output queued for TLS waits for the handshake.
  if (tls_holds_output()) return;
  for (int i = 0; i < kMaxWritesPerTurn; ++i) {
    if (!owner_.writable()) break;
    const std::uint64_t before = bytes_accepted_;
    owner_.handle_write();
    if (!same_socket(loop, gen)) return;
    // No bytes taken means the channel is waiting for something else (not yet
    // connected, or the socket is full): asking again would spin.
    if (error_ != 0 || bytes_accepted_ == before) break;
    if (out_blocked_ || pending_output_size() >= dispatcher::kGatherLimit) break;
  }
  flush();
}

bool connection::done_writing() {
  return !has_pending_output() && !(connected_ && owner_.writable());
}

// handle_error(code) once, then close().
void connection::report_error() {
  if (error_reported_) return;
  error_reported_ = true;
  const loop_impl* loop = reg.loop;
  const std::uint32_t gen = reg.gen;
  const int code = error_;
  errno = code;
  owner_.handle_error(code);
  if (same_socket(loop, gen)) close();
}

// The end-of-stream, error and close decisions after a turn's reads and
// writes: each end reaches the application once.
void connection::after_io() {
  if (fd_ < 0) return;
  within_limits();
  if (error_ != 0) return report_error();
  if (state_ == conn_state::peer_ended && at_eof()) {
    // The end of stream reaches handle_close() only once the output queued
    // before it is written: a channel that closes itself after its reply then
    // gets its one handle_close() from its own close request, and one whose
    // handle_close() closes at once cannot drop a reply still queued. A peer
    // that half-closed still receives everything; one that went away makes
    // the writes fail, and the channel gets handle_error() instead.
    if (!done_writing()) return;
    state_ = conn_state::closing;
    const loop_impl* loop = reg.loop;
    const std::uint32_t gen = reg.gen;
    owner_.handle_close();
    if (!same_socket(loop, gen)) return;
    // Output queued by handle_close() goes out too.
    write_turn();
    if (!same_socket(loop, gen)) return;
    if (error_ != 0) return after_io();
  }
  if ((state_ == conn_state::closing || draining_) && done_writing()) close();
}

}  // namespace asynchat::detail
