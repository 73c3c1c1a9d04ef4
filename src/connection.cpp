// The loop's handlers of a connection: joining and leaving, one turn (the
// order in which the dispatcher's handlers run for an event, and how the end
// of stream, errors and closing are reported), what is due without an event,
// and what to watch. After every handler the turn checks that the
// connection still has the socket it started with: a handler may close it,
// open another, or take the dispatcher out of the loop.
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

#include "connection.h"
#include "report.h"
#include "resolver.h"
#include "socket_ops.h"

namespace asynchat::detail {
namespace {

// Bounds on the work one wakeup does for one connection, so that a busy peer
// cannot starve the others. 512 reads of 512 bytes are 256 KiB.
constexpr int kMaxReadsPerTurn = 512;
constexpr int kMaxWritesPerTurn = 512;
constexpr int kMaxAcceptsPerTurn = 128;

}  // namespace

// --- joining and leaving

void loop_member::joined(loop_port& port, std::uint32_t slot, std::uint64_t serial, bool draining) {
  connection& c = self_of(*this);
  port_ = &port;
  slot_ = slot;
  serial_ = serial;
  c.mark_due();
  c.arm_guards();
  c.joined_loop();
  // Joining a loop that is shutting down: it is drained like the rest.
  if (draining) c.state_.drain();
}

void loop_member::leaving() {
  connection& c = self_of(*this);
  c.stop_receiving();
  // Outside the loop output is written with send(2), after the loop's send.
  c.settle_send(true);
  c.disarm_guards();
  c.stop_accept_pause();
  c.leaving_loop();
  c.input_.spill();
  port_ = nullptr;
  slot_ = 0;
  serial_ = 0;
  if (!c.output_.gathering()) return;
  c.output_.set_gathering(false);
  if (c.state_.has_socket() && c.state_.connected() && c.state_.error() == 0) c.flush();
}

void connection::leave_loop() {
  if (port_ != nullptr) port_->detach(slot_);
}

void loop_member::shut_down(bool at_deadline) {
  connection& c = self_of(*this);
  if (at_deadline) return c.abort();
  if (c.state_.listening() || c.state_.phase() == socket_phase::connecting) return c.close();
  c.state_.drain();
  c.mark_due();
}

bool loop_member::has_socket() const {
  return self_of(*this).state_.has_socket();
}

bool loop_member::in_use() const {
  const conn_state& state = self_of(*this).state_;
  return state.has_socket() || state.connecting();
}

// --- one turn

// Runs step with the loop's exception guard: an exception is reported and
// closes the connection; otherwise the turn ends by writing what was
// gathered. A dispatcher that left the loop inside its handler ended its turn
// then.
template <typename Step>
void connection::guarded_turn(Step step) {
  const std::uint64_t member = serial_;
  const int fd_at_start = state_.fd();
  try {
    step();
  } catch (const std::exception& e) {
    return report_exception(member, fd_at_start, e.what());
  } catch (...) {
    return report_exception(member, fd_at_start, "unknown exception");
  }
  if (serial_ != member) return;
  end_turn();
  // The output written at the end of the turn may have been the last the
  // channel waited for before reporting its end or closing: no event will
  // come for that, so it is asked again.
  if (work_due() == work::report) mark_due();
}

void loop_member::turn(ready_set events) {
  connection& c = self_of(*this);
  c.guarded_turn([&c, events] { c.run_handlers(events); });
}

void loop_member::serve_read_ahead() {
  if (self_of(*this).has_buffered_input()) turn(kReadable);
}

void connection::lookup_arrived(lookup_request& req) {
  connection* c = req.owner;
  if (c == nullptr || c->port_ == nullptr || c->port_->destroying()) return;
  c->guarded_turn([c] { c->lookup_done(); });
  c->mark_due();
}

void connection::report_exception(std::uint64_t member, int fd, const char* what) {
  report_line("asynchat: fd " + std::to_string(fd) + ": uncaught exception: " + what);
  if (serial_ == member) fail_turn();
}

void connection::end_turn() {
  output_.set_gathering(false);
  // Output gathered by a handler that then failed still belongs to the peer.
  if (state_.has_socket() && has_pending_output()) flush();
}

void connection::fail_turn() {
  output_.set_gathering(false);
  if (!state_.has_socket()) return;
  // Output still queued will never be written now: the peer must see the
  // connection fail, not take what it got for a whole reply.
  bool queued = true;
  try {
    queued = owner().writable();
  } catch (...) {
  }
  if (queued) state_.reset_on_close();
  close();
}

void connection::run_handlers(ready_set events) {
  output_.set_gathering(true);
  // A connect or a listener that failed before it could get an event (the
  // poller refused the socket, say) reports it now: no event would come.
  if (state_.error() != 0 && !state_.error_reported() &&
      (state_.phase() == socket_phase::connecting || state_.listening())) {
    return report_error();
  }
  switch (state_.phase()) {
    case socket_phase::connecting:
      if ((events & (kWritable | kError | kHangup)) != 0) finish_connect();
      return;
    case socket_phase::listening:
      if ((events & (kReadable | kError | kHangup)) != 0) accept_turn();
      return;
    case socket_phase::closed:
      return;
    default:
      break;
  }
  const turn_mark at_start = mark();
  // The end of the loop's send is what a ring send's kWritable means.
  settle_send(false);
  if ((events & kWritable) != 0) output_.set_socket_full(false);
  if ((events & kError) != 0) {
    const int err = socket_ops::pending_error(state_.fd());
    if (err != 0) record_error(err);
  }
  if (state_.tls() == tls_phase::handshaking && state_.error() == 0) {
    tls_turn();
    if (!still(at_start)) return;
  }
  // Under TLS the channel reads plaintext only once the handshake is done.
  const bool plaintext = state_.tls() == tls_phase::none || state_.tls() == tls_phase::established;
  if ((events & (kReadable | kHangup | kError)) != 0 && state_.error() == 0 && plaintext) {
    read_turn();
    if (!still(at_start)) return;
  }
  write_turn();
  if (!still(at_start)) return;
  after_io();
}

void connection::finish_connect() {
  turn_mark at_start = mark();
  const int err = socket_ops::pending_error(state_.fd());
  if (err != 0) {
    if (attempt()) attempt()->last_error = err;
    // An attempt racing this one, or the next of the name's addresses, gets
    // its turn first.
    if (connect_next()) return;
    // Every address failed: one report, with the errno of the last failure.
    // The socket now may be one that connect_next() opened and saw fail at
    // once; it is closed after the report like the one that failed here.
    at_start = mark();
    const int code = attempt() ? attempt()->last_error : err;
    if (attempt()) set_error_text(attempt()->where + ": " + std::strerror(code));
    state_.set_phase(socket_phase::open);
    record_error(code);
    state_.mark_error_reported();
    errno = code;
    owner().handle_error(code);
    if (still(at_start)) close();
    return;
  }
  drop_attempt();
  state_.set_phase(socket_phase::open);
  // A TLS client's connect is reported once its handshake is done.
  if (state_.tls() == tls_phase::waiting) {
    tls_activate();
    tls_turn();
    if (still(at_start)) after_io();
    return;
  }
  state_.set_connected(true);
  owner().handle_connect();
  if (!still(at_start)) return;
  write_turn();
  if (still(at_start)) after_io();
}

void connection::accept_turn() {
  const turn_mark at_start = mark();
  // Calls the handler again while it keeps accepting, so that a handler that
  // takes one connection per call still empties the queue.
  for (int i = 0; i < kMaxAcceptsPerTurn; ++i) {
    rare().accept.took_one = rare().accept.queue_empty = false;
    owner().handle_accept();
    socket_ops::forget_fresh_accept();
    if (!still(at_start)) return;
    const accepting& a = rare().accept;
    if (!a.took_one || a.paused || a.queue_empty) return;
  }
}

void connection::read_turn() {
  const turn_mark at_start = mark();
  for (int i = 0; i < kMaxReadsPerTurn; ++i) {
    if (!owner().readable() || reading_held()) return;
    owner().handle_read();
    if (!still(at_start)) return;
    if (state_.error() != 0 || at_eof()) return;
    // Stop once the read-ahead is used up and the socket was drained by it.
    if (!has_buffered_input() && !last_read_full_) return;
  }
}

void connection::write_turn() {
  const turn_mark at_start = mark();
  if (!state_.connected() || !state_.has_socket() || state_.error() != 0) return;
  if (has_pending_output() && !flush()) return;
  // Output queued for TLS waits for the handshake.
  if (tls_holds_output()) return;
  for (int i = 0; i < kMaxWritesPerTurn; ++i) {
    if (!owner().writable()) break;
    const std::uint64_t before = app_accepted_;
    owner().handle_write();
    if (!still(at_start)) return;
    // No bytes taken means the channel is waiting for something else (not yet
    // connected, or the socket is full): asking again would spin.
    if (state_.error() != 0 || app_accepted_ == before) break;
    if (output_.socket_full() || output_.size() >= dispatcher::kGatherLimit) break;
  }
  flush();
}

// handle_error(code) once, then close().
void connection::report_error() {
  if (state_.error_reported()) return;
  state_.mark_error_reported();
  const turn_mark at_start = mark();
  const int code = state_.error();
  errno = code;
  owner().handle_error(code);
  if (still(at_start)) close();
}

// The end-of-stream, error and close decisions after a turn's reads and
// writes: each end reaches the application once.
void connection::after_io() {
  if (!state_.has_socket()) return;
  within_limits();
  if (state_.error() != 0) return report_error();
  if (state_.phase() == socket_phase::peer_ended && at_eof()) {
    // The end of stream reaches handle_close() only once the output queued
    // before it is written: a channel that closes itself after its reply then
    // gets its one handle_close() from its own close request, and one whose
    // handle_close() closes at once cannot drop a reply still queued. A peer
    // that half-closed still receives everything; one that went away makes
    // the writes fail, and the channel gets handle_error() instead.
    if (!done_writing()) return;
    state_.set_phase(socket_phase::closing);
    const turn_mark at_start = mark();
    owner().handle_close();
    if (!still(at_start)) return;
    // Output queued by handle_close() goes out too.
    write_turn();
    if (!still(at_start)) return;
    if (state_.error() != 0) return after_io();
  }
  if ((state_.phase() == socket_phase::closing || state_.draining()) && done_writing()) close();
}

// --- what is due without an event, and what to watch

connection::work connection::work_due() {
  if (!state_.has_socket() || state_.phase() == socket_phase::connecting || state_.listening()) {
    return work::none;
  }
  // An error or end of stream met outside the handlers (a send from a timer,
  // say) is reported now: the socket leaves the poller and would never wake
  // the connection for it.
  if (!within_limits()) return work::report;
  const int error = state_.error();
  // A handshake that can move without waiting for the socket: a client's
  // first flight, or input already read ahead.
  if (tls_ && tls_->kick && state_.tls() == tls_phase::handshaking && error == 0) {
    return work::report;
  }
  // (The end of stream is reported once the output before it is written.)
  const bool unreported =
      (error != 0 && !state_.error_reported()) ||
      (error == 0 && state_.phase() == socket_phase::peer_ended && at_eof() && done_writing());
  // A channel that reported its end, or is being drained, and whose last
  // output went out at the end of its turn, closes now: no event would
  // bring it back.
  const bool finished = (state_.phase() == socket_phase::closing || state_.draining()) &&
                        error == 0 && done_writing();
  if (unreported || finished) return work::report;
  // Output queued outside this connection's own turn is written now rather
  // than after another trip through the poller, unless the socket is known to
  // be full (a broadcast to many stalled peers then costs no system calls).
  if (state_.connected() && error == 0 && !output_.socket_full() && !has_pending_output() &&
      !tls_holds_output() && owner().writable()) {
    return work::write;
  }
  return work::none;
}

void loop_member::due() {
  connection& c = self_of(*this);
  const std::uint64_t member = serial_;
  switch (c.work_due()) {
    case connection::work::report:
      turn(0);
      break;
    case connection::work::write:
      turn(kWritable);
      break;
    case connection::work::none:
      break;
  }
  if (serial_ == member) c.refresh_interest();
}

// Tells the loop what to watch. A poller that refuses the socket (the kernel
// short of memory): a listener pauses and tries again, as when out of
// descriptors; any other socket fails, and its channel hears of it now.
void connection::refresh_interest() {
  bool buffered_read = false;
  const ready_set want = wanted_events(&buffered_read);
  if ((want & kReceive) == 0) stop_receiving();
  if (port_->set_interest(slot_, state_.fd(), want, buffered_read)) return;
  if (state_.listening()) return pause_accepting();
  record_error(errno);
  turn(0);
}

ready_set connection::wanted_events(bool* buffered_read) {
  *buffered_read = false;
  if (!state_.has_socket()) return 0;
  switch (state_.phase()) {
    case socket_phase::closed:
      return 0;
    case socket_phase::connecting:
      return kWritable;
    case socket_phase::listening:
      // Paused, it keeps what the poller accepted for it (kAccept alone).
      return !accept_paused() && owner().readable() ? kReadable | kAccept : kAccept;
    default:
      break;
  }
  if (state_.error() != 0) return 0;
  ready_set want = 0;
  if (state_.tls() == tls_phase::handshaking) {
    // The handshake runs whatever the channel would answer.
    if (!input_.empty()) *buffered_read = true;
    if (!tls_->wire_eof) want |= kReadable;
    if (has_pending_output()) want |= kWritable;
    return want;
  }
  // Before a STARTTLS switch the input waits for the session.
  const bool r = owner().readable() && !reading_held() && !state_.tls_input_frozen();
  if (r && has_buffered_input()) *buffered_read = true;
  // After the end of stream the socket stays readable for ever; bytes still
  // in the read-ahead are served without asking the poller.
  // A plaintext socket the channel reads through the library may be read by
  // the loop's poller (kReceive); a TLS session reads its own. Only while
  // its unread input is used up: the poller holds what it receives for the
  // socket up to a bound, and a channel that stops reading with input left
  // must not have the poller receive a further bound's worth behind it, and
  // again each time it pauses, past every limit the channel set.
  const bool receive = !tls_ && reads_through_library_ && input_.empty();
  if (r && !state_.end_seen()) want |= receive ? kReadable | kReceive : kReadable;
  if (has_pending_output() || (state_.connected() && !tls_holds_output() && owner().writable())) {
    want |= kWritable;
  }
  return want;
}

}  // namespace asynchat::detail
