// What the two Boost.Asio peers share: the protocol's replies and counts,
// the write side (replies coalesced into one async_write, BLOB bodies from a
// static buffer), accepting, and main(). Each peer supplies only how it reads
// and frames: a session class derived from asio_peer::session that reads in
// start() and in resume_reading().
#ifndef BENCH_PEERS_ASIO_COMMON_HPP
#define BENCH_PEERS_ASIO_COMMON_HPP

#include <boost/asio.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "peer_opts.h"

namespace asio_peer {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::size_t kChunk = std::size_t{64} * 1024;
// A line longer than this without CRLF is a broken client: it is dropped
// rather than buffered without bound.
constexpr std::size_t kMaxLine = std::size_t{1024} * 1024;

inline const std::string& xs() {
  static const std::string s(kChunk, 'x');
  return s;
}

class session : public std::enable_shared_from_this<session> {
 public:
  explicit session(tcp::socket s) : sock_(std::move(s)) {}
  virtual ~session() = default;
  virtual void start() = 0;

 protected:
  // Reads again once a BLOB body is out (reading pauses during one).
  virtual void resume_reading() = 0;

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

  tcp::socket sock_;
  bool blob_active_ = false;

 private:
  void write_blob_chunk() {
    if (blob_left_ == 0) {
      blob_active_ = false;
      pending_ += "\r\n";
      resume_reading();
      pump();
      return;
    }
    std::size_t n = blob_left_ < kChunk ? static_cast<std::size_t>(blob_left_) : kChunk;
    blob_left_ -= n;
    writing_ = true;
    asio::async_write(sock_, asio::buffer(xs().data(), n),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        self->on_written(ec);
                      });
  }

  void on_written(boost::system::error_code ec) {
    writing_ = false;
    if (!ec) pump();
  }

  std::string pending_, inflight_;
  unsigned long long lines_ = 0, bytes_ = 0, blob_left_ = 0;
  bool writing_ = false, closing_ = false;
};

template <class Session>
void accept_loop(tcp::acceptor& acc) {
  acc.async_accept([&acc](boost::system::error_code ec, tcp::socket s) {
    if (!ec) std::make_shared<Session>(std::move(s))->start();
    if (ec != asio::error::operation_aborted) accept_loop<Session>(acc);
  });
}

inline tcp::acceptor make_acceptor(asio::io_context& io, const peer_opts& o) {
  tcp::endpoint ep(asio::ip::make_address(o.host), static_cast<unsigned short>(o.port));
  tcp::acceptor acc(io);
  acc.open(ep.protocol());
  acc.set_option(tcp::acceptor::reuse_address(true));
  acc.bind(ep);
  acc.listen(SOMAXCONN);
  return acc;
}

// The whole program: one io_context on one thread, stopped by SIGINT or
// SIGTERM.
template <class Session>
int serve(int argc, char** argv, const char* name) {
  peer_opts o;
  if (peer_parse_opts(argc, argv, &o) != 0) return 2;
  peer_raise_nofile();
  try {
    asio::io_context io(1);  // hint: one thread, so Asio may skip internal locking
    tcp::acceptor acc = make_acceptor(io, o);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&io](boost::system::error_code, int) { io.stop(); });
    accept_loop<Session>(acc);
    peer_announce(o.host, acc.local_endpoint().port());
    io.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 1;
  }
  return 0;
}

}  // namespace asio_peer

#endif  // BENCH_PEERS_ASIO_COMMON_HPP
