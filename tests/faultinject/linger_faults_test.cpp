// The lingering close when the socket's own reads fail, with the shim linked
// in beside the library: a read that fails with ENOMEM while accepted bytes
// are still unsent ends the linger with a reset at once, instead of an
// orderly end after part of the reply, or a loop that keeps trying the read
// until the linger timeout.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "asynchat/event_loop.h"
#include "faultinject.h"
#include "support/bytes.h"
#include "support/chat_server.h"
#include "support/loop_runner.h"
#include "support/peer_socket.h"
#include "support/scripted_chat.h"

namespace {

using asynchat::event_loop;
using faultinject::call;
using namespace test_support;
using namespace std::chrono_literals;

// Faults enabled on this thread while it lives, under a schedule that fails
// nothing until the test changes it; the library's sockets made meanwhile are
// the ones the shim may fail.
class faults_enabled {
 public:
  faults_enabled() {
    faultinject::schedule("recv=ENOMEM@1000000000");
    faultinject::reset_counters();
    faultinject::enable_this_thread(true);
  }
  ~faults_enabled() {
    faultinject::enable_this_thread(false);
    faultinject::clear();
  }
  faults_enabled(const faults_enabled&) = delete;
  faults_enabled& operator=(const faults_enabled&) = delete;
};

TEST(LingerReadFailure, WithBytesUnsentTheLingerResetsAtOnceAndDoesNotSpin) {
  const faults_enabled faults;
  event_loop loop;
  // Far longer than the test waits: only the failed read may end the linger.
  loop.set_linger_timeout(60s);
  const std::string reply = pattern(std::size_t{48} * 1024, 8);
  chat_server server(loop, [&](scripted_chat& c) {
    // Accepted through the shim on epoll; taken by the ring on io_uring,
    // where the shim saw no call make it.
    faultinject::track_socket(c.get_fd());
    // A small send buffer keeps most of the reply in the linger, unsent.
    const int small = 4096;
    ::setsockopt(c.get_fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    c.on_line = [&](scripted_chat& self, const std::string&) {
      self.send(reply);
      self.close_after_output();
    };
  });
  ASSERT_TRUE(server.listen_tcp());
  peer_socket peer;
  {
    const faultinject::paused quiet;
    peer = peer_socket::tcp("127.0.0.1", server.port(), 4096);
    ASSERT_GE(peer.fd(), 0);
    peer.write_some("go\n");
  }
  // The peer reads nothing, so the channel closes with the reply accepted
  // and most of it still unsent.
  ASSERT_TRUE(run_until(loop, [&] { return loop.lingering() == 1; }));
  faultinject::schedule("recv=ENOMEM@1+");
  faultinject::reset_counters();
  {
    const faultinject::paused quiet;
    // The peer's end of stream makes the lingering socket readable.
    peer.shutdown_write();
  }
  EXPECT_TRUE(run_until(loop, [&] { return loop.lingering() == 0; }));
  EXPECT_LE(faultinject::count(call::recv).total_injected(), 2u)
      << "reads tried again and again on a socket whose reads fail";
  faultinject::clear();
  const faultinject::paused quiet;
  ASSERT_TRUE(peer.read_to_end(loop));
  EXPECT_EQ(ECONNRESET, peer.error()) << "after " << peer.received.size() << " bytes";
  EXPECT_LT(peer.received.size(), reply.size());
}

}  // namespace
