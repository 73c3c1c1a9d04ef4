// The library's readiness bits in poll(2)'s terms, for the backends that
// speak them (poll_poller.cpp, io_uring_poller.cpp). Internal.
#ifndef ASYNCHAT_SRC_POLL_BITS_H_
#define ASYNCHAT_SRC_POLL_BITS_H_

#include <poll.h>

#include "poller.h"

namespace asynchat::detail {

inline short to_poll(ready_set want) {
  short events = 0;
  if ((want & kReadable) != 0) events |= POLLIN;
  if ((want & kWritable) != 0) events |= POLLOUT;
  return events;
}

// A descriptor closed without remove() is an error of its watcher's
// (POLLNVAL).
inline ready_set from_poll(unsigned revents) {
  ready_set ready = 0;
  if ((revents & POLLIN) != 0) ready |= kReadable;
  if ((revents & POLLOUT) != 0) ready |= kWritable;
  if ((revents & (POLLERR | POLLNVAL)) != 0) ready |= kError;
  if ((revents & POLLHUP) != 0) ready |= kHangup;
  return ready;
}

}  // namespace asynchat::detail

#endif  // ASYNCHAT_SRC_POLL_BITS_H_
