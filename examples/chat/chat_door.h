// chat_door: a connection to the chat port until it is known what it speaks.
//
// The port serves line clients and browsers (chat_opening.h tells them
// apart by the first line). The two want opposite things at the start: a
// line client waits to be greeted ("* welcome! choose a nickname") before
// it types, and an HTTP client speaks first and must get nothing but HTTP
// back. So the door looks at what the client sends without taking it (a
// peek leaves the bytes in the socket, for the channel that reads them),
// and a client that has sent nothing within greeting_wait is taken for a
// line client and greeted. HTTP clients send their request as soon as they
// are connected, well within that; a person at a terminal does not notice a
// quarter of a second.
//
// Once it knows, the door hands its socket to a chat_member (chat_room.h)
// or a web_member (web_member.h), which the loop owns from then on, and
// ends. While the bytes seen begin a request line and it is not whole, the
// door asks the kernel to wake it only once more bytes have arrived
// (SO_RCVLOWAT), so that a client sending its first line a byte at a time
// costs one look per byte, not a busy loop.
//
// Bounds: the door holds no buffer (the peek reads onto the stack, at most
// max_head bytes: a request line that long goes to the WebSocket channel,
// which refuses the head as too long) and lives at most max_wait: a client
// that starts a request line and does not finish it in that time is closed.
// What the door waited counts towards neither the nickname deadline nor the
// WebSocket handshake's: each starts when its channel is made.
//
// Ownership: the loop owns the door; the room must outlive it. Threads: the
// loop's thread.
#ifndef ASYNCHAT_EXAMPLES_CHAT_CHAT_DOOR_H_
#define ASYNCHAT_EXAMPLES_CHAT_CHAT_DOOR_H_

#include <chrono>
#include <cstddef>

#include "asynchat/dispatcher.h"
#include "asynchat/event_loop.h"
#include "chat_room.h"

class chat_door : public asynchat::dispatcher {
 public:
  // How long a client that sends nothing waits to be greeted.
  static constexpr std::chrono::milliseconds greeting_wait{250};
  // How long the door waits for a request line it has seen begin.
  static constexpr std::chrono::milliseconds max_wait{10000};
  // The most bytes the door looks at: the WebSocket channel's head bound.
  static constexpr std::size_t max_head = std::size_t{16} * 1024;

  chat_door(int fd, chat_room& room, const member_timeouts& timeouts);
  ~chat_door() override;

  // New bytes, the end of the client's stream, or a reset.
  void handle_read() override;
  // Nothing to report: the door reads nothing through the library, and a
  // socket error closes it (the loop does that after this call).
  void handle_close() override {}
  void handle_error(int) override {}

 private:
  void look();
  template <typename Channel>
  void hand_over();

  chat_room& room_;
  const member_timeouts timeouts_;
  asynchat::event_loop::timer_id timer_ = 0;
  bool waited_ = false;     // greeting_wait has passed
  bool low_water_ = false;  // SO_RCVLOWAT is set
};

#endif  // ASYNCHAT_EXAMPLES_CHAT_CHAT_DOOR_H_
