// Lowering the process's descriptor limit for a test that runs out of
// descriptors on purpose.
#ifndef ASYNCHAT_TESTS_SUPPORT_FD_LIMIT_H_
#define ASYNCHAT_TESTS_SUPPORT_FD_LIMIT_H_

#include <sys/resource.h>

#include <algorithm>

namespace test_support {

// Sets the soft descriptor limit for its lifetime and restores the old one.
class fd_limit {
 public:
  explicit fd_limit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit next = saved_;
    next.rlim_cur = std::min(soft, saved_.rlim_max);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &next) == 0;
  }
  ~fd_limit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  fd_limit(const fd_limit&) = delete;
  fd_limit& operator=(const fd_limit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

}  // namespace test_support

#endif  // ASYNCHAT_TESTS_SUPPORT_FD_LIMIT_H_
