// The loop's view of the kernel's readiness interface, and the only one: add,
// modify and remove a descriptor's interest, wait for what fired, wake a
// wait from anywhere, and (optional) read and write a socket's bytes and
// accept a listener's connections for the loop.
// Each backend (epoll_poller.cpp, poll_poller.cpp, io_uring_poller.cpp) is one
// file behind this interface; nothing above it names the kernel interface it
// uses, its event bits or its wake-up. A backend knows nothing of the loop:
// it fills an array of fired events and returns. Internal.
#ifndef ASYNCHAT_SRC_POLLER_H_
#define ASYNCHAT_SRC_POLLER_H_

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace asynchat::detail {

// What a descriptor is watched for, or fired with: the library's own bits,
// which each backend translates to its kernel's.
using ready_set = std::uint32_t;
// Input, an end of stream, or (listening) a connection to accept.
constexpr ready_set kReadable = 1;
// Room to write, or (connecting) the connect's outcome.
constexpr ready_set kWritable = 2;
// The socket has an error to collect; fired whether asked for or not.
constexpr ready_set kError = 4;
// The peer hung up; fired whether asked for or not.
constexpr ready_set kHangup = 8;
// Asked for beside kReadable, never fired: let the backend read the socket
// itself, if it can (see poller::receives()). A backend that cannot treats
// the bit as absent.
constexpr ready_set kReceive = 16;
// Asked for on a listening socket: let the backend accept its connections
// itself, if it can (see poller::accepts()); never fired. Beside kReadable
// it accepts; alone it keeps what it had accepted and takes no more. A
// backend that cannot treats the bit as absent.
constexpr ready_set kAccept = 32;

struct poll_event {
  // The tag the descriptor was added with.
  std::uint64_t tag = 0;
  ready_set ready = 0;
};

// What a backend throws when the kernel refuses it: the errno, and the call
// that was refused (what() names it too).
class poller_error : public std::system_error {
 public:
  poller_error(int code, const char* call)
      : std::system_error(code, std::generic_category(), call), call_(call) {}
  const char* call() const { return call_; }

 private:
  const char* call_;
};

class poller {
 public:
  // The one tag a caller may not use: each backend is free to keep it for
  // its own wake-up descriptor.
  static constexpr std::uint64_t kReservedTag = ~std::uint64_t{0};

  virtual ~poller() = default;
  // Each returns false with errno set when the kernel refused. add() of a
  // descriptor already watched modifies it, and modify() of one not watched
  // adds it. An empty interest still fires kError and kHangup.
  virtual bool add(int fd, ready_set want, std::uint64_t tag) = 0;
  virtual bool modify(int fd, ready_set want, std::uint64_t tag) = 0;
  // remove() ends a send() still going on fd first; its outcome stays for
  // send_ended().
  virtual void remove(int fd) = 0;
  // Waits at most timeout_ms (-1: no limit) and replaces the contents of
  // fired with what fired, at most one entry per descriptor. An interruption
  // or a wake() ends the wait early, with whatever fired by then (perhaps
  // nothing). Throws poller_error when waiting itself failed and cannot be
  // retried.
  virtual void wait(int timeout_ms, std::vector<poll_event>& fired) = 0;
  // Any thread, and async-signal-safe: makes the current wait(), or the next
  // one, return soon.
  virtual void wake() = 0;
  // A descriptor that polls readable while wait() has something to report,
  // wake-ups included, for a loop embedded in another program's main loop;
  // -1 when the backend has none.
  virtual int descriptor() const = 0;
  // Optional, for a backend that hands its changes to the kernel only when
  // it waits (io_uring): true while it holds work that only the next wait()
  // can do (re-checking what the last wait reported), so that a loop driven
  // from another program's main loop takes a turn without waiting for
  // descriptor(). The others have none.
  virtual bool needs_turn() const { return false; }
  // Optional, for a backend that reads sockets itself (io_uring): true when
  // it honours kReceive. While a descriptor's interest holds kReadable |
  // kReceive the backend reads its bytes into buffers of its own, keeps them
  // for read(), and fires kReadable while it holds any (or an end of stream
  // or error it met). An interest without kReceive, or remove(), stops the
  // receiving before it returns: nothing arrives for the descriptor after
  // that, and what had arrived stays for take_held() (remove(): dropped).
  // The others read nothing themselves.
  virtual bool receives() const { return false; }
  // With receives() only. Reads fd as recv(2) of up to room bytes would: the
  // bytes held for it first, then the end of stream (0) or error (-1, errno)
  // met after them, once; then, while it is still receiving, -1 with
  // EAGAIN; when it is not, the socket itself.
  virtual ssize_t read(int fd, char* buf, std::size_t room) {
    static_cast<void>(fd);
    static_cast<void>(buf);
    static_cast<void>(room);
    errno = EOPNOTSUPP;
    return -1;
  }
  // With receives() only: hands out up to room of the bytes held for fd
  // (never an end or error, never the socket's); 0 when none are held.
  virtual std::size_t take_held(int fd, char* buf, std::size_t room) {
    static_cast<void>(fd);
    static_cast<void>(buf);
    static_cast<void>(room);
    return 0;
  }
  // Optional, for a backend that accepts connections itself (io_uring):
  // true when it honours kAccept. While a listening descriptor's interest
  // holds kReadable | kAccept the backend accepts its connections, keeps
  // them (a bounded number) for accept(), and fires kReadable while it
  // holds any. remove() closes those it still holds.
  virtual bool accepts() const { return false; }
  // With accepts() only. Accepts on fd as accept4(2) with SOCK_NONBLOCK |
  // SOCK_CLOEXEC would, passing over connections aborted while queued: a
  // connection the backend holds first, in order, or the accept error it
  // met in their place (once); then, while it is still accepting, -1 with
  // EAGAIN; when it is not, the socket itself.
  virtual int accept(int fd) {
    static_cast<void>(fd);
    errno = EOPNOTSUPP;
    return -1;
  }
  // Optional, for a backend that sends for the loop (io_uring): true when
  // it honours send() below. The others leave sending to send(2).
  virtual bool sends() const { return false; }
  // With sends() only. Takes bytes (all of them) to send on fd, one send per
  // descriptor at a time: the backend owns them until the kernel is done
  // with them. The request goes to the kernel at the next wait(); when the
  // send ends, that wait (or a later one) fires kWritable for fd, asked for
  // or not, while fd is watched; kWritable fires for nothing else meanwhile.
  // (By value: the backend takes the bytes over; these ignore them.)
  virtual void send(int fd, std::string bytes) {  // NOLINT(performance-unnecessary-value-param)
    static_cast<void>(fd);
    static_cast<void>(bytes);
  }
  // With sends() only. fd's send once it has ended, once: the bytes the
  // kernel took, the error that ended it (0: none) and, after a short send
  // or a stop, the bytes it did not send, which the caller sends before any
  // later byte.
  // stop: ends a send still going first (cancels it and waits for its last
  // completion). False while it goes on, or when fd has none.
  virtual bool send_ended(int fd, bool stop, std::size_t* taken, int* error, std::string* unsent) {
    static_cast<void>(fd);
    static_cast<void>(stop);
    static_cast<void>(taken);
    static_cast<void>(error);
    static_cast<void>(unsent);
    return false;
  }
  // The backend's name, as ASYNCHAT_BACKEND spells it.
  virtual const char* name() const = 0;
};

// Makes the backend called name (one of backend_names()); nullptr when the
// library has none of that name. Throws poller_error when the kernel refused
// to make one.
std::unique_ptr<poller> make_poller(const std::string& name);
// The backends this build has, best first.
const std::vector<std::string>& backend_names();

}  // namespace asynchat::detail

#endif  // ASYNCHAT_SRC_POLLER_H_
