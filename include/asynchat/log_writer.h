// log_writer: a log (standard output, standard error, a file or a pipe)
// written by a thread of its own, so that a consumer that reads it slowly,
// or not at all (a pipe nobody drains, a stopped terminal), never holds up an
// event loop.
//
// The loops hand over batches of whole lines; the writer thread writes them
// with plain blocking writes, so the descriptor keeps the file status flags
// it came with (making it non-blocking would change it for every other holder
// of the same open file, such as the shell's terminal). At most kMaxWaiting
// bytes wait for the thread, besides the batch it is writing (itself at most
// kMaxWaiting): lines handed over while that much waits are dropped and
// counted, and once there is room again one line saying how many (the
// notice, e.g. "httpd: 12 access log lines dropped (standard output was not
// read in time)") takes their place. Lines are written as given: a caller
// escapes control bytes in what its peers sent before handing them over.
//
// Threads: write() and finish() may be called from any thread.
// Ownership: the caller owns a writer it makes; a writer must outlive every
// write() to it.
#ifndef ASYNCHAT_LOG_WRITER_H_
#define ASYNCHAT_LOG_WRITER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "asynchat/export.h"

namespace asynchat {

class ASYNCHAT_EXPORT log_writer {
 public:
  static constexpr std::size_t kMaxWaiting = std::size_t{1} << 20;

  // The line that stands for dropped lines: before, the count, then after
  // (which ends the line).
  struct drop_notice {
    std::string before;
    std::string after = " lines dropped (the reader did not keep up)\n";
  };

  // How lines reach the descriptor.
  enum class delivery {
    // Always by the thread: the caller never writes (the access log).
    by_thread,
    // By the caller itself, at once, when nothing waits for the thread, the
    // lines fit one atomic write (PIPE_BUF) and the descriptor says it can
    // take them without blocking; otherwise by the thread. Lines then keep
    // their place among other writes to the same descriptor whenever its
    // reader keeps up (standard error read by a terminal or a test).
    direct_when_ready,
  };

  // Starts the thread that writes to fd, which stays the caller's.
  explicit log_writer(int fd);
  log_writer(int fd, drop_notice notice, delivery how = delivery::by_thread);
  // Waits, for as long as it takes, until the thread has written what waits.
  ~log_writer();
  log_writer(const log_writer&) = delete;
  log_writer& operator=(const log_writer&) = delete;

  // Queues lines (count of them, each ending in '\n') or, when too much is
  // waiting already, drops and counts them. Never waits for the descriptor;
  // holds a lock only to copy the bytes (or, with direct_when_ready, for one
  // write() the descriptor said it would take at once).
  void write(const std::string& lines, std::size_t count);

  // Lets the thread write what waits, and stop; waits at most `wait` for it.
  // Returns false if the thread was still blocked in a write by then (it is
  // left to the process's exit). Later write() calls are ignored.
  bool finish(std::chrono::milliseconds wait);

 private:
  void run();
  void note_dropped();
  // With the lock held: writes lines now if that cannot block; returns how
  // many bytes went (the rest is the thread's).
  std::size_t write_directly(const std::string& lines);

  const int fd_;
  const drop_notice notice_;
  const delivery how_;
  // The thread is writing a batch outside the lock.
  bool busy_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::string waiting_;
  std::uint64_t dropped_ = 0;
  bool stopping_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

// The library's writer for standard error (descriptor 2), made on first use
// and never destroyed, with direct_when_ready delivery: the library's own
// reports (a handler's default line, an exception a handler let through, a
// failing poller) go through it, so that a standard error nobody reads never
// blocks a loop, and an application's own error lines should too. Dropped
// lines are counted and reported ("asynchat: N lines dropped ...").
ASYNCHAT_EXPORT log_writer& standard_error();

}  // namespace asynchat

#endif  // ASYNCHAT_LOG_WRITER_H_
