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
// a byte count the member can check before queueing more.
//
// Ownership: the room holds plain pointers to its members and owns none of
// them. A member leaves the room before it is destroyed, so the room must
// outlive every member (declare it before the event_loop that owns them).
// A member's line_queue belongs to its channel, like any queued producer.
// Header-only, so that tests can build members on socketpairs.
#ifndef ASYNCHAT_EXAMPLES_CHAT_CHAT_ROOM_H_
#define ASYNCHAT_EXAMPLES_CHAT_CHAT_ROOM_H_

#include <poll.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "asynchat/asynchat.h"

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

 private:
  std::map<std::string, chat_member*> members_;
};

class chat_member : public async_chat {
 public:
  // A longer line is answered with an error and the member is sent away:
  // without a limit, a client that never sends a newline would make us
  // buffer its input for ever.
  static constexpr std::size_t max_line = 4096;
  // A member is too far behind, and is dropped, once more than this many
  // bytes wait for it here while its socket is full as well: one client that
  // has stopped reading cannot make the server hold an ever-growing queue for
  // it. A client that reads keeps its backlog near zero, since every write
  // event hands the socket all that is waiting.
  static constexpr std::size_t max_backlog = 256 * 1024;
  // How much further a backlog beyond max_backlog may grow before the socket
  // is asked again whether it has room.
  static constexpr std::size_t room_check_step = 64 * 1024;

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
  }

  const std::string& nick() const { return nick_; }
  bool in_room() const { return in_room_; }

  // Queues one line for this member's client. Other members call this from
  // their own callbacks. A member too far behind is dropped here instead.
  void say(const std::string& text) {
    if (closing_) return;
    if (!keeping_up(backlog() + text.size())) return drop("too far behind");
    send_line(text);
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
  }

  // The bytes held for the client and not yet taken by its socket: those in
  // the line queue, and those the channel and the socket layer took from it.
  std::size_t backlog() const {
    const std::size_t queued = tail_ != nullptr ? tail_->size() : 0;
    return queued + ac_out_buffer.size() + pending_output_size();
  }

  // Whether a member that would have backlog bytes waiting is still served.
  // Beyond max_backlog its socket decides. A client that has stopped reading
  // has filled it; one that reads still has room, however large the burst that
  // put it over the bound (one read from a talker can fan out to megabytes of
  // short lines), and its next write event hands the socket the lot. Asking
  // costs a system call, hence only once per room_check_step bytes.
  bool keeping_up(std::size_t backlog) {
    if (backlog <= max_backlog) {
      next_room_check_ = max_backlog;
      return true;
    }
    if (backlog <= next_room_check_) return true;
    next_room_check_ = backlog + room_check_step;
    return socket_has_room();
  }

  // Whether the kernel would take more bytes for the client now.
  bool socket_has_room() const {
    pollfd p{get_fd(), POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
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
    close();
  }

  chat_room& room_;
  std::string nick_;
  std::string line_;
  // The line queue that new lines go to; owned by the channel's queue.
  line_queue* tail_ = nullptr;
  // The backlog beyond which keeping_up() next asks the socket.
  std::size_t next_room_check_ = max_backlog;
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

inline void chat_room::broadcast(const std::string& text, const chat_member* skip) {
  // say() may drop a member that is too far behind, and its leaving is
  // announced by a broadcast of its own, which changes members_. Walking a
  // copy keeps this loop valid; the pointers in it stay valid because the
  // loop destroys closed channels only at the end of its iteration.
  std::vector<chat_member*> audience;
  audience.reserve(members_.size());
  for (const auto& entry : members_) audience.push_back(entry.second);
  for (chat_member* m : audience) {
    if (m != skip && m->in_room()) m->say(text);
  }
}

#endif  // ASYNCHAT_EXAMPLES_CHAT_CHAT_ROOM_H_
