// The real socket pair each fuzz run talks over: the channel under test owns
// one end, the target keeps the other as the peer. The peer's calls never
// meet the fault schedule of fuzz_faults.h.
#ifndef ASYNCHAT_FUZZ_FUZZ_SOCKET_H_
#define ASYNCHAT_FUZZ_FUZZ_SOCKET_H_

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "faultinject.h"
#include "fuzz_input.h"

struct fuzz_socket_pair {
  int ours = -1;  // handed to the channel, which owns it from then on
  int peer = -1;

  fuzz_socket_pair() {
    int sv[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) == 0,
               "socketpair: errno %d", errno);
    ours = sv[0];
    peer = sv[1];
  }
  ~fuzz_socket_pair() { ::close(peer); }
  fuzz_socket_pair(const fuzz_socket_pair&) = delete;
  fuzz_socket_pair& operator=(const fuzz_socket_pair&) = delete;

  // The parts written are small enough for an empty socket buffer to hold.
  void peer_write(const std::string& data) const {
    const faultinject::paused quiet;
    std::size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::send(peer, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      FUZZ_CHECK(n > 0 || errno == EINTR, "peer write: errno %d", errno);
      if (n > 0) off += static_cast<std::size_t>(n);
    }
  }

  // Reads at most limit bytes that are there now; appends them to out.
  // Returns false once the stream has ended.
  bool peer_read(std::size_t limit, std::string* out) const {
    const faultinject::paused quiet;
    char buf[4096];
    while (limit > 0) {
      const ssize_t n = ::recv(peer, buf, limit < sizeof buf ? limit : sizeof buf, 0);
      if (n == 0) return false;
      if (n < 0) {
        FUZZ_CHECK(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR, "peer read: errno %d",
                   errno);
        if (errno != EINTR) return true;
        continue;
      }
      out->append(buf, static_cast<std::size_t>(n));
      limit -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // As peer_read(SIZE_MAX, out), for a stream whose end is due: waits up to
  // a second for it, so that the check is of the end arriving, not of it
  // having arrived within the same microsecond as close(). Returns false
  // once the stream has ended.
  bool peer_read_to_end(std::string* out) const {
    for (int waits = 0; waits < 100; ++waits) {
      if (!peer_read(SIZE_MAX, out)) return false;
      pollfd p{peer, POLLIN, 0};
      ::poll(&p, 1, 10);
    }
    return peer_read(SIZE_MAX, out);
  }
};

// Bytes the kernel holds for fd that nobody has read yet.
inline std::size_t unread_bytes(int fd) {
  int n = 0;
  if (fd < 0 || ::ioctl(fd, FIONREAD, &n) != 0) return 0;
  return static_cast<std::size_t>(n);
}

#endif  // ASYNCHAT_FUZZ_FUZZ_SOCKET_H_
