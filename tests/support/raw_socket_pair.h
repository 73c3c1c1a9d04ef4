// A connected socket pair for driving a channel by hand, without a loop: the
// test writes into and reads from its end with plain system calls.
#ifndef ASYNCHAT_TESTS_SUPPORT_RAW_SOCKET_PAIR_H_
#define ASYNCHAT_TESTS_SUPPORT_RAW_SOCKET_PAIR_H_

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace test_support {

// A connected AF_UNIX stream pair, both ends non-blocking. `ours` is meant
// for the channel under test (which then owns it), `peer` stays with the test.
struct raw_socket_pair {
  int ours = -1;
  int peer = -1;
  raw_socket_pair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    ours = sv[0];
    peer = sv[1];
  }
  ~raw_socket_pair() {
    if (peer >= 0) ::close(peer);
  }
  raw_socket_pair(const raw_socket_pair&) = delete;
  raw_socket_pair& operator=(const raw_socket_pair&) = delete;

  // Writes all of data into the peer end (the socket buffer must hold it).
  void peer_write(const std::string& data) const {
    std::size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::write(peer, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error("peer_write failed");
      off += static_cast<std::size_t>(n);
    }
  }
  // Reads whatever the peer end holds now, without waiting.
  std::string peer_read_available() const {
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(peer, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // True when the peer end sees end of stream (waits at most timeout_ms).
  bool peer_sees_eof(int timeout_ms = 1000) const {
    pollfd p{peer, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char c;
    return ::read(peer, &c, 1) == 0;
  }
};

}  // namespace test_support

#endif  // ASYNCHAT_TESTS_SUPPORT_RAW_SOCKET_PAIR_H_
