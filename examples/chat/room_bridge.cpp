/*
 * Carries a chat room's events to other servers and theirs back into the room. Outgoing events
 * from the room's relay calls all go through publish(), which numbers and encodes them for the
 * publisher link; incoming payloads enter at on_message(), which filters them in a fixed order
 * before show() puts them in the room. Link state changes from both links meet in links_changed(),
 * which decides what the members are told. Input holding is shared by behind(), which sets it, and
 * check_release(), which ends it.
 */
#include "room_bridge.h"

#include <cstdio>
#include <random>
#include <utility>

namespace {

using chat_bridge::kind;

// Joins two 32-bit draws into one 64-bit value. Zero padding keeps the width at 16 digits even for
// a small value: 255 becomes 00000000000000ff.
std::string random_instance() {
  std::random_device device;
  const std::uint64_t value = (std::uint64_t{device()} << 32) | device();
  char digits[chat_bridge::instance_digits + 1];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
  return digits;
}

// "1 line", "3 lines"; "was", "were".
std::string lines(std::uint64_t n) {
  return std::to_string(n) + (n == 1 ? " line" : " lines");
}
const char* were(std::uint64_t n) {
  return n == 1 ? "was" : "were";
}

// Uses the largest unit that divides the size exactly, so nothing is rounded: 1048576 gives "1
// MiB", 10240 gives "10 KiB" and 1536 stays "1536 bytes".
std::string size_text(std::size_t bytes) {
  if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes % (1 << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// The subscriber's replies are messages: at most a line and its fields,
// with room for Redis's framing.
redis::link_options subscriber_options(const redis::command_options& o) {
  redis::link_options sub = o;
  sub.limits.max_reply_bytes = room_bridge::max_reply_bytes;
  return sub;
}

}  // namespace

// The channel and both links read options_, not o, which has been moved from by then. This relies
// on options_ being declared before them in the class, since members are initialized in
// declaration order.
room_bridge::room_bridge(asynchat::event_loop& loop, chat_room& room, options o)
    : loop_(loop),
      room_(room),
      options_(std::move(o)),
      channel_("asynchat.chat." + options_.room),
      instance_(random_instance()),
      publisher_(loop, options_.redis),
      subscriber_(loop, subscriber_options(options_.redis),
                  [this](const redis::message& m) { on_message(m); }),
      heard_(max_processes),
      remote_(remote_rate, remote_burst, chat_bridge::rate_bound::clock::now()) {
  publisher_.set_events(events_for("publisher"));
  subscriber_.set_events(events_for("subscriber"));
  subscriber_.subscribe(channel_);
  room_.set_relay(this);
}

room_bridge::~room_bridge() {
  room_.set_relay(nullptr);
  // The pending timer's callback holds this, so it must not outlive the bridge.
  if (flood_timer_ != 0) loop_.cancel(flood_timer_);
}

void room_bridge::start() {
  publisher_.start();
  subscriber_.start();
}

redis::link_events room_bridge::events_for(const char* role) {
  // Captured by value in both callbacks, which run long after this call has returned.
  const std::string prefix = std::string("chat: redis ") + role + ": ";
  redis::link_events events;
  events.down = [this, prefix](const std::string& why) {
    chat_log(prefix + "down: " + why);
    links_changed();
  };
  events.up = [this, prefix](const redis::link_losses& lost) {
    chat_log(prefix + "up");
    // Added up before links_changed() runs, because that call may announce them. Losses from
    // several reconnections accumulate until both links are up: 3 dropped, then 2 more, are told
    // as 5.
    losses_.dropped += lost.dropped;
    losses_.unanswered += lost.unanswered;
    links_changed();
  };
  return events;
}

std::string room_bridge::cut_off_notice() const {
  return "* the room is cut off from the other servers; lines are kept for them (up to " +
         std::to_string(options_.redis.outbox.max_commands) + " lines, " +
         size_text(options_.redis.outbox.max_bytes) + ")";
}

void room_bridge::links_changed() {
  // Comes before the early returns below, so that input held for a publisher that has just gone
  // down is released in every case.
  check_release();
  const bool up = publisher_.is_up() && subscriber_.is_up();
  if (!up) {
    // Said once per cut, and for a first connection that failed.
    if (joined_ || !told_cut_off_) room_.broadcast(cut_off_notice(), nullptr);
    joined_ = false;
    told_cut_off_ = true;
    return;
  }
  if (joined_) return;
  joined_ = true;
  // Rearms the overflow notice in publish() for the next cut.
  told_overflow_ = false;
  if (losses_.dropped > 0) {
    room_.broadcast("* " + lines(losses_.dropped) + " " + were(losses_.dropped) +
                        " not delivered to the other servers",
                    nullptr);
  }
  if (losses_.unanswered > 0) {
    room_.broadcast("* " + lines(losses_.unanswered) + " may not have reached the other servers",
                    nullptr);
  }
  losses_ = {};
  if (told_cut_off_) room_.broadcast("* the room is joined to the other servers again", nullptr);
  told_cut_off_ = false;
}

void room_bridge::said(const std::string& nick, const std::string& text) {
  publish(kind::say, nick, text);
}

void room_bridge::joined(chat_member& m) {
  publish(kind::join, m.nick());
  // This member was not in the room when the cut was broadcast, so it is told on its own.
  if (!joined_ && told_cut_off_) m.say(cut_off_notice());
}

void room_bridge::left(const std::string& nick, bool dropped) {
  publish(dropped ? kind::dropped : kind::left, nick);
}

void room_bridge::publish(kind what, const std::string& nick, const std::string& text) {
  chat_bridge::relay_message m;
  m.instance = instance_;
  // Numbers start at 1 and are used up even if the outbox later drops the message; that gap is how
  // receivers count what they missed.
  m.number = ++published_;
  m.server = options_.server;
  m.what = what;
  m.nick = nick;
  m.text = text;
  publisher_.publish(channel_, chat_bridge::encode(m),
                     [this](redis::outcome, const redis::resp_value&) { check_release(); });
  // The outbox dropped its oldest to make room: said once per cut, counted
  // when the room is joined again.
  if (publisher_.dropped() != dropped_seen_) {
    dropped_seen_ = publisher_.dropped();
    if (!told_overflow_) {
      told_overflow_ = true;
      room_.broadcast(
          "* more lines wait for the other servers than are kept: the oldest are dropped", nullptr);
    }
  }
}

bool room_bridge::behind() {
  if (!publisher_.is_up()) return false;
  const redis::outbox_limits& bound = options_.redis.outbox;
  // Once set, the hold stays until check_release() clears it, whatever the queue does in between.
  // Either measure can start it, but both must be low to end it. With a bound of 10,000 commands,
  // holding starts at 2,501 queued and can end at 625; the distance keeps input from switching on
  // and off around one threshold.
  holding_input_ = holding_input_ || publisher_.queued() > bound.max_commands / 4 ||
                   publisher_.queued_bytes() > bound.max_bytes / 4;
  return holding_input_;
}

void room_bridge::check_release() {
  if (!holding_input_) return;
  const redis::outbox_limits& bound = options_.redis.outbox;
  const bool low = publisher_.queued() <= bound.max_commands / 16 &&
                   publisher_.queued_bytes() <= bound.max_bytes / 16;
  if (publisher_.is_up() && !low) return;
  // Cleared before the room is called, so that a behind() reached from release_input() judges the
  // queue afresh.
  holding_input_ = false;
  room_.release_input();
}

void room_bridge::on_message(const redis::message& message) {
  chat_bridge::relay_message m;
  const std::string why = chat_bridge::parse(message.payload, &m);
  if (!why.empty()) return refuse(why);
  // Compared by instance and not by server name, since two processes may carry the same name.
  if (m.instance == instance_) return;  // our own, handed back
  if (m.server == options_.server && !told_namesake_) {
    told_namesake_ = true;
    chat_log("chat: another server on " + channel_ + " is also named " + m.server +
             ": members of both are shown as nick@" + m.server);
  }
  // Noted before the rate check, so a message dropped for rate still counts as heard and is not
  // reported a second time as missed when the next one arrives.
  const chat_bridge::arrival a = heard_.note(m.instance, m.number);
  if (!a.fresh) return refuse("a number already heard from that server");
  if (a.missed > 0) {
    room_.broadcast("* " + lines(a.missed) + " from " + m.server + " did not reach this server",
                    nullptr);
  }
  // A 5-byte payload is charged 16, a 300-byte one 300.
  const double cost = static_cast<double>(std::max(message.payload.size(), min_message_cost));
  if (!remote_.take(cost, chat_bridge::rate_bound::clock::now())) return flood_dropped();
  show(m);
}

void room_bridge::show(const chat_bridge::relay_message& m) {
  const std::string name = m.nick + "@" + m.server;
  switch (m.what) {
    case kind::say:
      return room_.broadcast(name + ": " + m.text, nullptr);
    case kind::join:
      return room_.relayed_join(name);
    case kind::left:
    case kind::dropped:
      return room_.relayed_leave(name, m.what == kind::dropped);
  }
}

void room_bridge::refuse(const std::string& why) {
  chat_log("chat: refused a message on " + channel_ + ": " + why);
}

void room_bridge::flood_dropped() {
  ++flood_untold_;
  // A nonzero timer id means a quiet interval is running, and the count waits for its end. The
  // first drop is told at once; 40 more within the interval are told together when it ends.
  if (flood_timer_ == 0) tell_flood();
}

// Tells the room what the bound dropped, then stays quiet for an interval;
// what it drops meanwhile is told when the interval ends.
void room_bridge::tell_flood() {
  // An interval without drops ends the cycle; clearing the id lets the next drop be told
  // immediately.
  if (flood_untold_ == 0) {
    flood_timer_ = 0;
    return;
  }
  room_.broadcast("* " + lines(flood_untold_) + " from the other servers " + were(flood_untold_) +
                      " dropped: more than " + size_text(static_cast<std::size_t>(remote_rate)) +
                      " a second",
                  nullptr);
  flood_untold_ = 0;
  flood_timer_ = loop_.call_after(notice_interval, [this] { tell_flood(); });
}
