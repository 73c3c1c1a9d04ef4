#include "chat_door.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "chat_opening.h"
#include "web_member.h"

namespace {

// The client shut down its sending side (or the connection failed): what it
// sent is all it will send.
bool peer_ended(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

chat_door::chat_door(int fd, chat_room& room, const member_timeouts& timeouts)
    : dispatcher(fd), room_(room), timeouts_(timeouts) {
  asynchat::event_loop* loop = room_.loop();
  if (loop == nullptr) return;
  timer_ = loop->call_after(greeting_wait, [this, loop] {
    timer_ = 0;
    waited_ = true;
    look();
    // Still here: a request line has begun and is not whole.
    if (get_fd() >= 0)
      timer_ = loop->call_after(max_wait - greeting_wait, [this] {
        timer_ = 0;
        close();
      });
  });
}

chat_door::~chat_door() {
  if (timer_ != 0 && room_.loop() != nullptr) room_.loop()->cancel(timer_);
}

void chat_door::handle_read() {
  look();
}

// Peeks at what the client sent so far and hands the socket on once that
// tells what the client speaks.
void chat_door::look() {
  if (fd < 0) return;
  char bytes[max_head];
  ssize_t n;
  do {
    n = ::recv(fd, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return close();                                            // gone before a word
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return close();  // reset
  const std::size_t seen = n < 0 ? 0 : static_cast<std::size_t>(n);
  if (seen == 0) {
    if (waited_) hand_over<chat_member>();
    return;
  }
  switch (classify_opening(std::string_view(bytes, seen))) {
    case opening::line:
      return hand_over<chat_member>();
    case opening::http:
      return hand_over<web_member>();
    case opening::undecided:
      break;
  }
  // A request line as long as a whole head: the channel answers it.
  if (seen == sizeof bytes) return hand_over<web_member>();
  // An unfinished line that will not be finished: a line client's to end.
  if (peer_ended(fd)) return hand_over<chat_member>();
  const int more = static_cast<int>(seen) + 1;
  low_water_ = ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &more, sizeof more) == 0;
  // Without the mark every look would find the same bytes at once again.
  if (!low_water_) hand_over<chat_member>();
}

template <typename Channel>
void chat_door::hand_over() {
  if (timer_ != 0) room_.loop()->cancel(timer_);
  timer_ = 0;
  if (low_water_) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
  }
  // Nothing was read or written through the library: the socket is all
  // there is to hand over.
  const int socket = release_socket().fd;
  room_.loop()->add(std::make_unique<Channel>(socket, room_, timeouts_));
}
