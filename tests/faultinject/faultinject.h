// faultinject: makes the system calls beneath the library and the example
// programs fail, get interrupted or move fewer bytes than asked, on a schedule.
//
// It is a symbol-interposition shim: interpose.cpp defines recv, send, read,
// write, writev, pread, sendfile, accept4, connect, socket, socketpair,
// eventfd, epoll_create1, epoll_ctl, epoll_wait and syscall (for openat2,
// which glibc has no wrapper for), and close (to forget descriptors). Each
// one forwards to the next definition of the symbol (dlsym(RTLD_NEXT), or the
// sanitizer's interceptor of it when one is linked in), unless the schedule
// says this call fails. Two ways in:
//
//  - faultinject_preload, a shared object for LD_PRELOAD into an unchanged
//    program (with or without a sanitizer runtime, shared or linked in); the
//    schedule comes from the environment:
//        ASYNCHAT_FAULTS="seed=7;recv=EINTR:0.05,short:0.2;accept4=EMFILE@3" ./echo
//  - faultinject, a library linked into a test or fuzz executable, whose
//    own definitions then take the place of libc's for the whole program;
//    the schedule is set through the functions below (or the same variable).
//
// Grammar of a schedule (spaces are not allowed):
//
//     schedule := item { ';' item }
//     item     := 'seed=' N                 decides the random draws (default 0)
//               | 'trace'                   one line on stderr per injected fault
//               | 'report=' PATH            appends the counters to PATH at exit
//               | CALL '=' fault { ',' fault }
//     fault    := KIND trigger
//     KIND     := an errno name (EINTR, EAGAIN, ...) | 'short'
//     trigger  := ':' P [ '@' N [ '+' ] ]   probability P (0..1) per call, in the
//                                           window given by '@' (default: all calls)
//               | '@' N [ '+' ]             the Nth call (from 1); with '+',
//                                           that call and every later one
//
// So "send=EPIPE:0.01@100+" fails 1% of sends from the 100th on, and
// "epoll_wait=EBADF@5+" makes every wait from the 5th on fail. A call's
// faults are tried in the order written; the first that fires wins. Random
// draws are a hash of the seed, the call name, the call's number and the
// fault's position, so a single-threaded program making the same calls in the
// same order meets the same faults.
//
// What each call may be given (anything else is refused when parsed), chosen
// to be what the kernel really returns for that call on these descriptors:
//
//     recv, read       EINTR EAGAIN ENOMEM ECONNRESET short
//     send, write,     EINTR EAGAIN ENOMEM ENOBUFS ECONNRESET EPIPE short
//       writev
//     sendfile         EINTR EAGAIN ENOMEM ECONNRESET EPIPE short
//     pread            EINTR ENOMEM short
//     accept4          EINTR EAGAIN ENOMEM ENOBUFS EMFILE ENFILE ECONNABORTED
//     connect          EINTR EAGAIN ENOMEM ENOBUFS ECONNREFUSED
//     socket,          EMFILE ENFILE ENOMEM ENOBUFS
//       socketpair
//     eventfd,         EMFILE ENFILE ENOMEM
//       epoll_create1
//     epoll_ctl        ENOMEM ENOSPC EBADF (additions and changes; removals
//                        never fail)
//     epoll_wait       EINTR EBADF short
//     openat2          EINTR EAGAIN ENOMEM EMFILE ENFILE
//
// EBADF stands for a descriptor closed from under its user (an application
// closing a number it no longer owns). A short transfer asks the kernel for
// fewer bytes than the caller did, at least one (half the time exactly one),
// so no byte is lost or invented; a short epoll_wait offers fewer event slots.
// An injected failure does not make the real call, so it has no side effect,
// with one exception: an injected ECONNRESET or EPIPE on a TCP socket also
// resets the connection for real (SO_LINGER 0, then a disconnect), so that the
// peer sees what a real reset shows and the socket keeps failing afterwards.
// On a Unix-domain socket it only fails the one call.
//
// Which calls are eligible. A call can fail only when its thread has faults
// enabled and, for calls on a descriptor, when that descriptor was created by
// one of the calls above on a thread with faults enabled; it is forgotten when
// closed through close(). So the faults reach the sockets, epoll and eventfd
// descriptors and the files (openat2) of the program under test and never the
// standard streams, pipes, or files a test harness opens by other means.
// Further, per descriptor kind:
//   - recv, send, read, write, writev, sendfile (output side): sockets only;
//     reads and writes on an eventfd are never failed (the kernel cannot fail
//     them either);
//   - pread, and sendfile's input side: files opened through openat2;
//   - epoll_ctl, epoll_wait: epoll descriptors;
//   - accept4, connect: sockets; socket, socketpair, eventfd, epoll_create1,
//     openat2: any call of an enabled thread.
// Only calls that are eligible are counted, so "@N" counts the program's own
// calls of that kind. Descriptors numbered 131072 or more are never tracked.
// Calls made by libc on its own behalf (inside fopen, getaddrinfo ...) do not
// pass through the shim at all.
//
// Threads: faults are enabled on every thread when ASYNCHAT_FAULTS is set
// (the LD_PRELOAD case), and on no thread otherwise until a thread enables
// them for itself. schedule() and clear() replace the schedule for every
// thread; call them while no other thread makes eligible calls.
#ifndef ASYNCHAT_TESTS_FAULTINJECT_FAULTINJECT_H_
#define ASYNCHAT_TESTS_FAULTINJECT_FAULTINJECT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace faultinject {

// The calls the shim can fail, in the order of the table above.
enum class call : std::uint8_t {
  recv,
  send,
  read,
  write,
  writev,
  pread,
  sendfile,
  accept4,
  connect,
  socket,
  socketpair,
  eventfd,
  epoll_create1,
  epoll_ctl,
  epoll_wait,
  openat2,
};
constexpr std::size_t kCalls = 16;
const char* call_name(call c);

// What an injected fault was: an errno value, or kShort for a short transfer.
constexpr int kShort = 0;
// The errno values a schedule may name, and their names ("EINTR" ...).
constexpr std::size_t kKinds = 13;  // twelve errno values and short
int kind_error(std::size_t kind);
const char* kind_name(std::size_t kind);

// Replaces the schedule (grammar above) and resets the call numbers that "@N"
// counts, but not the counters. Throws std::invalid_argument naming the first
// thing it could not parse; the old schedule then stays.
void schedule(const std::string& text);
// No faults at all (the calls are still counted).
void clear();
// The schedule in force, as it was written.
std::string current_schedule();

// Faults for the calling thread only: on or off.
void enable_this_thread(bool on);
bool enabled_on_this_thread();

// No faults on this thread while it exists, e.g. for a test's own end of a
// connection driven in between the loop's iterations. Nests.
class paused {
 public:
  paused();
  ~paused();
  paused(const paused&) = delete;
  paused& operator=(const paused&) = delete;
};

// Counters, since the start or the last reset_counters(): eligible calls made,
// and faults injected by kind.
struct counts {
  std::uint64_t calls = 0;
  std::uint64_t injected[kKinds] = {};
  std::uint64_t total_injected() const;
};
counts count(call c);
// Faults injected over all calls.
std::uint64_t total_injected();
void reset_counters();
// "recv: 1200 calls, 60 EINTR, 240 short; send: ..." for the calls made.
std::string summary();

// Whether fd is a descriptor the shim tracks (and so may fail calls on).
bool tracked(int fd);
// Tracks fd as a socket of the program's own, as if a call the shim sees
// had made it, when this thread has faults enabled: for a socket the kernel
// made without such a call (a connection an io_uring ring accepted).
void track_socket(int fd);

// Told about every injected fault, on the thread that made the call, with
// faults paused on that thread meanwhile. fd is the call's descriptor (for
// epoll_ctl, the one being added or changed; -1 for socket, eventfd and the
// like); error is the errno injected or kShort. Used by in-process drivers to
// tell which connection met which fault.
struct event {
  call what;
  int fd;
  int error;
};
using observer = void (*)(const event& e, void* context);
void set_observer(observer fn, void* context);

}  // namespace faultinject

#endif  // ASYNCHAT_TESTS_FAULTINJECT_FAULTINJECT_H_
