// The kv example's parts: the store, server_channel (one client of the
// server) and client_channel (the command-line client's connection).
//
// The protocol. Every line ends in CR LF; a value is any bytes, CR LF and NUL
// included, because it is sent after its length instead of being cut at a
// terminator:
//
//   SET key n, then n bytes and CR LF    +OK
//   GET key                              $n, CR LF, the n bytes, CR LF; $-1 if there is none
//   DEL key                              :1 if it was there, else :0
//   QUIT                                 +bye, and the server closes the connection
//
// Anything else gets -ERR and a reason. A key is 1 to 250 bytes, none of them
// a space or a control byte.
//
// Both channels read a length-prefixed body with expect_bytes(): the body and
// its CR LF are one counted unit, whatever bytes it holds, after which the
// framing returns to CR LF by itself.
//
// Header-only, so that a test can build the channels on socketpairs.
#ifndef ASYNCHAT_EXAMPLES_KV_KV_CHANNEL_H_
#define ASYNCHAT_EXAMPLES_KV_KV_CHANNEL_H_

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>

#include "asynchat/asynchat.h"
#include "asynchat/event_loop.h"

namespace kv {

// A length as the protocol writes it: decimal digits only, no sign, no space.
// A number too large for size_t comes out as SIZE_MAX, which is too large for
// anything, rather than as a bad length.
inline bool parse_length(const std::string& text, std::size_t* n) {
  if (text.empty()) return false;
  std::size_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::size_t>(c - '0');
    v = v > (SIZE_MAX - digit) / 10 ? SIZE_MAX : v * 10 + digit;
  }
  *n = v;
  return true;
}

// SET on the wire: the value goes after its length.
inline std::string set_command(const std::string& key, const std::string& value) {
  return "SET " + key + " " + std::to_string(value.size()) + "\r\n" + value + "\r\n";
}

// The keys and values, with a bound on how many bytes of them it holds.
// Values are shared, never copied: a GET reply sends the stored string
// itself (see value_producer).
class store {
 public:
  using value = std::shared_ptr<const std::string>;

  explicit store(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // The value stored under key, or null.
  value get(const std::string& key) const {
    const auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second;
  }
  // Stores v under key; false, storing nothing, when the keys and values
  // would then add up to more than max_bytes. A value it replaces no longer
  // counts (replies still sending it keep it alive until they are done).
  bool put(const std::string& key, std::string v) {
    const auto it = map_.find(key);
    const std::size_t old = it == map_.end() ? 0 : key.size() + it->second->size();
    const std::size_t after = bytes_ - old + key.size() + v.size();
    if (after > max_bytes_) return false;
    auto shared = std::make_shared<const std::string>(std::move(v));
    if (it == map_.end()) {
      map_.emplace(key, std::move(shared));
    } else {
      it->second = std::move(shared);
    }
    bytes_ = after;
    return true;
  }
  bool erase(const std::string& key) {
    const auto it = map_.find(key);
    if (it == map_.end()) return false;
    bytes_ -= key.size() + it->second->size();
    map_.erase(it);
    return true;
  }
  void clear() {
    map_.clear();
    bytes_ = 0;
  }
  std::size_t bytes() const { return bytes_; }

 private:
  std::unordered_map<std::string, value> map_;
  std::size_t bytes_ = 0;
  std::size_t max_bytes_;
};

// Sends a stored value in chunks. It shares the value with the store, so
// that a client pipelining a thousand GETs of a large value costs a thousand
// small producers, not a thousand copies, and a SET that replaces the value
// meanwhile does not change a reply already queued.
class value_producer : public producer {
 public:
  explicit value_producer(store::value v) : value_(std::move(v)) {}

  std::string* more() override {
    const std::size_t n = std::min(kChunk, value_->size() - pos_);
    auto* chunk = new std::string(*value_, pos_, n);  // the channel deletes it
    pos_ += n;
    return chunk;  // empty once the whole value went out
  }
  // Counted in the channel's output backlog, which its high water mark
  // watches: the bytes still to send, not the few the producer costs.
  std::size_t bytes_left() const override { return value_->size() - pos_; }

 private:
  static constexpr std::size_t kChunk = 16 * 1024;
  store::value value_;
  std::size_t pos_ = 0;
};

struct server_limits {
  // The longest value a SET may announce.
  std::size_t max_value = std::size_t{1} << 20;
  // How long a client may go without a complete command or taking any of
  // its replies; zero for ever.
  std::chrono::milliseconds idle_timeout{0};
};

// One client of the server.
class server_channel : public async_chat {
 public:
  static constexpr std::size_t max_key = 250;
  // "SET ", a key, a space and a length fit with room to spare. Without a
  // bound, a client that never ends its line would make us buffer it for ever.
  static constexpr std::size_t max_line = 1024;
  // Replies waiting for a client that sends without reading: above the high
  // mark the channel reads no more of its commands until the client has
  // taken its replies down to the low mark.
  static constexpr std::size_t high_water = 256 * 1024;
  static constexpr std::size_t low_water = 64 * 1024;

  server_channel(int fd, store& data, const server_limits& limits = {})
      : async_chat(fd), store_(data), max_value_(limits.max_value) {
    set_terminator("\r\n");
    output_limits out;
    out.high_water = high_water;
    out.low_water = low_water;
    set_output_limits(out);
    // Progress is a whole command (note_progress()) or a byte of its replies
    // taken: a client trickling a byte of a value now and then does not keep
    // its connection for ever.
    if (limits.idle_timeout.count() > 0) {
      set_idle_timeout(limits.idle_timeout, reported_progress | output_progress);
    }
  }

  // Input comes in pieces of any size: the command line, or the value a SET
  // announced, is assembled here.
  void collect_incoming_data(const std::string& data) override {
    if (closing_) return;  // the client is going away; ignore what it still sends
    // The count bounds a value: at most max_value bytes and its CR LF.
    if (reading_value_) {
      value_ += data;
      return;
    }
    if (line_.size() + data.size() > max_line) return reply_and_close("-ERR line too long\r\n");
    line_ += data;
  }

  // A command line is complete, or the counted value of a SET.
  void found_terminator() override {
    if (closing_) return;
    if (reading_value_) return finish_set();
    std::string line;
    line.swap(line_);
    run_command(line);
  }

  // The client ended its stream, or our close request is being carried out;
  // the loop closes the socket once the replies queued so far are written.
  void handle_close() override {}
  // A client that resets its connection, or stays idle too long, is routine
  // for a server; the loop closes the socket after this returns.
  void handle_error(int /*code*/) override {}

  // Printable, at most max_key bytes, no space: the command line splits
  // where its spaces are.
  static bool valid_key(const std::string& key) {
    if (key.empty() || key.size() > max_key) return false;
    return std::none_of(key.begin(), key.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u <= ' ' || u == 0x7f;
    });
  }

 private:
  void run_command(const std::string& line) {
    const std::size_t space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "SET") return start_set(arg);
    note_progress();
    if (verb == "GET") {
      send_value(arg);
    } else if (verb == "DEL") {
      if (!valid_key(arg)) return send("-ERR bad key\r\n");
      send(store_.erase(arg) ? ":1\r\n" : ":0\r\n");
    } else if (line == "QUIT") {
      reply_and_close("+bye\r\n");
    } else {
      send("-ERR unknown command\r\n");
    }
  }

  // "key n": n bytes and CR LF follow as one counted unit. The length is
  // split off at the last space, so a key with a space in it is read (and
  // refused) like any other bad key, its value skipped.
  void start_set(const std::string& arg) {
    const std::size_t space = arg.rfind(' ');
    std::size_t n = 0;
    // Without a length we cannot tell where the value ends, and then no byte
    // after this line can be trusted to be a command: reply and end.
    if (space == std::string::npos || !parse_length(arg.substr(space + 1), &n)) {
      return reply_and_close("-ERR bad length\r\n");
    }
    // Skipping a value we will not store would keep us in step, but would
    // also have us read as much as any client cares to announce.
    if (n > max_value_) return reply_and_close("-ERR value too large\r\n");
    key_ = arg.substr(0, space);
    reading_value_ = true;
    expect_bytes(n + 2);  // framing returns to CR LF after it
  }

  void finish_set() {
    reading_value_ = false;
    std::string value;
    value.swap(value_);
    // The count ends where the length said the value's CR LF is; anything
    // else there means the length was wrong and we are out of step.
    if (value.size() < 2 || value.compare(value.size() - 2, 2, "\r\n") != 0) {
      return reply_and_close("-ERR value not followed by CRLF\r\n");
    }
    value.resize(value.size() - 2);
    note_progress();
    if (!valid_key(key_)) return send("-ERR bad key\r\n");
    send(store_.put(key_, std::move(value)) ? "+OK\r\n" : "-ERR out of memory\r\n");
  }

  void send_value(const std::string& key) {
    if (!valid_key(key)) return send("-ERR bad key\r\n");
    const store::value v = store_.get(key);
    if (!v) return send("$-1\r\n");
    send("$" + std::to_string(v->size()) + "\r\n");
    send_new<value_producer>(v);  // the channel owns it from here on
    send("\r\n");
  }

  // The reply goes out first; close_after_output() queues the close behind it.
  void reply_and_close(const std::string& reply) {
    closing_ = true;
    line_.clear();
    value_.clear();
    send(reply);
    close_after_output();
  }

  store& store_;
  const std::size_t max_value_;
  std::string line_;   // the command line being assembled
  std::string key_;    // the key of the SET whose value is being read
  std::string value_;  // that value, with its CR LF once complete
  bool reading_value_ = false;
  bool closing_ = false;
};

// What the client found out. The loop destroys the channel once it has
// closed, so the outcome lives outside it, in main().
struct client_result {
  bool finished = false;  // every command got its reply
  std::string error;      // why the connection failed, or empty
};

// The command-line client's connection: sends a command, prints its reply,
// sends the next, and closes once the last reply is in. One command at a
// time, so that a command read from a terminal can follow the reply before.
// A status line prints as it came, a value raw and then a newline, a missing
// one as "(nil)".
class client_channel : public async_chat {
 public:
  // Sets *wire to the next command as it goes on the wire; false when there
  // are no more.
  using command_source = std::function<bool(std::string* wire)>;
  // A bound on a status line; a value is written out as it comes instead.
  static constexpr std::size_t max_line = 64 * 1024;

  // A client to connect() with; the commands start once it is connected.
  client_channel(command_source next, std::ostream& out, client_result& result)
      : next_(std::move(next)), out_(out), result_(result) {
    set_terminator("\r\n");
  }
  // On a connected socket, for tests: it sends its next command after each
  // reply.
  client_channel(int fd, command_source next, std::ostream& out, client_result& result)
      : async_chat(fd), next_(std::move(next)), out_(out), result_(result) {
    set_terminator("\r\n");
  }

  void handle_connect() override { send_next(); }

  void collect_incoming_data(const std::string& data) override {
    if (in_value_) {
      // A value goes straight out, so a large one is never held here; only
      // the CR LF after it is kept, to check.
      const std::size_t body = std::min(data.size(), value_left_);
      out_.write(data.data(), static_cast<std::streamsize>(body));
      value_left_ -= body;
      trailer_.append(data, body, std::string::npos);
      return;
    }
    if (line_.size() + data.size() > max_line) return fail("reply line too long");
    line_ += data;
  }

  void found_terminator() override {
    if (in_value_) {
      in_value_ = false;
      if (trailer_ != "\r\n") return fail("value not followed by CRLF");
      trailer_.clear();
      out_ << '\n';
      return reply_done();
    }
    std::string line;
    line.swap(line_);
    std::size_t n = 0;
    if (!line.empty() && (line[0] == '+' || line[0] == '-' || line[0] == ':')) {
      out_ << line << '\n';
      reply_done();
    } else if (line == "$-1") {
      out_ << "(nil)\n";
      reply_done();
    } else if (line.size() > 1 && line[0] == '$' && parse_length(line.substr(1), &n) &&
               n < SIZE_MAX - 2) {
      in_value_ = true;
      value_left_ = n;
      expect_bytes(n + 2);  // the value and its CR LF
    } else {
      fail("unexpected reply: " + line.substr(0, 80));
    }
  }

  // The server ended the connection: fine after the last reply (and after
  // QUIT's, it always does), a failure before it.
  void handle_close() override {
    if (!result_.finished) result_.error = "the server closed the connection";
    stop();
  }
  // The connect failed (the name did not resolve, every address refused) or
  // the connection broke; the loop closes the socket after this returns.
  void handle_error(int code) override {
    result_.error = error_text().empty() ? std::strerror(code) : error_text();
    stop();
  }

 private:
  void reply_done() {
    out_.flush();  // a reply shows at once, before the next command is read
    send_next();
  }

  void send_next() {
    std::string wire;
    if (next_(&wire)) return send(wire);
    result_.finished = true;
    close();
    stop();
  }

  void fail(const std::string& why) {
    result_.error = why;
    close();
    stop();
  }

  void stop() {
    if (loop() != nullptr) loop()->stop();
  }

  command_source next_;
  std::ostream& out_;
  client_result& result_;
  std::string line_;     // the reply line being assembled
  std::string trailer_;  // what came after a value's bytes: its CR LF
  std::size_t value_left_ = 0;
  bool in_value_ = false;
};

}  // namespace kv

#endif  // ASYNCHAT_EXAMPLES_KV_KV_CHANNEL_H_
