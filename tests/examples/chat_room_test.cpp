// The chat example's room log and members: a line said to the room is kept
// once, each member hears the room from its own place in it less its own
// lines, and what the room holds is bounded by what its slowest member may
// lag, however many members stop reading.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "asynchat/event_loop.h"
#include "chat_room.h"
#include "room_log.h"
#include "support/loop_runner.h"
#include "support/peer_socket.h"

namespace {

using test_support::peer_socket;
using test_support::run_until;

// A reader that counts what the log tells it.
struct counting_reader : room_log::reader {
  int grew = 0;
  int behind = 0;
  void log_grew() override { ++grew; }
  void fell_behind() override { ++behind; }
};

std::string copied(const room_log& log, room_log::offset from, room_log::offset to) {
  std::string out;
  log.copy(from, to, out);
  return out;
}

TEST(RoomLog, KeepsTheBlocksItsSlowestReaderHasNotPassed) {
  constexpr std::size_t block = room_log::block_size;
  room_log log({});
  std::string said;
  const auto say = [&](std::size_t n, char c) {
    said += std::string(n, c);
    log.append(std::string(n, c));
  };
  counting_reader slow, fast;
  const room_log::offset start = log.enter(&slow);
  log.enter(&fast);
  say(block - 10, 'a');
  say(3 * block, 'b');  // across block ends
  ASSERT_EQ(4 * block - 10, log.end());
  EXPECT_EQ(4 * block, log.bytes_held());
  EXPECT_EQ(said, copied(log, start, log.end()));
  // The fast reader passing blocks frees nothing while the slow one lags.
  log.advance(&fast, start, log.end());
  EXPECT_EQ(4 * block, log.bytes_held());
  // (where the slow reader moves, the bytes the log holds then)
  const std::vector<std::pair<room_log::offset, std::size_t>> steps = {
      {block - 1, 4 * block},
      {block, 3 * block},
      {3 * block + 5, block},
      {4 * block - 10, block},
  };
  room_log::offset at = start;
  for (const auto& [to, held] : steps) {
    SCOPED_TRACE(to);
    log.advance(&slow, at, to);
    at = to;
    EXPECT_EQ(held, log.bytes_held());
    EXPECT_EQ(said.substr(static_cast<std::size_t>(to)), copied(log, to, log.end()));
  }
  // Once nobody reads, all but the block being filled goes.
  say(2 * block, 'c');
  log.leave(&slow, at);
  log.leave(&fast, 4 * block - 10);
  EXPECT_EQ(block, log.bytes_held());
  EXPECT_EQ(0u, log.readers());
}

TEST(RoomLog, TellsAReaderEachTimeItsLagPassesAMark) {
  room_log log({1000, 100});
  counting_reader r;
  const room_log::offset start = log.enter(&r);
  // (bytes appended, the reader's fell_behind() calls so far)
  const std::vector<std::pair<std::size_t, int>> appends = {
      {60, 0}, {40, 0}, {1, 1}, {898, 1}, {1, 1}, {1, 2}, {5000, 2},
  };
  for (const auto& [n, calls] : appends) {
    log.append(std::string(n, 'x'));
    EXPECT_EQ(calls, r.behind) << "lag " << log.end() - start;
  }
  // Caught up, it is told again when it falls behind again; both marks at
  // once count twice.
  log.advance(&r, start, log.end());
  log.append(std::string(2000, 'y'));
  EXPECT_EQ(4, r.behind);
  log.leave(&r, log.end() - 2000);
}

TEST(RoomLog, WakesAWaitingReaderOncePerWait) {
  room_log log({});
  counting_reader waiting, busy;
  log.enter(&waiting);
  log.enter(&busy);
  log.wait(&waiting);
  log.append("one");
  EXPECT_EQ(0, waiting.grew) << "woken before wake_waiting()";
  log.wake_waiting();
  log.append("two");
  log.wake_waiting();
  EXPECT_EQ(1, waiting.grew);
  EXPECT_EQ(0, busy.grew);
  log.leave(&waiting, 0);
  log.leave(&busy, 0);
}

// A room on a loop, with members on socket pairs whose other ends the test
// holds.
class ChatRoom : public ::testing::Test {
 protected:
  ChatRoom() { room.start(loop); }

  // A member that chose nick; rcvbuf shrinks the test's end, so that the
  // member's output backs up quickly when the test does not read.
  peer_socket& join(const std::string& nick, int rcvbuf = 0) {
    int sv[2];
    EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    if (rcvbuf > 0) ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    members.push_back(loop.add(std::make_unique<chat_member>(sv[0], room)));
    peers.push_back(std::make_unique<peer_socket>(sv[1]));
    peer_socket& peer = *peers.back();
    EXPECT_TRUE(peer.write_all(loop, nick + "\n"));
    const std::string greeting = "* you are " + nick;
    EXPECT_TRUE(run_until(loop, [&] {
      peer.read_available();
      return peer.received.find(greeting) != std::string::npos;
    })) << peer.received;
    peer.take();
    return peer;
  }

  chat_room room;  // before the loop: it outlives the members
  asynchat::event_loop loop;
  std::vector<chat_member*> members;
  std::vector<std::unique_ptr<peer_socket>> peers;
};

TEST_F(ChatRoom, AMemberHearsTheRoomInOrderLessItsOwnLines) {
  peer_socket& ann = join("ann");
  peer_socket& bob = join("bob");
  peer_socket& cy = join("cy");
  chat_member* a = members[0];
  chat_member* b = members[1];
  // The joins were announced: let those lines arrive first.
  run_until(
      loop, [&] { return false; }, test_support::milliseconds(50));
  for (auto& p : peers) {
    p->read_available();
    p->take();
  }
  // Nobody reads while the room talks, so that ann's and bob's own lines
  // fall between lines they hear, not only at the end of what they heard.
  const std::vector<std::pair<chat_member*, std::string>> said = {
      {a, "a1"}, {a, "a2"}, {b, "b1"}, {a, "a3"}, {nullptr, "* notice"}, {b, "b2"}, {a, "a4"},
  };
  std::string to_ann, to_bob, to_cy;
  for (const auto& [who, text] : said) {
    room.broadcast(text, who);
    if (who != a) to_ann += text + "\r\n";
    if (who != b) to_bob += text + "\r\n";
    to_cy += text + "\r\n";
    if (text == "b1") {
      members[2]->say("for cy alone");  // between b1 and what follows
      to_cy += "for cy alone\r\n";
    }
  }
  for (auto* p : {&ann, &bob, &cy}) {
    const std::size_t want = p == &ann ? to_ann.size() : p == &bob ? to_bob.size() : to_cy.size();
    EXPECT_TRUE(p->read_at_least(loop, want));
  }
  EXPECT_EQ(to_ann, ann.take());
  EXPECT_EQ(to_bob, bob.take());
  EXPECT_EQ(to_cy, cy.take());
}

TEST_F(ChatRoom, StalledMembersShareTheLinesAndAreDroppedAtTheBound) {
  constexpr int stalled = 20;
  for (int i = 0; i < stalled; ++i) join("stalled" + std::to_string(i), 4096);
  peer_socket& reader = join("reader");
  const std::string line = std::string(200, 'x') + "\r\n";
  const std::size_t total = 3 * chat_member::hard_limit;
  std::size_t most_held = 0;
  std::string expected;
  for (std::size_t said = 0; said < total; said += line.size()) {
    room.broadcast(line.substr(0, line.size() - 2), nullptr);
    expected += line;
    most_held = std::max(most_held, room.log_bytes());
    // The reader keeps up, every 64 KiB; the others never read.
    if (expected.size() % (64 * 1024) >= line.size()) continue;
    EXPECT_TRUE(run_until(loop, [&] {
      reader.read_available();
      return reader.received.size() >= expected.size();
    }));
  }
  // A member is dropped in the loop turn after its lag passed the hard
  // limit: the log never held much more than that, for all twenty.
  EXPECT_LE(most_held, chat_member::hard_limit + 128 * 1024);
  EXPECT_GE(most_held, chat_member::hard_limit);
  EXPECT_TRUE(run_until(loop,
                        [&] {
                          reader.read_available();
                          return reader.received.size() >= expected.size() && room.size() == 1;
                        }))
      << room.size() << " members left";
  // The reader heard every line, and the news of the others being dropped.
  std::string lines, news;
  for (std::size_t at = 0; at < reader.received.size();) {
    const std::size_t end = reader.received.find('\n', at) + 1;
    const std::string one = reader.received.substr(at, end - at);
    (one.compare(0, 2, "* ") == 0 ? news : lines) += one;
    at = end;
  }
  EXPECT_EQ(expected, lines);
  EXPECT_NE(std::string::npos, news.find("dropped: too far behind")) << news;
  for (int i = 0; i < stalled; ++i) EXPECT_TRUE(peers[i]->read_to_end(loop)) << "member " << i;
  EXPECT_LE(room.log_bytes(), room_log::block_size);
}

}  // namespace
