// Choosing the backend a loop waits on: the option, the ASYNCHAT_BACKEND
// environment variable behind the automatic choice, auto's fall back from
// io_uring when the kernel refuses rings (as a seccomp profile makes it),
// and what each backend offers for embedding. (The loop's own test files run
// once per backend; see tests/CMakeLists.txt.)
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "asynchat/event_loop.h"
#include "asynchat/log_writer.h"

namespace {

using asynchat::event_loop;
using backend = event_loop::backend_type;

// Sets ASYNCHAT_BACKEND for one test and puts back what was there.
class backend_env {
 public:
  explicit backend_env(const char* value) {
    if (const char* old = std::getenv(kName)) saved_ = old;
    if (value != nullptr) {
      ::setenv(kName, value, 1);
    } else {
      ::unsetenv(kName);
    }
  }
  ~backend_env() {
    if (saved_) {
      ::setenv(kName, saved_->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }
  backend_env(const backend_env&) = delete;
  backend_env& operator=(const backend_env&) = delete;

 private:
  static constexpr const char* kName = "ASYNCHAT_BACKEND";
  std::optional<std::string> saved_;
};

event_loop::options with(backend b) {
  event_loop::options o;
  o.backend = b;
  return o;
}

// Whether this build has the io_uring backend and the kernel gives it a
// ring.
bool ring_available() {
  try {
    return event_loop(with(backend::io_uring)).backend() == backend::io_uring;
  } catch (const std::exception&) {
    return false;
  }
}

bool ring_built() {
  try {
    event_loop loop(with(backend::io_uring));
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  } catch (const std::system_error&) {
    return true;
  }
}

struct choice_case {
  const char* env;  // nullptr: unset
  backend asked;
  backend got;
};

TEST(LoopBackend, TheOptionWinsAndAutomaticFollowsTheEnvironment) {
  const backend best = ring_available() ? backend::io_uring : backend::epoll;
  std::vector<choice_case> cases = {
      {nullptr, backend::automatic, backend::epoll},
      {"", backend::automatic, backend::epoll},
      {"auto", backend::automatic, best},
      {"epoll", backend::automatic, backend::epoll},
      {"poll", backend::automatic, backend::poll},
      {"poll", backend::epoll, backend::epoll},
      {"epoll", backend::poll, backend::poll},
      {"bogus", backend::poll, backend::poll},
  };
  if (ring_available()) {
    cases.push_back({"io_uring", backend::automatic, backend::io_uring});
    cases.push_back({"io_uring", backend::epoll, backend::epoll});
    cases.push_back({"poll", backend::io_uring, backend::io_uring});
  }
  for (const choice_case& c : cases) {
    SCOPED_TRACE(std::string("ASYNCHAT_BACKEND=") + (c.env != nullptr ? c.env : "(unset)") +
                 ", asked " + std::to_string(static_cast<int>(c.asked)));
    const backend_env env(c.env);
    event_loop loop(with(c.asked));
    EXPECT_EQ(c.got, loop.backend());
    if (c.asked == backend::automatic) {
      EXPECT_EQ(c.got, event_loop().backend());
    }
  }
}

TEST(LoopBackend, AnUnknownNameInTheEnvironmentIsRefusedWithTheNamesThereAre) {
  const backend_env env("epol");
  try {
    event_loop loop;
    FAIL() << "made a loop on " << static_cast<int>(loop.backend());
  } catch (const std::invalid_argument& e) {
    const std::string what = e.what();
    EXPECT_NE(std::string::npos, what.find("\"epol\"")) << what;
    const std::string names = ring_built() ? "epoll, io_uring, poll, auto" : "epoll, poll, auto";
    EXPECT_NE(std::string::npos, what.find(names)) << what;
  }
}

TEST(LoopBackend, ThePollLoopAloneHasNoDescriptorToEmbedWith) {
  EXPECT_GE(event_loop(with(backend::epoll)).descriptor(), 0);
  EXPECT_EQ(-1, event_loop(with(backend::poll)).descriptor());
  if (ring_available()) {
    EXPECT_GE(event_loop(with(backend::io_uring)).descriptor(), 0);
  }
}

// In a child: io_uring_setup fails with code (a seccomp filter, as container
// runtimes install), standard error is a pipe. The child's exit status says
// what its loops got; the parent gets what it wrote.
struct refused_ring_run {
  int status = -1;
  std::string stderr_text;
};

void refuse_ring_setup(int code) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(code) & 0xffff)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    ::_exit(20);
  }
}

// Exit status: 0 when two auto loops fell back to epoll and an explicit
// io_uring loop was refused with code; otherwise which check failed.
[[noreturn]] void child_with_refused_ring(int code) {
  refuse_ring_setup(code);
  ::setenv("ASYNCHAT_BACKEND", "auto", 1);
  int result = 0;
  try {
    if (event_loop().backend() != backend::epoll) result = 1;
    if (event_loop().backend() != backend::epoll) result = 2;
    try {
      event_loop refused(with(backend::io_uring));
      result = 3;
    } catch (const std::system_error& e) {
      if (e.code().value() != code) result = 4;
    }
  } catch (...) {
    result = 5;
  }
  asynchat::standard_error().finish(std::chrono::seconds(10));
  ::_exit(result);
}

refused_ring_run run_with_refused_ring(int code) {
  refused_ring_run run;
  int err_pipe[2];
  if (::pipe(err_pipe) != 0) return run;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(err_pipe[1], 2);
    child_with_refused_ring(code);
  }
  ::close(err_pipe[1]);
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(err_pipe[0], buf, sizeof buf)) > 0) {
    run.stderr_text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(err_pipe[0]);
  int status = 0;
  if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
  }
  return run;
}

TEST(LoopBackend, AutoFallsBackToEpollWithOneLineWhenRingsAreRefused) {
  if (!ring_built()) GTEST_SKIP() << "this build has no io_uring backend";
  // EPERM: kernel.io_uring_disabled or a seccomp profile; ENOSYS: a kernel
  // without io_uring, or a profile that hides it.
  for (const int code : {EPERM, ENOSYS}) {
    SCOPED_TRACE(std::strerror(code));
    const refused_ring_run run = run_with_refused_ring(code);
    EXPECT_EQ(0, run.status) << run.stderr_text;
    const std::string line = std::string("asynchat: io_uring unavailable (io_uring_setup: ") +
                             std::strerror(code) + "); using epoll\n";
    EXPECT_EQ(line, run.stderr_text);
  }
}

TEST(LoopBackend, TheClockOptionDrivesTheTimers) {
  static std::chrono::steady_clock::time_point now{std::chrono::hours(5)};
  event_loop::options o;
  o.clock = [] { return now; };
  event_loop loop(o);
  int fired = 0;
  loop.call_after(std::chrono::hours(1), [&] { ++fired; });
  loop.run_once(0);
  EXPECT_EQ(0, fired);
  now += std::chrono::hours(1);
  EXPECT_EQ(0, loop.next_timeout_ms());
  loop.run_once(0);
  EXPECT_EQ(1, fired);
}

}  // namespace
