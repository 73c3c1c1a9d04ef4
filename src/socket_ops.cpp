#include "socket_ops.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/un.h>
#include <unistd.h>

namespace socket_ops {

void address::set(const void* addr, unsigned size) {
  size_ = size <= sizeof storage_ ? size : sizeof storage_;
  std::memcpy(&storage_, addr, size_);
}

bool would_block(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

bool out_of_descriptors(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

void make_nonblocking_cloexec(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0 && (fl & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  const int fdfl = ::fcntl(fd, F_GETFD);
  if (fdfl >= 0 && (fdfl & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC);
}

bool set_nodelay(int fd, bool on) {
  const int v = on ? 1 : 0;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) == 0;
}

uint16_t local_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

ssize_t read_some(int fd, char* buf, std::size_t len) {
  return recv_flags(fd, buf, len, 0);
}

ssize_t recv_flags(int fd, char* buf, std::size_t len, int flags) {
  ssize_t n;
  do {
    n = ::recv(fd, buf, len, flags);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t send_some(int fd, const char* buf, std::size_t len) {
  return send_flags(fd, buf, len, 0);
}

ssize_t send_flags(int fd, const char* buf, std::size_t len, int flags) {
  ssize_t n;
  do {
    n = ::send(fd, buf, len, flags | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool resolve(const std::string& host, uint16_t port, address* out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    hints.ai_flags = AI_NUMERICSERV;
    rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  }
  if (rc != 0 || res == nullptr) {
    errno = EHOSTUNREACH;
    return false;
  }
  out->set(res->ai_addr, res->ai_addrlen);
  ::freeaddrinfo(res);
  return true;
}

bool unix_address(const std::string& path, address* out) {
  sockaddr_un un{};
  if (path.empty() || path.size() >= sizeof un.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  un.sun_family = AF_UNIX;
  std::memcpy(un.sun_path, path.data(), path.size());
  out->set(&un, static_cast<unsigned>(offsetof(sockaddr_un, sun_path) + path.size() + 1));
  return true;
}

int stream_socket(int family) {
  return ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

namespace {

int bind_and_listen(int s, const address& addr, int backlog) {
  if (::bind(s, static_cast<const sockaddr*>(addr.data()), addr.size()) != 0 ||
      ::listen(s, backlog) != 0) {
    const int err = errno;
    ::close(s);
    errno = err;
    return -1;
  }
  return s;
}

}  // namespace

int tcp_listener(const std::string& host, uint16_t port, int backlog, bool reuse_port) {
  address addr;
  if (!resolve(host, port, &addr)) return -1;
  const int s = stream_socket(addr.family());
  if (s < 0) return -1;
  const int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (reuse_port && ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    const int err = errno;
    ::close(s);
    errno = err;
    return -1;
  }
  return bind_and_listen(s, addr, backlog);
}

int unix_listener(const std::string& path, int backlog) {
  address addr;
  if (!unix_address(path, &addr)) return -1;
  const int s = stream_socket(AF_UNIX);
  if (s < 0) return -1;
  ::unlink(path.c_str());
  return bind_and_listen(s, addr, backlog);
}

int accept_one(int listen_fd) {
  for (;;) {
    const int s = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s >= 0) return s;
    // A connection that died while queued is no reason to stop accepting.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    return -1;
  }
}

bool connect_to(int fd, const void* addr, unsigned size) {
  int rc;
  do {
    rc = ::connect(fd, static_cast<const sockaddr*>(addr), size);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 || errno == EINPROGRESS || errno == EALREADY;
}

int pending_error(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

}  // namespace socket_ops
