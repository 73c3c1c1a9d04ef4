// worker_pool: N event loops on N threads serving one listening address, for
// a server that wants more than one core.
//
//   asynchat::worker_pool pool(4);
//   if (!pool.listen("127.0.0.1", 8080, [](int fd, std::size_t) {
//         return std::make_unique<http_channel>(fd);
//       })) { ... pool.error_text() ... }
//   pool.stop_on_signals(std::chrono::seconds(5));  // SIGINT, SIGTERM: drain, then end
//   pool.run();                                      // start() and join()
//
// Connections reach the workers in one of two ways (accept_options::mode):
// reuse_port gives every loop a listening socket of its own on the shared
// port (SO_REUSEPORT), and the kernel spreads new connections over them;
// round_robin has worker 0 accept them all and hand each to the next worker
// in turn, through event_loop::post(). The factory builds the channel for an
// accepted descriptor (it owns the descriptor, as listener.h describes) on
// the thread of the worker whose loop then owns the channel, and is told
// which worker that is, so that per-worker state needs no locks.
//
// Setting up: the loops exist from construction on; before start() the
// creating thread may set each one up (timers, channels of its own, state
// kept per worker) through loop(i). From start() on each loop belongs to its
// thread: reach it with post(), which any thread may call at any time (it
// refuses once that worker's loop is gone).
//
// Ending: stop() asks every loop to end, gracefully with a drain time
// (event_loop::shutdown: listeners close, channels write what they have
// queued, what is left at the deadline is reset); stop_on_signals() does the
// same on SIGINT or SIGTERM. Each worker destroys its loop on its own thread
// as it ends, after on_exit(); join() waits for all of them. A worker whose
// loop fails (an exception out of event_loop::run()) is reported on standard
// error, stops the other workers, and join() rethrows the first such
// exception.
//
// Threads: construct, set up, start, join and destroy the pool on one thread;
// stop() and post() from any.
#ifndef ASYNCHAT_WORKERS_H_
#define ASYNCHAT_WORKERS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "asynchat/dispatcher.h"
#include "asynchat/event_loop.h"

namespace asynchat {

// How a worker_pool's connections reach its workers (see above).
enum class accept_mode { reuse_port, round_robin };
struct accept_options {
  accept_mode mode = accept_mode::reuse_port;
  int backlog = 1024;
};

class ASYNCHAT_EXPORT worker_pool {
 public:
  // Builds the channel for a connection accepted for worker `worker`, on that
  // worker's thread; nullptr refuses it.
  using factory = std::function<std::unique_ptr<dispatcher>(int fd, std::size_t worker)>;

  // Creates `workers` loops (at least one); throws what event_loop's
  // constructor throws.
  explicit worker_pool(std::size_t workers);
  // Stops and joins the workers still running (an exception one of them
  // ended with is then dropped: call join() to see it), and destroys the
  // loops of a pool never started.
  ~worker_pool();
  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;

  std::size_t size() const;
  // Worker i's loop. Before start(), for setting it up; afterwards only as
  // the target of post() from inside that worker (event_loop::current() is
  // the same loop there), and not at all once the worker has ended.
  event_loop& loop(std::size_t i);

  // Listens on host:port (port 0: a free one, which every worker's socket
  // then shares) and hands each connection to a worker. Before start().
  // False, with errno set and error_text() saying why, if it could not.
  bool listen(const std::string& host, std::uint16_t port, factory make,
              const accept_options& options = {});
  // The port of the last successful listen(), 0 before one.
  std::uint16_t port() const;
  const std::string& error_text() const;

  // SIGINT and SIGTERM end every worker, each shutting down gracefully for at
  // most drain first (see event_loop::stop_on_signals). Before start().
  void stop_on_signals(std::chrono::milliseconds drain = std::chrono::milliseconds{0});
  // Called on each worker's thread once its loop has stopped, just before
  // the loop is destroyed: the place to let go of what per-worker state holds
  // of the loop. Before start().
  void on_exit(std::function<void(std::size_t worker, event_loop& loop)> fn);

  // Runs each loop on a thread of its own. Once.
  void start();
  // Asks every worker to end: with a drain time, each loop shuts down
  // gracefully for at most that long first. Returns at once. Any thread,
  // including a worker's own callbacks; before start(), the workers end as
  // soon as they start.
  void stop(std::chrono::milliseconds drain = std::chrono::milliseconds{0});
  // Waits until every worker has ended; rethrows the first exception that
  // ended one.
  void join();
  // start(), then join().
  void run();

  // Queues fn on worker i's loop (event_loop::post()); false once that loop
  // is gone or going. Any thread.
  bool post(std::size_t worker, std::function<void()> fn);
  // Posts fn to every worker; returns how many accepted it.
  std::size_t post_all(const std::function<void(std::size_t worker)>& fn);

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace asynchat

#endif  // ASYNCHAT_WORKERS_H_
