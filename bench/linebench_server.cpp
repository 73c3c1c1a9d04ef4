// The benchmark protocol served on async_chat. Lines end in CRLF:
//   PING    -> +PONG
//   BLOB n  -> n bytes of 'x' then CRLF, streamed by a producer as the socket
//              drains (never n bytes in memory)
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

class bench_channel : public async_chat {
 public:
  explicit bench_channel(int fd) : async_chat(fd) { set_terminator("\r\n"); }

  void collect_incoming_data(const std::string& data) override {
    // Only the start of a line decides what it is; the rest is only counted.
    if (head_.size() < kHeadKept) head_.append(data, 0, kHeadKept - head_.size());
    line_length_ += data.size();
  }

  void found_terminator() override {
    // Length first, as the peers do: most lines are neither command.
    if (head_.size() == 4 && std::memcmp(head_.data(), "PING", 4) == 0) {
      send(kPong);
    } else if (!head_.empty() && head_[0] == '*') {
      send(kErr);
    } else if (head_.size() > 5 && std::memcmp(head_.data(), "BLOB ", 5) == 0) {
      send(new blob_producer(std::strtoull(head_.c_str() + 5, nullptr, 10)));
      send(kCrlf);
    } else {
      ++lines_;
      bytes_ += line_length_;
    }
    head_.clear();
    line_length_ = 0;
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
  static constexpr std::size_t kHeadKept = 32;
  static const std::string kPong, kErr, kCrlf;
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
  explicit listener(event_loop& loop) : loop_(loop) {}
  void handle_accept() override {
    for (int s; (s = accept()) >= 0;) {
      auto ch = std::make_unique<bench_channel>(s);
      ch->set_nodelay(true);
      loop_.add(std::move(ch));
    }
  }

 private:
  event_loop& loop_;
};

const char kUsage[] =
    "usage: linebench_server [--host H] [--port P] [--workers N]\n"
    "Serves the line benchmark protocol (PING, BLOB n, counted lines).\n";

void serve(listener* l, event_loop* loop) {
  loop->add(l);
  loop->stop_on_signals();
  loop->run();
}

}  // namespace

int main(int argc, char** argv) {
  cli::options opts(argc, argv, kUsage, {"workers"});
  const std::string host = opts.host();
  std::uint16_t port = opts.port();
  const int workers = static_cast<int>(opts.number("workers", 1, 1, 256));

  std::vector<std::unique_ptr<event_loop>> loops;
  std::vector<std::unique_ptr<listener>> listeners;
  for (int i = 0; i < workers; ++i) {
    loops.push_back(std::make_unique<event_loop>());
    listeners.push_back(std::make_unique<listener>(*loops.back()));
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
