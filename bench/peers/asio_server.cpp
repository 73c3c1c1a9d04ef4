// Boost.Asio peer for the line benchmark, in the library's customary style:
// one io_context on one thread, async_read_until(..., "\r\n") into a string,
// async_write for replies, BLOB bodies written chunk after chunk.
//
// Two choices keep it from being a straw man. The lines a read brought beyond
// the first are framed in the same completion before the next
// async_read_until: one completion per line costs a posted handler and a
// separate write per reply, which made pipelined PINGs and ingest an order of
// magnitude slower. And a connection that streams (several lines per read)
// gets 64 KiB of room in its input string, since async_read_until reads only
// as much as the buffer has room for (512 bytes at least); idle connections
// keep a small buffer, as they would with libevent's chains.
#include <boost/asio.hpp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "peer_opts.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kReadRoom = 64 * 1024;
// A line longer than this without CRLF is a broken client: it is dropped
// rather than buffered without bound.
constexpr std::size_t kMaxLine = 1024 * 1024;
const std::string kXs(kChunk, 'x');

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket s) : sock_(std::move(s)) {}
  void start() {
    sock_.set_option(tcp::no_delay(true));
    read_line();
  }

 private:
  void read_line() {
    asio::async_read_until(sock_, asio::dynamic_buffer(in_, kMaxLine), "\r\n",
                           [self = shared_from_this()](boost::system::error_code ec,
                                                       std::size_t n) { self->on_line(ec, n); });
  }

  void on_line(boost::system::error_code ec, std::size_t n) {
    if (ec) {
      if (ec == asio::error::eof) finish();
      return;  // any other error: dropping the last reference closes the socket
    }
    bool reading = handle(std::string_view(in_.data(), n - 2));
    std::size_t used = n;
    int lines = 1;
    for (std::size_t end; reading && (end = in_.find("\r\n", used)) != std::string::npos; ++lines) {
      reading = handle(std::string_view(in_.data() + used, end - used));
      used = end + 2;
    }
    in_.erase(0, used);
    if (lines > 1 && in_.capacity() < kReadRoom) in_.reserve(kReadRoom);
    if (reading) read_line();  // a BLOB resumes reading once its body is out
    pump();
  }

  // Returns false when the line started a BLOB, which pauses reading so later
  // replies stay behind the body.
  bool handle(std::string_view line) {
    unsigned long long n;
    if (line == "PING") {
      pending_ += "+PONG\r\n";
    } else if (!line.empty() && line[0] == '*') {
      pending_ += "-ERR\r\n";
    } else if (line.size() > 5 && line.compare(0, 5, "BLOB ") == 0 &&
               peer_parse_u64(line.data() + 5, line.size() - 5, &n) == 0) {
      blob_active_ = true;
      blob_left_ = n;
      return false;
    } else {
      lines_++;
      bytes_ += line.size();
    }
    return true;
  }

  void finish() {
    pending_ += std::to_string(lines_) + " " + std::to_string(bytes_) + "\r\n";
    closing_ = true;
    pump();
  }

  // Starts the next write if none is in flight: queued replies first, then
  // the next BLOB chunk. Replies queued meanwhile are coalesced.
  void pump() {
    if (writing_) return;
    if (!pending_.empty()) {
      writing_ = true;
      inflight_.swap(pending_);
      pending_.clear();
      asio::async_write(sock_, asio::buffer(inflight_),
                        [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                          self->on_written(ec);
                        });
    } else if (blob_active_) {
      write_blob_chunk();
    } else if (closing_) {
      boost::system::error_code ignored;
      sock_.shutdown(tcp::socket::shutdown_both, ignored);
    }
  }

  void write_blob_chunk() {
    if (blob_left_ == 0) {
      blob_active_ = false;
      pending_ += "\r\n";
      read_line();
      pump();
      return;
    }
    std::size_t n = blob_left_ < kChunk ? static_cast<std::size_t>(blob_left_) : kChunk;
    blob_left_ -= n;
    writing_ = true;
    asio::async_write(sock_, asio::buffer(kXs.data(), n),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        self->on_written(ec);
                      });
  }

  void on_written(boost::system::error_code ec) {
    writing_ = false;
    if (!ec) pump();
  }

  tcp::socket sock_;
  std::string in_;
  std::string pending_, inflight_;
  unsigned long long lines_ = 0, bytes_ = 0, blob_left_ = 0;
  bool blob_active_ = false, writing_ = false, closing_ = false;
};

void accept_loop(tcp::acceptor& acc) {
  acc.async_accept([&acc](boost::system::error_code ec, tcp::socket s) {
    if (!ec) std::make_shared<Session>(std::move(s))->start();
    if (ec != asio::error::operation_aborted) accept_loop(acc);
  });
}

tcp::acceptor make_acceptor(asio::io_context& io, const peer_opts& o) {
  tcp::endpoint ep(asio::ip::make_address(o.host), static_cast<unsigned short>(o.port));
  tcp::acceptor acc(io);
  acc.open(ep.protocol());
  acc.set_option(tcp::acceptor::reuse_address(true));
  acc.bind(ep);
  acc.listen(SOMAXCONN);
  return acc;
}

}  // namespace

int main(int argc, char** argv) {
  peer_opts o;
  if (peer_parse_opts(argc, argv, &o) != 0) return 2;
  peer_raise_nofile();
  try {
    asio::io_context io(1);  // hint: one thread, so Asio may skip internal locking
    tcp::acceptor acc = make_acceptor(io, o);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&io](boost::system::error_code, int) { io.stop(); });
    accept_loop(acc);
    peer_announce(o.host, acc.local_endpoint().port());
    io.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "asio_server: %s\n", e.what());
    return 1;
  }
  return 0;
}
