// Input a backend read ahead of the channel (io_uring receives a socket's
// bytes itself) reaches the channel whole and in order whatever the channel
// does when it stops reading: stops being readable, peeks, hands its socket
// on, leaves the loop. The end of stream and a reset reach it once. A
// stalled reader lets the peer get only a bounded way ahead. The cases run
// on every backend (tests/CMakeLists.txt): on epoll and poll they hold
// trivially, on io_uring they hold only if every stop gives back what the
// ring had received.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "asynchat/dispatcher.h"
#include "asynchat/event_loop.h"
#include "support/loop_runner.h"
#include "support/peer_socket.h"

namespace {

using asynchat::event_loop;
using test_support::peer_socket;
using test_support::run_iterations;
using test_support::run_until;
using test_support::socket_pair;

// The io_uring backend receives unless told not to at each ring's start: the
// cases receive even in a run that turns receiving off for the rest.
class receive_on : public ::testing::Environment {
 public:
  void SetUp() override { ::setenv("ASYNCHAT_RING_RECEIVE", "on", 1); }
};
const auto* const kReceiveOn = ::testing::AddGlobalTestEnvironment(new receive_on);

// A stream in which a byte lost or moved shows: byte i is i mod 251.
std::string pattern(std::size_t from, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((from + i) % 251);
  return out;
}

constexpr std::size_t kStream = std::size_t{4} << 20;
// What the peer offers at a time; its socket buffer is as large, so that a
// backend receiving ahead gets more than one read-ahead block in one wait.
constexpr std::size_t kPiece = std::size_t{256} * 1024;

// A socket pair whose peer side has a large send buffer.
socket_pair big_pair() {
  socket_pair pair;
  const int size = static_cast<int>(kPiece);
  ::setsockopt(pair.peer.fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return pair;
}
// Where the channel does what the case says: well past the first reads, so
// that the backend has received ahead.
constexpr std::size_t kActAt = std::size_t{300} * 1024;

// Reads in small pieces and, once it has kActAt bytes, runs the case's
// action once.
class reader : public asynchat::dispatcher {
 public:
  reader(int fd, std::function<void(reader&)> act) : dispatcher(fd), act_(std::move(act)) {}

  bool readable() override { return !paused; }
  bool writable() override { return false; }
  void handle_read() override {
    char buf[1000];
    if (budget == 0) return;
    const int n = recv(buf, static_cast<unsigned>(std::min({read_size, sizeof buf, budget})), 0);
    if (n <= 0) return;
    budget -= static_cast<std::size_t>(n);
    got.append(buf, static_cast<std::size_t>(n));
    if (!acted && got.size() >= kActAt) {
      acted = true;
      act_(*this);
    }
  }
  void handle_close() override {
    ++closes;
    close();
  }
  void handle_error(int code) override {
    ++errors;
    last_error = code;
  }

  int socket() const { return fd; }

  std::string got;
  bool paused = false;
  // What one handle_read() takes at most.
  std::size_t read_size = 1000;
  // The bytes it reads before it waits for the case to give it more (it
  // stays readable meanwhile).
  std::size_t budget = SIZE_MAX;
  bool acted = false;
  int closes = 0;
  int errors = 0;
  int last_error = 0;

 private:
  std::function<void(reader&)> act_;
};

// Writes the stream as the socket takes it, the loop turning between
// writes, until done() holds.
bool feed(event_loop& loop, peer_socket& peer, std::size_t& sent,
          const std::function<bool()>& done) {
  return run_until(loop, [&] {
    if (sent < kStream) sent += peer.write_some(pattern(sent, std::min(kStream - sent, kPiece)));
    return done();
  });
}

// Reads fd (blocking, with a generous limit per read) until n bytes came.
std::string read_directly(int fd, std::size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

TEST(ReceiveHandover, PausedReaderGetsEveryByteInOrderAndHoldsTheSenderBack) {
  event_loop loop;
  socket_pair pair = big_pair();
  reader r(pair.channel, [](reader& self) { self.paused = true; });
  loop.add(&r);
  std::size_t sent = 0;
  ASSERT_TRUE(feed(loop, pair.peer, sent, [&] { return r.acted; }));
  // Stalled: the peer gets a socket buffer or two ahead, not the stream.
  const std::size_t at_pause = sent;
  for (int i = 0; i < 200; ++i) {
    if (sent < kStream)
      sent += pair.peer.write_some(pattern(sent, std::min(kStream - sent, kPiece)));
    run_iterations(loop, 1);
  }
  EXPECT_LT(sent - r.got.size(), std::size_t{1} << 20)
      << "the stalled reader took " << sent - at_pause;
  EXPECT_LT(sent, kStream);
  r.paused = false;
  r.update_interest();
  ASSERT_TRUE(feed(loop, pair.peer, sent, [&] { return r.got.size() == kStream; }));
  EXPECT_TRUE(r.got == pattern(0, kStream)) << "bytes lost or out of order";
  loop.remove(&r);
}

// A reader that still reads, but a byte a turn: a backend receiving ahead
// must stop taking the peer's bytes once it holds a bounded amount, as the
// kernel's socket buffer stops the peer when nothing reads. (The peer gets
// about 530 KB ahead on epoll, 640 KB on io_uring; a ring that kept
// receiving would take a buffer a turn, 4 MB in these turns.)
TEST(ReceiveHandover, TricklingReaderHoldsTheSenderBackToo) {
  event_loop loop;
  socket_pair pair = big_pair();
  reader r(pair.channel, [](reader& self) { self.read_size = 1; });
  loop.add(&r);
  std::size_t sent = 0;
  ASSERT_TRUE(feed(loop, pair.peer, sent, [&] { return r.acted; }));
  for (int i = 0; i < 1000; ++i) {
    if (sent < kStream)
      sent += pair.peer.write_some(pattern(sent, std::min(kStream - sent, kPiece)));
    run_iterations(loop, 1);
  }
  EXPECT_LT(sent - r.got.size(), std::size_t{1} << 20)
      << "the trickling reader let the peer " << sent - r.got.size() << " bytes ahead";
  r.read_size = 1000;
  ASSERT_TRUE(feed(loop, pair.peer, sent, [&] { return r.got.size() == kStream; }));
  EXPECT_TRUE(r.got == pattern(0, kStream)) << "bytes lost or out of order";
  loop.remove(&r);
}

// A reader under flow control, as a channel with a rate limit is: let go,
// it reads a little in each of a few turns, then pauses, over and over.
// Each pause leaves input unread in user space; the backend must not
// receive another bound's worth behind it at every resume, or the channel
// holds ever more of the peer's stream, past any limit it set.
TEST(ReceiveHandover, ReaderPausingOverAndOverHoldsBoundedInput) {
  event_loop loop;
  socket_pair pair = big_pair();
  reader r(pair.channel, [](reader&) {});
  loop.add(&r);
  std::size_t sent = 0;
  std::size_t most_held = 0;
  for (int cycle = 0; cycle < 100; ++cycle) {
    r.paused = false;
    r.update_interest();
    for (int i = 0; i < 5; ++i) {
      sent += pair.peer.write_some(pattern(sent, std::min(kStream - sent, kPiece)));
      r.budget = 1000;
      run_iterations(loop, 1);
    }
    r.paused = true;
    r.update_interest();
    run_iterations(loop, 1);
    // What the loop took off the socket and the channel has not read.
    int queued = 0;
    ASSERT_EQ(0, ::ioctl(pair.channel, FIONREAD, &queued));
    most_held = std::max(most_held, sent - r.got.size() - static_cast<std::size_t>(queued));
  }
  // A read-ahead block, and what the backend may hold for the socket (at
  // most one more block): not what each resume added.
  EXPECT_LE(most_held, std::size_t{256} * 1024);
  r.budget = SIZE_MAX;
  r.paused = false;
  r.update_interest();
  ASSERT_TRUE(feed(loop, pair.peer, sent, [&] { return r.got.size() == kStream; }));
  EXPECT_TRUE(r.got == pattern(0, kStream)) << "bytes lost or out of order";
  loop.remove(&r);
}

TEST(ReceiveHandover, PeekShowsTheNextBytesAndLosesNone) {
  event_loop loop;
  socket_pair pair = big_pair();
  std::string peeked;
  std::size_t peeked_at = 0;
  reader r(pair.channel, [&](reader& self) {
    char buf[4096];
    const int n = self.recv(buf, sizeof buf, MSG_PEEK);
    if (n > 0) peeked.assign(buf, static_cast<std::size_t>(n));
    peeked_at = self.got.size();
  });
  loop.add(&r);
  std::size_t sent = 0;
  ASSERT_TRUE(feed(loop, pair.peer, sent, [&] { return r.got.size() == kStream; }));
  ASSERT_FALSE(peeked.empty());
  EXPECT_TRUE(peeked == pattern(peeked_at, peeked.size())) << "the peek showed other bytes";
  EXPECT_TRUE(r.got == pattern(0, kStream)) << "bytes lost or out of order";
  loop.remove(&r);
}

// The socket leaves the channel while the stream is under way; unread bytes
// plus what the socket still gives must be the rest of the stream.
struct leaving_case {
  const char* name;
  bool release;  // release_socket(), else leaving the loop and recv() by hand
};

TEST(ReceiveHandover, SocketHandedOnOrTakenOutOfTheLoopKeepsTheStream) {
  const leaving_case cases[] = {{"release_socket", true}, {"leave the loop", false}};
  for (const leaving_case& c : cases) {
    SCOPED_TRACE(c.name);
    event_loop loop;
    socket_pair pair = big_pair();
    asynchat::dispatcher::released_socket handed;
    bool removed = false;
    reader r(pair.channel, [&](reader& self) {
      if (c.release) {
        handed = self.release_socket();
      } else {
        removed = loop.remove(&self);
      }
    });
    loop.add(&r);
    std::size_t sent = 0;
    ASSERT_TRUE(feed(loop, pair.peer, sent, [&] { return r.acted; }));
    const std::size_t before = r.got.size();
    std::string rest;
    if (c.release) {
      ASSERT_GE(handed.fd, 0);
      rest = handed.unread;
      // The peer sends the rest and ends; the new owner reads it all.
      while (sent < kStream) {
        const std::size_t n = pair.peer.write_some(pattern(sent, std::min(kStream - sent, kPiece)));
        sent += n;
        if (n == 0) rest += read_directly(handed.fd, 1);
      }
      rest += read_directly(handed.fd, kStream - before - rest.size());
      ::close(handed.fd);
    } else {
      ASSERT_TRUE(removed);
      while (before + rest.size() < kStream) {
        if (sent < kStream)
          sent += pair.peer.write_some(pattern(sent, std::min(kStream - sent, kPiece)));
        char buf[65536];
        const int n = r.recv(buf, sizeof buf, 0);
        if (n > 0) rest.append(buf, static_cast<std::size_t>(n));
        if (n <= 0) {
          pollfd p{r.socket(), POLLIN, 0};
          if (::poll(&p, 1, 10000) <= 0) break;
        }
      }
    }
    EXPECT_TRUE(r.got.substr(0, before) + rest == pattern(0, kStream))
        << "bytes lost or out of order: " << before + rest.size() << " of " << kStream;
  }
}

// The peer's end after a stream: every byte first, then one report.
struct ending_case {
  const char* name;
  bool reset;  // an RST (SO_LINGER 0), else a FIN
};

TEST(ReceiveHandover, EndOfStreamAndResetReachTheChannelOnce) {
  const ending_case cases[] = {{"end of stream", false}, {"reset", true}};
  for (const ending_case& c : cases) {
    SCOPED_TRACE(c.name);
    event_loop loop;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    ASSERT_EQ(0, ::listen(listener, 1));
    ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len));
    peer_socket peer = peer_socket::tcp("127.0.0.1", ntohs(addr.sin_port));
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    ASSERT_GE(accepted, 0);
    reader r(accepted, [](reader&) {});
    loop.add(&r);
    const std::size_t total = c.reset ? 4096 : kStream;
    std::size_t sent = 0;
    ASSERT_TRUE(run_until(loop, [&] {
      if (sent < total)
        sent += peer.write_some(pattern(sent, std::min<std::size_t>(total - sent, 65536)));
      return r.got.size() == total;
    }));
    if (c.reset) {
      linger hard{1, 0};
      ::setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      peer.close();
    } else {
      peer.shutdown_write();
    }
    ASSERT_TRUE(run_until(loop, [&] { return r.closes + r.errors > 0; }));
    // A few more turns: a second report would come now.
    run_iterations(loop, 20);
    EXPECT_TRUE(r.got == pattern(0, total));
    if (c.reset) {
      EXPECT_EQ(1, r.errors);
      EXPECT_EQ(ECONNRESET, r.last_error);
    } else {
      EXPECT_EQ(1, r.closes);
      EXPECT_EQ(0, r.errors);
    }
    loop.remove(&r);
  }
}

}  // namespace
