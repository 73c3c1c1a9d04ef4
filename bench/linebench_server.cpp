// The benchmark protocol served on async_chat. Lines end in CRLF:
//   PING    -> +PONG
//   BLOB n  -> n bytes of 'x' then CRLF, streamed by a producer as the socket
//              drains (never n bytes in memory); n is a plain decimal number
//              of at most kMaxBlob, else the line is not a command
//   *...    -> -ERR (a RESP-style handshake line; not counted)
//   other   -> counted, no reply
// When the client half-closes, the server answers "<lines> <bytes>" for that
// connection and closes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "asynchat/asynchat.h"
#include "asynchat/workers.h"
#include "cli.h"

namespace {

// Streams n bytes of 'x' in 256 KiB pieces: large writes let the kernel
// batch, as the peers' static-buffer writes do. The pieces are lent from one
// static buffer (lend_next()), so that, as with the peers, no byte of the
// body is made or copied per connection; more() makes them for a channel
// that asks for chunks.
class blob_producer : public producer {
 public:
  explicit blob_producer(unsigned long long n) : left_(n) {}
  std::string* more() override {
    const std::size_t chunk = next_size();
    left_ -= chunk;
    return new std::string(chunk, 'x');
  }
  bool lend_next(std::string_view* next) override {
    if (left_ == 0) return false;
    *next = std::string_view(xs().data(), next_size());
    return true;
  }
  void lent_taken(std::size_t bytes) override { left_ -= bytes; }

 private:
  static constexpr std::size_t kChunk = std::size_t{256} * 1024;
  static const std::string& xs() {
    static const std::string bytes(kChunk, 'x');
    return bytes;
  }
  std::size_t next_size() const {
    return left_ < kChunk ? static_cast<std::size_t>(left_) : kChunk;
  }
  unsigned long long left_;
};

// The count of a BLOB command: a plain decimal number of at most kMaxBlob,
// else -1.
constexpr unsigned long long kMaxBlob = 1ULL << 34;
long long blob_count(const char* digits, std::size_t n) {
  if (n == 0 || n > 11) return -1;
  unsigned long long v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return -1;
    v = v * 10 + static_cast<unsigned>(digits[i] - '0');
  }
  return v <= kMaxBlob ? static_cast<long long>(v) : -1;
}

class bench_channel : public async_chat {
 public:
  bench_channel(int fd, bool in_place) : async_chat(fd) {
    set_terminator("\r\n");
    set_in_place_framing(in_place);
  }

 protected:
  void take(std::string_view data) {
    // Only the start of a line decides what it is; the rest is only counted.
    // A first piece long enough to tell is looked at where it is; only short
    // ones (a command, or the start of a line cut by a read) are kept.
    if (line_length_ == 0 && data.size() >= kHeadKept) {
      command_ = classify(data.data(), data.size());
    } else if (command_ == kind::unknown && head_.size() < kHeadKept) {
      head_.append(data.substr(0, kHeadKept - head_.size()));
    }
    line_length_ += data.size();
  }

 public:
  void found_terminator() override { end_line(); }

 protected:
  void end_line() {
    if (command_ == kind::unknown) command_ = classify(head_.data(), head_.size());
    switch (command_) {
      case kind::ping:
        send(kPong);
        break;
      case kind::resp:
        send(kErr);
        break;
      case kind::blob:
        send(new blob_producer(static_cast<unsigned long long>(blob_)));
        send(kCrlf);
        break;
      default:
        ++lines_;
        bytes_ += line_length_;
    }
    head_.clear();
    line_length_ = 0;
    command_ = kind::unknown;
  }

 public:
  // Called once for the client's end of stream, and again by the channel as
  // it carries out the close request queued here.
  void handle_close() override {
    if (answered_) return;
    answered_ = true;
    send(std::to_string(lines_) + " " + std::to_string(bytes_) + "\r\n");
    send(static_cast<producer*>(nullptr));
  }

 protected:
  enum class kind { unknown, ping, resp, blob, other };
  static constexpr std::size_t kHeadKept = 32;

  // The same for a line whose length and first byte already rule out every
  // command (classify() would say other without looking further).
  bool plainly_counted(std::string_view line) {
    const std::size_t n = line.size();
    if (line_length_ != 0 || n == 4 || (n > 5 && n < kHeadKept) || (n > 0 && line[0] == '*')) {
      return false;
    }
    ++lines_;
    bytes_ += n;
    return true;
  }

  // A whole line in one piece that is not a command is only counted, as
  // the peers count theirs; true when it was.
  bool counted_whole(std::string_view line) {
    if (line_length_ != 0 || classify(line.data(), line.size()) != kind::other) return false;
    ++lines_;
    bytes_ += line.size();
    return true;
  }

 private:
  static const std::string kPong, kErr, kCrlf;

  // What a line starting with these bytes (all of it when shorter than
  // kHeadKept) is. Length first, as the peers do: most lines are neither
  // command.
  kind classify(const char* head, std::size_t n) {
    if (n == 4 && std::memcmp(head, "PING", 4) == 0) return kind::ping;
    if (n > 0 && head[0] == '*') return kind::resp;
    if (n > 5 && n < kHeadKept && std::memcmp(head, "BLOB ", 5) == 0) {
      blob_ = blob_count(head + 5, n - 5);
      if (blob_ >= 0) return kind::blob;
    }
    return kind::other;
  }

  kind command_ = kind::unknown;
  long long blob_ = 0;
  std::string head_;
  std::size_t line_length_ = 0;
  unsigned long long lines_ = 0;
  unsigned long long bytes_ = 0;
  bool answered_ = false;
};

// The default channel: pieces as strings, the usual callback.
class string_channel : public bench_channel {
 public:
  using bench_channel::bench_channel;
  void collect_incoming_data(const std::string& data) override { take(data); }
};

// Pieces as views (collect_incoming_view()): no copy into a string.
class view_channel : public bench_channel {
 public:
  using bench_channel::bench_channel;
  void collect_incoming_view(std::string_view data) override { take(data); }
};

// One call per piece (collect_piece()), in which the end of a line comes
// with its last piece: the fastest of the callbacks, used in place.
class piece_channel final : public bench_channel {
 public:
  piece_channel(int fd, bool in_place) : bench_channel(fd, in_place) { set_piece_callback(true); }
  void collect_piece(std::string_view data, bool line_ended) override {
    // A whole line that cannot be a command is counted here, as the peers
    // count theirs in their loops; the rest is out of line, so that this
    // path saves no registers.
    if (line_ended && plainly_counted(data)) return;
    take_piece(data, line_ended);
  }

 private:
  [[gnu::noinline]] void take_piece(std::string_view data, bool line_ended) {
    if (line_ended && counted_whole(data)) return;
    take(data);
    if (line_ended) end_line();
  }
};

const std::string bench_channel::kPong = "+PONG\r\n";
const std::string bench_channel::kErr = "-ERR\r\n";
const std::string bench_channel::kCrlf = "\r\n";

const char kUsage[] =
    "usage: linebench_server [--host H] [--port P] [--workers N] [--in-place] [--views]\n"
    "Serves the line benchmark protocol (PING, BLOB n, counted lines).\n"
    "  --in-place  frame input where the loop read it (async_chat's opt-in), and\n"
    "              take the pieces as views there, one call per piece\n"
    "              (collect_piece(); implies --views)\n"
    "  --views     take the pieces as views (collect_incoming_view()), not strings\n";

}  // namespace

int main(int argc, char** argv) {
  cli::options opts(argc, argv, "linebench_server", kUsage, {"workers"}, {"in-place", "views"});
  const std::string host = opts.host();
  const auto workers = static_cast<std::size_t>(opts.number("workers", 1, 1, 256));
  const bool in_place = opts.flag("in-place");
  const bool views = in_place || opts.flag("views");

  // One loop per worker thread, each with its own listening socket on the
  // port (SO_REUSEPORT when there are several).
  asynchat::worker_pool pool(workers);
  const bool listening = pool.listen(host, opts.port(), [in_place, views](int fd, std::size_t) {
    std::unique_ptr<bench_channel> channel;
    if (in_place) {
      channel = std::make_unique<piece_channel>(fd, in_place);
    } else if (views) {
      channel = std::make_unique<view_channel>(fd, in_place);
    } else {
      channel = std::make_unique<string_channel>(fd, in_place);
    }
    channel->set_nodelay(true);
    return channel;
  });
  if (!listening) {
    std::fprintf(stderr, "linebench_server: cannot listen: %s\n", pool.error_text().c_str());
    return 1;
  }
  pool.stop_on_signals();
  cli::announce(host, pool.port());
  pool.run();
  return 0;
}
