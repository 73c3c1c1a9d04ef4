// Thin wrappers over the socket system calls, shared by the dispatcher and the
// event loop. Every descriptor is opened non-blocking and close-on-exec, every
// send uses MSG_NOSIGNAL, and EINTR is retried here so that callers see only
// "done", "would block" or a real error. Internal: not installed.
#ifndef ASYNCHAT_SRC_SOCKET_OPS_H_
#define ASYNCHAT_SRC_SOCKET_OPS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/types.h>

namespace asynchat::detail::socket_ops {

// A socket address of any family, as connect() and bind() take it.
class address {
 public:
  int family() const { return storage_.ss_family; }
  const void* data() const { return &storage_; }
  unsigned size() const { return size_; }
  void set(const void* addr, unsigned size);

 private:
  sockaddr_storage storage_{};
  unsigned size_ = 0;
};

// errno sorted into what callers act on: EAGAIN (and EINTR) mean "try later";
// the descriptor-exhaustion family means "pause accepting".
bool would_block(int err);
bool out_of_descriptors(int err);

// A socket that accept_one() just returned on this thread (or that
// mark_fresh() named, one another thread's accept_one() returned) has both
// flags set already, and stays *fresh* on this thread until something adopts
// it: make_nonblocking_cloexec() then skips two fcntl calls. Who hands a
// fresh socket to a dispatcher asks still_fresh() afterwards to learn whether
// one took it.
//
// Puts fd in non-blocking, close-on-exec mode, unless it is the fresh one.
void make_nonblocking_cloexec(int fd);
// Ends the trust in the fresh socket's flags, so that a descriptor number
// reused later is never trusted.
void forget_fresh_accept();
// Makes fd this thread's fresh socket; returns the one it replaces (-1).
int mark_fresh(int fd);
// fd is still this thread's fresh socket: nothing has adopted it.
bool still_fresh(int fd);
bool set_nodelay(int fd, bool on);
uint16_t local_port(int fd);

ssize_t read_some(int fd, char* buf, std::size_t len);
ssize_t recv_flags(int fd, char* buf, std::size_t len, int flags);
ssize_t send_some(int fd, const char* buf, std::size_t len);
ssize_t send_flags(int fd, const char* buf, std::size_t len, int flags);
// sendfile(2) from file_fd at offset, EINTR retried.
ssize_t send_file(int fd, int file_fd, std::uint64_t offset, std::size_t len);
// The errno values that mean the connection itself failed.
bool socket_failure(int err);

// What a name lookup gave: every address, in the resolver's order, or its
// error. error is getaddrinfo's code (0 on success); sys_errno is the errno
// that came with EAI_SYSTEM.
struct lookup {
  std::vector<address> addresses;
  int error = 0;
  int sys_errno = 0;
  bool ok() const { return error == 0 && !addresses.empty(); }
  // "host: <the resolver's text>", for messages.
  std::string describe(const std::string& host) const;
  // The errno that stands for a failed lookup: ENXIO ("no such address")
  // unless the resolver named a system error or ran out of memory.
  int as_errno() const;
};

// Resolves a numeric address at once and falls back to a (blocking) name
// lookup. passive asks for addresses to bind to. Any thread: connect() runs
// it on a resolver thread (resolver.h), listen() on the caller's.
lookup resolve(const std::string& host, uint16_t port, bool passive);
// The resolver in use; tests replace it to produce names with several
// addresses. Returns the previous one. Any thread.
using resolver_fn = lookup (*)(const std::string& host, uint16_t port, bool passive);
resolver_fn replace_resolver(resolver_fn fn);
// An IPv4 or IPv6 literal ("127.0.0.1", "::1", "fe80::1%eth0") as an
// address, without asking any resolver; false for anything else.
bool parse_literal(const std::string& host, uint16_t port, address* out);
// The order in which a connect tries a name's addresses (RFC 8305, section
// 4): the resolver's first family first, then the families taking turns,
// each in the resolver's order.
std::vector<address> interleave_families(std::vector<address> in);
// "host:port" with IPv6 addresses in brackets.
std::string host_port(const std::string& host, uint16_t port);

// Closes a socket so that a TCP peer sees a reset instead of an end of
// stream: for a connection whose accepted output can no longer be delivered.
void abort_close(int fd);
// Closes a socket where nothing can wait for it: the last bytes go in one
// write, and a reset (when asked, or when the socket did not take them all)
// tells the peer the reply is not whole.
void close_at_once(int fd, const std::string& last_bytes, bool reset);
// Bytes the kernel holds in the socket's send queue (not yet taken by the
// peer), or 0 when it cannot tell.
std::size_t unsent_in_kernel(int fd);
bool unix_address(const std::string& path, address* out);

// Each returns a descriptor, or -1 with errno set. tcp_listener tries every
// address of host in turn; *why receives a message for a failure.
int tcp_listener(const std::string& host, uint16_t port, int backlog, bool reuse_port,
                 std::string* why);
int unix_listener(const std::string& path, int backlog);
int accept_one(int listen_fd);
int stream_socket(int family);
// Starts a connect; true when it completed or is in progress.
bool connect_to(int fd, const void* addr, unsigned size);
// The pending error of a socket (SO_ERROR), e.g. of a finished connect.
int pending_error(int fd);

}  // namespace asynchat::detail::socket_ops

#endif  // ASYNCHAT_SRC_SOCKET_OPS_H_
