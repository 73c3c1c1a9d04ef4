// The io_uring backend under its own faults (src/ring_faults.h; CTest sets
// ASYNCHAT_RING_FAULTS for this file): poll completions turned into
// cancellations, failures and ended multishot requests, and submissions
// refused as on a completion-queue overflow; and, with the ring sending,
// sends cut short, cancelled or failed having sent nothing. Echo channels over socket pairs
// get lines in small pieces and then the peer's end of stream, which they
// answer with a last line and a close; the oracle is the fault driver's:
// every byte arrives, in order; each channel meets handle_close() once and
// handle_error() never; every peer sees its end of stream while the loop
// still runs (a poll a fault left behind would keep its socket open); and no
// descriptor is left behind. Skipped where the build or the kernel has no
// io_uring.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "asynchat/asynchat.h"
#include "asynchat/event_loop.h"
#include "support/loop_runner.h"
#include "support/peer_socket.h"

namespace {

using asynchat::event_loop;
using test_support::peer_socket;
using test_support::run_until;
using test_support::socket_pair;

int open_descriptors() {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (::readdir(dir) != nullptr) ++n;
  ::closedir(dir);
  return n;
}

// Whether any of these Unix-domain sockets, by inode, still exists anywhere
// in the system (a descriptor closed while a ring still polls it lives on).
bool any_alive(const std::set<unsigned long>& inodes) {
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string skip;
    unsigned long inode = 0;
    for (int i = 0; i < 6; ++i) fields >> skip;
    if (fields >> inode && inodes.count(inode) != 0) return true;
  }
  return false;
}

unsigned long inode_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<unsigned long>(st.st_ino) : 0;
}

// What the channels met, kept by the test: the loop destroys the channels.
struct tally {
  int closes = 0;
  int errors = 0;
};

// Echoes each line; the peer's end gets "bye" and a close once it is written.
class echo_chat : public asynchat::async_chat {
 public:
  echo_chat(int fd, tally& t) : async_chat(fd), tally_(t) { set_terminator("\n"); }
  void collect_incoming_data(const std::string& data) override { line_ += data; }
  void found_terminator() override {
    send(line_ + "\n");
    line_.clear();
  }
  // Called for the peer's end, and again once the close it asks for is done.
  void handle_close() override {
    if (ended_) return;
    ended_ = true;
    ++tally_.closes;
    send("bye\n");
    close_after_output();
  }
  void handle_error(int) override { ++tally_.errors; }

 private:
  tally& tally_;
  std::string line_;
  bool ended_ = false;
};

// What each peer sends: lines of a length, offered piece bytes at a time;
// and whether the loop's replies go through the ring too (ring sends: cut
// short, cancelled and failed by the faults) or with send(2).
struct traffic {
  const char* name;
  int lines;
  std::size_t padding;
  std::size_t piece;
  bool ring_sends;
};

std::string script_for(int conn, const traffic& t) {
  std::string out;
  for (int i = 0; i < t.lines; ++i) {
    out += "c" + std::to_string(conn) + " line " + std::to_string(i) + std::string(t.padding, '.') +
           "\n";
  }
  return out;
}

// Small pieces with loop turns between: many polls and receives, many
// faults. Bulk: receives that fill buffers, hold more than a read-ahead block
// and are cut short, stopped and re-armed while lines are echoed.
// Sending through the ring: short sends re-submitted, cancelled and failed
// ones tried again, each behind a reply still in flight.
const traffic kTraffic[] = {
    {"SmallPieces", 40, 0, 7, false},
    {"Bulk", 300, 1500, 64 * 1024, false},
    {"SmallPiecesRingSends", 40, 0, 7, true},
    {"BulkRingSends", 300, 1500, 64 * 1024, true},
};

class RingFaults : public ::testing::TestWithParam<traffic> {};

INSTANTIATE_TEST_SUITE_P(Traffic, RingFaults, ::testing::ValuesIn(kTraffic),
                         [](const ::testing::TestParamInfo<traffic>& info) {
                           return std::string(info.param.name);
                         });

TEST_P(RingFaults, EveryByteArrivesInOrderAndEveryChannelClosesOnce) {
  const char* faults = std::getenv("ASYNCHAT_RING_FAULTS");
  if (faults == nullptr) GTEST_SKIP() << "ASYNCHAT_RING_FAULTS is not set";
  const traffic& t = GetParam();
  // The backend's own receiving, faults and all.
  ::setenv("ASYNCHAT_RING_RECEIVE", "on", 1);
  ::setenv("ASYNCHAT_RING_SEND", t.ring_sends ? "on" : "off", 1);
  const int before = open_descriptors();
  event_loop::options o;
  o.backend = event_loop::backend_type::io_uring;
  std::unique_ptr<event_loop> loop;
  try {
    loop = std::make_unique<event_loop>(o);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no io_uring here: " << e.what();
  }
  constexpr int kConns = 16;
  tally met;
  std::vector<peer_socket> peers;
  std::vector<std::string> scripts;
  std::set<unsigned long> server_ends;
  for (int i = 0; i < kConns; ++i) {
    socket_pair pair;
    server_ends.insert(inode_of(pair.channel));
    loop->add(std::make_unique<echo_chat>(pair.channel, met));
    peers.push_back(std::move(pair.peer));
    scripts.push_back(script_for(i, t));
  }
  std::vector<std::size_t> sent(kConns, 0);
  auto all_done = [&] {
    bool done = true;
    for (int i = 0; i < kConns; ++i) {
      if (sent[i] < scripts[i].size()) {
        sent[i] += peers[i].write_some(scripts[i].substr(sent[i], t.piece));
        if (sent[i] == scripts[i].size()) peers[i].shutdown_write();
      }
      peers[i].read_available();
      done = done && peers[i].ended();
    }
    return done;
  };
  ASSERT_TRUE(run_until(*loop, all_done, std::chrono::seconds(30)))
      << "a peer never saw its end of stream";
  for (int i = 0; i < kConns; ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    EXPECT_TRUE(peers[i].eof()) << "error " << peers[i].error();
    EXPECT_TRUE(script_for(i, t) + "bye\n" == peers[i].take()) << "bytes lost or out of order";
  }
  ASSERT_TRUE(run_until(*loop, [&] { return loop->size() == 0 && loop->lingering() == 0; }));
  // Closed means gone, while the loop (and its ring) still lives.
  EXPECT_TRUE(run_until(*loop, [&] { return !any_alive(server_ends); }))
      << "a socket the loop closed is still alive";
  EXPECT_EQ(kConns, met.closes);
  EXPECT_EQ(0, met.errors);
  peers.clear();
  loop.reset();
  EXPECT_EQ(before, open_descriptors()) << "descriptors left behind";
}

}  // namespace
