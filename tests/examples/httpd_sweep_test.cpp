// The httpd example's idle sweep over the connections of one loop: however
// the other connections left (the registry swaps the last one into a
// leaver's place), every connection still open is found and closed once it
// has been idle for the timeout, and none that left is touched.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "asynchat/event_loop.h"
#include "http_channel.h"
#include "http_server.h"

namespace {

using namespace std::chrono_literals;

struct peer_pair {
  httpd::http_channel* channel = nullptr;
  int peer = -1;
};

// True once the peer reads the end of stream (or a reset): the server closed.
bool closed_by_server(int peer) {
  char byte;
  const ssize_t n = ::recv(peer, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST(HttpdSweep, ClosesEveryIdleConnectionWhateverOrderOthersLeftIn) {
  // Which of six connections leave before the sweep, in that order: the
  // first, middle ones and the last, and ones that the registry moved into
  // a leaver's place and that then leave themselves.
  const std::vector<std::vector<int>> orders = {{},        {0, 2},    {5, 0, 3},      {0, 5},
                                                {2, 5, 3}, {1, 4, 2}, {0, 1, 2, 3, 4}};
  for (const std::vector<int>& leaving : orders) {
    SCOPED_TRACE(::testing::PrintToString(leaving));
    httpd::server_config config;
    config.root = "/";
    config.quiet = true;
    config.idle_timeout = 200ms;
    httpd::server_context context(config);
    asynchat::event_loop loop;
    context.start(loop);

    std::vector<peer_pair> pairs(6);
    for (peer_pair& p : pairs) {
      int sv[2];
      ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
      p.channel = loop.add(std::make_unique<httpd::http_channel>(sv[0], context));
      p.peer = sv[1];
    }
    // A channel that leaves is destroyed by the loop at the end of the
    // iteration; each runs its own iteration, so each leave is its own.
    for (int i : leaving) {
      pairs[static_cast<std::size_t>(i)].channel->close();
      loop.run_once(0);
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool all_closed = false;
    while (!all_closed && std::chrono::steady_clock::now() < deadline) {
      loop.run_once(50);
      all_closed = true;
      for (const peer_pair& p : pairs) all_closed = all_closed && closed_by_server(p.peer);
    }
    EXPECT_TRUE(all_closed) << "a connection was left open by the idle sweep";
    for (const peer_pair& p : pairs) ::close(p.peer);
  }
}

}  // namespace
