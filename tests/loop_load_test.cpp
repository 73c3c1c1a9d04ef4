// Load over loopback TCP: a thousand connections open at once, each
// exchanging lines of many sizes with an echo server; every byte that comes
// back is checked. The clients run on the server's loop, or on a loop of
// their own in a second thread.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "support/bytes.h"
#include "support/chat_server.h"
#include "support/fd_limit.h"
#include "support/loop_runner.h"
#include "support/scripted_chat.h"

namespace {

using asynchat::event_loop;
using namespace test_support;

constexpr int kConnections = 1000;
constexpr int kLines = 20;
// Connections opened per loop iteration, so that the listener's backlog is
// never the limit.
constexpr int kConnectsPerIteration = 100;

std::string line_for(int client, int line) {
  const std::size_t size = 1 + static_cast<std::size_t>((client * 131 + line * 977) % 3000);
  return pattern(size, static_cast<unsigned>(client * kLines + line));
}

// The clients' side: opens the connections, waits until all are up, then has
// each send its lines and check the echoes, then "QUIT" for a "BYE" and the
// server's close.
class client_fleet {
 public:
  client_fleet(event_loop& loop, uint16_t port) : loop_(loop), port_(port) {}

  // Opens the next batch of connections; false once all are open.
  bool open_more() {
    for (int i = 0; i < kConnectsPerIteration && opened_ < kConnections; ++i) open_one(opened_++);
    return opened_ < kConnections;
  }
  bool finished() const { return done_ + failed_ == kConnections; }

  int connected_at_once = 0;
  int done_count() const { return done_; }
  std::string failures;

 private:
  void open_one(int id) {
    auto client = std::make_unique<scripted_chat>();
    auto next = std::make_shared<int>(0);
    client->on_connect = [this](scripted_chat&) {
      if (++connected_ == kConnections) start_all();
    };
    client->on_line = [this, id, next](scripted_chat& self, const std::string& line) {
      check_line(self, id, *next, line);
      ++*next;
    };
    client->on_close = [this, id, next](scripted_chat&) {
      if (*next == kLines + 1) {
        ++done_;
      } else {
        fail(id, "closed after " + std::to_string(*next) + " replies");
      }
    };
    client->on_error = [this, id](scripted_chat&, int code) { fail(id, std::strerror(code)); };
    clients_.push_back(loop_.add(std::move(client)));
    if (!clients_.back()->connect("127.0.0.1", port_)) fail(id, "connect failed");
  }
  // Runs inside the last client's handle_connect(): sending on the other
  // channels of the same loop is allowed from there.
  void start_all() {
    connected_at_once = connected_;
    for (std::size_t id = 0; id < clients_.size(); ++id) {
      for (int i = 0; i < kLines; ++i) clients_[id]->send(line_for(static_cast<int>(id), i) + "\n");
      clients_[id]->send("QUIT\n");
    }
  }
  void check_line(scripted_chat& self, int id, int index, const std::string& line) {
    const std::string want = index < kLines ? line_for(id, index) : "BYE";
    if (line != want) {
      fail(id, "reply " + std::to_string(index) + " differs");
      self.close();
    }
  }
  void fail(int id, const std::string& what) {
    ++failed_;
    if (failures.size() < 2000) failures += "client " + std::to_string(id) + ": " + what + "; ";
  }

  event_loop& loop_;
  uint16_t port_;
  // Valid while the clients are open: they close only at the very end.
  std::vector<scripted_chat*> clients_;
  int opened_ = 0;
  int connected_ = 0;
  int done_ = 0;
  int failed_ = 0;
};

void setup_echo(scripted_chat& c) {
  c.on_line = [](scripted_chat& self, const std::string& line) {
    if (line == "QUIT") {
      self.send("BYE\n");
      self.close_after_output();
    } else {
      self.send(line + "\n");
    }
  };
  c.on_close = [](scripted_chat&) {};
}

// Enough descriptors for both ends of every connection.
rlim_t descriptors_needed() {
  return 2 * kConnections + 256;
}

bool have_descriptors() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_max >= descriptors_needed();
}

// The soft limit to run with: the current one, raised if it is too low.
rlim_t enough_descriptors() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  return std::max(lim.rlim_cur, descriptors_needed());
}

void report(const char* name, std::chrono::steady_clock::duration took) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  std::printf("%s: %d connections x %d lines verified in %lld ms\n", name, kConnections, kLines,
              static_cast<long long>(ms));
}

TEST(LoopLoad, ThousandConnectionsOnOneLoopExchangeLinesIntact) {
  if (!have_descriptors()) GTEST_SKIP() << "descriptor limit below " << descriptors_needed();
  const fd_limit limit(enough_descriptors());
  const auto start = std::chrono::steady_clock::now();
  event_loop loop;
  chat_server server(loop, setup_echo);
  ASSERT_TRUE(server.listen_tcp());
  client_fleet fleet(loop, server.port());
  ASSERT_TRUE(run_until(
      loop, [&] { return !fleet.open_more(); }, kDeadline, 0));
  ASSERT_TRUE(run_until(
      loop, [&] { return fleet.finished(); }, std::chrono::seconds(40), 10));
  EXPECT_EQ("", fleet.failures);
  EXPECT_EQ(kConnections, fleet.done_count());
  EXPECT_EQ(kConnections, fleet.connected_at_once);
  EXPECT_EQ(static_cast<std::size_t>(kConnections), server.records.size());
  ASSERT_TRUE(run_until(loop, [&] { return loop.size() == 1 && loop.lingering() == 0; }));
  report("one loop", std::chrono::steady_clock::now() - start);
}

TEST(LoopLoad, ThousandConnectionsFromAClientThreadExchangeLinesIntact) {
  if (!have_descriptors()) GTEST_SKIP() << "descriptor limit below " << descriptors_needed();
  const fd_limit limit(enough_descriptors());
  const auto start = std::chrono::steady_clock::now();
  event_loop server_loop;
  chat_server server(server_loop, setup_echo);
  ASSERT_TRUE(server.listen_tcp());
  const uint16_t port = server.port();

  std::string client_failures;
  int done = 0;
  bool finished = false;
  std::thread client_thread([&] {
    event_loop loop;
    client_fleet fleet(loop, port);
    finished = run_until(
                   loop, [&] { return !fleet.open_more(); }, kDeadline, 0) &&
               run_until(
                   loop, [&] { return fleet.finished(); }, std::chrono::seconds(40), 10);
    client_failures = fleet.failures;
    done = fleet.done_count();
    server_loop.stop();
  });
  server_loop.run();
  client_thread.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ("", client_failures);
  EXPECT_EQ(kConnections, done);
  EXPECT_EQ(static_cast<std::size_t>(kConnections), server.records.size());
  report("client thread", std::chrono::steady_clock::now() - start);
}

}  // namespace
