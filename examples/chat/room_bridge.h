// room_bridge: joins a chat room to the rooms of the same name on other chat
// servers, through Redis's publish and subscribe.
//
// Each server publishes what its own members say, and their joins and
// departures, on the room's channel ("asynchat.chat." + room), and
// subscribes to it. What another server published enters this room's log
// once, like a line said here, and its members are shown with their
// server's name: "alice@b: hello", "* alice@b joined". A nickname is unique
// on its server only; on another server it always carries its server's
// name, so that two alices on two servers are never mistaken for each
// other (nor for a local one: a nickname holds no '@').
//
// Order: Redis hands each subscriber a publisher's messages in the order it
// published them, on one connection; the publisher sends them in the order
// its members said them, on one connection too, pipelined, and never sends
// one again (redis_command_link.h: at most once). So every member hears
// each member's lines in the order that member said them. Between members
// of different servers there is no common order: each server's members
// hear its own members at once and another server's when Redis delivers,
// so two lines said at the same moment on two servers can reach the two
// servers' members in opposite orders. On one server every member hears
// the same order (one log).
//
// Losses are said, never silent:
// - While either link is down (Redis unreachable, restarted, a network cut
//   noticed by the links' liveness checks), the room is told it is cut off
//   and the lines of its members wait in the publisher's outbox (1 MiB,
//   10,000 commands by default); past that bound the oldest are dropped.
//   When both links are up again the room is told how many lines never
//   left ("* N lines were not delivered to the other servers") or left and
//   may not have arrived, and that it is joined again.
// - Each message carries its process's number; a receiver that sees a
//   number skipped tells its room how many lines from that server never
//   reached it: lines dropped at their sender, lost in the cut, or
//   published while this server was not subscribed (Redis keeps nothing
//   for an absent subscriber). It learns that with that server's next
//   message.
// - Messages over the rate bound below are dropped, counted, and the room
//   told once a second at most.
// A server that stops takes its members away without telling the others:
// nothing is announced for them there.
//
// Bounds: a message is at most max_message bytes (bridge_parts.h: the line
// bound and its fields), a longer one is refused; a Redis reply larger than
// max_reply_bytes fails the subscriber's connection, which reconnects. The
// other servers together may send remote_rate bytes a second (8 MiB: eight
// members talking as fast as a server lets one), in bursts of remote_burst
// (1 MiB, a quarter of a member's hard limit, so that a burst alone drops
// no member that reads); each of their members is already held to
// a member's rate by its own server. Past that their messages are dropped
// and counted, not read more slowly: Redis would hold them for this server
// and then close its connection, which loses more. The numbers of at most max_processes other
// server processes are kept. The outbox and pipeline are the command link's (redis_command_link.h).
//
// Ownership: the bridge belongs to whoever made it (chat.cpp), refers to the
// room and the loop, which must outlive it, and sets itself as the room's
// relay until it is destroyed. Destroy it on the loop's thread before the
// loop (and before a shutdown(), so that its links do not reconnect during
// the drain). Threads: the loop's thread only.
#ifndef ASYNCHAT_EXAMPLES_CHAT_ROOM_BRIDGE_H_
#define ASYNCHAT_EXAMPLES_CHAT_ROOM_BRIDGE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "asynchat/event_loop.h"
#include "bridge_parts.h"
#include "chat_room.h"
#include "redis_command_link.h"
#include "redis_subscriber.h"

class room_bridge : public room_relay {
 public:
  struct options {
    // Redis's address, the links' timers and the outbox.
    redis::command_options redis;
    // This server's name, shown after its members' nicknames on the
    // others; of a nickname's form.
    std::string server;
    // The room's name, of a nickname's form: servers with the same room
    // and the same Redis share it.
    std::string room = "lobby";
  };

  static constexpr double remote_rate = 8 * chat_member::input_rate;
  static constexpr double remote_burst = chat_member::hard_limit / 4;
  // What the rate bound charges a message at least, so that empty-looking
  // messages cannot come in unbounded numbers.
  static constexpr std::size_t min_message_cost = 16;
  static constexpr std::size_t max_reply_bytes = 64 * 1024;
  static constexpr std::size_t max_processes = 1024;
  static constexpr std::chrono::milliseconds notice_interval{1000};

  room_bridge(asynchat::event_loop& loop, chat_room& room, options o);
  ~room_bridge();
  room_bridge(const room_bridge&) = delete;
  room_bridge& operator=(const room_bridge&) = delete;

  // Connects both links; they keep reconnecting by themselves.
  void start();
  // True while both links are up.
  bool joined() const { return joined_; }
  const std::string& channel() const { return channel_; }

  // room_relay: what this server's members do, published.
  void said(const std::string& nick, const std::string& text) override;
  void joined(chat_member& m) override;
  void left(const std::string& nick, bool dropped) override;
  // While the publisher is up and its outbox holds more than a quarter of
  // its bound, until it is down to a sixteenth: the members' input waits,
  // so that a burst (a member may send 256 KiB at once, thousands of
  // lines) is not dropped from the outbox while Redis is there to take it.
  // While the publisher is down nothing waits: the outbox keeps what it
  // can and the room is told what it dropped.
  bool behind() override;

 private:
  redis::link_events events_for(const char* role);
  void publish(chat_bridge::kind what, const std::string& nick, const std::string& text = "");
  void on_message(const redis::message& m);
  void refuse(const std::string& why);
  void show(const chat_bridge::relay_message& m);
  void flood_dropped();
  void tell_flood();
  // Both links' state changed: tells the room when it is cut off or
  // joined again.
  void links_changed();
  // Releases the members' input once the outbox is low again.
  void check_release();
  std::string cut_off_notice() const;

  // Constant after construction.
  asynchat::event_loop& loop_;
  chat_room& room_;
  const options options_;
  const std::string channel_;
  const std::string instance_;

  redis::redis_command_link publisher_;
  redis::redis_subscriber subscriber_;

  // The room's state as its members were told it.
  bool joined_ = false;
  bool told_cut_off_ = false;
  bool told_overflow_ = false;
  bool holding_input_ = false;
  // Losses the publisher reported, not yet told.
  redis::link_losses losses_;
  std::size_t dropped_seen_ = 0;

  std::uint64_t published_ = 0;
  chat_bridge::sequence_check heard_;
  chat_bridge::rate_bound remote_;
  std::size_t flood_untold_ = 0;
  asynchat::event_loop::timer_id flood_timer_ = 0;
  bool told_namesake_ = false;
};

#endif  // ASYNCHAT_EXAMPLES_CHAT_ROOM_BRIDGE_H_
