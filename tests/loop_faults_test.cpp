// The event loop when things go wrong: a peer that resets the connection, a
// callback that throws, and a process out of descriptors.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <set>
#include <stdexcept>

#include "support/bytes.h"
#include "support/capture.h"
#include "support/chat_server.h"
#include "support/fd_limit.h"
#include "support/loop_runner.h"
#include "support/peer_socket.h"
#include "support/producers.h"
#include "support/scripted_chat.h"
#include "support/unix_path.h"

namespace {

using asynchat::event_loop;
using namespace test_support;
using namespace std::chrono_literals;

// Keeps SIGPIPE at its default for the test's lifetime: a write that let it
// through would kill the test instead of passing unnoticed.
class default_sigpipe {
 public:
  default_sigpipe() { saved_ = std::signal(SIGPIPE, SIG_DFL); }
  ~default_sigpipe() { std::signal(SIGPIPE, saved_); }
  default_sigpipe(const default_sigpipe&) = delete;
  default_sigpipe& operator=(const default_sigpipe&) = delete;

 private:
  void (*saved_)(int) = SIG_DFL;
};

// --- reset by the peer

TEST(LoopPeerReset, ReportedOnceAsAnErrorThenClosedWithNothingWrittenAfter) {
  enum class meets { idle, writing, sending_outside_handlers };
  struct reset_case {
    const char* name;
    bool over_unix;
    meets how;
  };
  const reset_case cases[] = {
      {"tcp, waiting for input", false, meets::idle},
      {"tcp, in the middle of a large reply", false, meets::writing},
      {"tcp, send from outside the handlers", false, meets::sending_outside_handlers},
      {"unix, send from outside the handlers", true, meets::sending_outside_handlers},
  };
  const default_sigpipe sigpipe;
  for (const reset_case& tc : cases) {
    SCOPED_TRACE(tc.name);
    event_loop loop;
    bystander other(loop);
    unix_path path;
    chat_server server(loop, [&](scripted_chat& c) {
      c.on_line = [&](scripted_chat& self, const std::string&) {
        if (tc.how == meets::writing) self.send(new slice_producer(pattern(16 << 20)));
      };
    });
    peer_socket peer;
    if (tc.over_unix) {
      ASSERT_TRUE(server.listen_unix(path.str()));
      peer = peer_socket::unix_socket(path.str());
    } else {
      ASSERT_TRUE(server.listen_tcp());
      // A small receive buffer keeps the large reply from fitting in transit.
      peer = peer_socket::tcp("127.0.0.1", server.port(), 4096);
    }
    ASSERT_TRUE(peer.write_all(loop, "go\n"));
    ASSERT_TRUE(server.wait_for_connections(1));
    const auto rec = server.records[0];
    ASSERT_TRUE(run_until(loop, [&] { return rec->log == "L(go)"; }));
    if (tc.how == meets::writing) {
      ASSERT_TRUE(peer.read_at_least(loop, 1));
    }

    peer.reset();
    if (tc.how == meets::sending_outside_handlers) {
      // The channel has not heard of the reset yet; its send meets it.
      EXPECT_EQ(0, server.last()->send_direct(pattern(256 * 1024)));
    }
    ASSERT_TRUE(run_until(loop, [&] { return rec->destroyed; }));
    const std::set<std::string> expected = {"L(go) E(" + std::to_string(ECONNRESET) + ")",
                                            "L(go) E(" + std::to_string(EPIPE) + ")"};
    EXPECT_EQ(1u, expected.count(rec->log)) << rec->log;
    EXPECT_TRUE(rec->errno_matched_code);
    EXPECT_EQ(0, rec->calls_after_error);
    EXPECT_TRUE(other.still_served(loop));
  }
}

// A handler that opens a new socket ends its old socket's turn: nothing the
// turn had left to do (here the close that follows handle_error()) reaches
// the new one. A client that reconnects from handle_error() keeps the new
// connection, whether the error came while connected or from the connect.
TEST(LoopPeerReset, AClientThatConnectsAgainFromHandleErrorKeepsTheNewConnection) {
  struct failure_case {
    const char* name;
    bool refused;  // the first connect is refused; else the server resets
  };
  for (const failure_case& tc :
       {failure_case{"reset while connected", false}, failure_case{"connect refused", true}}) {
    SCOPED_TRACE(tc.name);
    event_loop loop;
    int accepted = 0;
    chat_server server(loop, [&](scripted_chat& c) {
      // The first connection is reset as soon as it says something.
      if (accepted++ == 0) {
        c.on_line = [](scripted_chat& self, const std::string&) { self.abort_connection(); };
      } else {
        echo_lines(c);
      }
    });
    ASSERT_TRUE(server.listen_tcp());
    // A port that refuses: a listener's, taken and closed again.
    std::uint16_t refusing = 0;
    {
      dispatcher probe;
      ASSERT_TRUE(probe.listen("127.0.0.1", 0));
      refusing = probe.local_port();
    }
    if (tc.refused) accepted = 1;
    auto client = std::make_unique<scripted_chat>();
    const auto rec = client->shared_record();
    client->on_connect = [](scripted_chat& self) { self.send("hi\n"); };
    int retries = 0;
    client->on_error = [&](scripted_chat& self, int) {
      if (retries++ == 0) {
        EXPECT_TRUE(self.connect("127.0.0.1", server.port()));
      }
    };
    scripted_chat* c = loop.add(std::move(client));
    ASSERT_TRUE(c->connect("127.0.0.1", tc.refused ? refusing : server.port()));
    EXPECT_TRUE(run_until(loop, [&] { return rec->log.find("L(echo:hi)") != std::string::npos; }))
        << rec->log;
    EXPECT_EQ(1, retries);
    EXPECT_FALSE(rec->destroyed);
  }
}

// --- exceptions escaping callbacks

TEST(LoopExceptions, ReportedWithTheDescriptorAndOnlyThatChannelCloses) {
  struct throw_case {
    const char* where;
    const char* text;
  };
  const throw_case cases[] = {
      {"found_terminator", "bad request"},
      {"found_terminator, not a std::exception", "unknown exception"},
      {"handle_accept", "no more room"},
      {"handle_connect", "connect went wrong"},
  };
  for (const throw_case& tc : cases) {
    SCOPED_TRACE(tc.where);
    const std::string where = tc.where;
    event_loop loop;
    bystander other(loop);
    int thrower_fd = -1;
    auto thrown = [&](int fd) {
      thrower_fd = fd;
      if (where == "found_terminator, not a std::exception") throw 42;
      throw std::runtime_error(tc.text);
    };
    chat_server server(loop, [&](scripted_chat& c) {
      if (where.rfind("found_terminator", 0) == 0) {
        c.on_line = [&](scripted_chat& self, const std::string&) { thrown(self.get_fd()); };
      }
    });
    ASSERT_TRUE(server.listen_tcp());
    std::shared_ptr<chat_record> rec;
    peer_socket peer;
    stderr_capture captured;
    if (where == "handle_connect") {
      auto client = std::make_unique<scripted_chat>();
      client->on_connect = [&](scripted_chat& self) { thrown(self.get_fd()); };
      rec = client->shared_record();
      ASSERT_TRUE(loop.add(std::move(client))->connect("127.0.0.1", server.port()));
    } else if (where == "handle_accept") {
      auto listener = std::make_unique<scripted_listener>();
      ASSERT_TRUE(listener->listen("127.0.0.1", 0));
      scripted_listener* raw = listener.get();
      listener->before_accept = [&, raw] { thrown(raw->get_fd()); };
      rec = listener->shared_record();
      const uint16_t port = listener->local_port();
      loop.add(std::move(listener));
      peer = peer_socket::tcp("127.0.0.1", port);
    } else {
      peer = peer_socket::tcp("127.0.0.1", server.port());
      ASSERT_TRUE(server.wait_for_connections(1));
      rec = server.records[0];
      peer.write_some("x\n");
    }
    ASSERT_TRUE(run_until(loop, [&] { return rec->destroyed; }));
    const std::string report = captured.text();
    EXPECT_EQ(
        "asynchat: fd " + std::to_string(thrower_fd) + ": uncaught exception: " + tc.text + "\n",
        report);
    if (where.rfind("found_terminator", 0) == 0) {
      EXPECT_TRUE(peer.read_to_end(loop));
      EXPECT_TRUE(peer.eof());
    }
    EXPECT_TRUE(other.still_served(loop));
  }
}

TEST(LoopExceptions, ThrowingTimerIsReportedAndTheLoopAndItsTimersGoOn) {
  event_loop loop;
  bystander other(loop);
  stderr_capture captured;
  int repeats = 0;
  loop.call_after(0ms, [] { throw std::runtime_error("timer broke"); });
  loop.call_every(1ms, [&] {
    if (++repeats <= 2) throw std::logic_error("tick " + std::to_string(repeats));
  });
  ASSERT_TRUE(run_until(loop, [&] { return repeats >= 4; }));
  EXPECT_EQ(
      "asynchat: timer: uncaught exception: timer broke\n"
      "asynchat: timer: uncaught exception: tick 1\n"
      "asynchat: timer: uncaught exception: tick 2\n",
      captured.text());
  EXPECT_TRUE(other.still_served(loop));
}

// --- out of descriptors

// Takes every free descriptor below the soft limit, and gives them back.
class descriptor_filler {
 public:
  descriptor_filler() {
    for (;;) {
      const int fd = ::dup(0);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
    error_ = errno;
  }
  ~descriptor_filler() { release(); }
  descriptor_filler(const descriptor_filler&) = delete;
  descriptor_filler& operator=(const descriptor_filler&) = delete;
  int error() const { return error_; }
  void release() {
    for (const int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
  int error_ = 0;
};

// The lowest free descriptor number: with nothing above it open, the limit
// set just above it leaves room for exactly the descriptors the test opens.
int lowest_free_descriptor() {
  const int fd = ::dup(0);
  ::close(fd);
  return fd;
}

TEST(LoopOutOfDescriptors, KeepsServingWithoutSpinningAndAcceptsOnceDescriptorsFree) {
  constexpr int kClients = 4;
  constexpr int kIterations = 1000;
  // Room for exactly the descriptors the test opens, set before the loop
  // starts: a backend that accepts ahead (io_uring) takes the limit as it
  // was when its listener's request was armed.
  const fd_limit limit(static_cast<rlim_t>(lowest_free_descriptor() + 64));
  ASSERT_TRUE(limit.ok());
  event_loop loop;
  bystander other(loop);
  chat_server server(loop, [](scripted_chat& c) { echo_lines(c); });
  ASSERT_TRUE(server.listen_tcp());
  // One full connection first: besides showing the server works, it lets the
  // sanitizer runtime check these types while it can still open the pipe it
  // needs for that. For the same reason nothing below asserts until the
  // descriptors are free again.
  peer_socket warm_up = peer_socket::tcp("127.0.0.1", server.port());
  ASSERT_TRUE(warm_up.write_all(loop, "hi\n"));
  ASSERT_TRUE(warm_up.read_at_least(loop, 8));
  ASSERT_TRUE(other.still_served(loop));
  // Connections that wait in the backlog while the process is out of
  // descriptors. Their sockets are made now and connected once it is (a
  // backend that accepts ahead, as io_uring does, would have taken them
  // while it still had descriptors).
  std::vector<peer_socket> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(clients.back().fd(), 0);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  int fill_error = 0;
  int retries = 0;
  std::size_t accepted_while_full = 0;
  bool served_while_full = false;
  int connected = 0;
  {
    descriptor_filler filler;
    fill_error = filler.error();
    // Loopback connects complete in the backlog (or report EINPROGRESS
    // and complete there all the same).
    for (const peer_socket& client : clients) {
      const int rc = ::connect(client.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
      connected += rc == 0 || errno == EINPROGRESS;
    }
    const int calls_before = server.listener.accept_calls;
    run_iterations(loop, kIterations, 0);
    retries = server.listener.accept_calls - calls_before;
    accepted_while_full = server.records.size();
    served_while_full = other.still_served(loop);
  }
  EXPECT_EQ(EMFILE, fill_error);
  ASSERT_EQ(kClients, connected);
  // The listener is retried now and then, not on every iteration.
  EXPECT_GE(retries, 1);
  EXPECT_LT(retries, kIterations / 10);
  EXPECT_EQ(1u, accepted_while_full);
  EXPECT_TRUE(served_while_full);

  for (peer_socket& client : clients) client.write_some("hi\n");
  for (peer_socket& client : clients) {
    ASSERT_TRUE(client.read_at_least(loop, 8));
    EXPECT_EQ("echo:hi\n", client.received);
  }
  EXPECT_EQ(static_cast<std::size_t>(kClients) + 1, server.records.size());
}

}  // namespace
