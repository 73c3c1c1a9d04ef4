// Fixtures for the event-loop tests: a loop runner that waits for a condition
// with a deadline, the test's own end of a connection (a plain socket read and
// written between loop iterations, so both ends share one thread), and
// channels whose reactions each test scripts and whose callbacks are recorded
// in a record that outlives them.
#ifndef ASYNCHAT_TESTS_LOOP_UTIL_H_
#define ASYNCHAT_TESTS_LOOP_UTIL_H_

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "asynchat/asynchat.h"
#include "asynchat/event_loop.h"

namespace loop_util {

using std::chrono::milliseconds;

// Long enough for a loaded machine, short enough that a hang fails quickly.
constexpr milliseconds kDeadline{10000};

// Runs loop iterations of at most step_ms until done() holds or the deadline
// passes; returns done(). The short step lets done() do the test peer's I/O
// between iterations without slowing the exchange down.
template <typename Done>
bool run_until(asynchat::event_loop& loop, Done done, milliseconds limit = kDeadline,
               int step_ms = 2) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    loop.run_once(step_ms);
  }
  return true;
}

// Runs loop.run() and stops it anyway once the deadline passes; false then,
// so that a stop that never arrives fails the test instead of hanging it.
inline bool run_to_stop(asynchat::event_loop& loop, milliseconds limit = kDeadline) {
  bool timed_out = false;
  const auto guard = loop.call_after(limit, [&] {
    timed_out = true;
    loop.stop();
  });
  loop.run();
  loop.cancel(guard);
  return !timed_out;
}

// Runs exactly n iterations of at most step_ms each.
inline void run_iterations(asynchat::event_loop& loop, int n, int step_ms = 1) {
  for (int i = 0; i < n; ++i) loop.run_once(step_ms);
}

// A unique path for a Unix-domain socket, removed again by the destructor.
class unix_path {
 public:
  unix_path() {
    static int counter = 0;
    path_ = "/tmp/asynchat-loop-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    ::unlink(path_.c_str());
  }
  ~unix_path() { ::unlink(path_.c_str()); }
  unix_path(const unix_path&) = delete;
  unix_path& operator=(const unix_path&) = delete;
  const std::string& str() const { return path_; }

 private:
  std::string path_;
};

// The test's end of one connection: non-blocking, never raises SIGPIPE, and
// keeps what it received and how the stream ended.
class peer_socket {
 public:
  explicit peer_socket(int fd = -1) : fd_(fd) {
    if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~peer_socket() { close(); }
  peer_socket(peer_socket&& other) noexcept { *this = std::move(other); }
  peer_socket& operator=(peer_socket&& other) noexcept {
    std::swap(fd_, other.fd_);
    received.swap(other.received);
    std::swap(eof_, other.eof_);
    std::swap(error_, other.error_);
    return *this;
  }

  // A blocking connect (loopback connects complete in the listener's backlog
  // without waiting for accept()); -1 descriptor on failure. A positive rcvbuf
  // shrinks the receive buffer first, so that the server fills it quickly.
  static peer_socket tcp(const std::string& host, uint16_t port, int rcvbuf = 0) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) {
      return peer_socket();
    }
    peer_socket out = connect_to(res->ai_family, res->ai_addr, res->ai_addrlen, rcvbuf);
    ::freeaddrinfo(res);
    return out;
  }
  static peer_socket unix_socket(const std::string& path) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::strncpy(un.sun_path, path.c_str(), sizeof un.sun_path - 1);
    return connect_to(AF_UNIX, reinterpret_cast<sockaddr*>(&un), sizeof un, 0);
  }

  int fd() const { return fd_; }
  bool eof() const { return eof_; }
  // The errno that ended the stream (ECONNRESET for a reset), or 0.
  int error() const { return error_; }
  bool ended() const { return eof_ || error_ != 0; }

  // Offers data[from..] without waiting; returns how many bytes were taken.
  std::size_t write_some(const std::string& data, std::size_t from = 0) {
    if (fd_ < 0 || from >= data.size()) return 0;
    const ssize_t n = ::send(fd_, data.data() + from, data.size() - from, MSG_NOSIGNAL);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EINTR && error_ == 0) error_ = errno;
    return 0;
  }
  // Appends whatever has arrived to received; notes end of stream or error.
  void read_available() {
    char buf[65536];
    while (fd_ >= 0 && !ended()) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        received.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        eof_ = true;
      } else {
        if (errno != EAGAIN && errno != EINTR) error_ = errno;
        return;
      }
    }
  }

  // Writes all of data, running the loop while the socket is full; reads
  // meanwhile so that a server answering early cannot block the exchange.
  bool write_all(asynchat::event_loop& loop, const std::string& data) {
    std::size_t sent = 0;
    return run_until(loop,
                     [&] {
                       sent += write_some(data, sent);
                       read_available();
                       return sent == data.size() || error_ != 0;
                     }) &&
           sent == data.size();
  }
  // Runs the loop until received holds at least n bytes or the stream ended.
  bool read_at_least(asynchat::event_loop& loop, std::size_t n) {
    return run_until(loop,
                     [&] {
                       read_available();
                       return received.size() >= n || ended();
                     }) &&
           received.size() >= n;
  }
  // Runs the loop until the stream ended (by end of stream or an error).
  bool read_to_end(asynchat::event_loop& loop) {
    return run_until(loop, [&] {
      read_available();
      return ended();
    });
  }
  // Takes what has been received so far.
  std::string take() {
    std::string out;
    out.swap(received);
    return out;
  }

  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  // Closes with SO_LINGER zero: a TCP peer gets a reset instead of an end of
  // stream.
  void reset() {
    linger lg{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close();
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string received;

 private:
  static peer_socket connect_to(int family, const sockaddr* addr, socklen_t len, int rcvbuf) {
    const int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return peer_socket();
    if (rcvbuf > 0) ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (::connect(s, addr, len) != 0) {
      ::close(s);
      return peer_socket();
    }
    return peer_socket(s);
  }

  int fd_ = -1;
  bool eof_ = false;
  int error_ = 0;
};

// A connected Unix-domain pair: `channel` is for a dispatcher (which then
// owns it), `peer` stays with the test.
struct socket_pair {
  int channel = -1;
  peer_socket peer;
  socket_pair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
      channel = sv[0];
      peer = peer_socket(sv[1]);
    }
  }
};

// What a scripted channel went through, kept apart from the channel so that a
// test can still read it once the loop has destroyed the channel.
struct chat_record {
  // Callbacks as they happened: "K" connect, "L(text)" a line, "C" close,
  // "E(code)" error, "closed" a close() done by the script.
  std::string log;
  int readable_calls = 0;
  int writable_calls = 0;
  int reads = 0;
  int writes = 0;
  int closes = 0;
  int errors = 0;
  // Set when a callback ran after the script's close() or after an error.
  int calls_after_error = 0;
  bool connected_in_connect = false;
  bool errno_matched_code = true;
  bool destroyed = false;
  // Set while one of the channel's handlers runs, to catch a destruction from
  // inside it.
  int handler_depth = 0;
  bool destroyed_inside_handler = false;

  void note(const std::string& event) {
    if (!log.empty()) log += ' ';
    log += event;
  }
};

// An async_chat framed at "\n" whose reactions the test sets through the
// on_* hooks. close_in names a callback ("connect", "read", "line", "write",
// "close", "error") in which the channel closes itself before going on.
class scripted_chat : public async_chat {
 public:
  explicit scripted_chat(int fd = -1, std::shared_ptr<chat_record> rec = nullptr)
      : async_chat(fd), rec_(rec ? std::move(rec) : std::make_shared<chat_record>()) {
    set_terminator("\n");
  }
  ~scripted_chat() override {
    rec_->destroyed = true;
    if (rec_->handler_depth > 0) rec_->destroyed_inside_handler = true;
  }

  std::function<void(scripted_chat&)> on_connect;
  std::function<void(scripted_chat&, const std::string&)> on_line;
  std::function<void(scripted_chat&)> on_close;
  std::function<void(scripted_chat&, int)> on_error;
  std::string close_in;
  // While set, readable() answers false.
  bool paused = false;

  chat_record& record() { return *rec_; }
  std::shared_ptr<chat_record> shared_record() const { return rec_; }
  // Offers bytes to the socket at once, past the channel's queue.
  int send_direct(const std::string& data) {
    return dispatcher::send(data.data(), static_cast<unsigned int>(data.size()), 0);
  }

  bool readable() override {
    ++rec_->readable_calls;
    return !paused && async_chat::readable();
  }
  bool writable() override {
    ++rec_->writable_calls;
    return async_chat::writable();
  }
  void handle_connect() override {
    const handler_scope scope(rec_);
    rec_->note("K");
    rec_->connected_in_connect = is_connected();
    maybe_close("connect");
    if (on_connect) on_connect(*this);
  }
  void handle_read() override {
    const handler_scope scope(rec_);
    ++rec_->reads;
    maybe_close("read");
    async_chat::handle_read();
  }
  void handle_write() override {
    const handler_scope scope(rec_);
    ++rec_->writes;
    maybe_close("write");
    async_chat::handle_write();
  }
  void handle_close() override {
    const handler_scope scope(rec_);
    ++rec_->closes;
    rec_->note("C");
    maybe_close("close");
    if (on_close) on_close(*this);
  }
  void handle_error(int code) override {
    const handler_scope scope(rec_);
    ++rec_->errors;
    if (errno != code) rec_->errno_matched_code = false;
    rec_->note("E(" + std::to_string(code) + ")");
    maybe_close("error");
    if (on_error) on_error(*this, code);
  }
  void collect_incoming_data(const std::string& data) override { partial_ += data; }
  void found_terminator() override {
    std::string line;
    line.swap(partial_);
    rec_->note("L(" + line + ")");
    maybe_close("line");
    if (on_line) on_line(*this, line);
  }

 private:
  // Counts nesting instead of a flag: async_chat calls handle_close() from
  // inside handle_write() when it reaches a close request.
  class handler_scope {
   public:
    explicit handler_scope(std::shared_ptr<chat_record> rec) : rec_(std::move(rec)) {
      if (rec_->errors > 0) ++rec_->calls_after_error;
      ++rec_->handler_depth;
    }
    ~handler_scope() { --rec_->handler_depth; }
    handler_scope(const handler_scope&) = delete;
    handler_scope& operator=(const handler_scope&) = delete;

   private:
    std::shared_ptr<chat_record> rec_;
  };

  void maybe_close(const char* where) {
    if (close_in != where) return;
    close();
    // Touches the channel after close(): a channel destroyed inside its own
    // handler would show up here under AddressSanitizer.
    partial_ += "";
    rec_->note("closed");
  }

  std::shared_ptr<chat_record> rec_;
  std::string partial_;
};

// Hands out a string in large slices, so that a test can queue megabytes
// without the cost of many small chunks.
class slice_producer : public producer {
 public:
  explicit slice_producer(std::string data, std::size_t slice = 64 * 1024)
      : data_(std::move(data)), slice_(slice) {}
  std::string* more() override {
    auto* out = new std::string(data_, pos_, std::min(slice_, data_.size() - pos_));
    pos_ += out->size();
    return out;
  }

 private:
  std::string data_;
  std::size_t slice_;
  std::size_t pos_ = 0;
};

// Makes every line come back prefixed, e.g. "ping" -> "echo:ping\n".
inline void echo_lines(scripted_chat& c, const std::string& prefix = "echo:") {
  c.on_line = [prefix](scripted_chat& self, const std::string& line) {
    self.send(prefix + line + "\n");
  };
}

// A listener that hands every accepted descriptor to on_accept (which then
// owns it). close_in_accept makes it close itself after the first one.
class scripted_listener : public dispatcher {
 public:
  explicit scripted_listener(std::shared_ptr<chat_record> rec = nullptr)
      : rec_(rec ? std::move(rec) : std::make_shared<chat_record>()) {}
  ~scripted_listener() override {
    rec_->destroyed = true;
    if (rec_->handler_depth > 0) rec_->destroyed_inside_handler = true;
  }

  std::function<void(int)> on_accept;
  // Runs at the start of every handle_accept() call.
  std::function<void()> before_accept;
  bool close_in_accept = false;
  int accept_calls = 0;
  int accepted = 0;
  bool enabled = true;

  chat_record& record() { return *rec_; }
  std::shared_ptr<chat_record> shared_record() const { return rec_; }

  bool readable() override { return enabled && dispatcher::readable(); }
  void handle_accept() override {
    ++rec_->handler_depth;
    ++accept_calls;
    if (before_accept) before_accept();
    for (int fd; (fd = accept()) >= 0;) {
      ++accepted;
      if (on_accept) {
        on_accept(fd);
      } else {
        ::close(fd);
      }
      if (close_in_accept) {
        close();
        rec_->note("closed");
        break;
      }
    }
    --rec_->handler_depth;
  }

 private:
  std::shared_ptr<chat_record> rec_;
};

// A server on 127.0.0.1 (a free port) or a Unix path: every accepted
// connection becomes an owned scripted_chat set up by setup(), whose record is
// appended to records.
class chat_server {
 public:
  chat_server(asynchat::event_loop& loop, std::function<void(scripted_chat&)> setup)
      : loop_(loop), setup_(std::move(setup)) {
    listener.on_accept = [this](int fd) { adopt(fd); };
    loop_.add(&listener);
  }
  bool listen_tcp(const std::string& host = "127.0.0.1") { return listener.listen(host, 0); }
  bool listen_unix(const std::string& path) { return listener.listen_unix(path); }
  uint16_t port() const { return listener.local_port(); }

  // The channel of the most recent connection, or nullptr.
  scripted_chat* last() const { return channels_.empty() ? nullptr : channels_.back(); }
  // Waits until n connections were accepted.
  bool wait_for_connections(std::size_t n) {
    return run_until(loop_, [&] { return records.size() >= n; });
  }

  scripted_listener listener;
  std::vector<std::shared_ptr<chat_record>> records;

 private:
  void adopt(int fd) {
    auto channel = std::make_unique<scripted_chat>(fd);
    if (setup_) setup_(*channel);
    records.push_back(channel->shared_record());
    channels_.push_back(loop_.add(std::move(channel)));
  }

  asynchat::event_loop& loop_;
  std::function<void(scripted_chat&)> setup_;
  // Raw pointers into the loop's channels; use only while the record says the
  // channel is alive.
  std::vector<scripted_chat*> channels_;
};

// A connection of its own on the loop that must keep working whatever happens
// to the others.
struct bystander {
  explicit bystander(asynchat::event_loop& loop) {
    auto channel = std::make_unique<scripted_chat>(pair.channel);
    echo_lines(*channel);
    loop.add(std::move(channel));
  }
  bool still_served(asynchat::event_loop& loop) {
    pair.peer.take();
    return pair.peer.write_all(loop, "ping\n") && pair.peer.read_at_least(loop, 10) &&
           pair.peer.received == "echo:ping\n";
  }
  socket_pair pair;
};

// Sets the soft descriptor limit for its lifetime and restores the old one.
class fd_limit {
 public:
  explicit fd_limit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit next = saved_;
    next.rlim_cur = std::min(soft, saved_.rlim_max);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &next) == 0;
  }
  ~fd_limit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  fd_limit(const fd_limit&) = delete;
  fd_limit& operator=(const fd_limit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// A string of n bytes, different at every position modulo a prime, so that a
// lost, repeated or reordered piece shows.
inline std::string pattern(std::size_t n, unsigned seed = 0) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + seed) % 23);
  return out;
}

}  // namespace loop_util

#endif  // ASYNCHAT_TESTS_LOOP_UTIL_H_
