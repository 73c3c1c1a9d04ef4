// Producers that lend their bytes (lend_next()): the channel offers them to
// the socket from where they lie, exact and in order among the other output,
// a slow peer taking them at its pace, and tells the producer what was
// taken; more() is asked only for chunks the channel cannot take as a view.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "asynchat/asynchat.h"
#include "asynchat/event_loop.h"
#include "support/bytes.h"
#include "support/chat_server.h"
#include "support/loop_runner.h"
#include "support/peer_socket.h"
#include "support/scripted_chat.h"
#include "support/unix_path.h"

namespace {

using namespace test_support;
using asynchat::event_loop;

// Lends views of at most `piece` bytes of a string it keeps; counts what it
// was told was taken and the chunks more() handed out.
class lending_producer : public producer {
 public:
  lending_producer(const std::string& bytes, std::size_t piece, std::size_t* taken, int* more_calls)
      : bytes_(bytes), piece_(piece), taken_(taken), more_calls_(more_calls) {}
  bool lend_next(std::string_view* next) override {
    if (at_ == bytes_.size()) return false;
    *next = std::string_view(bytes_).substr(at_, piece_);
    return true;
  }
  void lent_taken(std::size_t bytes) override {
    at_ += bytes;
    *taken_ += bytes;
  }
  std::string* more() override {
    auto* chunk = new std::string(bytes_, at_, std::min<std::size_t>(512, bytes_.size() - at_));
    at_ += chunk->size();
    if (!chunk->empty()) ++*more_calls_;
    return chunk;
  }
  std::size_t bytes_left() const override { return bytes_.size() - at_; }

 private:
  std::string bytes_;
  std::size_t piece_;
  std::size_t at_ = 0;
  std::size_t* taken_;
  int* more_calls_;
};

TEST(LentBytes, SentExactlyAndInOrderAmongOtherOutput) {
  const std::string body = pattern(3 << 20, 7);
  struct lend_case {
    const char* name;
    std::size_t piece;
    bool over_unix;
  };
  const lend_case cases[] = {
      {"tcp, 256 KiB views", std::size_t{256} * 1024, false},
      {"tcp, 100-byte views (gathered)", 100, false},
      {"unix, 1 MiB views", std::size_t{1} << 20, true},
  };
  for (const lend_case& c : cases) {
    SCOPED_TRACE(c.name);
    event_loop loop;
    std::size_t taken = 0;
    int more_calls = 0;
    unix_path path;
    chat_server server(loop, [&](scripted_chat& ch) {
      ch.on_line = [&](scripted_chat& self, const std::string&) {
        self.send("head\n");
        self.send(new lending_producer(body, c.piece, &taken, &more_calls));
        self.send("tail\n");
        self.close_after_output();
      };
    });
    peer_socket peer;
    if (c.over_unix) {
      ASSERT_TRUE(server.listen_unix(path.str()));
      peer = peer_socket::unix_socket(path.str());
    } else {
      ASSERT_TRUE(server.listen_tcp());
      peer = peer_socket::tcp("127.0.0.1", server.port(), 8192);
    }
    peer.write_some("get\n");
    ASSERT_TRUE(peer.read_to_end(loop));
    EXPECT_EQ(0, peer.error());
    EXPECT_TRUE(peer.received == "head\n" + body + "tail\n") << peer.received.size() << " bytes";
    EXPECT_EQ(body.size(), taken);
    EXPECT_EQ(0, more_calls) << "lent bytes went through more()";
  }
}

}  // namespace
