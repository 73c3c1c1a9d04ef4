// What a socket's kernel buffers hold, and making a socket take less than it
// is offered, for tests of partial writes and of a peer that does not read.
#ifndef ASYNCHAT_TESTS_SUPPORT_SOCKET_BUFFERS_H_
#define ASYNCHAT_TESTS_SUPPORT_SOCKET_BUFFERS_H_

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <stdexcept>

namespace test_support {

// Makes fd's send buffer as small as the kernel allows, so that a large offer
// is taken only in part and the buffer fills after a few kilobytes.
inline void shrink_send_buffer(int fd) {
  const int size = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
    throw std::runtime_error("setsockopt(SO_SNDBUF) failed");
  }
}

// Writes filler bytes into the non-blocking socket fd until the kernel takes
// no more, not even a single byte; returns how many it took.
inline std::size_t fill_send_buffer(int fd, char filler = '#') {
  char block[4096];
  std::memset(block, filler, sizeof block);
  std::size_t total = 0;
  for (const std::size_t len : {sizeof block, std::size_t{1}}) {
    for (;;) {
      const ssize_t n = ::send(fd, block, len, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        total += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        throw std::runtime_error("fill_send_buffer: send failed");
      }
    }
  }
  return total;
}

// The bytes the kernel holds for reading on fd.
inline int bytes_waiting(int fd) {
  int n = 0;
  if (fd < 0 || ::ioctl(fd, FIONREAD, &n) != 0) return 0;
  return n;
}

}  // namespace test_support

#endif  // ASYNCHAT_TESTS_SUPPORT_SOCKET_BUFFERS_H_
