// A test aid for applications: checks that a channel class behaves the same
// however the network splits its input.
//
// TCP delivers a byte stream, not messages: a request may arrive in one read
// or cut anywhere, a terminator split across two reads. A channel that works
// in a quick manual test can still go wrong on a split its author never
// tried. check_splits() feeds one input to fresh instances of the channel
// class over a real socket pair, once whole and then cut at every single
// position (and, for short inputs, at every pair of positions), and compares
// what each run produced with the unsplit run:
//
//   auto result = asynchat::testing::check_splits<line_channel>(
//       "GET a\r\nGET b\r\n",
//       [](int fd) { return std::make_unique<line_channel>(fd); },
//       [](line_channel& c) { return c.transcript(); });
//   EXPECT_TRUE(result.ok) << result.describe();
//
// A run's outcome is what the observer returns, every byte the channel wrote
// back to its peer, whether it closed the connection, and the text of any
// exception that escaped it.
//
// How a run drives the channel: it is registered with an event loop of its own
// (so that callbacks may use loop(), e.g. for timers, which never fire here)
// but its handlers are called by hand. Each part is written to the peer end and
// handle_read() is called while the channel is readable and input is waiting.
// Output is written (handle_write() while writable and connected) only when
// the channel cannot read on (every part delivered, or it stopped being
// readable), so that the order of its reads and writes does not depend on the
// split. With end_of_stream set, the peer then ends its stream and the channel
// gets handle_close() as under a loop (once its queued output is written), and
// is closed after its last output.
//
// Ownership: each run creates the channel through the factory, owns it, and
// destroys it, and its socket pair, before the next run starts.
//
// Threads: runs on the calling thread; the channel sees no other thread.
#ifndef ASYNCHAT_TESTING_H_
#define ASYNCHAT_TESTING_H_

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "asynchat/event_loop.h"

namespace asynchat::testing {

struct split_options {
  // Inputs of at most this many bytes are also cut at every pair of positions
  // (n * n / 2 runs); longer ones only at every single position.
  std::size_t pair_limit = 64;
  // After the last part, end the peer's stream: the channel reads the end,
  // gets handle_close(), writes its last output and is closed.
  bool end_of_stream = false;
  // Rewrites the bytes the channel wrote before runs are compared, e.g. to
  // blank out a timestamp that differs between runs; none by default.
  std::function<std::string(const std::string&)> normalize_output;
};

// What one run produced.
struct split_outcome {
  std::string observed;  // what the observer returned at the end of the run
  std::string written;   // every byte the channel wrote to its peer (normalized)
  bool closed = false;   // the channel's socket was closed at the end
  std::string error;     // the text of an exception that escaped, or empty

  bool operator==(const split_outcome& o) const {
    return observed == o.observed && written == o.written && closed == o.closed && error == o.error;
  }
  bool operator!=(const split_outcome& o) const { return !(*this == o); }
};

struct split_result {
  // True when every split produced the unsplit run's outcome.
  bool ok = true;
  // The split runs made and compared (the unsplit run not counted).
  std::size_t cases = 0;
  // The offsets at which the input was cut in the first split whose outcome
  // differed; empty when ok.
  std::vector<std::size_t> cuts;
  // The unsplit run's outcome, and the first differing split's (empty when ok).
  split_outcome whole;
  split_outcome split;

  // A readable account for a test failure message.
  std::string describe() const;
};

// Creates a channel on a connected socket; the channel owns fd.
template <typename Channel>
using channel_factory = std::function<std::unique_ptr<Channel>(int fd)>;
// Returns a transcript of what the application saw; may be empty (then only
// the output, the close and exceptions are compared).
template <typename Channel>
using channel_observer = std::function<std::string(Channel&)>;

template <typename Channel>
split_result check_splits(const std::string& input, const channel_factory<Channel>& make,
                          const channel_observer<Channel>& observe,
                          const split_options& options = {});

// ---------------------------------------------------------------------------
// Implementation.

namespace detail {

// Bytes as they read in a message: \r, \n, \t, \\ and NUL escaped, other
// unprintable bytes as \xNN.
inline std::string printable(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\0') {
      out += "\\0";
    } else if (u < 0x20 || u > 0x7e) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

inline std::string describe_outcome(const split_outcome& o) {
  std::string out = "  observed: \"" + printable(o.observed) + "\"\n";
  out += "  written:  \"" + printable(o.written) + "\"\n";
  out += std::string("  closed:   ") + (o.closed ? "yes" : "no") + "\n";
  if (!o.error.empty()) out += "  error:    " + o.error + "\n";
  return out;
}

// One run: a fresh channel on one end of a socket pair, the test on the other.
template <typename Channel>
class split_run {
 public:
  split_run(const channel_factory<Channel>& make, const channel_observer<Channel>& observe)
      : observe_(observe) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) {
      throw std::runtime_error("check_splits: socketpair failed");
    }
    peer_ = sv[1];
    try {
      channel_ = make(sv[0]);
    } catch (...) {
      ::close(peer_);
      throw;
    }
    if (!channel_) {
      ::close(sv[0]);
      ::close(peer_);
      throw std::invalid_argument("check_splits: the factory returned no channel");
    }
    loop_.add(channel_.get());
  }
  ~split_run() {
    channel_.reset();
    ::close(peer_);
  }
  split_run(const split_run&) = delete;
  split_run& operator=(const split_run&) = delete;

  split_outcome run(const std::string& input, const std::vector<std::size_t>& cuts,
                    bool end_of_stream) {
    // Every read that finds input takes at least one byte of it.
    reads_left_ = input.size() + 16;
    try {
      std::size_t from = 0;
      for (const std::size_t cut : cuts) {
        deliver(input.substr(from, cut - from));
        from = cut;
      }
      deliver(input.substr(from));
      flush_output();
      if (end_of_stream) finish_stream();
      outcome_.closed = channel_->get_fd() < 0;
      if (observe_) outcome_.observed = observe_(*channel_);
    } catch (const std::exception& e) {
      outcome_.error = e.what();
    } catch (...) {
      outcome_.error = "an exception not derived from std::exception";
    }
    drain_peer();
    return outcome_;
  }

 private:
  // A channel that keeps asking for events without making progress, or that
  // writes without end, would otherwise hang the test.
  static constexpr int kMaxIdleWrites = 2;
  static constexpr std::size_t kMaxWritten = 64 << 20;

  bool open() const { return channel_->get_fd() >= 0; }

  bool input_waiting() const {
    if (channel_->has_buffered_input()) return true;
    int queued = 0;
    return open() && ::ioctl(channel_->get_fd(), FIONREAD, &queued) == 0 && queued > 0;
  }

  void drain_peer() {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(peer_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      outcome_.written.append(buf, static_cast<std::size_t>(n));
    }
  }

  void read_available() {
    while (open() && input_waiting() && channel_->readable()) {
      if (reads_left_-- == 0) throw std::runtime_error("check_splits: readable, takes no input");
      channel_->handle_read();
      drain_peer();
    }
  }

  // Returns whether anything was written or the channel closed.
  bool flush_output() {
    bool progress = false;
    int idle = 0;
    while (open() && channel_->is_connected() && channel_->writable() && idle < kMaxIdleWrites) {
      const std::size_t before = outcome_.written.size();
      channel_->handle_write();
      drain_peer();
      if (outcome_.written.size() > kMaxWritten) {
        throw std::runtime_error("check_splits: the channel wrote more than 64 MiB");
      }
      if (!open() || outcome_.written.size() > before) {
        progress = true;
        idle = 0;
      } else {
        ++idle;
      }
    }
    return progress;
  }

  // Reads what arrived; writes only when reading is blocked on the channel
  // itself (it stopped being readable, e.g. until its reply is out).
  void settle() {
    for (;;) {
      read_available();
      if (!open() || !input_waiting()) return;
      if (!flush_output()) return;
    }
  }

  // Writes what the socket takes of data; false once the channel's end is gone.
  bool write_some(const char* data, std::size_t len, std::size_t* sent) {
    const ssize_t n = ::send(peer_, data, len, MSG_NOSIGNAL);
    if (n > 0) *sent += static_cast<std::size_t>(n);
    return n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }

  // Writes one part and lets the channel take it in. A part larger than the
  // socket buffer goes in as the channel makes room.
  void deliver(const std::string& part) {
    std::size_t sent = 0;
    while (open() && sent < part.size()) {
      const std::size_t before = sent;
      if (!write_some(part.data() + sent, part.size() - sent, &sent)) return;
      settle();
      if (sent == before && input_waiting()) return;  // the channel takes no more
    }
    settle();
  }

  // As under a loop: the end is read after every byte before it; the output
  // queued before it is written; then handle_close(), its output, and the
  // close.
  void finish_stream() {
    ::shutdown(peer_, SHUT_WR);
    settle();
    if (open() && channel_->readable()) channel_->handle_read();
    drain_peer();
    if (!open() || !channel_->at_eof()) return;
    flush_output();
    if (!open()) return;
    channel_->handle_close();
    flush_output();
    if (open()) channel_->close();
  }

  // The loop is declared first so that it outlives the channel registered in it.
  event_loop loop_;
  const channel_observer<Channel>& observe_;
  std::unique_ptr<Channel> channel_;
  int peer_ = -1;
  std::size_t reads_left_ = 0;
  split_outcome outcome_;
};

template <typename Channel>
split_outcome run_once(const std::string& input, const std::vector<std::size_t>& cuts,
                       const channel_factory<Channel>& make,
                       const channel_observer<Channel>& observe, const split_options& options) {
  split_run<Channel> run(make, observe);
  split_outcome outcome = run.run(input, cuts, options.end_of_stream);
  if (options.normalize_output) outcome.written = options.normalize_output(outcome.written);
  return outcome;
}

}  // namespace detail

inline std::string split_result::describe() const {
  if (ok) return "all " + std::to_string(cases) + " splits matched the unsplit input\n";
  std::string at;
  for (const std::size_t c : cuts) at += (at.empty() ? "" : ", ") + std::to_string(c);
  return "input cut at offset(s) " + at + " differs from the unsplit input\nunsplit:\n" +
         detail::describe_outcome(whole) + "split:\n" + detail::describe_outcome(split);
}

template <typename Channel>
split_result check_splits(const std::string& input, const channel_factory<Channel>& make,
                          const channel_observer<Channel>& observe, const split_options& options) {
  split_result result;
  result.whole = detail::run_once<Channel>(input, {}, make, observe, options);
  // Returns false, and records the split, once an outcome differs.
  auto try_cuts = [&](const std::vector<std::size_t>& cuts) {
    ++result.cases;
    split_outcome got = detail::run_once<Channel>(input, cuts, make, observe, options);
    if (got == result.whole) return true;
    result.ok = false;
    result.cuts = cuts;
    result.split = std::move(got);
    return false;
  };
  const std::size_t n = input.size();
  for (std::size_t i = 1; i < n; ++i) {
    if (!try_cuts({i})) return result;
  }
  if (n > options.pair_limit) return result;
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      if (!try_cuts({i, j})) return result;
    }
  }
  return result;
}

}  // namespace asynchat::testing

#endif  // ASYNCHAT_TESTING_H_
