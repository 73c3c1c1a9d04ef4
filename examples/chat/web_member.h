// web_member: a browser on the chat port. It serves the chat page over
// plain HTTP (GET /, /chat.css, /chat.js: chat_page.h) and, on a WebSocket
// upgrade at /chat, becomes a member of the room.
//
// A browser member is a line member whose client is this channel: on the
// upgrade it makes a socket pair, puts a chat_member (chat_room.h) on one
// end and a room_link on the other, and relays. Each text message from the
// browser goes to the room as one line; the room's lines come back in
// binary messages of whole lines, each ended by "\r\n", which the page
// decodes as UTF-8 (replacing what is not: a line member may send any
// bytes, and a text message must be valid UTF-8). So the room has one kind
// of member, and a browser gets everything a line client gets, bounds
// included: the nickname deadline, the idle timeout, the flood control and
// the room's lag bounds, which drop a member too far behind. The cost is
// two descriptors and one more copy of each line per browser member.
//
// The page's protocol is the line protocol: its first message is the
// nickname, "/quit" leaves, an empty message keeps a quiet connection.
//
// Bounds, beyond the chat_member's and the WebSocket channel's:
// - a message from the browser is at most chat_member::max_line bytes (the
//   line bound); a longer one closes the connection with 1009;
// - each side of the relay stops reading while the other holds more than
//   relay_high bytes for its peer, and reads again at relay_low: a browser
//   that does not read holds its lines back in the room's log, where the
//   room drops its member once it lags too far, and one that floods waits
//   for the member's flood control;
// - a side whose peer has held more than relay_low bytes for it for longer
//   than stalled_time, or more than relay_limit at any moment, is cut
//   (output limits): a relay never waits for ever on a peer that stopped.
//   stalled_time is twice the line member's soft time, so that in a busy
//   room the room's own bound drops a browser that stopped reading first,
//   and says so;
// - the browser's socket has the line member's kernel buffers
//   (chat_member::socket_buffer), for the same reason: what a browser does
//   not take waits in the room's log, once for everyone;
// - the handshake: the WebSocket channel's head (16 KiB) and time (10 s).
// Origins: a browser's upgrade must come from this server's own page (its
// Origin names the Host it asked); clients that send no Origin are let in.
//
// Ownership: the loop owns this channel, the link and the line member; the
// channel and the link know each other by plain pointers that each clears
// in the other when it goes. The room must outlive them (chat.cpp).
// Threads: the loop's thread.
#ifndef ASYNCHAT_EXAMPLES_CHAT_WEB_MEMBER_H_
#define ASYNCHAT_EXAMPLES_CHAT_WEB_MEMBER_H_

#include <chrono>
#include <cstddef>
#include <string>

#include "asynchat/websocket.h"
#include "chat_room.h"

class room_link;

// One side of the relay, asked from its readable() (which the loop asks
// after every event of the side): set while the side holds its input
// because its peer holds too much for it.
struct relay_gate {
  bool waits = false;
};

class web_member : public asynchat::websocket_channel {
 public:
  // The path the page's WebSocket asks for.
  static constexpr const char* room_path = "/chat";
  static constexpr std::size_t relay_high = std::size_t{64} * 1024;
  static constexpr std::size_t relay_low = std::size_t{16} * 1024;
  static constexpr std::chrono::milliseconds stalled_time = 2 * chat_member::soft_time;
  static constexpr std::size_t relay_limit = std::size_t{1024} * 1024;

  web_member(int fd, chat_room& room, const member_timeouts& timeouts);
  ~web_member() override;

  // The page's files for GET; the upgrade at room_path; errors otherwise.
  request_action on_request(const asynchat::websocket_request& request) override;
  bool accept_origin(const std::string& origin) override;
  // Joins: makes the line member and the link.
  void on_open() override;
  // A line for the room.
  void on_message(message_kind kind, std::string& data) override;
  // The browser went: the line member ends after the lines still owed it.
  void on_close(int code, const std::string& reason) override;
  // Holds the browser's input while the link holds too much for the room.
  bool readable() override;

  // --- For the room_link.

  // Whole lines from the room.
  void hear(std::string lines);
  // The line member's connection ended (it left, was sent away or dropped);
  // the lines it was told are already here.
  void member_ended();
  void link_gone() { link_ = nullptr; }
  relay_gate& gate() { return gate_; }

 private:
  void release_link();

  chat_room& room_;
  const member_timeouts timeouts_;
  room_link* link_ = nullptr;  // owned by the loop
  relay_gate gate_;
};

#endif  // ASYNCHAT_EXAMPLES_CHAT_WEB_MEMBER_H_
