// Boost.Asio peer for the line benchmark that drains its whole buffer per
// read, as the raw epoll server does: async_read_some into the connection's
// buffer, every complete CRLF line of it framed in place with memchr, only
// a partial last line moved to the front for the next read. One io_context
// on one thread; the write side is the other Asio peer's (asio_common.hpp).
//
// This is how an Asio user who cares about ingest writes it (the other Asio
// peer is the customary async_read_until style). A connection starts with a
// small buffer and gets 64 KiB once a read fills it, so idle connections stay
// small, as with the other peers.
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "asio_common.hpp"

namespace {

using namespace asio_peer;

constexpr std::size_t kSmallRoom = 1024;
constexpr std::size_t kReadRoom = std::size_t{64} * 1024;

class drain_session : public session {
 public:
  explicit drain_session(tcp::socket s) : session(std::move(s)), in_(kSmallRoom) {}
  void start() override {
    sock_.set_option(tcp::no_delay(true));
    read_some();
  }

 private:
  // Lines that came after a BLOB line waited in the buffer.
  void resume_reading() override {
    frame();
    if (!blob_active_) read_some();
  }

  void read_some() {
    if (held_ == in_.size()) {
      if (in_.size() >= kMaxLine) return;  // dropping the last reference closes the socket
      in_.resize(in_.size() * 2);
    }
    auto self = std::static_pointer_cast<drain_session>(shared_from_this());
    sock_.async_read_some(
        asio::buffer(in_.data() + held_, in_.size() - held_),
        [self](boost::system::error_code ec, std::size_t n) { self->on_read(ec, n); });
  }

  void on_read(boost::system::error_code ec, std::size_t n) {
    if (ec) {
      if (ec == asio::error::eof) finish();
      return;
    }
    const bool full = held_ + n == in_.size();
    held_ += n;
    frame();
    if (full && in_.size() < kReadRoom) in_.resize(kReadRoom);
    if (!blob_active_) read_some();  // a BLOB resumes reading once its body is out
    pump();
  }

  // Frames every complete line of the buffer and keeps the rest at its
  // front. Stops after a BLOB so later replies stay behind its body.
  void frame() {
    const char* p = in_.data();
    std::size_t start = 0, from = 0;
    while (!blob_active_ && from < held_) {
      const void* lf = std::memchr(p + from, '\n', held_ - from);
      if (lf == nullptr) break;
      const std::size_t i = static_cast<std::size_t>(static_cast<const char*>(lf) - p);
      from = i + 1;
      if (i > start && p[i - 1] == '\r') {
        handle(std::string_view(p + start, i - 1 - start));
        start = from;
      }
    }
    held_ -= start;
    if (start > 0 && held_ > 0) std::memmove(in_.data(), in_.data() + start, held_);
  }

  std::vector<char> in_;
  std::size_t held_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  return serve<drain_session>(argc, argv, "asio_drain_server");
}
