#include "asynchat/log_writer.h"

#include "report.h"

#include <atomic>
#include <cerrno>
#include <string_view>

#include <limits.h>
#include <poll.h>
#include <unistd.h>

namespace asynchat {
namespace {

// Writes all of data to fd, or gives up on a hard error (a reader that went
// away: EPIPE, with SIGPIPE ignored by the program). A descriptor that
// someone else made non-blocking is waited for with poll().
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else {
      return;
    }
  }
}

}  // namespace

log_writer::log_writer(int fd) : log_writer(fd, drop_notice{}) {}

log_writer::log_writer(int fd, drop_notice notice, delivery how)
    : fd_(fd), notice_(std::move(notice)), how_(how), thread_([this] { run(); }) {}

log_writer::~log_writer() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_ && dropped_ != 0) note_dropped();
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void log_writer::note_dropped() {
  waiting_ += notice_.before;
  waiting_ += std::to_string(dropped_);
  waiting_ += notice_.after;
  dropped_ = 0;
}

std::size_t log_writer::write_directly(const std::string& lines) {
  if (how_ != delivery::direct_when_ready || busy_ || !waiting_.empty() || dropped_ != 0 ||
      lines.size() > PIPE_BUF) {
    return 0;
  }
  pollfd p{fd_, POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return 0;
  const ssize_t n = ::write(fd_, lines.data(), lines.size());
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void log_writer::write(const std::string& lines, std::size_t count) {
  if (lines.empty()) return;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    const std::size_t done = write_directly(lines);
    if (done == lines.size()) return;
    if (waiting_.size() + lines.size() - done > kMaxWaiting) {
      dropped_ += count;
      return;
    }
    if (dropped_ != 0) note_dropped();
    waiting_.append(lines, done, std::string::npos);
  }
  wake_.notify_one();
}

bool log_writer::finish(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!stopping_) {
    stopping_ = true;
    if (dropped_ != 0) note_dropped();
    wake_.notify_one();
  }
  if (!idle_.wait_for(lock, wait, [this] { return stopped_; })) return false;
  lock.unlock();
  if (thread_.joinable()) thread_.join();
  return true;
}

void log_writer::run() {
  // Two buffers trade places: the loops fill one while this thread writes the
  // other, and neither is reallocated once both have grown.
  std::string writing;
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return !waiting_.empty() || stopping_; });
    if (waiting_.empty()) break;
    writing.swap(waiting_);
    busy_ = true;
    lock.unlock();
    write_all(fd_, writing);
    writing.clear();
    lock.lock();
    busy_ = false;
  }
  stopped_ = true;
  idle_.notify_all();
}

namespace {

// The process's writer for descriptor 2, and the process it was made in.
struct stderr_writer {
  log_writer* writer;
  pid_t pid;
};
std::atomic<stderr_writer*> g_stderr{nullptr};

}  // namespace

// One writer per process, made on first use and never destroyed. A child
// made by fork() has none of its parent's threads (nor may it take a lock a
// parent's thread held at the fork), so it makes a writer of its own and
// leaves the parent's alone; no lock is taken here.
log_writer& standard_error() {
  stderr_writer* current = g_stderr.load(std::memory_order_acquire);
  const pid_t self = ::getpid();
  if (current != nullptr && current->pid == self) return *current->writer;
  auto* made = new stderr_writer{
      new log_writer(2, {"asynchat: ", " lines dropped (standard error was not read in time)\n"},
                     log_writer::delivery::direct_when_ready),
      self};
  if (g_stderr.compare_exchange_strong(current, made, std::memory_order_acq_rel)) {
    return *made->writer;
  }
  // Another thread of this process made one first.
  delete made->writer;
  delete made;
  return *current->writer;
}

}  // namespace asynchat

namespace asynchat::detail {

void report_line(const std::string& line) {
  standard_error().write(line + "\n", 1);
}

}  // namespace asynchat::detail
