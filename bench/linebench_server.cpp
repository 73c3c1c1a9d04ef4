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
#include <thread>
#include <vector>

#include "asynchat/asynchat.h"
#include "asynchat/event_loop.h"
#include "cli.h"

using asynchat::event_loop;
using asynchat::listen_options;

namespace {

// Streams n bytes of 'x' in 256 KiB chunks: large writes let the kernel
// batch, as the peers' static-buffer writes do.
class blob_producer : public producer {
 public:
  explicit blob_producer(unsigned long long n) : left_(n) {}
  std::string* more() override {
    const std::size_t chunk = left_ < kChunk ? static_cast<std::size_t>(left_) : kChunk;
    left_ -= chunk;
    return new std::string(chunk, 'x');
  }

 private:
  static constexpr std::size_t kChunk = 256 * 1024;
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

  void collect_incoming_data(const std::string& data) override {
    // Only the start of a line decides what it is; the rest is only counted.
    // A first piece long enough to tell is looked at where it is; only short
    // ones (a command, or the start of a line cut by a read) are kept.
    if (line_length_ == 0 && data.size() >= kHeadKept) {
      command_ = classify(data.data(), data.size());
    } else if (command_ == kind::unknown && head_.size() < kHeadKept) {
      head_.append(data, 0, kHeadKept - head_.size());
    }
    line_length_ += data.size();
  }

  void found_terminator() override {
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

  // Called once for the client's end of stream, and again by the channel as
  // it carries out the close request queued here.
  void handle_close() override {
    if (answered_) return;
    answered_ = true;
    send(std::to_string(lines_) + " " + std::to_string(bytes_) + "\r\n");
    send(static_cast<producer*>(nullptr));
  }

 private:
  enum class kind { unknown, ping, resp, blob, other };
  static constexpr std::size_t kHeadKept = 32;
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

const std::string bench_channel::kPong = "+PONG\r\n";
const std::string bench_channel::kErr = "-ERR\r\n";
const std::string bench_channel::kCrlf = "\r\n";

class listener : public dispatcher {
 public:
  listener(event_loop& loop, bool in_place) : loop_(loop), in_place_(in_place) {}
  void handle_accept() override {
    for (int s; (s = accept()) >= 0;) {
      auto ch = std::make_unique<bench_channel>(s, in_place_);
      ch->set_nodelay(true);
      loop_.add(std::move(ch));
    }
  }

 private:
  event_loop& loop_;
  const bool in_place_;
};

const char kUsage[] =
    "usage: linebench_server [--host H] [--port P] [--workers N] [--in-place]\n"
    "Serves the line benchmark protocol (PING, BLOB n, counted lines).\n"
    "  --in-place  frame input where the loop read it (async_chat's opt-in)\n";

void serve(listener* l, event_loop* loop) {
  loop->add(l);
  loop->stop_on_signals();
  loop->run();
}

}  // namespace

int main(int argc, char** argv) {
  cli::options opts(argc, argv, kUsage, {"workers"}, {"in-place"});
  const std::string host = opts.host();
  std::uint16_t port = opts.port();
  const int workers = static_cast<int>(opts.number("workers", 1, 1, 256));

  std::vector<std::unique_ptr<event_loop>> loops;
  std::vector<std::unique_ptr<listener>> listeners;
  for (int i = 0; i < workers; ++i) {
    loops.push_back(std::make_unique<event_loop>());
    listeners.push_back(std::make_unique<listener>(*loops.back(), opts.flag("in-place")));
    if (!listeners.back()->listen(host, port, listen_options{1024, workers > 1})) {
      std::perror("listen");
      return 1;
    }
    port = listeners.back()->local_port();
  }
  cli::announce(host, port);

  std::vector<std::thread> threads;
  for (int i = 1; i < workers; ++i) threads.emplace_back(serve, listeners[i].get(), loops[i].get());
  serve(listeners[0].get(), loops[0].get());
  for (auto& loop : loops) loop->stop();
  for (auto& t : threads) t.join();
  return 0;
}
