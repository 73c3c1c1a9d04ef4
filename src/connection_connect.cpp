// Connecting by name, and racing a name's addresses. A name is looked up on a
// resolver thread (resolver.h) and the result comes back to the loop as a
// posted function; literal addresses never get here. The addresses are then
// tried in the manner of Happy Eyeballs (RFC 8305): the dispatcher's own
// socket carries the oldest attempt still running, and each further address
// is started beside it when the newest attempt fails or has not connected
// within kFallbackDelay. The first to connect becomes the dispatcher's socket
// and the others are closed; when all have failed, handle_error() reports the
// errno of the last failure, once.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "connection.h"
#include "resolver.h"

namespace asynchat::detail {

connection::connect_attempt::~connect_attempt() {
  drop_lookup();
  stop_racing();
}

void connection::connect_attempt::drop_lookup() {
  if (!lookup) return;
  lookup->owner = nullptr;
  lookup->cancelled.store(true, std::memory_order_release);
  lookup.reset();
}

void connection::connect_attempt::stop_racing() {
  for (const racer& r : racers) {
    if (loop != nullptr) loop->unwatch(r.watch);
    ::close(r.fd);
  }
  racers.clear();
  if (loop != nullptr && fallback_timer != 0) loop->timers().cancel(fallback_timer);
  fallback_timer = 0;
  loop = nullptr;
}

// --- the lookup

void connection::start_lookup(std::string host, std::uint16_t port, std::string where) {
  // Like a connect to an address, this ends the socket the dispatcher had.
  if (state_.has_socket()) close();
  auto attempt = std::make_unique<connect_attempt>();
  attempt->host = std::move(host);
  attempt->port = port;
  attempt->where = std::move(where);
  attempt->lookup_wanted = true;
  begin_socket(-1, socket_phase::connecting, false);
  rare().attempt = std::move(attempt);
  if (port_ != nullptr) request_lookup();
}

// The result comes back as a function posted to the loop, which calls
// lookup_arrived() on the loop's thread.
void connection::request_lookup() {
  connect_attempt& a = *attempt();
  a.lookup_wanted = false;
  auto req = std::make_shared<lookup_request>();
  req->host = a.host;
  req->port = a.port;
  req->reply_to = port_->posts();
  req->owner = this;
  req->deliver = &connection::lookup_arrived;
  a.lookup = req;
  resolver::submit(std::move(req));
}

void connection::lookup_done() {
  if (!attempt() || !attempt()->lookup) return;
  const std::shared_ptr<lookup_request> req = std::move(attempt()->lookup);
  req->owner = nullptr;
  socket_ops::lookup& found = req->result;
  if (!found.ok()) return connect_failed_late(found.as_errno(), found.describe(attempt()->host));
  attempt()->addresses = socket_ops::interleave_families(std::move(found.addresses));
  attempt()->next = 0;
  if (connect_next()) return;
  const int code = errno;
  connect_failed_late(code, attempt()->where + ": " + std::strerror(code));
}

// A connect that failed after connect() had returned true, before any socket
// connected: reported once, like a failure found by the loop, with no socket
// left behind (an owning loop then destroys the channel, unless the handler
// started another connect).
void connection::connect_failed_late(int code, std::string text) {
  close();
  state_.record_error(code);
  state_.mark_error_reported();
  set_error_text(std::move(text));
  errno = code;
  owner().handle_error(code);
}

// --- joining and leaving a loop

void connection::joined_loop() {
  if (!attempt() || state_.phase() != socket_phase::connecting) return;
  if (attempt()->lookup_wanted) return request_lookup();
  arm_fallback();
}

void connection::leaving_loop() {
  if (!attempt()) return;
  // The delivery would reach the old loop's thread: look the name up again
  // from the next loop instead.
  if (attempt()->lookup) {
    attempt()->drop_lookup();
    attempt()->lookup_wanted = true;
  }
  attempt()->stop_racing();
}

// --- racing attempts

bool connection::start_racer() {
  loop_port* loop = port_;
  if (!attempt() || loop == nullptr) return false;
  connect_attempt& a = *attempt();
  while (a.next < a.addresses.size()) {
    const socket_ops::address addr = a.addresses[a.next++];
    const int s = socket_ops::stream_socket(addr.family());
    if (s < 0) {
      a.last_error = errno;
      continue;
    }
    std::uint64_t id = 0;
    if (socket_ops::connect_to(s, addr.data(), addr.size())) id = loop->watch(*this, s, kWritable);
    if (id == 0) {
      a.last_error = errno;
      ::close(s);
      continue;
    }
    a.loop = loop;
    a.racers.push_back(connect_attempt::racer{s, id});
    arm_fallback();
    return true;
  }
  return false;
}

// Makes racer i the dispatcher's own socket; the attempt it replaces, if
// still open, is closed by adopt().
void connection::promote_racer(std::size_t i) {
  connect_attempt& a = *attempt();
  const connect_attempt::racer r = a.racers[i];
  if (a.loop != nullptr) a.loop->unwatch(r.watch);
  a.racers.erase(a.racers.begin() + static_cast<std::ptrdiff_t>(i));
  std::unique_ptr<connect_attempt> keep = std::move(rare_->attempt);
  adopt(r.fd, socket_phase::connecting);
  rare().attempt = std::move(keep);
  // The loop asks whether the new socket is writable, which a connected socket
  // answers at once: finish_connect() then runs as for any connect.
  mark_due();
}

void loop_member::attempt_event(int fd, ready_set events) {
  connection& c = self_of(*this);
  if (!c.attempt() || (events & (kWritable | kError | kHangup)) == 0) return;
  connection::connect_attempt& a = *c.attempt();
  std::size_t i = 0;
  while (i < a.racers.size() && a.racers[i].fd != fd) ++i;
  if (i == a.racers.size()) return;
  const int err = socket_ops::pending_error(fd);
  if (err == 0) {
    // First to connect wins; no other address is tried.
    c.promote_racer(i);
    c.attempt()->next = c.attempt()->addresses.size();
    c.attempt()->stop_racing();
    return;
  }
  a.last_error = err;
  if (a.loop != nullptr) a.loop->unwatch(a.racers[i].watch);
  ::close(fd);
  a.racers.erase(a.racers.begin() + static_cast<std::ptrdiff_t>(i));
  // A failure makes way for the next address at once.
  c.start_racer();
}

// The timer calls back into this connection: the attempt cancels it when it
// ends, which it does before the connection closes, leaves its loop or goes.
void connection::arm_fallback() {
  if (!attempt() || port_ == nullptr) return;
  connect_attempt& a = *attempt();
  if (a.loop != nullptr && a.fallback_timer != 0) a.loop->timers().cancel(a.fallback_timer);
  a.fallback_timer = 0;
  if (a.next >= a.addresses.size()) return;
  a.loop = port_;
  a.fallback_timer = a.loop->timers().call_after(kFallbackDelay, [this] { fallback_due(); });
}

void connection::fallback_due() {
  if (!attempt()) return;
  attempt()->fallback_timer = 0;
  if (state_.phase() == socket_phase::connecting) start_racer();
}

}  // namespace asynchat::detail
