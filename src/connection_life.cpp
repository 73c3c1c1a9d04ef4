// The connection's socket life: adopting a socket, closing, aborting or
// handing it on, the errors and end of stream it records, accepting, and
// connecting to each address in turn.
#include <cerrno>
#include <string>

#include "connection.h"

namespace asynchat::detail {
namespace {

// How long a listener out of descriptors (or refused by the poller) waits
// before it accepts again.
constexpr std::chrono::milliseconds kAcceptPause{100};

}  // namespace

connection::connection(dispatcher& owner) : state_(owner) {}

connection::~connection() = default;

// A new socket, fd (or none, -1): what belonged to the last one goes, its
// input, its output, its counters and (unless keep_tls) its TLS.
void connection::begin_socket(int fd, socket_phase p, bool keep_tls) {
  stop_accept_pause();
  if (rare_) rare_->accept = accepting{};
  last_read_full_ = false;
  reads_through_library_ = false;
  input_.clear();
  output_.clear();
  output_.set_socket_full(false);
  wire_written_ = 0;
  if (!keep_tls) tls_.reset();
  state_.begin(fd, p, keep_tls);
  if (port_ != nullptr) port_->socket_changed(slot_);
}

// The socket leaves: what it still has to deliver is the caller's to hand on.
void connection::end_socket() {
  drop_attempt();
  state_.end();
  disarm_guards();
  stop_accept_pause();
  input_.clear();
}

// --- socket life

void connection::adopt(int fd, socket_phase p) {
  // A TLS client waiting for its connect goes on to the next address's try.
  std::unique_ptr<tls_parts> tls = p == socket_phase::connecting ? take_waiting_tls() : nullptr;
  if (state_.has_socket()) close();
  if (fd >= 0) socket_ops::make_nonblocking_cloexec(fd);
  const bool keep_tls = tls != nullptr;
  begin_socket(fd, p, keep_tls);
  if (keep_tls) tls_ = std::move(tls);
  arm_guards();
}

void connection::close() {
  // The loop's send ends first: what it did not send is pending with the
  // rest. One that failed lost bytes the peer must not mistake a whole
  // reply for: a reset. (Not recorded as an error: close() may run from the
  // dispatcher's destructor, where nothing of the channel may be asked.)
  if (settle_send(true, false) != 0) state_.reset_on_close();
  const int old_fd = state_.fd();
  const close_mode mode = state_.close_now();
  // A graceful close of a TLS connection ends with a close_notify, written
  // after the output already accepted.
  if (tls_) tls_close(mode == close_mode::graceful && old_fd >= 0);
  const bool peer_done = state_.end_seen();
  end_socket();
  std::string pending = output_.take_rest();
  // A dispatcher that never got a socket (its connect failed before one was
  // made) is finished all the same: an owning loop must still destroy it.
  if (port_ != nullptr) {
    return port_->release(slot_, old_fd, mode, peer_done, std::move(pending));
  }
  if (old_fd < 0) return;
  // Without a loop nothing can wait for the socket: what it does not take
  // now is lost, and the peer must not mistake the result for a whole reply.
  socket_ops::close_at_once(old_fd, mode == close_mode::graceful ? pending : std::string(),
                            mode == close_mode::reset);
}

void connection::abort() {
  if (!state_.has_socket()) return;
  state_.reset_on_close();
  close();
}

dispatcher::released_socket connection::release() {
  dispatcher::released_socket out;
  if (!state_.has_socket()) return out;
  stop_receiving();
  out.unread = input_.take();
  output_.set_gathering(false);
  // The loop's send ends first, and the rest is written with send(2): the
  // new owner's bytes come after every byte of this one's.
  settle_send(true);
  if (state_.connected() && state_.error() == 0) flush_now();
  out.unsent = output_.take_rest();
  out.fd = state_.fd();
  end_socket();
  begin_socket(-1, socket_phase::closed, false);
  // The loop forgets the descriptor (it leaves the poller) without closing it.
  if (port_ != nullptr) port_->release(slot_, -1, close_mode::now, false, {});
  return out;
}

void connection::record_error(int code) {
  if (state_.error() == 0) {
    state_.record_error(code);
    // Nothing is written after a hard error, so output still waiting here or
    // in the channel's queue is lost: the peer must see the connection fail
    // (a reset), whatever the error was (a local ENOBUFS or ENOMEM leaves
    // the connection itself intact, and a plain close would end it cleanly).
    if (output_backlog() > 0) state_.reset_on_close();
  }
  // Met outside the handlers, the error must still reach handle_error().
  if (!output_.gathering()) mark_due();
  output_.clear();
}

void connection::record_eof() {
  state_.record_end();
  // Met outside the handlers, the end of stream must still reach
  // handle_close().
  if (!output_.gathering()) mark_due();
}

// --- accept and connect

int connection::accept() {
  if (!state_.has_socket() || !state_.listening()) return -1;
  const int s =
      port_ != nullptr ? port_->accept_socket(state_.fd()) : socket_ops::accept_one(state_.fd());
  if (s >= 0) {
    rare().accept.took_one = true;
    return s;
  }
  if (socket_ops::would_block(errno)) rare().accept.queue_empty = true;
  if (socket_ops::out_of_descriptors(errno) && port_ != nullptr) pause_accepting();
  return -1;
}

void connection::pause_accepting() {
  accepting& a = rare().accept;
  a.paused = true;
  mark_due();
  if (a.resume_timer != 0) return;
  a.resume_timer = port_->timers().call_after(kAcceptPause, [this] {
    rare_->accept.resume_timer = 0;
    rare_->accept.paused = false;
    mark_due();
  });
}

void connection::stop_accept_pause() {
  if (!rare_) return;
  accepting& a = rare_->accept;
  if (a.resume_timer != 0 && port_ != nullptr) port_->timers().cancel(a.resume_timer);
  a.resume_timer = 0;
  a.paused = false;
}

connection::rare_parts& connection::rare() {
  if (!rare_) rare_ = std::make_unique<rare_parts>();
  return *rare_;
}

const std::string& connection::error_text() const {
  static const std::string none;
  return rare_ ? rare_->error_text : none;
}

void connection::set_error_text(std::string text) {
  if (text.empty() && !rare_) return;
  rare().error_text = std::move(text);
}

bool connection::start_connect(std::vector<socket_ops::address> addresses, std::string where) {
  auto attempt = std::make_unique<connect_attempt>();
  attempt->addresses = socket_ops::interleave_families(std::move(addresses));
  attempt->where = std::move(where);
  rare().attempt = std::move(attempt);
  return connect_next();
}

// Puts the next attempt on the dispatcher's own socket: one already racing
// beside it, else a connect to the next address that takes one (which arms
// the fallback timer for the address after it).
bool connection::connect_next() {
  if (attempt() && !attempt()->racers.empty()) {
    promote_racer(0);
    return true;
  }
  int code = ECONNREFUSED;
  while (attempt() && attempt()->next < attempt()->addresses.size()) {
    const socket_ops::address addr = attempt()->addresses[attempt()->next++];
    const int s = socket_ops::stream_socket(addr.family());
    if (s < 0) {
      code = attempt()->last_error = errno;
      continue;
    }
    // adopt() closes the previous attempt's socket, which ends the attempt.
    std::unique_ptr<connect_attempt> keep = std::move(rare_->attempt);
    adopt(s, socket_phase::connecting);
    rare().attempt = std::move(keep);
    if (socket_ops::connect_to(s, addr.data(), addr.size())) {
      arm_fallback();
      // Even a connect that completed at once is reported by the loop, so that
      // handle_connect() always runs from the loop and never from inside here.
      mark_due();
      return true;
    }
    code = attempt()->last_error = errno;
  }
  errno = code;
  return false;
}

}  // namespace asynchat::detail
