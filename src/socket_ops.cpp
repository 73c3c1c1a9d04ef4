/*
 * Wraps the Linux socket calls the rest of the program needs: resolving names, opening listeners,
 * accepting, connecting, moving bytes and closing. A listener goes from resolve() through
 * listen_on() to bind_and_listen(), and the first address that works wins. Two pieces of state
 * outlive a call: the per-thread mark of the last accepted descriptor, which accept_one() sets and
 * make_nonblocking_cloexec() uses up, and the process-wide resolver pointer. Failure paths that
 * close a descriptor or build a message put errno back afterwards, since callers read it.
 */
#include "socket_ops.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/un.h>
#include <unistd.h>

namespace asynchat::detail::socket_ops {

// A size beyond the storage is cut to it, so the copy cannot overrun and size_ matches the bytes
// held.
void address::set(const void* addr, unsigned size) {
  size_ = size <= sizeof storage_ ? size : sizeof storage_;
  std::memcpy(&storage_, addr, size_);
}

// EINTR counts too: no bytes moved, so the caller may simply try again.
bool would_block(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// Kernel memory shortages are grouped with full descriptor tables, as either can pass once
// resources are released.
bool out_of_descriptors(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

namespace {
// The socket accept_one() handed out last on this thread, whose flags
// accept4() has set already: the channel that adopts it skips two fcntl
// calls per connection. Forgotten after the accept handler returns, so a
// descriptor number reused later is never trusted.
thread_local int fresh_accepted = -1;
}  // namespace

void forget_fresh_accept() {
  fresh_accepted = -1;
}

// Returns the previous mark so that a caller can put it back after nested work.
int mark_fresh(int fd) {
  const int previous = fresh_accepted;
  fresh_accepted = fd;
  return previous;
}

// The sign check matters because -1 means no mark: without it, still_fresh(-1) would be true.
bool still_fresh(int fd) {
  return fd >= 0 && fresh_accepted == fd;
}

// The mark is good for one use: a second call for the same descriptor goes through fcntl. Flags
// are read first and written only when the wanted bit is missing, which keeps the other flags as
// they were.
void make_nonblocking_cloexec(int fd) {
  if (fd == fresh_accepted) {
    fresh_accepted = -1;
    return;
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0 && (fl & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  const int fdfl = ::fcntl(fd, F_GETFD);
  if (fdfl >= 0 && (fdfl & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC);
}

bool set_nodelay(int fd, bool on) {
  const int v = on ? 1 : 0;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) == 0;
}

// Port in host byte order, or 0 when the call fails or the socket is not an IP one. After a bind
// to port 0 it gives the port the kernel chose.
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
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process; here it comes back as EPIPE.
    n = ::send(fd, buf, len, flags | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

// sendfile() advances the local copy of the offset, not the file's own position, so the caller
// must add the returned count to its offset before the next call.
ssize_t send_file(int fd, int file_fd, std::uint64_t offset, std::size_t len) {
  auto off = static_cast<off_t>(offset);
  ssize_t n;
  do {
    n = ::sendfile(fd, file_fd, &off, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool socket_failure(int err) {
  return err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ETIMEDOUT ||
         err == EHOSTUNREACH || err == ENETUNREACH || err == ECONNABORTED;
}

namespace {

lookup system_resolve(const std::string& host, uint16_t port, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  const std::string service = std::to_string(port);
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc == EAI_NONAME) {
    hints.ai_flags &= ~AI_NUMERICHOST;
    rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  }
  lookup out;
  if (rc != 0) {
    out.error = rc;
    // errno means something only with EAI_SYSTEM; for other codes a stale value would mislead.
    out.sys_errno = rc == EAI_SYSTEM ? errno : 0;
    return out;
  }
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    address a;
    a.set(ai->ai_addr, static_cast<unsigned>(ai->ai_addrlen));
    out.addresses.push_back(a);
  }
  ::freeaddrinfo(res);
  // Success without an address becomes an error, so a zero error from here comes with at least one
  // address.
  if (out.addresses.empty()) out.error = EAI_NONAME;
  return out;
}

// Atomic because one thread may swap the resolver while another is resolving.
std::atomic<resolver_fn> g_resolver{system_resolve};

}  // namespace

std::string lookup::describe(const std::string& host) const {
  if (error == EAI_SYSTEM) return host + ": " + std::strerror(sys_errno);
  return host + ": " + ::gai_strerror(error);
}

// Squeezes resolver codes into errno values for callers that know only those; what has no closer
// match becomes ENXIO.
int lookup::as_errno() const {
  if (error == EAI_SYSTEM && sys_errno != 0) return sys_errno;
  if (error == EAI_MEMORY) return ENOMEM;
  return ENXIO;
}

lookup resolve(const std::string& host, uint16_t port, bool passive) {
  return g_resolver.load(std::memory_order_acquire)(host, port, passive);
}

// Null restores the system resolver, so the pointer that resolve() calls is never null. The old
// one is returned for putting back later.
resolver_fn replace_resolver(resolver_fn fn) {
  return g_resolver.exchange(fn != nullptr ? fn : system_resolve, std::memory_order_acq_rel);
}

bool parse_literal(const std::string& host, uint16_t port, address* out) {
  sockaddr_in sin{};
  if (::inet_pton(AF_INET, host.c_str(), &sin.sin_addr) == 1) {
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    out->set(&sin, sizeof sin);
    return true;
  }
  // An IPv6 address may name its scope (an interface or its index) after '%'.
  const std::size_t percent = host.find('%');
  const std::string bare = host.substr(0, percent);
  sockaddr_in6 sin6{};
  if (::inet_pton(AF_INET6, bare.c_str(), &sin6.sin6_addr) != 1) return false;
  if (percent != std::string::npos) {
    const std::string scope = host.substr(percent + 1);
    char* end = nullptr;
    const unsigned long index = std::strtoul(scope.c_str(), &end, 10);
    // The whole scope must be digits to count as an index: %2 is index 2, while %2x is looked up
    // as an interface name. Index 0 names no interface, so it is rejected below.
    const bool numeric = !scope.empty() && end != nullptr && *end == '\0';
    sin6.sin6_scope_id = numeric ? static_cast<uint32_t>(index) : ::if_nametoindex(scope.c_str());
    if (sin6.sin6_scope_id == 0) return false;
  }
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(port);
  out->set(&sin6, sizeof sin6);
  return true;
}

// Alternates families, starting with the first entry's and keeping the order within each: 6a, 6b,
// 6c, 4a becomes 6a, 4a, 6b, 6c. A caller trying them in turn meets the other family early.
std::vector<address> interleave_families(std::vector<address> in) {
  if (in.size() < 2) return in;
  const int first = in.front().family();
  std::vector<address> same;
  std::vector<address> other;
  for (const address& a : in) (a.family() == first ? same : other).push_back(a);
  std::vector<address> out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < same.size() || i < other.size(); ++i) {
    if (i < same.size()) out.push_back(same[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

std::string host_port(const std::string& host, uint16_t port) {
  // A colon in the host marks IPv6, whose brackets keep the port apart: ::1 with port 80 gives
  // [::1]:80.
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

void abort_close(int fd) {
  // Linger on with zero seconds makes close() drop unsent data and reset a TCP connection.
  const ::linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);
}

void close_at_once(int fd, const std::string& last_bytes, bool reset) {
  if (!reset && !last_bytes.empty()) {
    const ssize_t n = send_some(fd, last_bytes.data(), last_bytes.size());
    // If the last bytes did not all fit, the close becomes a reset, so the peer cannot take a
    // truncated stream for a complete one.
    reset = n < 0 || static_cast<std::size_t>(n) < last_bytes.size();
  }
  if (reset) {
    abort_close(fd);
  } else {
    ::close(fd);
  }
}

// For TCP this includes bytes sent but not yet acknowledged. A failed query reads as 0.
std::size_t unsent_in_kernel(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

bool unix_address(const std::string& path, address* out) {
  sockaddr_un un{};
  // The path must leave room for its terminating NUL, which the zeroed struct supplies and the
  // length passed to set() counts.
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

// Takes ownership of s: on failure it is closed, with errno saved around close().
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

namespace {

int listen_on(const address& addr, int backlog, bool reuse_port) {
  const int s = stream_socket(addr.family());
  if (s < 0) return -1;
  const int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Must precede bind() to have effect. Unlike SO_REUSEADDR, a refusal here fails the listener,
  // since the caller asked for sharing.
  if (reuse_port && ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    const int err = errno;
    ::close(s);
    errno = err;
    return -1;
  }
  return bind_and_listen(s, addr, backlog);
}

}  // namespace

int tcp_listener(const std::string& host, uint16_t port, int backlog, bool reuse_port,
                 std::string* why) {
  const lookup found = resolve(host, port, true);
  if (!found.ok()) {
    *why = found.describe(host);
    errno = found.as_errno();
    return -1;
  }
  int err = 0;
  for (const address& addr : found.addresses) {
    const int s = listen_on(addr, backlog, reuse_port);
    if (s >= 0) return s;
    // Only the last address's error survives to be reported.
    err = errno;
  }
  *why = host_port(host, port) + ": " + std::strerror(err);
  errno = err;
  return -1;
}

int unix_listener(const std::string& path, int backlog) {
  address addr;
  if (!unix_address(path, &addr)) return -1;
  const int s = stream_socket(AF_UNIX);
  if (s < 0) return -1;
  ::unlink(path.c_str());
  return bind_and_listen(s, addr, backlog);
}

// Returns -1 with errno set once nothing is queued on a nonblocking listener, or on a real
// failure.
int accept_one(int listen_fd) {
  for (;;) {
    const int s = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s >= 0) {
      fresh_accepted = s;
      return s;
    }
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
  // True means connected or still under way; an interrupted connect() carries on in the kernel, so
  // the repeat may report EALREADY. The final result comes from pending_error() once the socket is
  // writable.
  return rc == 0 || errno == EINPROGRESS || errno == EALREADY;
}

// Reading SO_ERROR also clears it, so a second call may return 0 for a connection that failed.
int pending_error(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

}  // namespace asynchat::detail::socket_ops
