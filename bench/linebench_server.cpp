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

#include "asynchat/asynchat.h"
#include "asynchat/workers.h"
#include "cli.h"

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

const char kUsage[] =
    "usage: linebench_server [--host H] [--port P] [--workers N]\n"
    "Serves the line benchmark protocol (PING, BLOB n, counted lines).\n";

}  // namespace

int main(int argc, char** argv) {
  cli::options opts(argc, argv, kUsage, {"workers"});
  const std::string host = opts.host();
  const auto workers = static_cast<std::size_t>(opts.number("workers", 1, 1, 256));

  // One loop per worker thread, each with its own listening socket on the
  // port (SO_REUSEPORT when there are several).
  asynchat::worker_pool pool(workers);
  const bool listening = pool.listen(host, opts.port(), [](int fd, std::size_t) {
    auto channel = std::make_unique<bench_channel>(fd);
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
