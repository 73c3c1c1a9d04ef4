// redis_command_link: commands to one Redis server and their replies.
//
// command() queues a command with a callback for its reply; publish() is the
// one a chat server uses. Commands are pipelined: up to max_in_flight are
// written without waiting, and Redis answers them in order, so each reply is
// handed to the callback of the oldest command still waiting. The handshake
// is a PING that must be answered +PONG.
//
// The outbox (outbox.h): a command waits there while the link is down, or
// while the pipeline is full, and goes out in order once it can. The outbox
// is bounded in bytes and in commands; past either bound its oldest
// commands are dropped, each one's callback told (outcome::dropped), and
// the count reported with the next up(). So while Redis is away the link
// holds at most the outbox bound, and the owner learns how much was lost.
//
// Delivery is at most once: a command already written when the connection
// ends is not sent again, since the server may have carried it out (a
// PUBLISH sent twice would show a chat line twice on every other server).
// Its callback gets outcome::unanswered and it is counted as unanswered in
// the next up(). Redis's pub/sub itself delivers at most once (a subscriber
// that is away misses what is published meanwhile), so resending would not
// make delivery certain anyway.
//
// Bounds: the outbox (default 1 MiB, 10,000 commands); the pipeline
// (default 1,024 commands, 1 MiB of commands written and not answered), on
// top of which the connection holds what it has not written yet; one reply
// at most resp_limits. Everything else is in redis_link.h.
//
// Ownership, threads and callbacks: as for redis_link. A reply callback is
// called once, from inside the link's channel handler (replied, unanswered)
// or from inside command() of a later command that pushed it out of the
// outbox (dropped); it may send more commands.
#ifndef ASYNCHAT_EXAMPLES_COMMON_REDIS_COMMAND_LINK_H_
#define ASYNCHAT_EXAMPLES_COMMON_REDIS_COMMAND_LINK_H_

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "outbox.h"
#include "redis_link.h"

namespace redis {

enum class outcome {
  replied,    // the server answered (the reply may be an error reply)
  dropped,    // never sent: dropped from the full outbox
  unanswered  // sent, but the connection ended before the reply
};
// The reply is nil unless the outcome is replied.
using reply_fn = std::function<void(outcome, const resp_value& reply)>;

struct command_options : link_options {
  outbox_limits outbox;
  // Commands written and not yet answered.
  std::size_t max_in_flight = 1024;
  std::size_t max_in_flight_bytes = std::size_t{1} << 20;
};

class redis_command_link : public redis_link {
 public:
  redis_command_link(asynchat::event_loop& loop, const command_options& options,
                     link_events events = {});
  ~redis_command_link() override;

  // Queues a command (its arguments, the name first) and sends it as soon as
  // the link is up and the pipeline has room. False, with done not called,
  // when the command alone is larger than the outbox bound (counted as
  // dropped).
  bool command(const std::vector<std::string>& args, reply_fn done = {});
  // PUBLISH channel message; the reply is the number of subscribers reached.
  bool publish(const std::string& channel, const std::string& message, reply_fn done = {});

  // Commands waiting in the outbox (and their wire bytes), and written and
  // not yet answered.
  std::size_t queued() const { return outbox_.size(); }
  std::size_t queued_bytes() const { return outbox_.bytes(); }
  std::size_t in_flight() const { return in_flight_.size(); }
  // Since construction.
  std::size_t dropped() const { return outbox_.dropped(); }
  std::size_t unanswered() const { return unanswered_; }

 private:
  struct flight {
    reply_fn done;
    std::size_t bytes;
    // False for the link's own PINGs, which the owner does not count.
    bool owners;
  };

  void handshake() override;
  void reply(resp_value&& value) override;
  void connection_lost() override;
  void became_ready() override;
  void ping() override;
  link_losses take_losses() override;
  // Moves commands from the outbox into the pipeline while it has room.
  void flush();
  void write(const std::string& wire, flight f);

  const command_options limits_;
  outbox<reply_fn> outbox_;
  std::deque<flight> in_flight_;
  std::size_t in_flight_bytes_ = 0;
  std::size_t unanswered_ = 0;
  // What take_losses() last reported.
  link_losses reported_;
};

}  // namespace redis

#endif  // ASYNCHAT_EXAMPLES_COMMON_REDIS_COMMAND_LINK_H_
