// Thin wrappers over the socket system calls, shared by the dispatcher and the
// event loop. Every descriptor is opened non-blocking and close-on-exec, every
// send uses MSG_NOSIGNAL, and EINTR is retried here so that callers see only
// "done", "would block" or a real error. Internal: not installed.
#ifndef ASYNCHAT_SRC_SOCKET_OPS_H_
#define ASYNCHAT_SRC_SOCKET_OPS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/socket.h>
#include <sys/types.h>

namespace socket_ops {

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

void make_nonblocking_cloexec(int fd);
bool set_nodelay(int fd, bool on);
uint16_t local_port(int fd);

ssize_t read_some(int fd, char* buf, std::size_t len);
ssize_t recv_flags(int fd, char* buf, std::size_t len, int flags);
ssize_t send_some(int fd, const char* buf, std::size_t len);
ssize_t send_flags(int fd, const char* buf, std::size_t len, int flags);

// Resolves a numeric address first and falls back to a (blocking) name lookup.
// On failure errno is set (EHOSTUNREACH stands for a lookup failure).
bool resolve(const std::string& host, uint16_t port, address* out);
bool unix_address(const std::string& path, address* out);

// Each returns a descriptor, or -1 with errno set.
int tcp_listener(const std::string& host, uint16_t port, int backlog, bool reuse_port);
int unix_listener(const std::string& path, int backlog);
int accept_one(int listen_fd);
int stream_socket(int family);
// Starts a connect; true when it completed or is in progress.
bool connect_to(int fd, const void* addr, unsigned size);
// The pending error of a socket (SO_ERROR), e.g. of a finished connect.
int pending_error(int fd);

}  // namespace socket_ops

#endif  // ASYNCHAT_SRC_SOCKET_OPS_H_
