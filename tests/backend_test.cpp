// Choosing the backend a loop waits on: the option, the ASYNCHAT_BACKEND
// environment variable behind the automatic choice, and what each backend
// offers for embedding. (The loop's own test files run once per backend; see
// tests/CMakeLists.txt.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "asynchat/event_loop.h"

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

struct choice_case {
  const char* env;  // nullptr: unset
  backend asked;
  backend got;
};

TEST(LoopBackend, TheOptionWinsAndAutomaticFollowsTheEnvironment) {
  const std::vector<choice_case> cases = {
      {nullptr, backend::automatic, backend::epoll}, {"", backend::automatic, backend::epoll},
      {"auto", backend::automatic, backend::epoll},  {"epoll", backend::automatic, backend::epoll},
      {"poll", backend::automatic, backend::poll},   {"poll", backend::epoll, backend::epoll},
      {"epoll", backend::poll, backend::poll},       {"bogus", backend::poll, backend::poll},
  };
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
    EXPECT_NE(std::string::npos, what.find("epoll, poll, auto")) << what;
  }
}

TEST(LoopBackend, OnlyTheEpollLoopHasADescriptorToEmbedWith) {
  EXPECT_GE(event_loop(with(backend::epoll)).descriptor(), 0);
  EXPECT_EQ(-1, event_loop(with(backend::poll)).descriptor());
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
