// event_loop: the single-threaded loop that drives dispatchers.
//
// For each registered dispatcher the loop asks readable() and writable(),
// waits on the sockets, and calls handle_accept() (listening socket readable),
// handle_connect() (non-blocking connect done; connected is set first),
// handle_read() (data) and handle_write() (room). It turns end of stream into
// one handle_close() call, made once the output queued before the end has
// been written, and a hard socket error into one handle_error(code) call
// followed by close(). An exception escaping any handler is reported on
// standard error with the descriptor and the exception's text, and that
// channel is closed (reset, if it still had output queued); the others go on.
//
// Asking: the loop asks a channel again only after one of its events, or after
// send(), close() or dispatcher::update_interest() marked it, so an iteration
// costs in proportion to the active channels. It changes a socket's
// interest with the kernel only when an answer changed.
//
// Ownership: add(std::unique_ptr) hands a channel to the loop, which destroys
// it at the end of the iteration in which it was closed (never inside one of
// its handlers), and destroys the rest when the loop itself is destroyed; the
// application must not delete such a channel (debug builds check this).
// add(dispatcher*) registers a channel that its owner keeps; it leaves the
// loop when it is destroyed. A closed socket is released gracefully: see
// dispatcher::close().
//
// Signals: constructing a loop makes SIGPIPE ignored for the process (unless
// the program set a handler of its own), so that writing to a closed pipe or
// socket, standard output included, fails with EPIPE instead of killing the
// program.
//
// Threads: one loop per thread. The loop belongs to the thread that made it
// until it first runs, and from then on to the thread that runs it; the loop
// and its channels are used only from that thread (debug builds check add,
// remove, run_once, next_timeout_ms, the timers and send). post() and stop()
// are the exceptions: any thread may call them. To act on a loop from
// another thread, post() a function that does it.
//
// Embedding: a program with a main loop of its own (a GUI toolkit's, a
// game's, its own poll()) drives an event_loop without run():
//
//   - descriptor() polls readable whenever the loop has events to handle
//     (on the epoll and io_uring backends; the poll backend has none);
//   - next_timeout_ms() says how long the program may wait before the loop
//     needs a turn anyway: 0 when it has work that no descriptor announces
//     (channels to ask again after a send() or close() from outside, input
//     already read ahead, posted functions, on io_uring the events of the
//     last turn to look at again), else the time to the next timer, -1 for
//     none;
//   - run_once(0) takes that turn without waiting.
//
// The rule: before each wait, ask next_timeout_ms(), and wait at most that
// long for descriptor() to poll readable; then call run_once(0), readable or
// not. Any call into the library made outside the loop's own callbacks
// (send(), close(), add(), connect(), a timer set) can create such work, so
// the program asks next_timeout_ms() again after one, as it does before every
// wait anyway. Everything else (events, stop(), posted functions from other
// threads, signals) makes descriptor() readable.
#ifndef ASYNCHAT_EVENT_LOOP_H_
#define ASYNCHAT_EVENT_LOOP_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "asynchat/dispatcher.h"
#include "asynchat/export.h"

namespace asynchat {

namespace detail {
class loop_impl;
}  // namespace detail

class ASYNCHAT_EXPORT event_loop {
 public:
  using clock = std::chrono::steady_clock;
  using timer_id = std::uint64_t;
  // Where the timers read the time.
  using clock_fn = clock::time_point (*)();

  // The kernel interface a loop waits on. Every backend serves every call
  // here the same way, except descriptor() (see there).
  enum class backend_type {
    // The ASYNCHAT_BACKEND environment variable's choice when it is set
    // (epoll, poll, io_uring or auto), else the default: epoll. auto takes
    // io_uring when the kernel offers what it needs and otherwise the
    // default, saying why in one line on standard error (once per process).
    //
    // The default stays epoll: io_uring is often turned off (the
    // kernel.io_uring_disabled sysctl, container seccomp profiles), and on
    // readiness alone, which is what this library asks of it, it does more
    // work per event than epoll (see io_uring below): in bench/RESULTS.md
    // it answers 9 to 18 per cent fewer pings and spends 12 to 20 per cent
    // more CPU per request.
    automatic,
    epoll,
    // poll(2): the whole interest set goes to the kernel on every wait, so
    // a wait costs in proportion to the descriptors watched, not to those
    // ready. For comparison and for systems without epoll.
    poll,
    // Linux io_uring, through liburing: one multishot poll request per
    // descriptor, with every change and the wait itself in one system call
    // per iteration. Idle descriptors cost nothing per wait; each
    // descriptor an iteration reported is looked at again by the next, one
    // submission entry each, so that readiness stays level-triggered as on
    // epoll. Only in builds that found liburing (asking for it elsewhere
    // throws std::invalid_argument), and only where the kernel lets a
    // program set up a ring (else std::system_error). Where it differs from
    // epoll: descriptor() (see there); a descriptor epoll refuses outright
    // (a regular file) is polled, and always ready; destroying the loop
    // makes the thread's next epoll_wait() return early once (the kernel's
    // teardown of the ring interrupts it), which other loops take in their
    // stride. A plaintext channel that has read through recv() or
    // read_in_place() has its socket read by the ring from then on, ahead
    // of its next recv() (at most 64 KiB ahead, and only while the input
    // already read is used up; ASYNCHAT_RING_RECEIVE=off in the environment
    // when the loop is made turns this off, and the ring only polls): a
    // channel that also reads or peeks at its descriptor itself (fd) must
    // not have read through recv() on that socket before, or it will find
    // the bytes gone to the ring (recv() with MSG_PEEK is fine). A
    // listening dispatcher has its connections accepted by the ring as
    // they arrive, and accept() hands them out in order: at most 64 wait
    // for it (and those that arrive within the loop iteration that found
    // 64), and those still waiting when it closes or leaves its loop are
    // closed (on epoll they would stay in the listen queue); the
    // descriptor limit (RLIMIT_NOFILE) binds the ring as it was when the
    // listener last started accepting.
    // With ASYNCHAT_RING_SEND=on as well, a plaintext channel's output gathered
    // in a turn leaves through the ring, one send per channel at a time, with
    // the loop's next wait: until the kernel has taken it, it counts in
    // pending_output_size() and the output limits, not yet in bytes_written(),
    // and send() outside the handlers accepts nothing (as when the socket is
    // full); a socket error it meets reaches handle_error() at the next turn.
    // Large writes with nothing before them, sends outside the handlers with
    // nothing pending, sends with flags, send_file() and TLS are the same
    // system calls as on epoll, so lingering closes, limits and
    // release_socket() (which hands over what the ring received, and ends a
    // send first) behave the same.
    io_uring,
  };
  struct options {
    backend_type backend = backend_type::automatic;
    // Where the timers read the time; nullptr: clock::now. A test that
    // steps time gives its own.
    clock_fn clock = nullptr;
  };

  // A loop on the automatic backend and the steady clock.
  event_loop();
  // Throws std::invalid_argument when ASYNCHAT_BACKEND (or opts.backend)
  // names no backend of this build, and std::system_error when the kernel
  // refused one.
  explicit event_loop(const options& opts);
  // Destroys the owned channels still registered, detaches the others and
  // releases the descriptors still lingering (resetting those whose accepted
  // output could not be written).
  ~event_loop();
  event_loop(const event_loop&) = delete;
  event_loop& operator=(const event_loop&) = delete;

  // Registers d without taking ownership. d must not be in another loop.
  void add(dispatcher* d);
  // Registers d and takes ownership of it; returns the raw pointer, which stays
  // valid until the end of the iteration in which the channel is closed.
  template <typename T>
  T* add(std::unique_ptr<T> d) {
    T* raw = d.get();
    add_owned(std::unique_ptr<dispatcher>(d.release()));
    return raw;
  }
  // Takes a non-owned dispatcher out of the loop; it keeps its socket, and
  // output gathered in its current handler is written. False (and nothing
  // done) for an owned one or one of another loop. Safe from inside the
  // dispatcher's own handlers.
  bool remove(dispatcher* d);
  // The number of registered dispatchers.
  std::size_t size() const;

  // How long run() runs.
  enum class run_mode {
    // Until nothing is left that could give the loop work: no dispatcher
    // registered, no timer set, no posted function waiting, no descriptor
    // watched for a connect, no close still lingering; or until stop(),
    // whichever comes first. An owned channel leaves the loop once it has
    // closed; a dispatcher registered with add(dispatcher*) counts until it
    // is removed or destroyed, open or not. A function another thread is
    // yet to post is no work: a loop that waits for posts and has nothing
    // else runs until_stopped.
    until_out_of_work,
    // Until stop() (or a signal enabled by stop_on_signals()), however
    // little work is left: a loop with nothing registered sleeps until then.
    until_stopped,
  };
  // Runs iterations (run_once(-1)) as mode says. A loop that listens is never
  // out of work, so a server's run() returns on stop() alone either way. Each
  // return leaves the loop ready to run again; the channels closed by the
  // last handlers are destroyed before it.
  void run(run_mode mode = run_mode::until_out_of_work);
  // One iteration: waits at most timeout_ms (-1: until something happens),
  // handles what is ready, runs due timers. Returns false once stopped.
  // Throws std::system_error if waiting itself fails (anything but EINTR):
  // the loop cannot go on, and run() passes the exception to its caller.
  bool run_once(int timeout_ms = -1);
  // Makes run() return after the current iteration. Any thread.
  void stop();
  bool stopped() const;

  // Queues fn to run once on the loop's thread, from a later iteration (or
  // shutdown()'s), in the order the calls were made: functions posted by one
  // thread run in the order it posted them. Any thread; wakes the loop.
  // Returns false once the loop's destruction has begun: fn is then not
  // queued, and is destroyed on the calling thread. Every function accepted
  // runs exactly once: those still queued when the loop is destroyed run in
  // its destructor, on the destroying thread, before the loop's channels are
  // destroyed (so what they use must still exist then; post() from inside
  // them is refused). An exception from fn is reported on standard error and
  // dropped. The event_loop object itself must outlive every post() call:
  // join the posting threads, or let them stop posting, before destroying it.
  bool post(std::function<void()> fn);

  // For a program that drives the loop from its own main loop (see
  // Embedding above): the loop's descriptor, readable while events wait,
  // and the longest the program may wait before calling run_once(0), in
  // milliseconds (0: now, -1: until descriptor() is readable). The
  // descriptor belongs to the loop: poll it, never read it or close it. On
  // the poll backend it is -1: its interest set lives in user space, and no
  // descriptor polls readable for it, so embed a loop on another backend.
  // On io_uring it is an eventfd the kernel signals for each completion; it
  // may stay readable for an event already gone (a byte read meanwhile),
  // which costs one run_once(0) that finds nothing; and after a run_once(0)
  // that handled events next_timeout_ms() is 0, because only the next turn
  // looks again at what is still ready. Asking for the descriptor makes
  // that loop hand each interest change to the kernel at once instead of at
  // its next wait.
  int descriptor() const;
  int next_timeout_ms();
  // SIGINT and SIGTERM stop this loop (and every other loop that asked). With
  // a drain time, run() then shuts down gracefully (shutdown(drain)) before
  // it returns; a second signal during that drain ends it at once.
  void stop_on_signals(std::chrono::milliseconds drain = std::chrono::milliseconds{0});
  // Ends the loop's work gracefully, running the loop until it is done or
  // deadline has passed: listeners and connects in progress are closed at
  // once; every other channel reads no more, writes what it has queued and is
  // closed once it has; lingering closes finish. At the deadline what is left
  // is closed, with a reset wherever accepted output is still unsent, so that
  // no peer mistakes a cut reply for a whole one. A stop() made while it
  // drains, or a stop signal (stop_on_signals()) arriving then, ends the
  // drain at once, as if the deadline had passed: the way to let a second
  // Ctrl-C cut a drain short. Returns true if everything finished in time.
  // Channels added meanwhile are drained too.
  bool shutdown(std::chrono::milliseconds deadline);

  // Calls fn once after delay, or every interval, from the loop's thread.
  // Returns an id (never 0) for cancel(). Exceptions from fn are reported and
  // dropped. A repeating timer that fell behind runs once, then a full
  // interval later.
  timer_id call_after(std::chrono::milliseconds delay, std::function<void()> fn);
  timer_id call_every(std::chrono::milliseconds interval, std::function<void()> fn);
  // Cancels a timer; false if it already ran (one-shot) or is unknown. Safe
  // from inside the timer's own callback.
  bool cancel(timer_id id);

  // How long a closed connection may linger without the peer taking a byte
  // (default 5 s). While the peer keeps taking its last bytes the linger goes
  // on; after a whole timeout without progress the loop gives up: it resets a
  // connection whose accepted output is still unsent (see
  // dispatcher::close()), and closes the others.
  void set_linger_timeout(std::chrono::milliseconds t);
  // How many descriptors are lingering now.
  std::size_t lingering() const;

  // The loop running on this thread, or nullptr.
  static event_loop* current();
  // The backend this loop waits on: never automatic, except for a backend
  // this enumeration has no name for.
  backend_type backend() const;

 private:
  void add_owned(std::unique_ptr<dispatcher> d);

  std::unique_ptr<detail::loop_impl> impl_;
};

}  // namespace asynchat

#endif  // ASYNCHAT_EVENT_LOOP_H_
