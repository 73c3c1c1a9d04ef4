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
// a space or a control byte. A SET whose key is bad, or whose value would not
// fit in the store's bound ("-ERR out of memory: the value needs N bytes, F
// are free"), is answered as soon as its line is read, and its value is then
// skipped, unread by anyone, so that the connection stays in step. A length
// that cannot be read, or one above the longest value, ends the connection
// after the reply.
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
#include <map>
#include <memory>
#include <ostream>
#include <string>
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

// What malloc takes for a request of n bytes: glibc hands out chunks of a
// multiple of 16 bytes with 8 of its own in each, 32 at least, and maps a
// large request (from 128 KiB, unless it has raised that mark) on pages of
// its own, with 16 bytes of its own.
constexpr std::size_t heap_bytes(std::size_t n) {
  constexpr std::size_t page = 4096;
  if (n >= 128 * 1024) return (n + 16 + page - 1) / page * page;
  return std::max<std::size_t>(32, (n + 8 + 15) / 16 * 16);
}
// What a std::string of this capacity allocates: nothing while it fits in
// the string itself (15 bytes, in libstdc++), else its bytes and a NUL.
constexpr std::size_t string_heap_bytes(std::size_t capacity) {
  return capacity <= 15 ? 0 : heap_bytes(capacity + 1);
}
// The capacity an empty std::string has after reserve(n): libstdc++ grows
// it to at least twice the 15 bytes it holds inline.
constexpr std::size_t reserved_capacity(std::size_t n) {
  return n <= 15 ? 15 : std::max<std::size_t>(n, 30);
}

// The keys and values, with a bound on the bytes they take. Values are
// shared, never copied: a GET reply sends the stored string itself (see
// value_producer).
//
// What counts against the bound is what the store's entries really
// allocate: per entry a tree node (holding the key, and the key's own
// storage when it is longer than a string holds inline) and the value's
// block (its counts and string, then the value's bytes), each as malloc
// rounds it. A value counts for as long as it exists: from the moment a SET
// announces it (reserve()) until the last reply sending it is done, even
// after it was replaced or deleted. So max_bytes bounds the memory of the
// store, of the values being read into it and of the values being sent,
// whatever the clients do; each connection's own buffers are bounded apart
// (see server_channel).
//
// Ownership: the store must outlive every value it handed out, so every
// channel using it (declare it before the event loop).
class store {
 public:
  using value = std::shared_ptr<const std::string>;

  explicit store(std::size_t max_bytes) : max_bytes_(max_bytes) {}
  ~store() { map_.clear(); }  // before the counts the values give back to
  store(const store&) = delete;
  store& operator=(const store&) = delete;

  // What a new entry costs once stored: a key of key_size bytes and a value
  // held in a string of value_capacity (see reserved_capacity()).
  static constexpr std::size_t entry_bytes(std::size_t key_size, std::size_t value_capacity) {
    return node_bytes + string_heap_bytes(key_size) + value_bytes(value_capacity);
  }

  // The value stored under key, or null.
  value get(const std::string& key) const {
    const auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second;
  }
  // Claims bytes of the bound, for a value about to be read; false, claiming
  // nothing, when they do not fit. The claim is given back by release(), or
  // spent by put().
  bool reserve(std::size_t bytes) {
    if (bytes > free_bytes()) return false;
    bytes_ += bytes;
    return true;
  }
  void release(std::size_t bytes) { bytes_ -= bytes; }
  // Stores v under key in place of a claim of entry_bytes(key.size(),
  // v.capacity()) made for it: what the entry does not take of the claim (its
  // node, for a key already there) is given back. A value it replaces
  // counts until the replies still sending it are done.
  void put(const std::string& key, std::string v, std::size_t claimed) {
    release(claimed);
    const std::size_t capacity = v.capacity();
    auto block = std::make_shared<value_block>(std::move(v), *this);
    value shared(block, &block->bytes);
    const auto it = map_.find(key);
    if (it == map_.end()) {
      const auto placed = map_.emplace(key, std::move(shared)).first;
      bytes_ += node_bytes + string_heap_bytes(placed->first.capacity());
    } else {
      it->second = std::move(shared);
    }
    bytes_ += value_bytes(capacity);
  }
  // Claims and stores in one step; false, storing nothing, when the entry
  // does not fit.
  bool put(const std::string& key, std::string v) {
    const std::size_t claim = entry_bytes(key.size(), v.capacity());
    if (!reserve(claim)) return false;
    put(key, std::move(v), claim);
    return true;
  }
  bool erase(const std::string& key) {
    const auto it = map_.find(key);
    if (it == map_.end()) return false;
    bytes_ -= node_bytes + string_heap_bytes(it->first.capacity());
    map_.erase(it);  // the value gives back its own bytes once unused
    return true;
  }
  void clear() {
    while (!map_.empty()) erase(map_.begin()->first);
  }
  // Every byte counted: entries, values still in use, claims.
  std::size_t bytes() const { return bytes_; }
  std::size_t max_bytes() const { return max_bytes_; }
  std::size_t free_bytes() const { return max_bytes_ - std::min(bytes_, max_bytes_); }
  std::size_t size() const { return map_.size(); }

 private:
  // A value and what it gives back to the store when the last reference to
  // it goes.
  struct value_block {
    value_block(std::string v, store& s) : bytes(std::move(v)), owner(s), cost(bytes.capacity()) {}
    ~value_block() { owner.bytes_ -= value_bytes(cost); }
    value_block(const value_block&) = delete;
    value_block& operator=(const value_block&) = delete;
    std::string bytes;
    store& owner;
    std::size_t cost;  // the capacity it was charged for
  };
  using map_type = std::map<std::string, value, std::less<>>;
  // A red-black tree node: its colour and three links, then the entry.
  static constexpr std::size_t node_bytes =
      heap_bytes(4 * sizeof(void*) + sizeof(map_type::value_type));
  // make_shared's block: two counts and a virtual table pointer, then the
  // value_block; then the value's own storage.
  static constexpr std::size_t value_bytes(std::size_t capacity) {
    return heap_bytes(2 * sizeof(void*) + sizeof(value_block)) + string_heap_bytes(capacity);
  }

  map_type map_;
  std::size_t bytes_ = 0;
  const std::size_t max_bytes_;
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

// One client of the server. What it holds of its own is bounded: its
// command line (max_line), its replies (about high_water, then reading
// stops), and the value of a SET being read, which the store's bound counts
// (store::reserve()).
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
  // A value cut off by the end of the connection gives back its claim.
  ~server_channel() override { drop_value(); }

  // Input comes in pieces of any size: the command line, or the value a SET
  // announced, is assembled here.
  void collect_incoming_data(const std::string& data) override {
    if (closing_) return;  // the client is going away; ignore what it still sends
    if (reading_ != reading::line) return take_value_bytes(data);
    if (line_.size() + data.size() > max_line) return reply_and_close("-ERR line too long\r\n");
    line_ += data;
  }

  // A command line is complete, or the counted value of a SET.
  void found_terminator() override {
    if (closing_) return;
    if (reading_ != reading::line) return finish_set();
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

  // What the input is: a command line, or the counted bytes of a SET's value
  // and its CR LF, kept for the store or skipped.
  enum class reading { line, value, skipped_value };

  // "key n": n bytes and CR LF follow as one counted unit. The length is
  // split off at the last space, so a key with a space in it is refused like
  // any other bad key, its value skipped.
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
    value_left_ = n;
    trailer_.clear();
    expect_bytes(n + 2);  // framing returns to CR LF after it
    // A value that will not be stored is refused before a byte of it is
    // read, and skipped as it comes: the reply goes out now, in its place
    // among the replies, and nothing of the value is held.
    reading_ = reading::skipped_value;
    if (!valid_key(key_)) return send("-ERR bad key\r\n");
    const std::size_t claim = store::entry_bytes(key_.size(), reserved_capacity(n));
    if (!store_.reserve(claim)) {
      return send("-ERR out of memory: the value needs " + std::to_string(claim) + " bytes, " +
                  std::to_string(store_.free_bytes()) + " are free\r\n");
    }
    claimed_ = claim;
    value_.reserve(n);  // the capacity the claim was made for
    reading_ = reading::value;
  }

  // A piece of the counted unit: the value's bytes, then its CR LF.
  void take_value_bytes(const std::string& data) {
    const std::size_t body = std::min(data.size(), value_left_);
    if (reading_ == reading::value) value_.append(data, 0, body);
    value_left_ -= body;
    trailer_.append(data, body, std::string::npos);  // the count ends after two
  }

  void finish_set() {
    const bool keep = reading_ == reading::value;
    reading_ = reading::line;
    // The count ends where the length said the value's CR LF is; anything
    // else there means the length was wrong and we are out of step.
    if (trailer_ != "\r\n") return reply_and_close("-ERR value not followed by CRLF\r\n");
    note_progress();
    if (!keep) return;  // its reply went out when the SET line was read
    std::string value;
    value.swap(value_);
    store_.put(key_, std::move(value), claimed_);
    claimed_ = 0;
    send("+OK\r\n");
  }

  // Gives back the value being read, and its claim.
  void drop_value() {
    std::string().swap(value_);
    store_.release(claimed_);
    claimed_ = 0;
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
    drop_value();
    send(reply);
    close_after_output();
  }

  store& store_;
  const std::size_t max_value_;
  std::string line_;     // the command line being assembled
  std::string key_;      // the key of the SET whose value is being read
  std::string value_;    // that value, as far as it came
  std::string trailer_;  // what came after its bytes: their CR LF
  std::size_t value_left_ = 0;
  std::size_t claimed_ = 0;  // the store's bytes claimed for the value
  reading reading_ = reading::line;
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
