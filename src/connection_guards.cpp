// The connection's bounds: output water marks and limits, and the idle
// timeout that only progress resets. Each reads the connection's state and
// decides when it reads and when it has failed; none touches the framing or
// the output queue.
#include <algorithm>
#include <cerrno>
#include <string>

#include "connection.h"

namespace asynchat::detail {

namespace {

std::string bytes(std::size_t n) {
  return std::to_string(n) + " bytes";
}

// Bytes the peer has taken: handed to the kernel and gone from its send
// queue. A slow peer draining a large kernel buffer makes progress that the
// count of bytes handed over alone would not show.
std::uint64_t taken_by_peer(int fd, std::uint64_t written) {
  const std::uint64_t queued = socket_ops::unsent_in_kernel(fd);
  return written - std::min(written, queued);
}

}  // namespace

std::size_t connection::output_backlog() const {
  const std::size_t own = backlog_probe_ != nullptr ? backlog_probe_(owner()) : 0;
  return own + queued_output();
}

// The probe walks the channel's whole queue, so inside a turn, where a
// handler may queue thousands of replies, the checks start from the last
// count plus what was queued since: never less than the backlog, and counted
// again only when it may have passed a mark.
std::size_t connection::count_backlog() {
  const std::size_t own = backlog_probe_ != nullptr ? backlog_probe_(owner()) : 0;
  if (guards_) guards_->own_bound = own;
  return own + queued_output();
}

std::size_t connection::backlog_bound() const {
  return guards_->own_bound + queued_output();
}

void connection::note_output_queued(std::size_t bytes) {
  if (!guards_) return;
  guards& g = *guards_;
  g.own_bound += bytes;
  if (g.limits.hard_limit != 0 && backlog_bound() > g.limits.hard_limit) within_limits();
}

void connection::set_output_limits(const dispatcher::output_limits& limits) {
  if (!guards_) guards_ = std::make_unique<guards>();
  guards_->limits = limits;
  guards_->reading_held = false;
  count_backlog();
  mark_due();
}

void connection::set_idle_timeout(std::chrono::milliseconds timeout, unsigned counts) {
  if (!guards_) guards_ = std::make_unique<guards>();
  disarm_guards();
  guards_->idle_timeout = timeout;
  guards_->idle_counts = counts;
  arm_guards();
}

void connection::note_progress() {
  if (guards_ && port_ != nullptr) guards_->idle_since = port_->timers().now();
}

// The timers call back into this connection: each is cancelled when the
// connection closes or leaves its loop (disarm_guards()), before it could
// outlive it.
void connection::arm_guards() {
  if (!guards_ || port_ == nullptr || !state_.has_socket()) return;
  guards& g = *guards_;
  if (g.idle_timeout.count() <= 0 || g.idle_timer != 0) return;
  g.idle_since = port_->timers().now();
  g.read_at_check = wire_read_;
  g.written_at_check = taken_by_peer(state_.fd(), wire_written_);
  arm_idle_check(g.idle_timeout);
}

void connection::arm_idle_check(std::chrono::milliseconds after) {
  guards_->idle_timer = port_->timers().call_after(after, [this] { check_idle(); });
}

void connection::disarm_guards() {
  if (!guards_) return;
  guards& g = *guards_;
  if (port_ != nullptr) {
    if (g.idle_timer != 0) port_->timers().cancel(g.idle_timer);
    if (g.soft_timer != 0) port_->timers().cancel(g.soft_timer);
  }
  g.idle_timer = 0;
  g.soft_timer = 0;
}

// Runs when the idle timeout may have passed: counter progress since the last
// check counts as progress now; a note_progress() counts from its time.
void connection::check_idle() {
  guards& g = *guards_;
  g.idle_timer = 0;
  if (!state_.has_socket() || g.idle_timeout.count() <= 0) return;
  const steady_clock::time_point now = port_->timers().now();
  const bool read_more =
      (g.idle_counts & dispatcher::input_progress) != 0 && wire_read_ != g.read_at_check;
  const std::uint64_t taken = taken_by_peer(state_.fd(), wire_written_);
  const bool taken_more =
      (g.idle_counts & dispatcher::output_progress) != 0 && taken != g.written_at_check;
  g.read_at_check = wire_read_;
  g.written_at_check = taken;
  if (read_more || taken_more) g.idle_since = now;
  const steady_clock::time_point due = g.idle_since + g.idle_timeout;
  if (due <= now) {
    return fail(ETIMEDOUT, "no progress for " + std::to_string(g.idle_timeout.count()) + " ms");
  }
  arm_idle_check(std::chrono::ceil<std::chrono::milliseconds>(due - now));
}

bool connection::reading_held() {
  if (state_.draining()) return true;
  if (!guards_ || guards_->limits.high_water == 0) return false;
  return hold_reading_at(count_backlog());
}

bool connection::reading_held_in_turn() {
  if (state_.draining()) return true;
  if (!guards_ || guards_->limits.high_water == 0) return false;
  guards& g = *guards_;
  if (!g.reading_held && backlog_bound() <= g.limits.high_water) return false;
  return hold_reading_at(count_backlog());
}

bool connection::hold_reading_at(std::size_t backlog) {
  guards& g = *guards_;
  std::size_t low = g.limits.low_water;
  if (low == 0 || low > g.limits.high_water) low = g.limits.high_water;
  if (!g.reading_held && backlog > g.limits.high_water) g.reading_held = true;
  if (g.reading_held && backlog <= low) g.reading_held = false;
  return g.reading_held;
}

bool connection::within_limits() {
  const int error = state_.error();
  if (!guards_ || error != 0 || !state_.has_socket()) return error == 0;
  guards& g = *guards_;
  if (g.limits.hard_limit == 0 && g.limits.soft_limit == 0) return true;
  const std::size_t backlog = count_backlog();
  if (g.limits.hard_limit != 0 && backlog > g.limits.hard_limit) {
    fail(ENOBUFS, "output backlog of " + bytes(backlog) + " past the hard limit of " +
                      bytes(g.limits.hard_limit));
    return false;
  }
  if (g.limits.soft_limit == 0) return true;
  const bool above = backlog > g.limits.soft_limit;
  if (!above && g.soft_timer != 0) {
    port_->timers().cancel(g.soft_timer);
    g.soft_timer = 0;
  } else if (above && g.soft_timer == 0 && port_ != nullptr) {
    g.soft_timer = port_->timers().call_after(g.limits.soft_time, [this] { check_soft_limit(); });
  }
  return true;
}

void connection::check_soft_limit() {
  guards& g = *guards_;
  g.soft_timer = 0;
  if (!state_.has_socket() || state_.error() != 0) return;
  const std::size_t backlog = output_backlog();
  if (backlog <= g.limits.soft_limit) return;
  fail(ENOBUFS, "output backlog above the soft limit of " + bytes(g.limits.soft_limit) + " for " +
                    std::to_string(g.limits.soft_time.count()) + " ms");
}

// The failure reaches handle_error(code) once, like a socket error; output
// still queued can no longer be delivered, so the peer then sees a reset.
void connection::fail(int code, std::string why) {
  if (state_.error() != 0 || !state_.has_socket()) return;
  // The socket itself is sound: with nothing queued the connection may end
  // with an orderly close; output queued will never go, so then a reset.
  if (output_backlog() == 0) state_.clean_failure();
  set_error_text(std::move(why));
  record_error(code);
}

}  // namespace asynchat::detail
