// A scratch path for a Unix-domain socket, unique to the test process.
#ifndef ASYNCHAT_TESTS_SUPPORT_UNIX_PATH_H_
#define ASYNCHAT_TESTS_SUPPORT_UNIX_PATH_H_

#include <unistd.h>

#include <string>

namespace test_support {

// A unique path for a Unix-domain socket, removed again by the destructor.
class unix_path {
 public:
  unix_path() {
    static int counter = 0;
    path_ = "/tmp/asynchat-loop-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    ::unlink(path_.c_str());
  }
  ~unix_path() { ::unlink(path_.c_str()); }
  unix_path(const unix_path&) = delete;
  unix_path& operator=(const unix_path&) = delete;
  const std::string& str() const { return path_; }

 private:
  std::string path_;
};

}  // namespace test_support

#endif  // ASYNCHAT_TESTS_SUPPORT_UNIX_PATH_H_
