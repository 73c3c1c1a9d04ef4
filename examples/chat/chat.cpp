// chat: a chat room. A client's first line is its nickname; every later line
// goes to all the other members as "nick: text". Joins and leaves are
// announced with "* nick joined" and "* nick left", and "/quit" leaves.
//
//   ./chat --port 7001        then, in two terminals:   nc 127.0.0.1 7001
//
// What it shows beyond the echo example: one channel sending on other
// channels from inside its own callback (a message fans out to the room), and
// shared state, the room, that outlives the channels registered in it.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "asynchat/asynchat.h"
#include "asynchat/event_loop.h"
#include "cli.h"

namespace {

const char kUsage[] =
    "usage: chat [--host ADDR] [--port N]\n"
    "  A chat room: the first line is your nickname, /quit leaves.\n"
    "  --host ADDR  address to listen on (default 127.0.0.1)\n"
    "  --port N     port to listen on (default 0: any free port)\n";

// A null producer on the output queue closes the channel once everything
// queued before it has been written.
producer* const kCloseWhenDone = nullptr;

constexpr std::size_t kMaxLine = 4096;
constexpr std::size_t kMaxNick = 16;

// Why a nickname is refused, or nullptr if it is fine (uniqueness aside).
const char* nick_problem(const std::string& nick) {
  if (nick.empty() || nick.size() > kMaxNick) return "nickname must be 1 to 16 characters";
  for (unsigned char c : nick) {
    // Visible ASCII only: no spaces, no control bytes that could garble the
    // other members' terminals.
    if (!std::isgraph(c)) return "nickname may hold only visible ASCII characters";
  }
  return nullptr;
}

class member;

// Accepts connections and keeps the room: the members who chose a nickname,
// by nickname. Members hold a reference to it, so it must outlive them (see
// main()).
class chat_server : public dispatcher {
 public:
  void handle_accept() override;

  bool is_taken(const std::string& nick) const { return room_.count(nick) != 0; }
  void join(member* m);
  void leave(member* m);
  // Sends text to every member except skip (which may be nullptr).
  void broadcast(const std::string& text, const member* skip);

 private:
  std::map<std::string, member*> room_;
};

class member : public async_chat {
 public:
  member(int fd, chat_server& server) : async_chat(fd), server_(server) {
    set_terminator("\n");
    say("* welcome! choose a nickname");
  }
  // Channels can also end without handle_close(): after a socket error, an
  // exception in a callback, or when the loop is destroyed. Leaving here too
  // keeps the room from holding a dangling pointer in every case.
  ~member() override { leave_room(); }

  const std::string& nick() const { return nick_; }
  // Queues one line for this member's client. Other members call this from
  // their own callbacks: send() only queues, and the loop writes this
  // channel's socket once the current handler returns.
  void say(const std::string& text) { send(text + "\r\n"); }

  void collect_incoming_data(const std::string& data) override {
    if (closing_) return;
    if (line_.size() + data.size() > kMaxLine) {
      return leave_with("error: line longer than " + std::to_string(kMaxLine) + " bytes");
    }
    line_ += data;
  }

  void found_terminator() override {
    if (closing_) return;
    std::string line;
    line.swap(line_);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!in_room_) return choose_nick(line);
    if (line == "/quit") return leave_with("* bye, " + nick_);
    if (!line.empty()) server_.broadcast(nick_ + ": " + line, this);
  }

  // The client ended its stream, or our queued close is being carried out.
  void handle_close() override { leave_room(); }
  // A reset or another socket error; the loop closes the channel afterwards.
  void handle_error(int code) override {
    std::fprintf(stderr, "chat: %s: %s\n", in_room_ ? nick_.c_str() : "(no nickname)",
                 std::strerror(code));
    leave_room();
  }

 private:
  void choose_nick(const std::string& nick) {
    if (const char* problem = nick_problem(nick)) return say(std::string("error: ") + problem);
    if (server_.is_taken(nick)) return say("error: nickname " + nick + " is taken");
    nick_ = nick;
    in_room_ = true;
    server_.join(this);
  }

  void leave_room() {
    if (!in_room_) return;
    in_room_ = false;
    server_.leave(this);
  }

  // Leaves at once, so that no more messages are queued behind the close
  // request, then says goodbye and closes once that line is written.
  void leave_with(const std::string& goodbye) {
    leave_room();
    closing_ = true;
    line_.clear();
    say(goodbye);
    send(kCloseWhenDone);
  }

  chat_server& server_;
  std::string nick_;
  std::string line_;
  bool in_room_ = false;
  bool closing_ = false;
};

void chat_server::handle_accept() {
  for (int fd = accept(); fd >= 0; fd = accept()) {
    loop()->add(std::make_unique<member>(fd, *this));
  }
}

void chat_server::join(member* m) {
  std::string others;
  for (const auto& entry : room_) others += (others.empty() ? "" : ", ") + entry.first;
  room_[m->nick()] = m;
  m->say("* you are " + m->nick() + "; here: " + (others.empty() ? "nobody else" : others));
  broadcast("* " + m->nick() + " joined", m);
}

void chat_server::leave(member* m) {
  room_.erase(m->nick());
  broadcast("* " + m->nick() + " left", nullptr);
}

void chat_server::broadcast(const std::string& text, const member* skip) {
  // Every member's copy is queued in full. A real server would also drop a
  // member whose client stops reading, whose queue would otherwise grow.
  for (const auto& entry : room_) {
    if (entry.second != skip) entry.second->say(text);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const cli::options options(argc, argv, kUsage);
  // The server is declared before the loop, so it is destroyed after it:
  // the loop destroys the members it owns first, and they leave a room that
  // still exists.
  chat_server server;
  event_loop loop;
  loop.stop_on_signals();  // before announcing, so an early SIGTERM stops us cleanly
  loop.add(&server);
  if (!server.listen(options.host(), options.port())) {
    std::fprintf(stderr, "chat: cannot listen on %s:%u: %s\n", options.host().c_str(),
                 options.port(), std::strerror(errno));
    return 1;
  }
  cli::announce(options.host(), server.local_port());
  loop.run();  // returns after SIGINT or SIGTERM
  return 0;
}
