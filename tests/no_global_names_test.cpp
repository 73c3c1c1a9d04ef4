// Compiled with ASYNCHAT_NO_GLOBAL_NAMES (see tests/CMakeLists.txt): every
// public header then leaves the global namespace to the application, which
// may declare classes of the library's names there, and the library is still
// whole through asynchat::. Were any header to declare one of these names
// globally, this file would not compile.
#ifndef ASYNCHAT_NO_GLOBAL_NAMES
#error "this test must be compiled with ASYNCHAT_NO_GLOBAL_NAMES"
#endif

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <type_traits>

#include "asynchat/asynchat.h"
#include "asynchat/debug.h"
#include "asynchat/dispatcher.h"
#include "asynchat/event_loop.h"
#include "asynchat/testing.h"

// The application's own classes, under the names the library keeps in its
// namespace.
class dispatcher {
 public:
  const char* owner() const { return "application"; }
};
class async_chat : public dispatcher {};
struct producer {
  int chunks = 0;
};
struct simple_producer : producer {};
struct event_loop {
  bool running = false;
};
struct listen_options {
  int queue = 0;
};
// Names the library once declared globally on the way to asynchat::.
int srv_set_debug_stream = 0;
int asynchat_testing = 0;

namespace {

static_assert(!std::is_same_v<::dispatcher, asynchat::dispatcher>);
static_assert(!std::is_same_v<::async_chat, asynchat::async_chat>);
static_assert(!std::is_same_v<::producer, asynchat::producer>);
static_assert(!std::is_same_v<::simple_producer, asynchat::simple_producer>);
static_assert(!std::is_same_v<::event_loop, asynchat::event_loop>);
static_assert(!std::is_same_v<::listen_options, asynchat::listen_options>);

// Answers each line with its length in a simple_producer; "QUIT" closes.
class length_channel : public asynchat::async_chat {
 public:
  explicit length_channel(int fd) : asynchat::async_chat(fd) { set_terminator("\n"); }
  void collect_incoming_data(const std::string& data) override { line_ += data; }
  void found_terminator() override {
    if (line_ == "QUIT") {
      send(static_cast<asynchat::producer*>(nullptr));
    } else {
      send(new asynchat::simple_producer(std::to_string(line_.size()) + "\n"));
    }
    line_.clear();
  }
  void handle_close() override {}

 private:
  std::string line_;
};

TEST(NoGlobalNames, TheApplicationsClassesStandBesideTheLibrarys) {
  const async_chat mine;
  EXPECT_STREQ("application", mine.owner());
  EXPECT_EQ(0, producer{}.chunks + simple_producer{}.chunks + listen_options{}.queue);
  EXPECT_FALSE(event_loop{}.running);
  EXPECT_EQ(0, srv_set_debug_stream + asynchat_testing);
}

TEST(NoGlobalNames, QualifiedNamesServeAChannelOnALoop) {
  int sv[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv));
  asynchat::event_loop loop;
  asynchat::dispatcher* channel = loop.add(std::make_unique<length_channel>(sv[0]));
  ASSERT_NE(nullptr, channel);
  EXPECT_EQ(&loop, channel->loop());
  EXPECT_GT(asynchat::listen_options{}.backlog, 0);

  const std::string request = "four\nQUIT\n";
  ASSERT_EQ(static_cast<ssize_t>(request.size()), ::write(sv[1], request.data(), request.size()));
  // Until the channel's close reaches the test's end, in bounded time.
  std::string reply;
  bool eof = false;
  for (int i = 0; i < 1000 && !eof; ++i) {
    loop.run_once(10);
    char buf[64];
    for (ssize_t n; !eof && (n = ::read(sv[1], buf, sizeof buf)) >= 0;) {
      if (n == 0) eof = true;
      reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(sv[1]);
  EXPECT_TRUE(eof);
  EXPECT_EQ("4\n", reply);
  EXPECT_EQ(0u, loop.size());
}

TEST(NoGlobalNames, QualifiedTestingAidAndDebugHooks) {
  FILE* previous = asynchat::set_debug_stream(nullptr);
  EXPECT_EQ(nullptr, asynchat::set_debug_stream(previous));
  // The trace hook stays global, so that a program can define its own.
  void (*hook)(const char*, ...) = &asynchat::srv_internal_dbgprintf;
  EXPECT_EQ(hook, &::srv_internal_dbgprintf);

  const auto result = asynchat::testing::check_splits<length_channel>(
      "ab\nQUIT\n", [](int fd) { return std::make_unique<length_channel>(fd); }, nullptr);
  EXPECT_TRUE(result.ok) << result.describe();
  EXPECT_EQ("2\n", result.whole.written);
  EXPECT_TRUE(result.whole.closed);
}

}  // namespace
