// The chat example's room and its members.
//
// chat_member is the channel of one client: its first line is the nickname,
// every later line goes to the other members as "nick: text", and "/quit"
// leaves. chat_room keeps the members that chose a nickname and fans messages
// out to them, which is one channel sending on other channels from inside its
// own callback: send() only queues, and the loop writes each channel's socket
// when it gets to it.
//
// A line said to the room is stored once, in the room's log (room_log.h),
// and every member reads the log from a cursor of its own (member_feed.h),
// skipping its own lines; the lines for one member alone (its greeting, an
// error, its goodbye) wait in its feed. The other design, a reference-counted
// line per member queue, would still cost every member a pointer and a queue
// entry per line; a cursor costs it nothing per line, and an append wakes
// only the members that had caught up (one that lags already has its output
// queued). What a member is behind is a byte count, its lag in the log
// (its output backlog), and nobody waits for a slow member: one that falls
// too far behind (past the hard limit, or above the soft limit for longer
// than its time) is dropped, and the room is told.
//
// So the room's lines cost at most what its slowest member may lag: the
// hard limit (4 MiB), plus the input of one loop turn that may land before
// the drop, rounded up to the log's 16 KiB blocks, whatever the number of
// members. Each member adds its own: at most one 16 KiB chunk taken from the
// log that its socket has not accepted (and what the library gathers for a
// socket that refuses bytes, at most 64 KiB), the lines for it alone
// (counted in its backlog, so within the same limits), its input line (at
// most 4 KiB), the channel itself, and in the kernel its socket buffers (64
// KiB each way, which Linux doubles).
//
// Joins and departures are announced at once while they are few and the room
// is small; otherwise they wait and go out together at most once per
// interval ("* a, b and 40 others joined"), so that a crowd joining costs
// each member a few lines, not one per newcomer, and announcing costs the
// room at most its size in writes per interval. Those writes are most of
// what a crowd costs the server, so the interval grows with the room (from
// 100 ms at 1,000 members to 1 s at 10,000): announcing stays near 10,000
// writes a second, and newcomers keep joining at the same pace.
//
// Time bounds: a client that has not chosen a nickname within the nickname
// timeout (20 s by default) is told so and closed; with an idle timeout, a
// member that sends no line and takes none of its output for that long is
// closed (set_idle_timeout()).
//
// Other servers: a room may be told of what is said elsewhere (the lines,
// joins and departures of another chat server's members, relayed by
// room_bridge.h) and tells a room_relay what its own members say, join and
// leave; either way a line enters the log once, like a local one.
//
// Ownership: the room holds plain pointers to its members and owns none of
// them. A member leaves the room before it is destroyed, so the room must
// outlive every member (declare it before the event_loop that owns them).
// A member's feed producer belongs to its channel, like any queued producer.
// Header-only, so that tests can build members on socketpairs.
#ifndef ASYNCHAT_EXAMPLES_CHAT_CHAT_ROOM_H_
#define ASYNCHAT_EXAMPLES_CHAT_CHAT_ROOM_H_

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "asynchat/asynchat.h"
#include "asynchat/event_loop.h"
#include "asynchat/log_writer.h"
#include "member_feed.h"
#include "room_log.h"

class chat_member;

// The server's messages about its members, on standard error, written by a
// thread of its own: a standard error nobody reads (a full pipe) must not
// stop the room. Made on first use, never destroyed (see log_writer.h).
inline asynchat::log_writer& chat_log_writer() {
  static auto* const writer = new asynchat::log_writer(
      2, {"chat: ", " messages dropped (standard error was not read in time)\n"});
  return *writer;
}
inline void chat_log(const std::string& line) {
  chat_log_writer().write(line + "\n", 1);
}

// Told what the room's own members say, and when they join and leave, so
// that it can pass it on to other servers (room_bridge.h). Called by the
// room after it has done its own part; the relay may say lines to the room
// (broadcast()) from inside these calls, but must not make members join or
// leave. Not owned by the room; unset it before it goes.
class room_relay {
 public:
  // A member said text (already masked, see chat_member::printable()).
  virtual void said(const std::string& nick, const std::string& text) = 0;
  // m joined; it may be told something of its own with m.say().
  virtual void joined(chat_member& m) = 0;
  // A member left, or was dropped for falling too far behind.
  virtual void left(const std::string& nick, bool dropped) = 0;
  // True while the relay has more waiting than it should take: the members'
  // input then waits in their sockets (flow control, as for a member over
  // its rate) until the relay calls chat_room::release_input().
  virtual bool behind() = 0;

 protected:
  ~room_relay() = default;
};

// The time bounds of a member's connection; zero turns one off.
struct member_timeouts {
  // A client that has not chosen a nickname this long after it connected is
  // told so and closed.
  std::chrono::milliseconds nickname{20000};
  // A member that sends no line and takes no byte of its output for this
  // long is closed (dispatcher::set_idle_timeout()).
  std::chrono::milliseconds idle{0};
};

class chat_room {
 public:
  static constexpr std::size_t max_nick = 16;
  // The names a newcomer is told, at most; the rest are counted.
  static constexpr std::size_t max_names_listed = 20;
  // In a room of at most small_room members, up to max_immediate
  // announcements go out at once in each interval; past them, or in a
  // larger room, they are announced together when the interval ends. The
  // interval is the room's size over announce_writes_per_second, within
  // batch_time and max_batch_time.
  static constexpr std::size_t small_room = 100;
  static constexpr int max_immediate = 10;
  static constexpr std::chrono::milliseconds batch_time{100};
  static constexpr std::chrono::milliseconds max_batch_time{1000};
  static constexpr std::size_t announce_writes_per_second = 10000;

  chat_room();

  // The loop whose timers batch the announcements and time the newcomers.
  // Call once before members connect.
  void start(asynchat::event_loop& loop) { loop_ = &loop; }
  // That loop, or nullptr before start().
  asynchat::event_loop* loop() const { return loop_; }

  // Why nick cannot be used, or an empty string if it can.
  std::string refuse_nick(const std::string& nick) const;
  // A nickname's form: 1 to max_nick letters, digits, '-' and '_'. Also the
  // form of a server's name.
  static bool valid_name(const std::string& name);
  // Adds m under its nickname, tells it who is here and announces it.
  void join(chat_member* m);
  // Removes m and announces it, as having left or been dropped.
  void leave(chat_member* m, bool dropped);
  // Says text to every member except author (which may be nullptr), after
  // the announcements still waiting, so that nobody hears a member before
  // hearing it joined.
  void broadcast(const std::string& text, chat_member* author);
  // author says text to the room: "nick: text" to the others, and to the
  // relay.
  void say(chat_member* author, const std::string& text);
  // Announces, with the room's own joins and departures, a member of
  // another server ("alice@b") who joined, or left or was dropped there.
  void relayed_join(const std::string& name);
  void relayed_leave(const std::string& name, bool dropped);
  // The relay to tell, or nullptr (the default) for none.
  void set_relay(room_relay* relay) { relay_ = relay; }
  // Whether a member's input must wait for the relay (room_relay::behind());
  // the members told so are read again at release_input().
  bool input_held() {
    if (relay_ == nullptr || !relay_->behind()) return false;
    held_input_ = true;
    return true;
  }
  void release_input();
  std::size_t size() const { return members_.size(); }
  // The bytes of storage the room's lines hold now.
  std::size_t log_bytes() const { return log_.bytes_held(); }

 private:
  // Announcements waiting, in the order their events happened. Each event
  // has a number from the room's count of joins and departures; a member
  // hears only of events after its own join (it heard of the others, or they
  // were before its time).
  struct batch {
    std::vector<std::string> nicks;
    std::vector<std::uint64_t> events;
  };

  std::chrono::milliseconds interval() const;
  void announce_soon();
  void announce();
  void announce_batch(batch& b, const char* one, const char* many);
  // Files an event in b under the room's next number, events_.
  void add_event(batch& b, const std::string& name);
  static std::string names(const std::vector<std::string>& nicks, std::size_t from);

  // Every line said to the room, once; the members read it at their cursors.
  room_log log_;
  std::map<std::string, chat_member*> members_;
  asynchat::event_loop* loop_ = nullptr;
  room_relay* relay_ = nullptr;
  bool held_input_ = false;  // a member's input waited for the relay
  batch joined_;
  batch left_;
  batch dropped_;
  std::uint64_t events_ = 0;
  asynchat::event_loop::timer_id announce_timer_ = 0;
  std::chrono::steady_clock::time_point interval_start_{};
  int announced_in_interval_ = 0;
};

class chat_member : public async_chat {
 public:
  // A longer line is answered with an error and the member is sent away:
  // without a limit, a client that never sends a newline would make us
  // buffer its input for ever.
  static constexpr std::size_t max_line = 4096;
  // What a member may be behind. Above high_water its own input is not read
  // (a client that does not read cannot flood the room either); above
  // soft_limit for soft_time, or past hard_limit at any moment, it is dropped
  // and the room carries on. A client that reads keeps its backlog near
  // zero: every write event hands its socket up to a 16 KiB chunk of what
  // waits for it.
  static constexpr std::size_t high_water = 256 * 1024;
  static constexpr std::size_t soft_limit = 256 * 1024;
  static constexpr std::chrono::milliseconds soft_time{3000};
  static constexpr std::size_t hard_limit = 4 * 1024 * 1024;
  // Flood control: a member may send input_rate bytes a second on average,
  // in bursts of up to input_burst; past that its input waits. Without it one
  // member flooding at loopback speed would have every reader dropped.
  static constexpr double input_rate = 1024.0 * 1024;
  static constexpr double input_burst = 256.0 * 1024;
  // The kernel's buffers for each member's socket (Linux reserves twice
  // this, for its own bookkeeping). Left to grow by themselves they reach
  // megabytes for a member that stops reading, in kernel memory that the
  // limits above cannot see: a thousand such members once took 1.7 GiB and
  // put the kernel under memory pressure, which then reset other
  // connections. Lines waiting beyond these wait in the room's log instead,
  // once for everyone; input beyond them waits in the client, for the flood
  // control to take.
  static constexpr int socket_buffer = 64 * 1024;

  chat_member(int fd, chat_room& room, const member_timeouts& timeouts = {})
      : async_chat(fd), room_(room), feed_(*this) {
    set_terminator("\n");
    for (const int option : {SO_SNDBUF, SO_RCVBUF}) {
      ::setsockopt(fd, SOL_SOCKET, option, &socket_buffer, sizeof socket_buffer);
    }
    output_limits limits;
    limits.high_water = high_water;
    limits.low_water = high_water / 4;
    limits.soft_limit = soft_limit;
    limits.soft_time = soft_time;
    limits.hard_limit = hard_limit;
    set_output_limits(limits);
    // Any line is progress, an empty one too (a client may send one to keep
    // a quiet connection), and so is a byte of output taken.
    if (timeouts.idle.count() > 0) {
      set_idle_timeout(timeouts.idle, reported_progress | output_progress);
    }
    start_nickname_deadline(timeouts.nickname);
    say("* welcome! choose a nickname");
  }
  // Channels can also end without handle_close(): after a socket error, an
  // exception in a callback, or when the loop is destroyed. Leaving here too
  // keeps the room from holding a dangling pointer in every case. The feed
  // producer outlives this destructor (the channel base deletes its
  // producers afterwards); the feed, destroyed here, detaches it.
  ~chat_member() override {
    leave_room(false);
    if (resume_timer_ != 0 && loop() != nullptr) loop()->cancel(resume_timer_);
    if (nickname_timer_ != 0 && room_.loop() != nullptr) room_.loop()->cancel(nickname_timer_);
  }

  const std::string& nick() const { return nick_; }
  bool in_room() const { return in_room_; }
  // The room's number for this member's join event.
  std::uint64_t joined_at() const { return joined_at_; }
  void set_joined_at(std::uint64_t event) { joined_at_ = event; }

  // What this member is still to be sent; the room appends to it.
  member_feed& feed() { return feed_; }

  // Queues one line for this member's client alone. Other members call this
  // from their own callbacks; the output limits decide when it is too much.
  void say(const std::string& text) {
    if (!closing_) feed_.say(text + "\r\n");
  }

  // A member that used up its input allowance reads nothing until the
  // allowance has grown back.
  bool readable() override {
    if (!async_chat::readable()) return false;
    if (in_room_ && room_.input_held()) return false;
    refill_allowance();
    if (allowance_ > 0) return true;
    if (resume_timer_ == 0 && loop() != nullptr) {
      const auto wait =
          std::chrono::milliseconds(1 + static_cast<long>(-allowance_ * 1000 / input_rate));
      resume_timer_ = loop()->call_after(wait, [this] {
        resume_timer_ = 0;
        update_interest();
      });
    }
    return false;
  }

  void collect_incoming_data(const std::string& data) override {
    allowance_ -= static_cast<double>(data.size());
    if (closing_) return;
    if (line_.size() + data.size() > max_line) {
      return leave_with("error: line longer than " + std::to_string(max_line) + " bytes");
    }
    line_ += data;
  }

  void found_terminator() override {
    if (closing_) return;
    note_progress();
    std::string line;
    line.swap(line_);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "/quit") return leave_with(in_room_ ? "* bye, " + nick_ : "* bye");
    if (!in_room_) return choose_nick(line);
    if (!line.empty()) room_.say(this, printable(line));
  }

  // The client ended its stream, or our queued close is being carried out.
  // Lines already queued for the client are still written.
  void handle_close() override {
    leave_room(false);
    closing_ = true;
  }
  // A reset or another socket error, or the output limits dropping a member
  // that fell too far behind (ENOBUFS); the loop closes the channel after.
  void handle_error(int code) override {
    const bool behind = code == ENOBUFS;
    if (behind) {
      chat_log(std::string("chat: dropping ") + name() + ": too far behind (" + error_text() + ")");
    } else {
      chat_log(std::string("chat: ") + name() + ": " + std::strerror(code));
    }
    closing_ = true;
    leave_room(behind);
    feed_.stop();  // nothing more reaches this client
  }

  // Control bytes in a message could rewrite the other members' terminal
  // lines (a bare "\r" could hide who is speaking), so they become '?'.
  static std::string printable(std::string text) {
    for (char& c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if ((byte < 0x20 && byte != '\t') || byte == 0x7f) c = '?';
    }
    return text;
  }

 private:
  const char* name() const { return in_room_ ? nick_.c_str() : "(no nickname)"; }

  void refill_allowance() {
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::duration<double> elapsed = now - allowance_time_;
    allowance_time_ = now;
    allowance_ = std::min(input_burst, allowance_ + elapsed.count() * input_rate);
  }
  void start_nickname_deadline(std::chrono::milliseconds timeout) {
    if (timeout.count() <= 0 || room_.loop() == nullptr) return;
    const long ms = static_cast<long>(timeout.count());
    const std::string limit =
        ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    nickname_timer_ = room_.loop()->call_after(timeout, [this, limit] {
      nickname_timer_ = 0;
      if (!in_room_ && !closing_) leave_with("error: no nickname chosen within " + limit);
    });
  }

  void choose_nick(const std::string& nick) {
    const std::string problem = room_.refuse_nick(nick);
    if (!problem.empty()) return say("error: " + problem);
    nick_ = nick;
    in_room_ = true;
    if (nickname_timer_ != 0) room_.loop()->cancel(nickname_timer_);
    nickname_timer_ = 0;
    room_.join(this);
  }

  // Hears the room up to now, not what is said after.
  void leave_room(bool dropped) {
    if (!in_room_) return;
    in_room_ = false;
    feed_.leave_room();
    room_.leave(this, dropped);
  }

  // Leaves at once, so that no more messages are queued behind the close
  // request, then says goodbye and closes once that line is written.
  void leave_with(const std::string& goodbye) {
    leave_room(false);
    closing_ = true;
    line_.clear();
    feed_.say(goodbye + "\r\n");
    close_after_output();
  }

  chat_room& room_;
  std::string nick_;
  std::string line_;
  member_feed feed_;
  std::uint64_t joined_at_ = 0;
  // Flood control: the bytes the member may still send now, as of when.
  double allowance_ = input_burst;
  std::chrono::steady_clock::time_point allowance_time_ = std::chrono::steady_clock::now();
  asynchat::event_loop::timer_id resume_timer_ = 0;
  // Closes a newcomer that has not chosen a nickname in time; a timer of the
  // room's loop.
  asynchat::event_loop::timer_id nickname_timer_ = 0;
  bool in_room_ = false;
  // Set once the connection is ending: input is ignored and nothing more is
  // queued.
  bool closing_ = false;
};

// The room tells a member's feed when its lag passes a bound its channel's
// limits watch, so that they are checked at once.
inline chat_room::chat_room()
    : log_({chat_member::high_water, chat_member::soft_limit, chat_member::hard_limit}) {}

inline bool chat_room::valid_name(const std::string& name) {
  if (name.empty() || name.size() > max_nick) return false;
  // Letters, digits, '-' and '_' only: a nickname cannot pose as an
  // announcement ("* ..."), hold a ": " that fakes another speaker, or an
  // '@' that fakes a member of another server.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

inline std::string chat_room::refuse_nick(const std::string& nick) const {
  if (nick.empty() || nick.size() > max_nick) return "nickname must be 1 to 16 characters";
  if (!valid_name(nick)) return "nickname may hold only letters, digits, '-' and '_'";
  if (members_.count(nick) != 0) return "nickname " + nick + " is taken";
  return "";
}

// "a, b and c", listing at most max_names_listed of nicks[from..], the rest
// counted.
inline std::string chat_room::names(const std::vector<std::string>& nicks, std::size_t from) {
  const std::size_t count = nicks.size() - from;
  const std::size_t listed = std::min(count, max_names_listed);
  std::string out;
  for (std::size_t i = 0; i < listed; ++i) {
    if (i > 0) out += (i + 1 == listed && listed == count) ? " and " : ", ";
    out += nicks[from + i];
  }
  if (listed < count) out += " and " + std::to_string(count - listed) + " others";
  return out;
}

inline void chat_room::join(chat_member* m) {
  std::vector<std::string> here;
  for (const auto& entry : members_) {
    if (here.size() == max_names_listed) break;
    here.push_back(entry.first);
  }
  std::string list;
  for (const std::string& nick : here) list += (list.empty() ? "" : ", ") + nick;
  if (members_.size() > here.size()) {
    list += " and " + std::to_string(members_.size() - here.size()) + " others";
  }
  members_[m->nick()] = m;
  m->feed().enter(log_);
  m->say("* you are " + m->nick() + "; here: " + (list.empty() ? "nobody else" : list));
  add_event(joined_, m->nick());
  m->set_joined_at(events_);
  announce_soon();
  if (relay_ != nullptr) relay_->joined(*m);
}

inline void chat_room::leave(chat_member* m, bool dropped) {
  members_.erase(m->nick());
  add_event(dropped ? dropped_ : left_, m->nick());
  announce_soon();
  if (relay_ != nullptr) relay_->left(m->nick(), dropped);
}

inline void chat_room::relayed_join(const std::string& name) {
  add_event(joined_, name);
  announce_soon();
}

inline void chat_room::relayed_leave(const std::string& name, bool dropped) {
  add_event(dropped ? dropped_ : left_, name);
  announce_soon();
}

inline void chat_room::add_event(batch& b, const std::string& name) {
  b.nicks.push_back(name);
  b.events.push_back(++events_);
}

inline std::chrono::milliseconds chat_room::interval() const {
  const std::chrono::milliseconds by_size(members_.size() * 1000 / announce_writes_per_second);
  return std::clamp(by_size, std::chrono::milliseconds(batch_time), max_batch_time);
}

inline void chat_room::announce_soon() {
  if (announce_timer_ != 0) return;  // a batch is waiting already
  const auto now = std::chrono::steady_clock::now();
  if (now - interval_start_ >= interval()) {
    interval_start_ = now;
    announced_in_interval_ = 0;
  }
  const bool immediate = members_.size() <= small_room && announced_in_interval_ < max_immediate;
  if (loop_ == nullptr || immediate) {
    ++announced_in_interval_;
    return announce();
  }
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(interval_start_ + interval() - now);
  announce_timer_ = loop_->call_after(left, [this] {
    announce_timer_ = 0;
    interval_start_ = std::chrono::steady_clock::now();
    announced_in_interval_ = 1;
    announce();
  });
}

inline void chat_room::announce() {
  if (announce_timer_ != 0 && loop_ != nullptr) {
    loop_->cancel(announce_timer_);
    announce_timer_ = 0;
  }
  announce_batch(joined_, " joined", " joined");
  announce_batch(left_, " left", " left");
  announce_batch(dropped_, " was dropped: too far behind", " were dropped: too far behind");
}

inline void chat_room::announce_batch(batch& waiting, const char* one, const char* many) {
  if (waiting.nicks.empty()) return;
  batch b;
  std::swap(b, waiting);
  const std::string whole = "* " + names(b.nicks, 0) + (b.nicks.size() == 1 ? one : many) + "\r\n";
  const room_log::offset at = log_.append(whole);
  log_.wake_waiting();
  // Nearly every member hears the whole batch from the log. Those who joined
  // during it skip that line and hear only of what came after their join,
  // one line per distinct part, built once.
  std::map<std::size_t, std::string> parts;
  for (const auto& entry : members_) {
    chat_member* m = entry.second;
    if (m->joined_at() < b.events.front()) continue;
    m->feed().skip(at, at + whole.size());
    const auto first = std::upper_bound(b.events.begin(), b.events.end(), m->joined_at());
    const auto from = static_cast<std::size_t>(first - b.events.begin());
    if (from == b.nicks.size()) continue;
    auto part = parts.find(from);
    if (part == parts.end()) {
      const bool single = b.nicks.size() - from == 1;
      part = parts.emplace(from, "* " + names(b.nicks, from) + (single ? one : many)).first;
    }
    m->say(part->second);
  }
}

inline void chat_room::release_input() {
  if (!held_input_) return;
  held_input_ = false;
  for (const auto& entry : members_) entry.second->update_interest();
}

inline void chat_room::say(chat_member* author, const std::string& text) {
  broadcast(author->nick() + ": " + text, author);
  if (relay_ != nullptr) relay_->said(author->nick(), text);
}

inline void chat_room::broadcast(const std::string& text, chat_member* author) {
  if (!joined_.nicks.empty() || !left_.nicks.empty() || !dropped_.nicks.empty()) announce();
  const std::string line = text + "\r\n";
  const room_log::offset at = log_.append(line);
  if (author != nullptr) author->feed().skip(at, at + line.size());
  log_.wake_waiting();
}

#endif  // ASYNCHAT_EXAMPLES_CHAT_CHAT_ROOM_H_
