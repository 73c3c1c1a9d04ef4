// redis_subscriber: a link that receives what is published on channels
// and patterns.
//
// subscribe() and psubscribe() add to the link's subscriptions, which it
// keeps: they are sent at once while connected and again on every new
// connection, as the handshake (SUBSCRIBE with every channel, PSUBSCRIBE
// with every pattern, or a PING when there are none). The link is up once
// the server has confirmed each of them, so that from then on nothing
// published on them is missed; what was published while the link was down
// is lost, as Redis's pub/sub does not keep it.
//
// Each message is handed to the message callback, in the order the server
// sent them, and only while its channel (or pattern) is still subscribed. A
// subscribed connection may only subscribe, unsubscribe and PING, so this
// link sends nothing else; the liveness PING is answered ["pong", ""].
//
// Bounds: one message at most resp_limits; the subscriptions are the
// owner's. Everything else is in redis_link.h.
//
// Ownership, threads and callbacks: as for redis_link. The message callback
// runs inside the link's channel handler; it may change subscriptions and
// use other links, but must not destroy this one.
#ifndef ASYNCHAT_EXAMPLES_COMMON_REDIS_SUBSCRIBER_H_
#define ASYNCHAT_EXAMPLES_COMMON_REDIS_SUBSCRIBER_H_

#include <cstddef>
#include <functional>
#include <set>
#include <string>

#include "redis_link.h"

namespace redis {

struct message {
  // The pattern that matched, for PSUBSCRIBE; empty for SUBSCRIBE.
  std::string pattern;
  std::string channel;
  std::string payload;
};

class redis_subscriber : public redis_link {
 public:
  using message_fn = std::function<void(const message&)>;

  redis_subscriber(asynchat::event_loop& loop, const link_options& options, message_fn on_message,
                   link_events events = {});
  ~redis_subscriber() override;

  void subscribe(const std::string& channel);
  void unsubscribe(const std::string& channel);
  void psubscribe(const std::string& pattern);
  void punsubscribe(const std::string& pattern);

  const std::set<std::string>& channels() const { return channels_; }
  const std::set<std::string>& patterns() const { return patterns_; }

 private:
  void handshake() override;
  void reply(resp_value&& value) override;
  void connection_lost() override { handshake_left_ = 0; }
  void ping() override;
  // Adds or removes one subscription, telling the server while connected.
  void change(std::set<std::string>& set, const std::string& name, bool add, const char* verb);
  // A confirmation or a pong: one expected reply matched.
  void acknowledge();
  void deliver(const resp_value& value);

  message_fn on_message_;
  std::set<std::string> channels_;
  std::set<std::string> patterns_;
  // The handshake's confirmations still to come.
  std::size_t handshake_left_ = 0;
};

}  // namespace redis

#endif  // ASYNCHAT_EXAMPLES_COMMON_REDIS_SUBSCRIBER_H_
