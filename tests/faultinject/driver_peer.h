// The test's end of one TCP connection to a server under faults: a plain
// non-blocking socket, written and read between the server's turns, that
// keeps what it received and how the stream ended as first seen by reading.
// Used with faults paused (in process) or in a process without faults.
#ifndef ASYNCHAT_TESTS_FAULTINJECT_DRIVER_PEER_H_
#define ASYNCHAT_TESTS_FAULTINJECT_DRIVER_PEER_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include "driver.h"

namespace driver {

using std::chrono::milliseconds;

inline std::uint16_t port_of(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return rc == 0 ? ntohs(a.sin_port) : 0;
}

struct peer_end {
  int fd = -1;
  std::uint16_t port = 0;
  std::string to_send;
  std::size_t sent = 0;
  std::string expected;
  std::string received;
  // How the stream ended, as first seen by reading: a clean end, or an error.
  bool eof = false;
  int error = 0;
  bool write_failed = false;
  int write_error = 0;
  bool closed_by_us = false;
  bool half_close = false;
  bool shut = false;
  clock::time_point read_pause_until{};
  milliseconds read_pause{0};
  std::size_t write_chunk = 16384;

  bool done() const { return eof || error != 0 || closed_by_us; }

  void open(std::uint16_t server_port, int rcvbuf) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server_port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      error = errno;
      return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    port = port_of(fd, false);
  }

  // One turn of the peer between loop iterations.
  void step() {
    if (fd < 0 || done()) return;
    // Small chunks cut the stream into many segments; a turn writes several,
    // so that the peer is not what holds the exchange back.
    for (int i = 0; i < 16 && sent < to_send.size() && !write_failed; ++i) {
      const std::size_t n = std::min(write_chunk, to_send.size() - sent);
      const ssize_t w = ::send(fd, to_send.data() + sent, n, MSG_NOSIGNAL);
      if (w > 0) {
        sent += static_cast<std::size_t>(w);
        continue;
      }
      if (w < 0 && errno == ECONNRESET) {
        // A reset before any end of stream; the kernel reports it once, to
        // whichever call comes first.
        error = ECONNRESET;
        return;
      }
      if (w < 0 && errno != EAGAIN && errno != EINTR) {
        // EPIPE: a reset after the server's end of stream, which reading
        // shows first.
        write_failed = true;
        write_error = errno;
      }
      break;
    }
    if ((sent == to_send.size() || write_failed) && half_close && !shut) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    if (clock::now() >= read_pause_until) {
      char buf[65536];
      for (int i = 0; i < 8 && !eof && error == 0; ++i) {
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r > 0) {
          received.append(buf, static_cast<std::size_t>(r));
        } else if (r == 0) {
          eof = true;
        } else {
          if (errno != EAGAIN && errno != EINTR) error = errno;
          break;
        }
      }
    }
    if (!half_close && sent == to_send.size() && received.size() >= expected.size() && !done()) {
      close();
      closed_by_us = true;
    }
  }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace driver

#endif  // ASYNCHAT_TESTS_FAULTINJECT_DRIVER_PEER_H_
