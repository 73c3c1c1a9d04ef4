// Connections a backend accepts ahead of the listener (io_uring takes them
// off the listen queue itself, and holds them for the listener's accept())
// reach the listener in the order they arrived, whatever it does meanwhile:
// accepting all along, pausing past the backend's bound and resuming. A
// listener closed or taken out of its loop with connections held leaks
// none of them. Out of descriptors, the listener's accept() reports EMFILE
// as accept(2) would, once per try, and takes every connection once
// descriptors are free. The cases run on every backend (tests/CMakeLists.txt):
// on epoll and poll the kernel's queue does all of this.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "asynchat/dispatcher.h"
#include "asynchat/event_loop.h"
#include "support/chat_server.h"
#include "support/fd_limit.h"
#include "support/loop_runner.h"
#include "support/peer_socket.h"

namespace {

using asynchat::event_loop;
using test_support::fd_limit;
using test_support::peer_socket;
using test_support::run_iterations;
using test_support::run_until;
using test_support::scripted_listener;

// Past the io_uring backend's bound per listener (64), within the listen
// backlog (1024).
constexpr int kClients = 200;

int open_descriptors() {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the directory's own
}

int port_of(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return rc == 0 ? ntohs(a.sin_port) : -1;
}

struct order_case {
  const char* name;
  bool paused;  // the listener takes nothing until every client connected
};

TEST(AcceptHandover, ConnectionsReachTheListenerInTheOrderTheyArrived) {
  const order_case cases[] = {{"accepting all along", false}, {"paused, then let go", true}};
  for (const order_case& c : cases) {
    SCOPED_TRACE(c.name);
    event_loop loop;
    scripted_listener listener;
    std::vector<int> accepted;  // the clients' ports, as the listener got them
    listener.on_accept = [&](int fd) {
      accepted.push_back(port_of(fd, true));
      ::close(fd);
    };
    listener.enabled = !c.paused;
    loop.add(&listener);
    ASSERT_TRUE(listener.listen("127.0.0.1", 0));
    run_iterations(loop, 1, 0);
    std::vector<peer_socket> clients;
    std::vector<int> arrived;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(peer_socket::tcp("127.0.0.1", listener.local_port()));
      ASSERT_GE(clients.back().fd(), 0);
      arrived.push_back(port_of(clients.back().fd(), false));
      if (i % 10 == 0) run_iterations(loop, 1, 0);
    }
    if (c.paused) {
      run_iterations(loop, 20, 1);
      EXPECT_TRUE(accepted.empty());
      listener.enabled = true;
      listener.update_interest();
    }
    ASSERT_TRUE(run_until(loop, [&] { return accepted.size() >= arrived.size(); }));
    run_iterations(loop, 5, 0);
    EXPECT_EQ(arrived, accepted);
  }
}

// A listener that is readable and takes nothing: the backend stops
// accepting for it at its bound, the rest waits in the kernel's queue, and
// a listener that starts taking gets them all.
class idle_listener : public scripted_listener {
 public:
  void handle_accept() override {
    if (taking) scripted_listener::handle_accept();
  }
  bool taking = false;
};

enum class listener_end { closed, removed, loop_destroyed };

struct closing_case {
  const char* name;
  listener_end end;
  bool turn;  // the loop turns between the connects and the end
};

TEST(AcceptHandover, AListenerClosedOrRemovedWithConnectionsWaitingLeaksNone) {
  // Turning, the loop has a backend that accepts ahead hold the
  // connections; not turning, their completions come after the end.
  const closing_case cases[] = {
      {"closed", listener_end::closed, true},
      {"removed from its loop", listener_end::removed, true},
      {"its loop destroyed", listener_end::loop_destroyed, true},
      {"closed before the loop turned", listener_end::closed, false},
      {"removed before the loop turned", listener_end::removed, false},
      {"its loop destroyed before it turned", listener_end::loop_destroyed, false}};
  for (const closing_case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = open_descriptors();
    std::vector<peer_socket> clients;
    {
      auto loop = std::make_unique<event_loop>();
      idle_listener listener;
      loop->add(&listener);
      ASSERT_TRUE(listener.listen("127.0.0.1", 0));
      run_iterations(*loop, 1, 0);
      for (int i = 0; i < 20; ++i) {
        clients.push_back(peer_socket::tcp("127.0.0.1", listener.local_port()));
        ASSERT_GE(clients.back().fd(), 0);
      }
      if (c.turn) run_iterations(*loop, 2, 0);
      if (c.end == listener_end::removed) {
        ASSERT_TRUE(loop->remove(&listener));
      }
      if (c.end == listener_end::loop_destroyed) loop.reset();
      listener.close();
      if (loop) run_iterations(*loop, 5, 1);
    }
    // The clients' own sockets, and nothing the listener held.
    EXPECT_EQ(before + 20, open_descriptors());
    for (peer_socket& client : clients) {
      pollfd p{client.fd(), POLLIN, 0};
      ASSERT_EQ(1, ::poll(&p, 1, 10000)) << "a client was left connected";
      char byte = 0;
      EXPECT_GE(0, ::recv(client.fd(), &byte, 1, 0)) << "a client got bytes";
    }
  }
}

TEST(AcceptHandover, AListenerThatTakesNothingHasOnlyABoundedNumberAcceptedForIt) {
  event_loop loop;
  idle_listener listener;
  loop.add(&listener);
  ASSERT_TRUE(listener.listen("127.0.0.1", 0));
  run_iterations(loop, 1, 0);
  const int baseline = open_descriptors();
  std::vector<peer_socket> clients;
  int most_held = 0;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(peer_socket::tcp("127.0.0.1", listener.local_port()));
    ASSERT_GE(clients.back().fd(), 0);
    if (i % 10 != 9) continue;
    run_iterations(loop, 1, 0);
    most_held = std::max(most_held, open_descriptors() - baseline - (i + 1));
  }
  // The io_uring backend's bound (64), and what arrived within the
  // iteration that found it.
  EXPECT_LE(most_held, 64 + 10);
  listener.taking = true;
  listener.update_interest();
  ASSERT_TRUE(run_until(loop, [&] { return listener.accepted >= kClients; }));
  EXPECT_EQ(baseline + kClients, open_descriptors());
}

// Records what each accept() returned: ports, or "E<errno>" for a failure
// other than an empty queue.
class recording_listener : public asynchat::dispatcher {
 public:
  void handle_accept() override {
    for (;;) {
      const int fd = accept();
      if (fd >= 0) {
        ports.push_back(port_of(fd, true));
        ::close(fd);
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) errors.push_back(errno);
      return;
    }
  }
  std::vector<int> ports;
  std::vector<int> errors;
};

TEST(AcceptHandover, OutOfDescriptorsTheListenerHearsEmfileOncePerTryAndLaterTakesEveryone) {
  constexpr int kWaiting = 4;
  // Set before the loop starts: a backend that accepts ahead takes the
  // limit as it was when its listener's request was armed.
  const int lowest_free = ::dup(0);
  ::close(lowest_free);
  const fd_limit limit(static_cast<rlim_t>(lowest_free + 64));
  ASSERT_TRUE(limit.ok());
  event_loop loop;
  recording_listener listener;
  loop.add(&listener);
  ASSERT_TRUE(listener.listen("127.0.0.1", 0));
  run_iterations(loop, 1, 0);
  // Sockets made now, connected once the process is out of descriptors.
  std::vector<peer_socket> clients;
  for (int i = 0; i < kWaiting; ++i) {
    clients.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(clients.back().fd(), 0);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(listener.local_port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> filler;
  for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
  const int fill_error = errno;
  int connected = 0;
  for (const peer_socket& client : clients) {
    const int rc = ::connect(client.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
    connected += rc == 0 || errno == EINPROGRESS;
  }
  const auto start = std::chrono::steady_clock::now();
  run_iterations(loop, 300, 0);
  const auto took = std::chrono::steady_clock::now() - start;
  for (const int fd : filler) ::close(fd);
  ASSERT_EQ(EMFILE, fill_error);
  ASSERT_EQ(kWaiting, connected);
  EXPECT_TRUE(listener.ports.empty());
  // One failure per try, and a try per pause (100 ms): never the same
  // failure twice.
  ASSERT_FALSE(listener.errors.empty());
  for (const int e : listener.errors) EXPECT_EQ(EMFILE, e);
  const auto tries = 1 + std::chrono::duration_cast<std::chrono::milliseconds>(took).count() / 100;
  EXPECT_LE(static_cast<long>(listener.errors.size()), tries);

  // Descriptors free: the next try takes them all, with no failure left
  // over from before.
  const std::size_t failures = listener.errors.size();
  std::vector<int> arrived;
  arrived.reserve(clients.size());
  for (const peer_socket& client : clients) arrived.push_back(port_of(client.fd(), false));
  ASSERT_TRUE(run_until(loop, [&] { return listener.ports.size() >= arrived.size(); }));
  EXPECT_EQ(arrived, listener.ports);
  EXPECT_EQ(failures, listener.errors.size());
}

}  // namespace
