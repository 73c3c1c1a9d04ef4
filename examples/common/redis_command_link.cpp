/*
 * Takes commands through two queues: command() puts each in the outbox, flush() moves it to the
 * in-flight queue once the link is up and there is room, and reply() or connection_lost() removes
 * it and tells its callback. The link's own PINGs go straight to write(), past the outbox, but
 * take a place in the same in-flight queue, so replies still match by order.
 */
#include "redis_command_link.h"

#include <utility>

namespace redis {

namespace {

const std::string& ping_command() {
  static const std::string wire = encode_command({"PING"});
  return wire;
}

}  // namespace

redis_command_link::redis_command_link(asynchat::event_loop& loop, const command_options& options,
                                       link_events events)
    : redis_link(loop, options, std::move(events)), limits_(options), outbox_(options.outbox) {}

redis_command_link::~redis_command_link() = default;

bool redis_command_link::command(const std::vector<std::string>& args, reply_fn done) {
  const bool queued = outbox_.push(encode_command(args), std::move(done), [](auto&& dropped) {
    if (dropped.payload) dropped.payload(outcome::dropped, resp_value{});
  });
  if (queued) flush();
  return queued;
}

bool redis_command_link::publish(const std::string& channel, const std::string& message,
                                 reply_fn done) {
  return command({"PUBLISH", channel, message}, std::move(done));
}

void redis_command_link::flush() {
  while (is_up() && loop_alive() && !outbox_.empty()) {
    const std::size_t size = outbox_.front().wire.size();
    // An empty pipeline takes a command of any size, or one larger than max_in_flight_bytes would
    // block the outbox for good. Otherwise both bounds hold: with a limit of 100 bytes and 60 in
    // flight, a 50-byte command waits.
    const bool room =
        in_flight_.empty() || (in_flight_.size() < limits_.max_in_flight &&
                               in_flight_bytes_ + size <= limits_.max_in_flight_bytes);
    if (!room) return;
    auto next = outbox_.pop();
    write(next.wire, {std::move(next.payload), size, true});
  }
}

void redis_command_link::write(const std::string& wire, flight f) {
  in_flight_bytes_ += f.bytes;
  in_flight_.push_back(std::move(f));
  send_command(wire);
}

void redis_command_link::handshake() {
  write(ping_command(), {[this](outcome result, const resp_value& reply) {
                           if (result != outcome::replied) return;
                           if (reply.is_text("PONG")) {
                             ready();
                           } else {
                             fail("the handshake PING was answered " + reply.describe());
                           }
                         },
                         ping_command().size(), false});
}

void redis_command_link::ping() {
  write(ping_command(), {nullptr, ping_command().size(), false});
}

void redis_command_link::reply(resp_value&& value) {
  if (in_flight_.empty()) {
    fail("a reply to no command: " + value.describe());
    return;
  }
  // The flight leaves the queue before its callback runs, so a command sent from the callback
  // finds the room already freed.
  flight f = std::move(in_flight_.front());
  in_flight_.pop_front();
  in_flight_bytes_ -= f.bytes;
  replied();
  if (f.done) f.done(outcome::replied, value);
  flush();
}

void redis_command_link::connection_lost() {
  // Swapped out first, since a callback may use the link while these loops run. The losses are
  // counted before the first callback, so unanswered() is already complete there.
  std::deque<flight> lost;
  lost.swap(in_flight_);
  in_flight_bytes_ = 0;
  for (flight& f : lost) {
    if (f.owners) ++unanswered_;
  }
  for (flight& f : lost) {
    if (f.done) f.done(outcome::unanswered, resp_value{});
  }
}

void redis_command_link::became_ready() {
  flush();
}

link_losses redis_command_link::take_losses() {
  const link_losses now{outbox_.dropped(), unanswered_};
  // The totals only grow, so the news is the difference: 7 dropped with 5 already reported gives
  // 2.
  const link_losses since{now.dropped - reported_.dropped, now.unanswered - reported_.unanswered};
  reported_ = now;
  return since;
}

}  // namespace redis
