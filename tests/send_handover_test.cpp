// Output a backend sends for the loop (io_uring with ASYNCHAT_RING_SEND=on
// hands a turn's gathered output to the ring, whose send may still be under
// way when the channel moves on) reaches the peer whole and in order
// whatever the channel does with a send in flight: closes, hands its socket
// on, leaves the loop, or meets the peer's reset. The bytes count as written
// only once the kernel took them; an error reaches the channel once. The
// cases run on every backend (tests/CMakeLists.txt): on epoll and poll they
// hold trivially, on io_uring only if every one of those ends the send first
// and gives back what it did not send.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "asynchat/dispatcher.h"
#include "asynchat/event_loop.h"
#include "support/bytes.h"
#include "support/loop_runner.h"
#include "support/peer_socket.h"

namespace {

using asynchat::event_loop;
using test_support::peer_socket;
using test_support::run_iterations;
using test_support::run_until;
using test_support::socket_pair;
using test_support::stream_slice;

// The io_uring backend sends (and receives) only when asked to, at each
// ring's start.
class ring_on : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("ASYNCHAT_RING_SEND", "on", 1);
    ::setenv("ASYNCHAT_RING_RECEIVE", "on", 1);
  }
};
const auto* const kRingOn = ::testing::AddGlobalTestEnvironment(new ring_on);

// Small pieces, so that they are gathered (not written through) and each
// turn's output goes as one send.
constexpr std::size_t kPiece = 1000;
constexpr std::size_t kStream = std::size_t{2} << 20;

// A socket pair whose channel side has a small send buffer: a peer that does
// not read leaves a send in flight soon.
socket_pair small_pair() {
  socket_pair pair;
  const int size = 16 * 1024;
  ::setsockopt(pair.channel, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return pair;
}

// Writes the stream in small pieces whenever the loop asks, and counts what
// send() accepted.
class writer : public asynchat::dispatcher {
 public:
  explicit writer(int fd) : dispatcher(fd) {}

  bool readable() override { return false; }
  bool writable() override { return accepted < kStream; }
  void handle_write() override {
    const std::string piece = stream_slice(accepted, std::min(kPiece, kStream - accepted));
    const int n = send(piece.data(), static_cast<unsigned int>(piece.size()), 0);
    if (n > 0) accepted += static_cast<std::size_t>(n);
  }
  void handle_close() override { ++closes; }
  void handle_error(int code) override {
    ++errors;
    last_error = code;
    close();
  }

  std::size_t accepted = 0;
  int closes = 0;
  int errors = 0;
  int last_error = 0;
};

// Reads fd until it ends (or nothing comes for a long while).
std::string read_to_end(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Writes all of bytes to fd while the peer reads what arrives.
void write_reading(int fd, const std::string& bytes, peer_socket& peer) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT);
    if (n > 0) done += static_cast<std::size_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    peer.read_available();
  }
}

// A writer in a loop, on a socket pair whose peer reads only when a case
// says so.
class SendHandover : public ::testing::Test {
 protected:
  SendHandover() { loop.add(&w); }

  // The loop turns with the peer reading nothing, until the writer's output
  // is stuck: sends were accepted and not all taken.
  void stall() {
    run_iterations(loop, 50);
    ASSERT_GT(w.accepted, 0u);
    ASSERT_LT(w.accepted, kStream);
    // Each accepted byte is either taken by the kernel (and counted written)
    // or still pending here, a send in flight included; never both.
    EXPECT_EQ(w.accepted, w.wire_bytes_written() + w.pending_output_size());
    // A stalled peer holds no more here than on send(2): a send in flight
    // and the bytes gathered behind it share the gathering limit.
    EXPECT_LE(w.pending_output_size(), asynchat::dispatcher::kGatherLimit);
  }

  event_loop loop;
  socket_pair pair = small_pair();
  writer w{pair.channel};
};

TEST_F(SendHandover, GracefulCloseWithASendInFlightDeliversEveryByteThenTheEnd) {
  ASSERT_NO_FATAL_FAILURE(stall());
  w.close();
  ASSERT_TRUE(pair.peer.read_to_end(loop));
  EXPECT_EQ(0, pair.peer.error());
  EXPECT_TRUE(pair.peer.received == stream_slice(0, w.accepted)) << "bytes lost or out of order";
}

// The new owner writes the unsent bytes it was handed, then its own: the
// peer must get the old owner's every byte before the new owner's.
TEST_F(SendHandover, ReleasedSocketCarriesEveryByteBeforeTheNewOwners) {
  ASSERT_NO_FATAL_FAILURE(stall());
  const std::size_t accepted = w.accepted;
  asynchat::dispatcher::released_socket handed = w.release_socket();
  ASSERT_GE(handed.fd, 0);
  EXPECT_LE(handed.unsent.size(), accepted);
  const std::string own = "the new owner's bytes";
  write_reading(handed.fd, handed.unsent + own, pair.peer);
  ::close(handed.fd);
  pair.peer.received += read_to_end(pair.peer.fd());
  EXPECT_TRUE(pair.peer.received == stream_slice(0, accepted) + own)
      << "bytes lost or out of order";
}

// A channel taken out of the loop with a send in flight writes the rest
// with send(2) from then on, after it.
TEST_F(SendHandover, LeavingTheLoopKeepsTheStreamInOrder) {
  ASSERT_NO_FATAL_FAILURE(stall());
  ASSERT_TRUE(loop.remove(&w));
  // By hand now: the socket takes what the peer has read room for.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((w.accepted < kStream || w.has_pending_output()) &&
         std::chrono::steady_clock::now() < give_up) {
    w.handle_write();
    pair.peer.read_available();
  }
  w.close();
  pair.peer.received += read_to_end(pair.peer.fd());
  EXPECT_EQ(kStream, w.accepted);
  EXPECT_TRUE(pair.peer.received == stream_slice(0, kStream)) << "bytes lost or out of order";
}

// A peer that goes away while a send is in flight: the send's failure
// reaches the channel once, as send(2)'s would, and nothing after.
TEST_F(SendHandover, ThePeersEndWithASendInFlightIsReportedOnce) {
  ASSERT_NO_FATAL_FAILURE(stall());
  pair.peer.close();
  ASSERT_TRUE(run_until(loop, [&] { return w.errors > 0; }));
  run_iterations(loop, 20);
  EXPECT_EQ(1, w.errors);
  EXPECT_TRUE(w.last_error == EPIPE || w.last_error == ECONNRESET) << w.last_error;
  EXPECT_EQ(0, w.closes);
  EXPECT_LE(w.wire_bytes_written(), w.accepted);
}

// Answers every read with a reply, whatever the socket still holds of the
// last ones; what send() refuses is dropped.
class replier : public asynchat::dispatcher {
 public:
  explicit replier(int fd) : dispatcher(fd) {}
  bool writable() override { return false; }
  void handle_read() override {
    char buf[4096];
    if (recv(buf, sizeof buf, 0) <= 0) return;
    const std::string reply(4000, 'r');
    send(reply.data(), static_cast<unsigned int>(reply.size()), 0);
  }
};

// A peer that keeps asking and reads no answer: replies gathered while a
// send is in flight share the gathering limit with it, so the channel holds
// no more than a full socket leaves it on send(2).
TEST(SendHandoverBound, RepliesToAPeerThatDoesNotReadStayWithinTheGatheringLimit) {
  event_loop loop;
  socket_pair pair = small_pair();
  replier r(pair.channel);
  loop.add(&r);
  const std::string request(512, 'q');
  std::size_t most_pending = 0;
  for (int i = 0; i < 300; ++i) {
    pair.peer.write_some(request);
    run_iterations(loop, 1);
    most_pending = std::max(most_pending, r.pending_output_size());
  }
  EXPECT_GT(most_pending, 0u);
  EXPECT_LE(most_pending, asynchat::dispatcher::kGatherLimit);
}

// A peer that reads everything: every accepted byte counts as written once
// the kernel took it, and nothing is pending after.
TEST_F(SendHandover, EveryByteTakenCountsAsWrittenOnce) {
  ASSERT_TRUE(run_until(loop, [&] {
    pair.peer.read_available();
    return w.accepted == kStream && !w.has_pending_output();
  }));
  pair.peer.read_available();
  EXPECT_EQ(kStream, w.wire_bytes_written());
  EXPECT_EQ(kStream, w.bytes_written());
  EXPECT_TRUE(pair.peer.received == stream_slice(0, kStream)) << "bytes lost or out of order";
}

}  // namespace
