// Debug tracing: where traces go, how they are formatted, and the
// ASYNCHAT_DEBUG switch read at start-up (checked in a fresh copy of this test
// binary, since the switch is read only once per process).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "asynchat/asynchat.h"
#include "asynchat/debug.h"
#include "trace.h"

extern char** environ;

namespace {

// A memory stream that collects what is written to it.
class memory_stream {
 public:
  memory_stream() : stream_(::open_memstream(&buf_, &len_)) {}
  ~memory_stream() {
    std::fclose(stream_);
    std::free(buf_);
  }
  FILE* get() const { return stream_; }
  std::string text() {
    std::fflush(stream_);
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  std::size_t len_ = 0;
  FILE* stream_;
};

// Restores the trace stream the test started with.
class stream_guard {
 public:
  stream_guard() : saved_(asynchat::set_debug_stream(nullptr)) {
    asynchat::set_debug_stream(saved_);
  }
  ~stream_guard() { asynchat::set_debug_stream(saved_); }

 private:
  FILE* saved_;
};

TEST(Debug, SetStreamReturnsThePreviousOne) {
  stream_guard guard;
  memory_stream first;
  memory_stream second;
  FILE* original = asynchat::set_debug_stream(first.get());
  EXPECT_EQ(first.get(), asynchat::set_debug_stream(second.get()));
  EXPECT_EQ(second.get(), asynchat::set_debug_stream(nullptr));
  EXPECT_EQ(nullptr, asynchat::set_debug_stream(original));
}

TEST(Debug, TracesGoToTheCurrentStreamFormattedAsPrintf) {
  stream_guard guard;
  memory_stream first;
  memory_stream second;
  asynchat::set_debug_stream(first.get());
  srv_internal_dbgprintf("%d: sending %d bytes\n", 7, 512);
  srv_internal_dbgprintf("[%s|%-4s|%x|%%]", "ab", "c", 255);
  asynchat::set_debug_stream(second.get());
  srv_internal_dbgprintf("%d", -3);
  // Each trace on a line of its own, whether or not its format ends one.
  EXPECT_EQ("7: sending 512 bytes\n[ab|c   |ff|%]\n", first.text());
  EXPECT_EQ("-3\n", second.text());
}

TEST(Debug, NullStreamTurnsTracingOff) {
  stream_guard guard;
  memory_stream before;
  asynchat::set_debug_stream(before.get());
  asynchat::set_debug_stream(nullptr);
  EXPECT_FALSE(asynchat::detail::trace_enabled());
  srv_internal_dbgprintf("lost %d\n", 1);
  async_chat ch;
  ch.readable();
  int evaluated = 0;
  ASYNCHAT_TRACE("%d", ++evaluated);
  EXPECT_EQ(0, evaluated);  // arguments of a disabled trace are not evaluated
  EXPECT_EQ("", before.text());

  asynchat::set_debug_stream(before.get());
  EXPECT_TRUE(asynchat::detail::trace_enabled());
  ASYNCHAT_TRACE("%d", ++evaluated);
  EXPECT_EQ(1, evaluated);
  EXPECT_EQ("1\n", before.text());
}

// --- the ASYNCHAT_DEBUG switch, in a child process

const char kChildMode[] = "ASYNCHAT_DEBUG_TEST_CHILD";
const char kChildRan[] = "child ran\n";

// Runs only inside the child started below: traces once through the library
// and once directly, and marks on standard error that it ran.
TEST(DebugChild, TracesOnce) {
  if (std::getenv(kChildMode) == nullptr)
    GTEST_SKIP() << "runs only as a child of DebugEnvironment";
  std::fputs(kChildRan, stderr);
  std::fflush(stderr);
  srv_internal_dbgprintf("child trace %d %s\n", 42, "ok");
  async_chat ch;
  ch.readable();
  std::fflush(stderr);
}

// The environment of this process without the variables the child gets anew.
std::vector<std::string> child_environment(const char* debug_value) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("ASYNCHAT_DEBUG=", 0) == 0 || entry.rfind(kChildMode, 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back(std::string(kChildMode) + "=1");
  if (debug_value != nullptr) env.push_back(std::string("ASYNCHAT_DEBUG=") + debug_value);
  return env;
}

// Reads fd until end of stream or the deadline.
std::string read_until_end(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string out;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Waits for the child to end; false if it is still running at the deadline.
// (Its standard error may reach end of stream a moment before it can be reaped.)
bool reaped_before(pid_t pid, int* status, std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, status, WNOHANG) == pid) return true;
    ::usleep(2000);
  }
  return false;
}

struct child_result {
  bool exited_cleanly = false;
  std::string stderr_text;
};

// Runs this test binary's DebugChild test with ASYNCHAT_DEBUG set to
// debug_value (unset when nullptr) and returns what it wrote to standard error.
child_result run_child(const char* debug_value) {
  std::vector<std::string> env = child_environment(debug_value);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=DebugChild.TracesOnce";
  char* argv[] = {exe.data(), filter.data(), nullptr};

  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err_pipe[1], 2);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) ::dup2(null_fd, 1);
    ::execve(exe.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  child_result result;
  if (pid < 0) {
    ::close(err_pipe[0]);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  result.stderr_text = read_until_end(err_pipe[0], deadline);
  ::close(err_pipe[0]);
  int status = 0;
  if (!reaped_before(pid, &status, deadline)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return result;
  }
  result.exited_cleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

struct environment_case {
  const char* debug_value;  // nullptr: unset
  bool traces;
};

TEST(DebugEnvironment, NonEmptyAsynchatDebugTracesToStandardError) {
  const std::string traces = "child trace 42 ok\nasync_chat::readable() buffer.length(): 0";
  const std::vector<environment_case> cases = {
      {"1", true}, {"yes", true}, {"", false}, {nullptr, false}};
  for (const environment_case& c : cases) {
    SCOPED_TRACE(c.debug_value == nullptr ? "unset" : std::string("\"") + c.debug_value + "\"");
    const child_result child = run_child(c.debug_value);
    ASSERT_TRUE(child.exited_cleanly) << child.stderr_text;
    ASSERT_NE(std::string::npos, child.stderr_text.find(kChildRan)) << child.stderr_text;
    const std::string& text = child.stderr_text;
    if (c.traces) {
      EXPECT_NE(std::string::npos, text.find(std::string(kChildRan) + traces)) << text;
    } else {
      EXPECT_EQ(std::string::npos, text.find("child trace")) << text;
      EXPECT_EQ(std::string::npos, text.find("async_chat::readable()")) << text;
    }
  }
}

}  // namespace
