// The interposed libc functions of the fault-injection shim (see
// faultinject.h). Each asks the schedule whether this call fails; if not, it
// forwards to the definition it hides: the sanitizer's interceptor when one
// is linked in (so that AddressSanitizer still checks the buffers), else the
// next definition in the lookup order, normally libc's.
//
// With gcc the sanitizer runtime is a shared library and both ways in reach
// it: an executable's own definition, or a preloaded one, comes before
// libasan.so's in the lookup order, and dlsym(RTLD_NEXT) finds libasan.so's
// interceptor next. With clang the runtime is linked into the executable and
// defines these names as weak aliases of its interceptors (__interceptor_recv
// and so on): linked in, the shim's strong definitions replace the aliases at
// link time, and the shim calls the interceptors by their own names;
// preloaded, the program's interceptors call the shim as their real function.
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>

#include "shim_core.h"

// The sanitizer runtime's interceptors, present only when it is linked in.
// NOLINTBEGIN(bugprone-reserved-identifier): the runtime's own names.
extern "C" {
ssize_t __interceptor_recv(int, void*, size_t, int) __attribute__((weak));
ssize_t __interceptor_send(int, const void*, size_t, int) __attribute__((weak));
ssize_t __interceptor_read(int, void*, size_t) __attribute__((weak));
ssize_t __interceptor_write(int, const void*, size_t) __attribute__((weak));
ssize_t __interceptor_writev(int, const iovec*, int) __attribute__((weak));
ssize_t __interceptor_pread(int, void*, size_t, off_t) __attribute__((weak));
ssize_t __interceptor_pread64(int, void*, size_t, off64_t) __attribute__((weak));
int __interceptor_accept4(int, sockaddr*, socklen_t*, int) __attribute__((weak));
}
// NOLINTEND(bugprone-reserved-identifier)

// Linked into a program, the shim hides the sanitizer's aliases and so calls
// its interceptors by name. Preloaded, it sits after the program in the
// lookup order and RTLD_NEXT is always right: a runtime inside the program
// already reaches the shim through its interceptors (their "real" functions
// are found by dlsym(RTLD_NEXT) from the program), and one in libasan.so
// comes after the shim; calling an interceptor by name would come straight
// back here.
#ifdef FAULTINJECT_PRELOAD
#define FAULTINJECT_INTERCEPTOR(name) nullptr
#else
#define FAULTINJECT_INTERCEPTOR(name) &__interceptor_##name
#endif

namespace {

using faultinject::call;
using faultinject::detail::decide;
using faultinject::detail::fd_kind;
using faultinject::detail::kind_of;
using faultinject::detail::track;
using faultinject::detail::verdict;

// The hidden definition of name, found once. The slot is constant-initialized,
// so a call arriving before any initializer of this file ran still works.
template <typename F>
F lookup(std::atomic<F>& slot, const char* name, F interceptor) {
  F f = slot.load(std::memory_order_acquire);
  if (f == nullptr) {
    f = interceptor != nullptr ? interceptor : reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
    slot.store(f, std::memory_order_release);
  }
  return f;
}

#define FAULTINJECT_NEXT(name, type, interceptor)  \
  type next_##name() {                             \
    static std::atomic<type> slot{nullptr};        \
    return lookup<type>(slot, #name, interceptor); \
  }

using recv_fn = ssize_t (*)(int, void*, size_t, int);
using send_fn = ssize_t (*)(int, const void*, size_t, int);
using read_fn = ssize_t (*)(int, void*, size_t);
using write_fn = ssize_t (*)(int, const void*, size_t);
using writev_fn = ssize_t (*)(int, const iovec*, int);
using pread_fn = ssize_t (*)(int, void*, size_t, off_t);
using pread64_fn = ssize_t (*)(int, void*, size_t, off64_t);
using sendfile_fn = ssize_t (*)(int, int, off_t*, size_t);
using sendfile64_fn = ssize_t (*)(int, int, off64_t*, size_t);
using accept4_fn = int (*)(int, sockaddr*, socklen_t*, int);
using connect_fn = int (*)(int, const sockaddr*, socklen_t);
using socket_fn = int (*)(int, int, int);
using socketpair_fn = int (*)(int, int, int, int*);
using eventfd_fn = int (*)(unsigned int, int);
using epoll_create1_fn = int (*)(int);
using epoll_ctl_fn = int (*)(int, int, int, epoll_event*);
using epoll_wait_fn = int (*)(int, epoll_event*, int, int);
using close_fn = int (*)(int);
using syscall_fn = long (*)(long, ...);

FAULTINJECT_NEXT(recv, recv_fn, FAULTINJECT_INTERCEPTOR(recv))
FAULTINJECT_NEXT(send, send_fn, FAULTINJECT_INTERCEPTOR(send))
FAULTINJECT_NEXT(read, read_fn, FAULTINJECT_INTERCEPTOR(read))
FAULTINJECT_NEXT(write, write_fn, FAULTINJECT_INTERCEPTOR(write))
FAULTINJECT_NEXT(writev, writev_fn, FAULTINJECT_INTERCEPTOR(writev))
FAULTINJECT_NEXT(pread, pread_fn, FAULTINJECT_INTERCEPTOR(pread))
FAULTINJECT_NEXT(pread64, pread64_fn, FAULTINJECT_INTERCEPTOR(pread64))
FAULTINJECT_NEXT(sendfile, sendfile_fn, nullptr)
FAULTINJECT_NEXT(sendfile64, sendfile64_fn, nullptr)
FAULTINJECT_NEXT(accept4, accept4_fn, FAULTINJECT_INTERCEPTOR(accept4))
FAULTINJECT_NEXT(connect, connect_fn, nullptr)
FAULTINJECT_NEXT(socket, socket_fn, nullptr)
FAULTINJECT_NEXT(socketpair, socketpair_fn, nullptr)
FAULTINJECT_NEXT(eventfd, eventfd_fn, nullptr)
FAULTINJECT_NEXT(epoll_create1, epoll_create1_fn, nullptr)
FAULTINJECT_NEXT(epoll_ctl, epoll_ctl_fn, nullptr)
FAULTINJECT_NEXT(epoll_wait, epoll_wait_fn, nullptr)
FAULTINJECT_NEXT(close, close_fn, nullptr)
FAULTINJECT_NEXT(syscall, syscall_fn, nullptr)

// Resolved before main(), so that none is first looked up inside a signal
// handler (dlsym is not async-signal-safe).
__attribute__((constructor)) void resolve_all() {
  next_recv(), next_send(), next_read(), next_write(), next_writev(), next_pread();
  next_pread64(), next_sendfile(), next_sendfile64(), next_accept4(), next_connect();
  next_socket(), next_socketpair(), next_eventfd(), next_epoll_create1(), next_epoll_ctl();
  next_epoll_wait(), next_close(), next_syscall();
}

// A reset injected on a TCP socket is made real: the kernel sends the peer a
// reset and fails the socket's later calls, as after a reset by the peer.
void reset_for_real(int fd) {
  int protocol = 0;
  socklen_t len = sizeof protocol;
  if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0 || protocol != IPPROTO_TCP) {
    return;
  }
  const linger abort_on_close{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  sockaddr unspec{};
  unspec.sa_family = AF_UNSPEC;
  next_connect()(fd, &unspec, sizeof unspec);
}

ssize_t fail_with(int fd, int error) {
  if ((error == ECONNRESET || error == EPIPE) && fd >= 0) reset_for_real(fd);
  errno = error;
  return -1;
}

std::size_t asked(const verdict& v, std::size_t len) {
  return v.what == verdict::shorten ? v.len : len;
}

// A transfer call on a socket.
verdict on_socket(call c, int fd, std::size_t len) {
  return decide(c, fd, fd_kind::socket, len);
}

// sendfile is eligible through its socket, or through the file it reads.
verdict on_sendfile(int out_fd, int in_fd, std::size_t count) {
  if (kind_of(out_fd) == fd_kind::socket)
    return decide(call::sendfile, out_fd, fd_kind::socket, count);
  return decide(call::sendfile, in_fd, fd_kind::file, count);
}

int created(int fd, fd_kind kind) {
  if (fd >= 0) track(fd, kind);
  return fd;
}

}  // namespace

namespace faultinject::detail {

void raw_write_stderr(const char* text, std::size_t len) {
  while (len > 0) {
    const ssize_t n = next_write()(2, text, len);
    if (n <= 0) return;
    text += n;
    len -= static_cast<std::size_t>(n);
  }
}

}  // namespace faultinject::detail

extern "C" {

ssize_t recv(int fd, void* buf, size_t len, int flags) {
  const verdict v = on_socket(call::recv, fd, len);
  if (v.what == verdict::fail) return fail_with(fd, v.error);
  return next_recv()(fd, buf, asked(v, len), flags);
}

ssize_t send(int fd, const void* buf, size_t len, int flags) {
  const verdict v = on_socket(call::send, fd, len);
  if (v.what == verdict::fail) return fail_with(fd, v.error);
  return next_send()(fd, buf, asked(v, len), flags);
}

ssize_t read(int fd, void* buf, size_t len) {
  const verdict v = on_socket(call::read, fd, len);
  if (v.what == verdict::fail) return fail_with(fd, v.error);
  return next_read()(fd, buf, asked(v, len));
}

ssize_t write(int fd, const void* buf, size_t len) {
  const verdict v = on_socket(call::write, fd, len);
  if (v.what == verdict::fail) return fail_with(fd, v.error);
  return next_write()(fd, buf, asked(v, len));
}

ssize_t writev(int fd, const iovec* iov, int count) {
  std::size_t total = 0;
  for (int i = 0; i < count && iov != nullptr; ++i) total += iov[i].iov_len;
  const verdict v = on_socket(call::writev, fd, total);
  if (v.what == verdict::fail) return fail_with(fd, v.error);
  if (v.what != verdict::shorten || count > IOV_MAX) return next_writev()(fd, iov, count);
  // The same vector cut after v.len bytes.
  iovec cut[IOV_MAX];
  int used = 0;
  for (std::size_t left = v.len; used < count && left > 0; ++used) {
    cut[used] = iov[used];
    if (cut[used].iov_len > left) cut[used].iov_len = left;
    left -= cut[used].iov_len;
  }
  return next_writev()(fd, cut, used);
}

ssize_t pread(int fd, void* buf, size_t len, off_t offset) {
  const verdict v = decide(call::pread, fd, fd_kind::file, len);
  if (v.what == verdict::fail) return fail_with(-1, v.error);
  return next_pread()(fd, buf, asked(v, len), offset);
}

ssize_t pread64(int fd, void* buf, size_t len, off64_t offset) {
  const verdict v = decide(call::pread, fd, fd_kind::file, len);
  if (v.what == verdict::fail) return fail_with(-1, v.error);
  return next_pread64()(fd, buf, asked(v, len), offset);
}

ssize_t sendfile(int out_fd, int in_fd, off_t* offset, size_t count) noexcept {
  const verdict v = on_sendfile(out_fd, in_fd, count);
  if (v.what == verdict::fail) return fail_with(out_fd, v.error);
  return next_sendfile()(out_fd, in_fd, offset, asked(v, count));
}

ssize_t sendfile64(int out_fd, int in_fd, off64_t* offset, size_t count) noexcept {
  const verdict v = on_sendfile(out_fd, in_fd, count);
  if (v.what == verdict::fail) return fail_with(out_fd, v.error);
  return next_sendfile64()(out_fd, in_fd, offset, asked(v, count));
}

int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  const verdict v = decide(call::accept4, fd, fd_kind::socket, 0);
  if (v.what == verdict::fail) return static_cast<int>(fail_with(-1, v.error));
  return created(next_accept4()(fd, addr, len, flags), fd_kind::socket);
}

int connect(int fd, const sockaddr* addr, socklen_t len) {
  const verdict v = decide(call::connect, fd, fd_kind::socket, 0);
  if (v.what == verdict::fail) return static_cast<int>(fail_with(-1, v.error));
  return next_connect()(fd, addr, len);
}

int socket(int domain, int type, int protocol) noexcept {
  const verdict v = decide(call::socket, -1, fd_kind::none, 0);
  if (v.what == verdict::fail) return static_cast<int>(fail_with(-1, v.error));
  return created(next_socket()(domain, type, protocol), fd_kind::socket);
}

int socketpair(int domain, int type, int protocol, int fds[2]) noexcept {
  const verdict v = decide(call::socketpair, -1, fd_kind::none, 0);
  if (v.what == verdict::fail) return static_cast<int>(fail_with(-1, v.error));
  const int rc = next_socketpair()(domain, type, protocol, fds);
  if (rc == 0) {
    track(fds[0], fd_kind::socket);
    track(fds[1], fd_kind::socket);
  }
  return rc;
}

int eventfd(unsigned int count, int flags) noexcept {
  const verdict v = decide(call::eventfd, -1, fd_kind::none, 0);
  if (v.what == verdict::fail) return static_cast<int>(fail_with(-1, v.error));
  return created(next_eventfd()(count, flags), fd_kind::eventfd);
}

int epoll_create1(int flags) noexcept {
  const verdict v = decide(call::epoll_create1, -1, fd_kind::none, 0);
  if (v.what == verdict::fail) return static_cast<int>(fail_with(-1, v.error));
  return created(next_epoll_create1()(flags), fd_kind::epoll);
}

int epoll_ctl(int epfd, int op, int fd, epoll_event* ev) noexcept {
  // Removal cannot fail for want of memory; only additions and changes can.
  if (op != EPOLL_CTL_DEL) {
    const verdict v = decide(call::epoll_ctl, epfd, fd_kind::epoll, 0, fd);
    if (v.what == verdict::fail) return static_cast<int>(fail_with(-1, v.error));
  }
  return next_epoll_ctl()(epfd, op, fd, ev);
}

int epoll_wait(int epfd, epoll_event* events, int max_events, int timeout) {
  const verdict v = decide(call::epoll_wait, epfd, fd_kind::epoll,
                           max_events > 0 ? static_cast<std::size_t>(max_events) : 0);
  if (v.what == verdict::fail) return static_cast<int>(fail_with(-1, v.error));
  const int slots = v.what == verdict::shorten ? static_cast<int>(v.len) : max_events;
  return next_epoll_wait()(epfd, events, slots, timeout);
}

int close(int fd) {
  // Forgotten first: once closed, the number may go to another thread's new
  // descriptor at once.
  faultinject::detail::forget(fd);
  return next_close()(fd);
}

// glibc has no openat2(); programs call it through syscall(), so that is
// where it is caught. Every other system call passes through unchanged: six
// argument words are always forwarded, as the kernel takes them.
long syscall(long number, ...) noexcept {
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long& word : a) word = va_arg(ap, long);
  va_end(ap);
  if (number == SYS_openat2) {
    const verdict v = decide(call::openat2, -1, fd_kind::none, 0);
    if (v.what == verdict::fail) return fail_with(-1, v.error);
    const long fd = next_syscall()(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    if (fd >= 0) track(static_cast<int>(fd), fd_kind::file);
    return fd;
  }
  return next_syscall()(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

}  // extern "C"
