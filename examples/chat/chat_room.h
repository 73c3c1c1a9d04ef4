// The chat example's room and its members.
//
// chat_member is the channel of one client: its first line is the nickname,
// every later line goes to the other members as "nick: text", and "/quit"
// leaves. chat_room keeps the members that chose a nickname and fans messages
// out to them, which is one channel sending on other channels from inside its
// own callback: send() only queues, and the loop writes each channel's socket
// when it gets to it.
//
// Each member's output goes into one line_queue, a producer that the member
// keeps appending to while its channel drains it: however many lines wait, one
// write event hands all of them to the socket, and what a member is behind is
// a byte count. A member too far behind holds the room back (nobody's input
// is read) until its client catches up, or is dropped if it has stopped
// reading.
//
// Ownership: the room holds plain pointers to its members and owns none of
// them. A member leaves the room before it is destroyed, so the room must
// outlive every member (declare it before the event_loop that owns them).
// A member's line_queue belongs to its channel, like any queued producer.
// Header-only, so that tests can build members on socketpairs.
#ifndef ASYNCHAT_EXAMPLES_CHAT_CHAT_ROOM_H_
#define ASYNCHAT_EXAMPLES_CHAT_CHAT_ROOM_H_

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "asynchat/asynchat.h"
#include "asynchat/event_loop.h"

class chat_member;

// The lines waiting for one client, as one growing string. The channel that
// queued it owns it and deletes it once more() has found it empty; until then
// the member that made it may append to it through the pointer it keeps, and
// the destructor clears that pointer so that the member never appends to a
// deleted queue.
class line_queue : public producer {
 public:
  // Makes *owner point to the new queue until it is deleted or detached.
  explicit line_queue(line_queue** owner) : owner_(owner) { *owner_ = this; }
  ~line_queue() override {
    if (owner_ != nullptr) *owner_ = nullptr;
  }
  line_queue(const line_queue&) = delete;
  line_queue& operator=(const line_queue&) = delete;

  // For an owner that goes away before the channel deletes its producers.
  void detach() { owner_ = nullptr; }
  void append(const std::string& line) { lines_ += line; }
  // Bytes appended and not yet handed to the channel.
  std::size_t size() const { return lines_.size(); }

  // Hands out everything appended so far as one chunk. Swapping the string
  // out copies nothing, and the channel then offers the whole backlog to the
  // socket in a single write.
  std::string* more() override {
    auto* chunk = new std::string;
    chunk->swap(lines_);
    return chunk;
  }

 private:
  line_queue** owner_;
  std::string lines_;
};

class chat_room {
 public:
  static constexpr std::size_t max_nick = 16;

  // Why nick cannot be used, or an empty string if it can.
  std::string refuse_nick(const std::string& nick) const;
  // Adds m under its nickname, tells it who is here and tells the others.
  void join(chat_member* m);
  // Removes m and tells the others.
  void leave(chat_member* m);
  // Queues text for every member except skip (which may be nullptr).
  void broadcast(const std::string& text, const chat_member* skip);
  std::size_t size() const { return members_.size(); }
  // Whether some member's backlog holds the room back (see chat_member).
  bool held_back() const { return holding_back_ > 0; }
  // A member starts (+1) or stops (-1) holding the room back. When the last
  // one stops, every member is asked again whether it wants to read.
  void hold_back(int delta);

 private:
  std::map<std::string, chat_member*> members_;
  int holding_back_ = 0;
};

class chat_member : public async_chat {
 public:
  // A longer line is answered with an error and the member is sent away:
  // without a limit, a client that never sends a newline would make us
  // buffer its input for ever.
  static constexpr std::size_t max_line = 4096;
  // A member with more than this many bytes waiting for it holds the room
  // back: no member's input is read (so nobody adds to its queue) until its
  // client has taken enough for the backlog to fall below it again. A client
  // that reads keeps its backlog near zero, since every write event hands
  // the socket all that is waiting.
  static constexpr std::size_t max_backlog = 256 * 1024;
  // A member that holds the room back and whose client takes less than
  // min_progress bytes in stall_time has stopped reading: it is dropped, and
  // the room goes on. One that reads, however slowly the machine lets it, is
  // waited for instead.
  static constexpr std::chrono::milliseconds stall_time{1000};
  static constexpr std::size_t min_progress = 16 * 1024;

  chat_member(int fd, chat_room& room) : async_chat(fd), room_(room) {
    set_terminator("\n");
    send_line("* welcome! choose a nickname");
  }
  // Channels can also end without handle_close(): after a socket error, an
  // exception in a callback, or when the loop is destroyed. Leaving here too
  // keeps the room from holding a dangling pointer in every case. The line
  // queue outlives this destructor (the channel base deletes its producers
  // afterwards), so it must forget the pointer it would clear.
  ~chat_member() override {
    leave_room();
    if (tail_ != nullptr) tail_->detach();
    relieve();
  }

  const std::string& nick() const { return nick_; }
  bool in_room() const { return in_room_; }

  // Queues one line for this member's client. Other members call this from
  // their own callbacks.
  void say(const std::string& text) {
    if (closing_) return;
    send_line(text);
    if (!congested_ && backlog() > max_backlog) congest();
  }

  // While some member holds the room back, the members in it read nothing.
  bool readable() override { return !(in_room_ && room_.held_back()) && async_chat::readable(); }

  // Each write event may bring the backlog back under the bound.
  void handle_write() override {
    async_chat::handle_write();
    if (congested_ && backlog() <= max_backlog) relieve();
  }

  void collect_incoming_data(const std::string& data) override {
    if (closing_) return;
    if (line_.size() + data.size() > max_line) {
      return leave_with("error: line longer than " + std::to_string(max_line) + " bytes");
    }
    line_ += data;
  }

  void found_terminator() override {
    if (closing_) return;
    std::string line;
    line.swap(line_);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "/quit") return leave_with(in_room_ ? "* bye, " + nick_ : "* bye");
    if (!in_room_) return choose_nick(line);
    if (!line.empty()) room_.broadcast(nick_ + ": " + printable(line), this);
  }

  // The client ended its stream, or our queued close is being carried out.
  // Lines already queued for the client are still written.
  void handle_close() override {
    leave_room();
    closing_ = true;
  }
  // A reset or another socket error; the loop closes the channel afterwards.
  void handle_error(int code) override {
    std::fprintf(stderr, "chat: %s: %s\n", name(), std::strerror(code));
    closing_ = true;
    leave_room();
  }

 private:
  // A null producer on the output queue closes the channel once everything
  // queued before it has been written.
  static constexpr producer* close_when_done = nullptr;

  // Control bytes in a message could rewrite the other members' terminal
  // lines (a bare "\r" could hide who is speaking), so they become '?'.
  static std::string printable(std::string text) {
    for (char& c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if ((byte < 0x20 && byte != '\t') || byte == 0x7f) c = '?';
    }
    return text;
  }

  const char* name() const { return in_room_ ? nick_.c_str() : "(no nickname)"; }
  // Appends to the tail while it is the last thing queued. Once the channel
  // has deleted it (tail_ is then null), or should anything else ever be
  // queued behind it, a new queue starts, so that lines keep their order.
  void send_line(const std::string& text) {
    if (tail_ == nullptr || producer_fifo.back() != tail_) {
      if (tail_ != nullptr) tail_->detach();
      send(new line_queue(&tail_));
    }
    tail_->append(text + "\r\n");
    queued_total_ += text.size() + 2;
  }

  // The bytes held for the client and not yet taken by its socket: those in
  // the line queue, and those the channel and the socket layer took from it.
  std::size_t backlog() const {
    const std::size_t queued = tail_ != nullptr ? tail_->size() : 0;
    return queued + ac_out_buffer.size() + pending_output_size();
  }

  void congest() {
    congested_ = true;
    room_.hold_back(+1);
    watch_for_stall();
  }

  void relieve() {
    if (!congested_) return;
    congested_ = false;
    if (stall_watch_ != 0 && loop() != nullptr) loop()->cancel(stall_watch_);
    stall_watch_ = 0;
    room_.hold_back(-1);
  }

  // Checks, every stall_time while the backlog stays over the bound, that
  // the client is still taking bytes; drops the member when it is not.
  void watch_for_stall() {
    if (loop() == nullptr) return;
    const std::size_t read_before = bytes_read_by_client();
    stall_watch_ = loop()->call_after(stall_time, [this, read_before] {
      stall_watch_ = 0;
      if (closing_) return;
      if (backlog() <= max_backlog) return relieve();
      if (bytes_read_by_client() - read_before < min_progress) return drop("too far behind");
      watch_for_stall();
    });
  }

  // The bytes the client has taken: all that was queued for it, less what
  // still waits here and in its socket.
  std::size_t bytes_read_by_client() const {
    int unsent = 0;
    if (::ioctl(get_fd(), SIOCOUTQ, &unsent) != 0) unsent = 0;
    return queued_total_ - backlog() - static_cast<std::size_t>(unsent);
  }

  void choose_nick(const std::string& nick) {
    const std::string problem = room_.refuse_nick(nick);
    if (!problem.empty()) return say("error: " + problem);
    nick_ = nick;
    in_room_ = true;
    room_.join(this);
  }

  void leave_room() {
    if (!in_room_) return;
    in_room_ = false;
    room_.leave(this);
  }

  // Leaves at once, so that no more messages are queued behind the close
  // request, then says goodbye and closes once that line is written.
  void leave_with(const std::string& goodbye) {
    leave_room();
    closing_ = true;
    line_.clear();
    send_line(goodbye);
    send(close_when_done);
  }

  // Ends the connection now. The lines still queued are abandoned: a client
  // that stopped reading would not take them anyway.
  void drop(const char* why) {
    std::fprintf(stderr, "chat: dropping %s: %s\n", name(), why);
    closing_ = true;
    leave_room();
    relieve();
    close();
  }

  chat_room& room_;
  std::string nick_;
  std::string line_;
  // The line queue that new lines go to; owned by the channel's queue.
  line_queue* tail_ = nullptr;
  // Every byte ever queued for the client.
  std::size_t queued_total_ = 0;
  // The pending stall check, or 0.
  asynchat::event_loop::timer_id stall_watch_ = 0;
  // Holding the room back: its backlog is over max_backlog.
  bool congested_ = false;
  bool in_room_ = false;
  // Set once the connection is ending: input is ignored and nothing more is
  // queued.
  bool closing_ = false;
};

inline std::string chat_room::refuse_nick(const std::string& nick) const {
  if (nick.empty() || nick.size() > max_nick) return "nickname must be 1 to 16 characters";
  for (const char c : nick) {
    // Letters, digits, '-' and '_' only: a nickname cannot pose as an
    // announcement ("* ...") or hold a ": " that fakes another speaker.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return "nickname may hold only letters, digits, '-' and '_'";
  }
  if (members_.count(nick) != 0) return "nickname " + nick + " is taken";
  return "";
}

inline void chat_room::join(chat_member* m) {
  std::string others;
  for (const auto& entry : members_) others += (others.empty() ? "" : ", ") + entry.first;
  members_[m->nick()] = m;
  m->say("* you are " + m->nick() + "; here: " + (others.empty() ? "nobody else" : others));
  broadcast("* " + m->nick() + " joined", m);
}

inline void chat_room::leave(chat_member* m) {
  members_.erase(m->nick());
  broadcast("* " + m->nick() + " left", nullptr);
}

inline void chat_room::hold_back(int delta) {
  holding_back_ += delta;
  if (holding_back_ != 0) return;
  for (const auto& entry : members_) entry.second->update_interest();
}

inline void chat_room::broadcast(const std::string& text, const chat_member* skip) {
  for (const auto& entry : members_) {
    if (entry.second != skip) entry.second->say(text);
  }
}

#endif  // ASYNCHAT_EXAMPLES_CHAT_CHAT_ROOM_H_
