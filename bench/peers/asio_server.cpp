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
#include <memory>
#include <string>
#include <string_view>

#include "asio_common.hpp"

namespace {

using namespace asio_peer;

constexpr std::size_t kReadRoom = std::size_t{64} * 1024;

class line_session : public session {
 public:
  using session::session;
  void start() override {
    sock_.set_option(tcp::no_delay(true));
    read_line();
  }

 private:
  void resume_reading() override { read_line(); }

  void read_line() {
    auto self = std::static_pointer_cast<line_session>(shared_from_this());
    asio::async_read_until(
        sock_, asio::dynamic_buffer(in_, kMaxLine), "\r\n",
        [self](boost::system::error_code ec, std::size_t n) { self->on_line(ec, n); });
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

  std::string in_;
};

}  // namespace

int main(int argc, char** argv) {
  return serve<line_session>(argc, argv, "asio_server");
}
