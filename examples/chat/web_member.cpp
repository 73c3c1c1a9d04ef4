#include "web_member.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "asynchat/event_loop.h"
#include "chat_page.h"

namespace {

// Sent with every answer over HTTP. The policy is the second fence around
// what members type: the page puts their text into the document as text
// only (textContent), and even if that failed, no inline script or handler
// would run, nor any script, style or connection from elsewhere.
const char kPageFields[] =
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
    "connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Cache-Control: no-cache\r\n";
const char kText[] = "text/plain; charset=utf-8";

// A browser member's message is one line of the room, and a frame holds no
// more than a message.
asynchat::websocket_limits member_limits() {
  asynchat::websocket_limits limits;
  limits.max_frame = chat_member::max_line;
  limits.max_message = chat_member::max_line;
  return limits;
}

// The bounds of a relay side's output: see "Bounds" in web_member.h.
asynchat::dispatcher::output_limits relay_limits() {
  asynchat::dispatcher::output_limits limits;
  limits.soft_limit = web_member::relay_low;
  limits.soft_time = web_member::stalled_time;
  limits.hard_limit = web_member::relay_limit;
  return limits;
}

// A side reads while its peer holds at most relay_high bytes for it; and a
// peer that waits for this side is woken once this side holds at most
// relay_low for it. Both sides' readable() call this, so whichever drains
// wakes the other.
bool relay_may_read(const asynchat::dispatcher& self, relay_gate& mine, asynchat::dispatcher* peer,
                    relay_gate* theirs) {
  if (peer == nullptr) {
    mine.waits = false;
    return true;
  }
  if (theirs->waits && self.output_backlog() <= web_member::relay_low) {
    theirs->waits = false;
    peer->update_interest();
  }
  mine.waits = peer->output_backlog() > web_member::relay_high;
  return !mine.waits;
}

}  // namespace

// The relay's end of the socket pair: reads what the line member sends its
// client and hands it to the web_member in whole lines; takes the lines
// the web_member queues for the room.
class room_link : public async_chat {
 public:
  // The longest line a member is sent is a message (chat_member::max_line
  // bytes) with its speaker's nickname; this is well above it.
  static constexpr std::size_t max_line = 2 * chat_member::max_line;

  room_link(int fd, web_member* web) : async_chat(fd), web_(web) {
    set_terminator(null_terminator);
    set_in_place_framing(true);
    set_output_limits(relay_limits());
  }
  ~room_link() override {
    if (web_ != nullptr) web_->link_gone();
  }

  relay_gate& gate() { return gate_; }
  void forget_web() { web_ = nullptr; }

  bool readable() override {
    return relay_may_read(*this, gate_, web_, web_ != nullptr ? &web_->gate() : nullptr) &&
           async_chat::readable();
  }

  void collect_incoming_data(const std::string& data) override {
    if (web_ == nullptr) return;
    const std::size_t end = data.rfind('\n');
    if (end == std::string::npos) {
      partial_ += data;
      if (partial_.size() > max_line) close_member();  // not a line our room sends
      return;
    }
    std::string lines = std::move(partial_);
    lines.append(data, 0, end + 1);
    partial_.assign(data, end + 1, std::string::npos);
    web_->hear(std::move(lines));
  }

  // The line member ended its stream (it left, or was sent away), or the
  // close the web_member asked for is being carried out.
  void handle_close() override { tell_web_the_member_ended(); }
  // The line member's socket is gone (it was dropped).
  void handle_error(int) override { tell_web_the_member_ended(); }

 private:
  void tell_web_the_member_ended() {
    if (web_ == nullptr) return;
    web_member* web = web_;
    web_ = nullptr;
    web->member_ended();
  }
  void close_member() {
    tell_web_the_member_ended();
    close();
  }

  web_member* web_;  // null once it went or was told the member ended
  std::string partial_;
  relay_gate gate_;
};

web_member::web_member(int fd, chat_room& room, const member_timeouts& timeouts)
    : websocket_channel(fd, member_limits()), room_(room), timeouts_(timeouts) {
  for (const int option : {SO_SNDBUF, SO_RCVBUF}) {
    ::setsockopt(fd, SOL_SOCKET, option, &chat_member::socket_buffer,
                 sizeof chat_member::socket_buffer);
  }
}

web_member::~web_member() {
  release_link();
}

web_member::request_action web_member::on_request(const asynchat::websocket_request& request) {
  if (request.method != "GET") {
    send_http_response(405, kText, "405 Method Not Allowed: the chat page is read with GET\n",
                       std::string("Allow: GET\r\n") + kPageFields);
    return request_action::answered;
  }
  const std::string path = request.target.substr(0, request.target.find('?'));
  if (path == room_path) return request_action::upgrade;  // the channel checks the rest
  const page_file* file = request.is_upgrade() ? nullptr : find_page_file(path);
  if (file == nullptr) {
    send_http_response(404, kText, "404 Not Found\n", kPageFields);
  } else {
    send_http_response(200, std::string(file->content_type), std::string(file->body), kPageFields);
  }
  return request_action::answered;
}

bool web_member::accept_origin(const std::string& origin) {
  return origin.empty() || origin == "http://" + request().field("Host");
}

void web_member::on_open() {
  set_output_limits(relay_limits());
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
    chat_log(std::string("chat: no socket pair for a browser member: ") + std::strerror(errno));
    constexpr std::uint16_t try_again_later = 1013;
    return send_close(try_again_later, "the server has no room for another member");
  }
  asynchat::event_loop& loop = *this->loop();
  loop.add(std::make_unique<chat_member>(ends[0], room_, timeouts_));
  link_ = loop.add(std::make_unique<room_link>(ends[1], this));
}

void web_member::on_message(message_kind kind, std::string& data) {
  if (link_ == nullptr) return;
  if (kind != message_kind::text) return send_close(close_unsupported, "the room takes text");
  // One message is one line: a line end inside it is masked, as the room
  // masks the other control bytes.
  std::replace_if(
      data.begin(), data.end(), [](char c) { return c == '\r' || c == '\n'; }, '?');
  data += '\n';
  link_->send(data);
}

void web_member::on_close(int, const std::string&) {
  release_link();
}

bool web_member::readable() {
  return relay_may_read(*this, gate_, link_, link_ != nullptr ? &link_->gate() : nullptr) &&
         websocket_channel::readable();
}

void web_member::hear(std::string lines) {
  send_binary(std::move(lines));
}

void web_member::member_ended() {
  link_ = nullptr;
  if (current_state() == state::open) send_close(close_normal, "left the room");
}

// The line member hears the end of its stream once the lines queued for it
// are written, and leaves the room.
void web_member::release_link() {
  if (link_ == nullptr) return;
  link_->forget_web();
  link_->close_after_output();
  link_ = nullptr;
}
