/*
 * Moves a connection through connecting, handshaking, up and waiting, with one channel object per
 * attempt. connect() arms a deadline that stays set until ready(), so it covers the handshake too,
 * and channel_connected() adds the periodic check. A failure the channel reports reaches
 * connection_ended(), which stops the timers and schedules the next connect(). The roles take part
 * through the virtual calls made at these steps.
 */
#include "redis_link.h"

#include <cstdlib>
#include <random>
#include <utility>

namespace redis {

namespace {

std::uint32_t random_seed() {
  std::random_device device;
  return device();
}

std::string in_ms(milliseconds t) {
  return std::to_string(t.count()) + " ms";
}

}  // namespace

bool parse_address(const std::string& address, link_options* options) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return false;
  std::string host = address.substr(0, colon);
  // The last colon split off the port, so "[::1]:6379" arrives here as "[::1]" and becomes "::1";
  // "[]" is refused as empty.
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return false;  // an IPv6 address needs its brackets
  }
  const std::string digits = address.substr(colon + 1);
  // At most five digits keep strtol far from overflow; 99999 still passes here and is refused by
  // the range check below.
  if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 5) {
    return false;
  }
  const long port = std::strtol(digits.c_str(), nullptr, 10);
  if (port < 1 || port > 65535) return false;
  // Written only after the checks, so a false return leaves options as they were.
  options->host = host;
  options->port = static_cast<std::uint16_t>(port);
  return true;
}

redis_link::redis_link(asynchat::event_loop& loop, const link_options& options, link_events events)
    : loop_(loop),
      options_(options),
      events_(std::move(events)),
      backoff_(options.backoff_initial, options.backoff_max, random_seed()) {}

redis_link::~redis_link() {
  if (loop_alive()) cancel_timers();
  if (channel_) channel_->detach();
}

void redis_link::start() {
  if (state_ != state::idle) return;
  connect();
}

// Asks the current channel, or the retired one during the wait for a retry. Before start() there
// is neither and the answer is false, which suits the destructor: no timer has been set by then.
bool redis_link::loop_alive() const {
  // The loop detaches the channels it does not own when it is destroyed.
  const resp_channel* c = channel_ ? channel_.get() : retired_.get();
  return c != nullptr && c->loop() != nullptr;
}

void redis_link::connect() {
  retired_.reset();
  resp_channel::events* const events = this;  // a private base: converted here
  channel_ = std::make_unique<resp_channel>(events, options_.limits);
  loop_.add(channel_.get());
  state_ = state::connecting;
  connect_timer_ = loop_.call_after(options_.connect_timeout, [this] {
    // This timer has fired, so its id is cleared before cancel_timers() can see it.
    connect_timer_ = 0;
    fail("no connection and handshake within " + in_ms(options_.connect_timeout));
  });
  if (!channel_->connect(options_.host, options_.port)) fail(channel_->error_text());
}

void redis_link::channel_connected() {
  state_ = state::handshaking;
  heard_ = false;
  arm_checks();
  handshake();
}

void redis_link::arm_checks() {
  check_timer_ = loop_.call_every(options_.ping_interval, [this] { check(); });
}

void redis_link::check() {
  const auto now = clock::now();
  // Only the oldest entry needs a look, as the times are in order. The test runs once per
  // ping_interval: with 1 s and a 3 s timeout, an overdue reply is noticed up to about 4 s after
  // its command.
  if (!awaiting_.empty() && now - awaiting_.front() > options_.reply_timeout) {
    fail("no reply within " + in_ms(options_.reply_timeout));
    return;
  }
  if (awaiting_.empty() && !heard_) ping();
  heard_ = false;
}

void redis_link::ready() {
  // The state changes first because the roles send their waiting commands only when is_up().
  // became_ready() may also end the connection again, hence the second look at the state before up
  // is called.
  state_ = state::up;
  if (connect_timer_ != 0) loop_.cancel(connect_timer_);
  connect_timer_ = 0;
  backoff_.reset();
  down_reported_ = false;
  const link_losses lost = take_losses();
  became_ready();
  if (events_.up && state_ == state::up) events_.up(lost);
}

void redis_link::send_command(const std::string& wire, std::size_t replies) {
  channel_->send(wire);
  awaiting_.insert(awaiting_.end(), replies, clock::now());
}

void redis_link::replied() {
  if (!awaiting_.empty()) awaiting_.pop_front();
}

void redis_link::fail(const std::string& why) {
  // A channel that already ended reports nothing more.
  if (channel_) channel_->fail(why);
}

void redis_link::channel_reply(resp_value&& value) {
  heard_ = true;
  reply(std::move(value));
}

void redis_link::channel_failed(const std::string& why) {
  connection_ended(why);
}

void redis_link::cancel_timers() {
  for (auto* id : {&connect_timer_, &check_timer_, &retry_timer_}) {
    if (*id != 0) loop_.cancel(*id);
    *id = 0;
  }
}

void redis_link::connection_ended(const std::string& why) {
  // Read before the state changes below. The first failed attempt reports down, further ones only
  // retry; a link that was up reports down again.
  const bool was_up = state_ == state::up;
  last_error_ = why;
  cancel_timers();
  // Possibly inside this channel's own handler: it is destroyed only when
  // the next attempt starts.
  retired_ = std::move(channel_);
  awaiting_.clear();
  state_ = state::waiting;
  const milliseconds delay = backoff_.next();
  ++reconnects_;
  retry_timer_ = loop_.call_after(delay, [this] {
    retry_timer_ = 0;
    connect();
  });
  // Called once the state is waiting and the retry is set, so commands sent from its callbacks are
  // queued and not written to the ended connection.
  connection_lost();
  if (was_up || !down_reported_) {
    down_reported_ = true;
    if (events_.down) events_.down(why);
  }
  if (events_.retry) events_.retry(why, delay);
}

}  // namespace redis
