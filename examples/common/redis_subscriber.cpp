/*
 * Keeps two sets of subscriptions and makes the server agree with them. A change updates its set
 * first and is sent only on a live connection, while handshake() replays both sets, so the sets
 * are what counts. Coming the other way, reply() sorts what arrives: confirmations and pongs go to
 * acknowledge(), which settles expected replies and ends the handshake, and published messages go
 * to deliver(), which checks the sets again before the callback runs.
 */
#include "redis_subscriber.h"

#include <utility>
#include <vector>

namespace redis {

namespace {

std::vector<std::string> command_with(const char* verb, const std::set<std::string>& names) {
  std::vector<std::string> args{verb};
  args.insert(args.end(), names.begin(), names.end());
  return args;
}

// The confirmations a subscribed connection sends, with their sizes: one per
// channel or pattern named, and the answer to PING.
bool is_confirmation(const std::string& kind, std::size_t size) {
  if (kind == "pong") return size == 2;
  // These carry the kind, the name and a subscription count, hence three elements.
  return size == 3 && (kind == "subscribe" || kind == "unsubscribe" || kind == "psubscribe" ||
                       kind == "punsubscribe");
}

}  // namespace

redis_subscriber::redis_subscriber(asynchat::event_loop& loop, const link_options& options,
                                   message_fn on_message, link_events events)
    : redis_link(loop, options, std::move(events)), on_message_(std::move(on_message)) {}

redis_subscriber::~redis_subscriber() = default;

void redis_subscriber::subscribe(const std::string& channel) {
  change(channels_, channel, true, "SUBSCRIBE");
}

void redis_subscriber::unsubscribe(const std::string& channel) {
  change(channels_, channel, false, "UNSUBSCRIBE");
}

void redis_subscriber::psubscribe(const std::string& pattern) {
  change(patterns_, pattern, true, "PSUBSCRIBE");
}

void redis_subscriber::punsubscribe(const std::string& pattern) {
  change(patterns_, pattern, false, "PUNSUBSCRIBE");
}

void redis_subscriber::change(std::set<std::string>& set, const std::string& name, bool add,
                              const char* verb) {
  // A duplicate add or the removal of an absent name changes nothing, so no command goes out and
  // no confirmation is expected for it.
  const bool changed = add ? set.insert(name).second : set.erase(name) > 0;
  if (changed && connected() && loop_alive()) send_command(encode_command({verb, name}));
}

void redis_subscriber::handshake() {
  handshake_left_ = 0;
  if (!channels_.empty()) {
    // The second argument is the number of replies to expect, since the server confirms each name
    // separately: three channels in one SUBSCRIBE bring three confirmations.
    send_command(encode_command(command_with("SUBSCRIBE", channels_)), channels_.size());
    handshake_left_ += channels_.size();
  }
  if (!patterns_.empty()) {
    send_command(encode_command(command_with("PSUBSCRIBE", patterns_)), patterns_.size());
    handshake_left_ += patterns_.size();
  }
  // SUBSCRIBE without names is an error in Redis, so an empty link proves itself with a PING,
  // whose single answer stands in for the confirmations.
  if (handshake_left_ == 0) {
    ping();
    handshake_left_ = 1;
  }
}

void redis_subscriber::ping() {
  send_command(encode_command({"PING"}));
}

void redis_subscriber::acknowledge() {
  if (awaiting() == 0) {
    fail("a confirmation of nothing asked");
    return;
  }
  replied();
  // Testing for zero first keeps the unsigned counter from wrapping on later confirmations and
  // pongs, and lets ready() run once per handshake.
  if (handshake_left_ > 0 && --handshake_left_ == 0) ready();
}

void redis_subscriber::reply(resp_value&& value) {
  if (value.is_error()) {
    fail("the server refused: " + value.text);
    return;
  }
  // Without subscriptions the connection is an ordinary one, where PING is
  // answered +PONG.
  if (value.type == resp_value::kind::simple && value.text == "PONG") {
    acknowledge();
    return;
  }
  const bool tagged = value.is_array() && !value.elements.empty() &&
                      value.elements[0].type == resp_value::kind::bulk;
  if (!tagged) {
    fail("an unexpected reply: " + value.describe());
    return;
  }
  const std::string& kind = value.elements[0].text;
  if (is_confirmation(kind, value.elements.size())) {
    acknowledge();
  } else if ((kind == "message" && value.elements.size() == 3) ||
             (kind == "pmessage" && value.elements.size() == 4)) {
    deliver(value);
  } else {
    fail("an unexpected reply: " + value.describe());
  }
}

void redis_subscriber::deliver(const resp_value& value) {
  const auto& e = value.elements;
  message m;
  if (e.size() == 4) {
    if (patterns_.count(e[1].text) == 0) return;  // unsubscribed meanwhile
    m = {e[1].text, e[2].text, e[3].text};
  } else {
    // A message can already be on its way when UNSUBSCRIBE is sent, so it is dropped here too.
    if (channels_.count(e[1].text) == 0) return;
    m = {"", e[1].text, e[2].text};
  }
  if (on_message_) on_message_(m);
}

}  // namespace redis
