// redis_link: a connection to one Redis server that keeps itself up.
//
// A link connects to host:port (a name is looked up off the loop's thread),
// runs a short handshake that proves a Redis server answers, and is then
// "up". When the connection ends for any reason (the server closed it or
// went away, a socket error, a reply that broke the protocol or a bound, a
// connect, handshake or reply that took too long) the link is down, and it
// connects again after a wait that doubles with every failure in a row, up
// to a bound, with jitter (backoff.h). It tells its owner each time it goes
// down and each time it is up again.
//
// This class holds what both roles share; the roles are
// redis_command_link (commands and their replies, pipelined, with a bounded
// outbox for the time the server is away) and redis_subscriber (SUBSCRIBE
// and PSUBSCRIBE, messages pushed to a callback, subscriptions renewed on
// every new connection).
//
// Liveness: while connected, a link checks every ping_interval that its
// oldest unanswered command is younger than reply_timeout, and sends a PING
// when it heard nothing since the last check and waits for nothing. So a
// server that stops answering, or a network that silently drops everything
// (no reset, no end of stream), is noticed within about reply_timeout + 2 x
// ping_interval; a connect or handshake gets connect_timeout.
//
// Bounds: one reply at most resp_limits (resp.h); what the roles queue is
// stated in their headers. Time: see above.
//
// Ownership: the owner creates and destroys the link; the link owns its
// connection channel and its timers. It must be destroyed on the loop's
// thread. It may outlive its loop (as shared state declared before the loop
// does): once the loop is gone the link sends nothing, only queues, and its
// destructor touches no loop. Destroying the link calls none of its
// callbacks.
//
// Threads: the loop's thread only. Callbacks run on it, from inside the
// link's channel handlers or timers. A callback may call anything on the
// link (send commands, subscribe, start()), but must not destroy it.
#ifndef ASYNCHAT_EXAMPLES_COMMON_REDIS_LINK_H_
#define ASYNCHAT_EXAMPLES_COMMON_REDIS_LINK_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "asynchat/event_loop.h"
#include "backoff.h"
#include "resp.h"
#include "resp_channel.h"

namespace redis {

using std::chrono::milliseconds;

struct link_options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 6379;
  // To connect and complete the handshake.
  milliseconds connect_timeout{3000};
  // How often a connected link checks its replies (and pings when idle).
  milliseconds ping_interval{1000};
  // The longest a command may wait for its reply.
  milliseconds reply_timeout{3000};
  // The wait before the first reconnect, doubling to at most backoff_max.
  milliseconds backoff_initial{100};
  milliseconds backoff_max{5000};
  resp_limits limits;
};

// Parses "HOST:PORT" or "[V6]:PORT" into options.host and port; false if it
// is not of that form.
bool parse_address(const std::string& address, link_options* options);

// What a link tells its owner when it is up again: what did not reach the
// server since it was last up. Always zero for a subscriber.
struct link_losses {
  // Commands dropped from the outbox over its bound (or refused as larger
  // than it); they were never sent.
  std::size_t dropped = 0;
  // Commands sent whose reply never came because the connection ended:
  // the server may or may not have carried them out.
  std::size_t unanswered = 0;
};

struct link_events {
  // The link went down: it was up, or this is the first attempt since
  // start() failing. Not repeated for each failed reconnect.
  std::function<void(const std::string& why)> down;
  // The link is up (again), with what was lost since it was last up.
  std::function<void(const link_losses& lost)> up;
  // An attempt failed and the next one starts after delay; for logs.
  std::function<void(const std::string& why, milliseconds delay)> retry;
};

class redis_link : private resp_channel::events {
 public:
  redis_link(asynchat::event_loop& loop, const link_options& options, link_events events);
  virtual ~redis_link();
  redis_link(const redis_link&) = delete;
  redis_link& operator=(const redis_link&) = delete;

  // Starts connecting; called again, does nothing. Separate from the
  // constructor so that the owner's callbacks are in place first.
  void start();
  bool is_up() const { return state_ == state::up; }
  // Why the last connection or attempt ended; empty before any did.
  const std::string& last_error() const { return last_error_; }
  // Reconnects since start(): how often it went down and tried again.
  std::size_t reconnects() const { return reconnects_; }
  // Replaces the events (for an owner that wires them after construction).
  void set_events(link_events events) { events_ = std::move(events); }

 protected:
  // --- For the roles.

  // The connection is open: send the handshake, and call ready() once its
  // replies show the link works.
  virtual void handshake() = 0;
  // A reply arrived, in order (with the command's expected reply not yet
  // matched: the role calls replied()).
  virtual void reply(resp_value&& value) = 0;
  // The connection ended: whatever waited for a reply will not get it.
  virtual void connection_lost() = 0;
  // The link is up: the role sends what waited.
  virtual void became_ready() {}
  // Sends a PING for the liveness check and expects its reply.
  virtual void ping() = 0;
  // What to report with the next up(); reset by the call.
  virtual link_losses take_losses() { return {}; }

  // True while a connection is open and may be written (handshake or up).
  bool connected() const { return state_ == state::handshaking || state_ == state::up; }
  // Writes a command on the connection and expects `replies` replies to it.
  void send_command(const std::string& wire, std::size_t replies = 1);
  // One expected reply arrived.
  void replied();
  // The replies still expected.
  std::size_t awaiting() const { return awaiting_.size(); }
  // The handshake is done: the link is up.
  void ready();
  // Ends the connection (reset) and reconnects later.
  void fail(const std::string& why);
  // The loop still exists (the link may outlive it).
  bool loop_alive() const;

 private:
  enum class state { idle, connecting, handshaking, up, waiting };
  using clock = std::chrono::steady_clock;

  void connect();
  void arm_checks();
  void check();
  void cancel_timers();
  void retire_channel();
  void channel_connected() override;
  void channel_reply(resp_value&& value) override;
  void channel_failed(const std::string& why) override;
  void connection_ended(const std::string& why);

  // Constant after construction.
  asynchat::event_loop& loop_;
  const link_options options_;
  link_events events_;

  // The connection, one channel object per attempt. The previous one is
  // kept until the next attempt starts, since it may have failed inside its
  // own handler, where it must not be destroyed.
  std::unique_ptr<resp_channel> channel_;
  std::unique_ptr<resp_channel> retired_;
  state state_ = state::idle;
  // When each expected reply's command was written, oldest first.
  std::deque<clock::time_point> awaiting_;
  bool heard_ = false;  // a reply came since the last check
  bool down_reported_ = false;

  asynchat::event_loop::timer_id connect_timer_ = 0;
  asynchat::event_loop::timer_id check_timer_ = 0;
  asynchat::event_loop::timer_id retry_timer_ = 0;
  backoff backoff_;
  std::string last_error_;
  std::size_t reconnects_ = 0;
};

}  // namespace redis

#endif  // ASYNCHAT_EXAMPLES_COMMON_REDIS_LINK_H_
