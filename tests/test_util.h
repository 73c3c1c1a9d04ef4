// Fixtures shared by the tests: real socket pairs, loopback helpers, and
// capture of standard error (at descriptor level) and of the trace stream.
#ifndef ASYNCHAT_TESTS_TEST_UTIL_H_
#define ASYNCHAT_TESTS_TEST_UTIL_H_

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "asynchat/debug.h"

namespace test_util {

// A connected AF_UNIX stream pair, both ends non-blocking. `ours` is meant
// for the channel under test (which then owns it), `peer` stays with the test.
struct socket_pair {
  int ours = -1;
  int peer = -1;
  socket_pair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    ours = sv[0];
    peer = sv[1];
  }
  ~socket_pair() {
    if (peer >= 0) ::close(peer);
  }
  socket_pair(const socket_pair&) = delete;
  socket_pair& operator=(const socket_pair&) = delete;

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

// Captures what is written to descriptor 2 while it lives; text() returns it.
class stderr_capture {
 public:
  stderr_capture() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    std::snprintf(path_, sizeof path_, "/tmp/asynchat-stderr-XXXXXX");
    file_ = ::mkstemp(path_);
    ::dup2(file_, 2);
  }
  ~stderr_capture() {
    restore();
    ::close(file_);
  }
  std::string text() {
    restore();
    std::string out;
    char buf[4096];
    ::lseek(file_, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(file_, buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
    ::unlink(path_);
  }
  int saved_ = -1;
  int file_ = -1;
  char path_[64];
};

// Sends traces to a memory stream while it lives; text() returns them.
class trace_capture {
 public:
  trace_capture() : stream_(::open_memstream(&buf_, &len_)) {
    previous_ = asynchat::set_debug_stream(stream_);
  }
  ~trace_capture() {
    asynchat::set_debug_stream(previous_);
    std::fclose(stream_);
    std::free(buf_);
  }
  std::string text() {
    std::fflush(stream_);
    return std::string(buf_, len_);
  }
  void clear() {
    std::fflush(stream_);
    std::rewind(stream_);
    std::fflush(stream_);
    len_ = 0;
  }

 private:
  char* buf_ = nullptr;
  std::size_t len_ = 0;
  FILE* stream_;
  FILE* previous_;
};

}  // namespace test_util

// Helpers that make a socket take less than it is offered.

#include <cstring>

namespace test_util {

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

}  // namespace test_util

#endif  // ASYNCHAT_TESTS_TEST_UTIL_H_
