// The test's end of a connection to a channel on an event loop: a plain
// socket read and written between loop iterations, so that both ends run on
// the test's one thread. Connects over TCP or a Unix-domain socket, or comes
// as the other half of a socket pair.
#ifndef ASYNCHAT_TESTS_SUPPORT_PEER_SOCKET_H_
#define ASYNCHAT_TESTS_SUPPORT_PEER_SOCKET_H_

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "asynchat/event_loop.h"
#include "support/loop_runner.h"

namespace test_support {

// The test's end of one connection: non-blocking, never raises SIGPIPE, and
// keeps what it received and how the stream ended.
class peer_socket {
 public:
  explicit peer_socket(int fd = -1) : fd_(fd) {
    if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~peer_socket() { close(); }
  peer_socket(peer_socket&& other) noexcept { *this = std::move(other); }
  peer_socket& operator=(peer_socket&& other) noexcept {
    std::swap(fd_, other.fd_);
    received.swap(other.received);
    std::swap(eof_, other.eof_);
    std::swap(error_, other.error_);
    return *this;
  }

  // A blocking connect (loopback connects complete in the listener's backlog
  // without waiting for accept()); -1 descriptor on failure. A positive rcvbuf
  // shrinks the receive buffer first, so that the server fills it quickly.
  static peer_socket tcp(const std::string& host, uint16_t port, int rcvbuf = 0) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) {
      return peer_socket();
    }
    peer_socket out = connect_to(res->ai_family, res->ai_addr, res->ai_addrlen, rcvbuf);
    ::freeaddrinfo(res);
    return out;
  }
  static peer_socket unix_socket(const std::string& path) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::strncpy(un.sun_path, path.c_str(), sizeof un.sun_path - 1);
    return connect_to(AF_UNIX, reinterpret_cast<sockaddr*>(&un), sizeof un, 0);
  }

  int fd() const { return fd_; }
  bool eof() const { return eof_; }
  // The errno that ended the stream (ECONNRESET for a reset), or 0.
  int error() const { return error_; }
  bool ended() const { return eof_ || error_ != 0; }

  // Offers data[from..] without waiting; returns how many bytes were taken.
  std::size_t write_some(const std::string& data, std::size_t from = 0) {
    if (fd_ < 0 || from >= data.size()) return 0;
    const ssize_t n = ::send(fd_, data.data() + from, data.size() - from, MSG_NOSIGNAL);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EINTR && error_ == 0) error_ = errno;
    return 0;
  }
  // Appends whatever has arrived to received; notes end of stream or error.
  // Reads what has arrived, or at most `most` bytes of it (a slow reader).
  void read_available(std::size_t most = std::numeric_limits<std::size_t>::max()) {
    char buf[65536];
    while (fd_ >= 0 && !ended() && most > 0) {
      const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, most), 0);
      if (n > 0) {
        most -= static_cast<std::size_t>(n);
        received.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        eof_ = true;
      } else {
        if (errno != EAGAIN && errno != EINTR) error_ = errno;
        return;
      }
    }
  }

  // Writes all of data, running the loop while the socket is full; reads
  // meanwhile so that a server answering early cannot block the exchange.
  bool write_all(asynchat::event_loop& loop, const std::string& data) {
    std::size_t sent = 0;
    return run_until(loop,
                     [&] {
                       sent += write_some(data, sent);
                       read_available();
                       return sent == data.size() || error_ != 0;
                     }) &&
           sent == data.size();
  }
  // Runs the loop until received holds at least n bytes or the stream ended.
  bool read_at_least(asynchat::event_loop& loop, std::size_t n) {
    return run_until(loop,
                     [&] {
                       read_available();
                       return received.size() >= n || ended();
                     }) &&
           received.size() >= n;
  }
  // Runs the loop until the stream ended (by end of stream or an error).
  bool read_to_end(asynchat::event_loop& loop) {
    return run_until(loop, [&] {
      read_available();
      return ended();
    });
  }
  // Takes what has been received so far.
  std::string take() {
    std::string out;
    out.swap(received);
    return out;
  }

  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  // Closes with SO_LINGER zero: a TCP peer gets a reset instead of an end of
  // stream.
  void reset() {
    linger lg{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close();
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string received;

 private:
  static peer_socket connect_to(int family, const sockaddr* addr, socklen_t len, int rcvbuf) {
    const int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return peer_socket();
    if (rcvbuf > 0) ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (::connect(s, addr, len) != 0) {
      ::close(s);
      return peer_socket();
    }
    return peer_socket(s);
  }

  int fd_ = -1;
  bool eof_ = false;
  int error_ = 0;
};

// A connected Unix-domain pair: `channel` is for a dispatcher (which then
// owns it), `peer` stays with the test.
struct socket_pair {
  int channel = -1;
  peer_socket peer;
  socket_pair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
      channel = sv[0];
      peer = peer_socket(sv[1]);
    }
  }
};

}  // namespace test_support

#endif  // ASYNCHAT_TESTS_SUPPORT_PEER_SOCKET_H_
