// The connection's side of TLS: starting a session on the current socket,
// the switch of the output from plaintext to records, the handshake turn,
// and the wire the session reads and writes, which is the connection's own
// read-ahead and gathered output. OpenSSL stays behind tls_session.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "asynchat/tls.h"
#include "connection.h"

namespace asynchat::detail {
namespace {

// The most a record adds to its plaintext (header, explicit nonce, tag or
// MAC and padding), and the largest plaintext of one record: the plaintext
// taken for room bytes of gathered output is sized so that its records fit.
constexpr std::size_t kRecordOverhead = 128;
constexpr std::size_t kRecordPlaintext = 16384;
// Plaintext this large is sealed and written at once, as a large plain send
// would be; below this much room the gathered records are written first, so
// that records stay full-sized.
constexpr std::size_t kTlsWriteThrough = std::size_t{16} * 1024;

std::size_t plaintext_room(std::size_t room) {
  const std::size_t overhead = (room / kRecordPlaintext + 1) * kRecordOverhead;
  return room > overhead ? room - overhead : 0;
}

}  // namespace

// --- the wire

long connection::wire::read(char* buf, std::size_t len) {
  connection& c = c_;
  const auto want = static_cast<unsigned int>(std::min<std::size_t>(len, INT_MAX));
  if (!c.input_.empty()) return c.serve_buffered(buf, want, true);
  if (!c.state_.has_socket() || c.state_.error() != 0) return -1;
  if (c.tls_->wire_eof) return 0;
  const int got = c.fill_from_socket(buf, want);
  if (got > 0) return got;
  return c.tls_->wire_eof ? 0 : -1;
}

void connection::wire::write(const char* buf, std::size_t len) {
  connection& c = c_;
  // Nothing is written after a hard error.
  if (!c.state_.has_socket() || c.state_.error() != 0) return;
  c.output_.append(buf, len);
}

// --- starting

bool connection::start_tls(const tls_context& context, const tls_options& options,
                           std::string_view already_read, bool defer_output) {
  // A client may start TLS as soon as it called connect(), even while the
  // name is still being looked up and there is no socket yet: the session
  // then waits for whichever attempt connects.
  const bool open_socket = state_.has_socket() && state_.phase() == socket_phase::open;
  const bool connecting = state_.phase() == socket_phase::connecting;
  if ((!open_socket && !connecting) || state_.error() != 0 || state_.end_seen()) {
    set_error_text("TLS: no connection to start it on");
    errno = ENOTCONN;
    return false;
  }
  if (tls_) {
    set_error_text("TLS: already started on this connection");
    errno = EALREADY;
    return false;
  }
  std::string why;
  auto tls = std::make_unique<tls_parts>(*this);
  tls->session = tls_session::create(context, options, tls->session_wire, &why);
  if (!tls->session) {
    set_error_text(why);
    errno = EINVAL;
    return false;
  }
  // Everything after the switch point is the session's input: what the
  // channel had buffered goes back in front of the read-ahead, and the
  // session reads the socket itself from here on.
  stop_receiving();
  input_.put_back(already_read);
  // A TLS connection writes with send(2) (its records through the gathered
  // output): the loop's send of the plaintext before it ends first.
  settle_send(true);
  tls_ = std::move(tls);
  state_.tls_started(tls_->session->is_client());
  set_error_text({});
  // A client whose connect is still under way has sent nothing: all of its
  // output is TLS, and the handshake starts once the connect is done.
  if (connecting) {
    begin_tls_output();
    return true;
  }
  if (!defer_output) {
    begin_tls_output();
    tls_activate();
  }
  mark_due();
  return true;
}

void connection::switch_tls_output_after(std::size_t n) {
  if (!tls_ || tls_->output || state_.tls() != tls_phase::waiting) return;
  tls_->switch_at = app_accepted_ + n;
  if (n != 0) return;
  begin_tls_output();
  tls_activate();
}

void connection::begin_tls_output() {
  tls_->switch_at = app_accepted_;
  tls_->begin_output(wire_written_ + output_.size());
}

// A client is connected, as far as the channel can tell, once the handshake
// is done and handle_connect() has run (conn_state says so meanwhile).
void connection::tls_activate() {
  state_.tls_handshaking();
  tls_->kick = true;
  mark_due();
}

// --- the handshake

void connection::tls_turn() {
  tls_->kick = false;
  if (state_.tls() != tls_phase::handshaking || state_.error() != 0 || !state_.has_socket()) {
    return;
  }
  const tls_session::result r = tls_->session->handshake();
  if (r == tls_session::result::again) return;
  if (r != tls_session::result::done) return tls_fail();
  state_.tls_established();
  mark_due();
  if (state_.tls_client()) owner().handle_connect();
}

void connection::tls_fail() {
  const tls_session& s = *tls_->session;
  state_.tls_ended();
  // The alert OpenSSL wrote tells the peer why; it goes out if the socket
  // takes it now.
  if (has_pending_output()) flush();
  if (state_.error() != 0) return;
  if (s.failure_code() == 0) {
    // The peer sent close_notify before the handshake was done.
    set_error_text("TLS handshake: the peer closed the connection");
    record_error(ECONNABORTED);
    return;
  }
  set_error_text(s.failure());
  record_error(s.failure_code());
}

// --- plaintext in and out

int connection::tls_recv(char* buf, unsigned int len, int flags) {
  if (state_.tls() != tls_phase::established || !state_.has_socket() || state_.end_seen() ||
      state_.error() != 0) {
    return 0;
  }
  std::size_t got = 0;
  const tls_session::result r =
      tls_->session->read(buf, std::min<std::size_t>(len, INT_MAX), (flags & MSG_PEEK) != 0, &got);
  // What the session wrote in answer (a key update, an alert) goes out with
  // the gathered output, or now outside the loop's handlers.
  if (!output_.gathering() && has_pending_output()) flush();
  switch (r) {
    case tls_session::result::done:
      return static_cast<int>(got);
    case tls_session::result::again:
      return 0;
    case tls_session::result::closed:
      // The peer's close_notify ends its stream: whatever it sent after it
      // is no part of the stream, and left in the read-ahead it would keep
      // the connection looking readable for ever.
      input_.clear();
      record_eof();
      return 0;
    case tls_session::result::failed:
      tls_fail();
      return 0;
  }
  return 0;
}

int connection::tls_send(const char* buf, std::size_t len) {
  if (state_.tls() != tls_phase::established) return 0;
  if (!output_.gathering() && !flush()) return 0;
  if (output_.socket_full()) return 0;
  const std::size_t limit = dispatcher::kGatherLimit;
  std::size_t room = limit - std::min(limit, output_.size());
  if (room < kRecordPlaintext + kRecordOverhead && has_pending_output()) {
    if (!flush()) return 0;
    room = limit;
  }
  const std::size_t take = std::min(len, plaintext_room(room));
  if (take == 0) return 0;
  std::size_t put = 0;
  const tls_session::result r = tls_->session->write(buf, take, &put);
  if (r == tls_session::result::failed) {
    tls_fail();
    return 0;
  }
  if (put == 0) return 0;
  tls_->sealed(put, wire_written_ + output_.size());
  if (!output_.gathering() || take >= kTlsWriteThrough) flush();
  return static_cast<int>(put);
}

// --- ending

void connection::tls_close(bool notify) {
  if (!tls_->session) return;
  // After the output already accepted, ahead of the lingering close's
  // shutdown.
  if (notify && state_.tls() == tls_phase::established && state_.error() == 0) {
    tls_->session->close_notify();
  }
  tls_->session.reset();
  state_.tls_ended();
}

std::unique_ptr<connection::tls_parts> connection::take_waiting_tls() {
  if (!tls_ || state_.tls() != tls_phase::waiting || !tls_->session || !state_.tls_client() ||
      state_.phase() != socket_phase::connecting) {
    return nullptr;
  }
  return std::move(tls_);
}

}  // namespace asynchat::detail
