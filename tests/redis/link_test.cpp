// The Redis links against a real redis-server on loopback: pipelined
// commands and their replies (errors and nil among them), publish and
// subscribe, and a server killed and started again on the same port while
// both links are in use. Skipped when redis-server is not installed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "asynchat/event_loop.h"
#include "redis_command_link.h"
#include "redis_server.h"
#include "redis_subscriber.h"
#include "support/loop_runner.h"

namespace {

using redis::milliseconds;
using redis::outcome;

// What a link told its owner.
struct link_log {
  int ups = 0;
  std::vector<std::string> downs;
  std::vector<redis::link_losses> losses;
  std::vector<milliseconds> retries;

  redis::link_events events() {
    return {[this](const std::string& why) { downs.push_back(why); },
            [this](const redis::link_losses& l) {
              ++ups;
              losses.push_back(l);
            },
            [this](const std::string&, milliseconds delay) { retries.push_back(delay); }};
  }
};

class RedisLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test_redis::redis_server::binary().empty()) {
      GTEST_SKIP() << "redis-server is not installed (Debian: redis-server)";
    }
    ASSERT_TRUE(server_.start()) << "redis-server did not start";
  }

  redis::command_options options() const {
    redis::command_options o;
    o.host = "127.0.0.1";
    o.port = server_.port();
    o.ping_interval = milliseconds(100);
    // Generous: a loaded machine must not fail a link that works.
    o.reply_timeout = milliseconds(5000);
    o.connect_timeout = milliseconds(5000);
    o.backoff_initial = milliseconds(50);
    o.backoff_max = milliseconds(400);
    return o;
  }

  template <typename Done>
  bool run_until(Done done, milliseconds limit = milliseconds(20000)) {
    return test_support::run_until(loop_, done, limit);
  }

  test_redis::redis_server server_;
  asynchat::event_loop loop_;
};

TEST_F(RedisLink, PipelinedCommandsAreAnsweredInOrder) {
  redis::redis_command_link link(loop_, options());
  link.start();
  ASSERT_TRUE(run_until([&] { return link.is_up(); })) << link.last_error();

  const std::string big(100000, 'x');
  struct case_ {
    std::vector<std::string> args;
    std::string reply;  // as describe() gives it; a final '*' matches any rest
  };
  const std::vector<case_> cases = {
      {{"SET", "k", "v"}, "+OK"},
      {{"GET", "k"}, "\"v\""},
      {{"GET", "missing"}, "nil"},
      {{"INCR", "n"}, ":1"},
      {{"INCR", "n"}, ":2"},
      {{"RPUSH", "l", "a", "b\r\nc"}, ":2"},
      {{"LRANGE", "l", "0", "-1"}, "[\"a\", \"b\\x0d\\x0ac\"]"},
      {{"MGET", "k", "missing"}, "[\"v\", nil]"},
      {{"HGETALL", "nothing"}, "[]"},
      {{"INCR", "l"}, "-WRONGTYPE Operation against a key holding the wrong kind of value"},
      {{"NOSUCHCOMMAND"}, "-ERR unknown command 'NOSUCHCOMMAND'*"},
      {{"SET", "big", big}, "+OK"},
      {{"STRLEN", "big"}, ":100000"},
      {{"GET", "big"}, "\"" + big + "\""},
      {{"PING"}, "+PONG"},
  };
  std::vector<std::string> got;
  for (const case_& c : cases) {
    link.command(c.args, [&](outcome o, const redis::resp_value& reply) {
      got.push_back(o == outcome::replied ? reply.describe() : "(not replied)");
    });
  }
  // Every command is written before the first reply comes back.
  EXPECT_EQ(cases.size(), link.in_flight());
  ASSERT_TRUE(run_until([&] { return got.size() == cases.size(); }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].args[0]);
    const std::string& want = cases[i].reply;
    if (want.back() == '*') {
      EXPECT_EQ(want.substr(0, want.size() - 1), got[i].substr(0, want.size() - 1));
    } else {
      EXPECT_EQ(want, got[i]);
    }
  }
  EXPECT_EQ(0u, link.in_flight());
  EXPECT_TRUE(link.is_up());
}

TEST_F(RedisLink, PublishedMessagesReachTheSubscriberInOrder) {
  std::vector<std::string> got;
  redis::redis_subscriber sub(loop_, options(), [&](const redis::message& m) {
    got.push_back(m.pattern + "|" + m.channel + "|" + m.payload);
  });
  sub.subscribe("room:a");
  sub.subscribe("hall");
  sub.psubscribe("room:*");
  redis::redis_command_link pub(loop_, options());
  sub.start();
  pub.start();
  ASSERT_TRUE(run_until([&] { return sub.is_up() && pub.is_up(); }));

  // More than the pipeline takes at once: the rest waits in the outbox.
  const int n = 1500;
  std::vector<long long> receivers;
  for (int i = 0; i < n; ++i) {
    pub.publish("room:a", "line " + std::to_string(i), [&](outcome o, const redis::resp_value& r) {
      receivers.push_back(o == outcome::replied ? r.integer : -1);
    });
  }
  EXPECT_EQ(1024u, pub.in_flight());
  EXPECT_EQ(static_cast<std::size_t>(n - 1024), pub.queued());
  pub.publish("room:b", "the pattern only");
  ASSERT_TRUE(run_until([&] { return got.size() == 2 * n + 1; }));
  ASSERT_TRUE(run_until([&] { return receivers.size() == n; }));
  std::vector<std::string> want;
  for (int i = 0; i < n; ++i) {
    const std::string line = "line " + std::to_string(i);
    want.push_back("|room:a|" + line);
    want.push_back("room:*|room:a|" + line);
  }
  want.push_back("room:*|room:b|the pattern only");
  EXPECT_EQ(want, got);
  // A subscription by channel and one by pattern on one connection: two.
  EXPECT_EQ(std::vector<long long>(n, 2), receivers);

  // What is published after an unsubscribe is not handed out.
  got.clear();
  sub.unsubscribe("room:a");
  sub.punsubscribe("room:*");
  pub.publish("room:a", "late");
  pub.publish("hall", "after");
  ASSERT_TRUE(run_until([&] { return !got.empty(); }));
  EXPECT_EQ(std::vector<std::string>{"|hall|after"}, got);
}

TEST_F(RedisLink, AServerKilledAndRestartedGetsTheQueueInOrderAndTheLossesAreReported) {
  redis::command_options o = options();
  o.outbox.max_commands = 20;
  link_log pub_log;
  link_log sub_log;
  std::vector<std::string> got;
  redis::redis_command_link pub(loop_, o, pub_log.events());
  redis::redis_subscriber sub(
      loop_, o, [&](const redis::message& m) { got.push_back(m.payload); }, sub_log.events());
  sub.subscribe("chat");
  pub.start();
  sub.start();
  ASSERT_TRUE(run_until([&] { return pub.is_up() && sub.is_up(); }));

  // A command in flight when the server dies: its reply never comes.
  std::vector<outcome> blocked;
  pub.command({"BLPOP", "never", "0"},
              [&](outcome r, const redis::resp_value&) { blocked.push_back(r); });
  server_.kill();
  ASSERT_TRUE(run_until([&] { return !pub.is_up() && !sub.is_up(); }));
  EXPECT_EQ(std::vector<outcome>{outcome::unanswered}, blocked);

  // While it is away: 30 commands for an outbox of 20. The oldest ten go,
  // each told so at once.
  std::vector<std::string> outcomes(30);
  for (int i = 0; i < 30; ++i) {
    pub.command({"RPUSH", "log", std::to_string(i)},
                [&outcomes, i](outcome r, const redis::resp_value& reply) {
                  outcomes[i] = r == outcome::dropped   ? "dropped"
                                : r == outcome::replied ? reply.describe()
                                                        : "unanswered";
                });
  }
  EXPECT_EQ(20u, pub.queued());
  EXPECT_EQ(10u, pub.dropped());
  for (int i = 0; i < 10; ++i) EXPECT_EQ("dropped", outcomes[i]) << i;

  // Refused connects, each after a longer wait: 50, 100, 200, 400, 400 ms
  // at most, and at least half of that.
  ASSERT_TRUE(run_until([&] { return pub_log.retries.size() >= 5; }));
  milliseconds ceiling(50);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_GE(pub_log.retries[i], ceiling / 2) << "retry " << i;
    EXPECT_LE(pub_log.retries[i], ceiling) << "retry " << i;
    ceiling = std::min(ceiling * 2, milliseconds(400));
  }
  // Down once, however many attempts fail.
  EXPECT_EQ(1u, pub_log.downs.size());
  EXPECT_EQ(1u, sub_log.downs.size());

  ASSERT_TRUE(server_.start()) << "redis-server did not start again";
  ASSERT_TRUE(run_until([&] { return pub_log.ups == 2 && sub_log.ups == 2; }));
  EXPECT_EQ(10u, pub_log.losses.back().dropped);
  EXPECT_EQ(1u, pub_log.losses.back().unanswered);

  // The twenty that waited went out in order.
  std::string list;
  pub.command({"LRANGE", "log", "0", "-1"},
              [&](outcome, const redis::resp_value& reply) { list = reply.describe(); });
  ASSERT_TRUE(run_until([&] { return !list.empty(); }));
  std::string want = "[";
  for (int i = 10; i < 30; ++i)
    want += std::string(i > 10 ? ", " : "") + "\"" + std::to_string(i) + "\"";
  EXPECT_EQ(want + "]", list);
  for (int i = 10; i < 30; ++i) EXPECT_EQ(":" + std::to_string(i - 9), outcomes[i]) << i;

  // The subscriber subscribed again.
  long long receivers = -1;
  pub.publish("chat", "after the restart",
              [&](outcome, const redis::resp_value& reply) { receivers = reply.integer; });
  ASSERT_TRUE(run_until([&] { return !got.empty() && receivers >= 0; }));
  EXPECT_EQ(std::vector<std::string>{"after the restart"}, got);
  EXPECT_EQ(1, receivers);
}

// Shared state is declared before the loop, so a link may be destroyed after
// it: then it only queues, and its destructor must not touch the loop.
TEST_F(RedisLink, ALinkMayOutliveItsLoop) {
  auto loop = std::make_unique<asynchat::event_loop>();
  redis::redis_command_link up(*loop, options());
  redis::command_options nowhere = options();
  nowhere.port = test_redis::free_port();
  redis::redis_command_link waiting(*loop, nowhere);
  redis::redis_subscriber sub(*loop, options(), nullptr);
  up.start();
  waiting.start();
  sub.start();
  ASSERT_TRUE(test_support::run_until(
      *loop, [&] { return up.is_up() && sub.is_up() && waiting.reconnects() > 0; },
      milliseconds(20000)));
  loop.reset();
  EXPECT_TRUE(up.command({"PING"}));
  EXPECT_EQ(1u, up.queued());
  sub.subscribe("later");
}

}  // namespace
