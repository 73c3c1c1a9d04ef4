// A channel that has delivered its input and written its output holds no
// buffer: whatever a request made it grow (a long line, a large reply, a
// queue longer than the queue holds in itself, a producer's chunks), an idle
// channel's storage_held() is 0 again, in both framings, so that thousands
// of idle keep-alive connections cost only their objects.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "asynchat/asynchat.h"
#include "asynchat/event_loop.h"
#include "support/loop_runner.h"
#include "support/peer_socket.h"
#include "support/producers.h"

namespace {

using namespace test_support;

// Answers each line as the case says.
class reply_channel : public async_chat {
 public:
  using reply = void (*)(async_chat&, const std::string& line);
  reply_channel(int fd, bool in_place, reply how) : async_chat(fd), how_(how) {
    set_terminator("\n");
    set_in_place_framing(in_place);
  }
  void collect_incoming_data(const std::string& data) override { line_ += data; }
  void found_terminator() override {
    how_(*this, line_);
    line_.clear();
  }
  void handle_close() override {}

 private:
  reply how_;
  std::string line_;
};

producer_tally g_tally;

struct idle_case {
  const char* name;
  std::string request;
  std::size_t reply_bytes;
  reply_channel::reply how;
};

const idle_case kCases[] = {
    {"a reply of 40 bytes", "GET a\n", 40,
     [](async_chat& c, const std::string&) { c.send(std::string(38, 'a') + "\r\n"); }},
    {"a reply of 100 KiB", "GET b\n", std::size_t{100} * 1024,
     [](async_chat& c, const std::string&) { c.send(std::string(std::size_t{100} * 1024, 'b')); }},
    {"a queue of 40 entries", "GET c\n", std::size_t{40} * 3,
     [](async_chat& c, const std::string&) {
       for (int i = 0; i < 40; ++i) c.send("cc\n");
     }},
    {"a producer's chunks", "GET d\n", 5000 + 3000,
     [](async_chat& c, const std::string&) {
       c.send(new scripted_producer({std::string(5000, 'd'), std::string(3000, 'e')}, &g_tally));
     }},
    {"a request line of 2000 bytes", "GET " + std::string(2000, 'x') + "\n", 2,
     [](async_chat& c, const std::string& line) {
       c.send(std::to_string(line.size() / 1000) + "\n");
     }},
};

TEST(IdleStorage, AnIdleChannelHoldsNoBufferWhateverItsLastRequestNeeded) {
  for (const bool in_place : {false, true}) {
    for (const idle_case& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (in_place ? ", in place" : ""));
      asynchat::event_loop loop;
      socket_pair pair;
      reply_channel channel(pair.channel, in_place, c.how);
      loop.add(&channel);
      ASSERT_TRUE(pair.peer.write_all(loop, c.request));
      ASSERT_TRUE(pair.peer.read_at_least(loop, c.reply_bytes));
      run_iterations(loop, 3);
      EXPECT_EQ(c.reply_bytes, pair.peer.received.size());
      EXPECT_EQ(0u, channel.storage_held());
      EXPECT_FALSE(channel.has_pending_output());
      EXPECT_FALSE(channel.has_buffered_input());
      loop.remove(&channel);
    }
  }
}

}  // namespace
