// Capturing what the library writes: standard error at descriptor level (the
// handlers' default messages, reports of escaped exceptions) and the trace
// stream.
#ifndef ASYNCHAT_TESTS_SUPPORT_CAPTURE_H_
#define ASYNCHAT_TESTS_SUPPORT_CAPTURE_H_

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "asynchat/debug.h"

namespace test_support {

// Captures what is written to descriptor 2 while it lives; text() returns it.
class stderr_capture {
 public:
  stderr_capture() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    std::snprintf(path_, sizeof path_, "/tmp/asynchat-stderr-XXXXXX");
    file_ = ::mkstemp(path_);
    ::dup2(file_, 2);
  }
  ~stderr_capture() {
    restore();
    ::close(file_);
  }
  std::string text() {
    restore();
    std::string out;
    char buf[4096];
    ::lseek(file_, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(file_, buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
    ::unlink(path_);
  }
  int saved_ = -1;
  int file_ = -1;
  char path_[64];
};

// Sends traces to a memory stream while it lives; text() returns them.
class trace_capture {
 public:
  trace_capture() : stream_(::open_memstream(&buf_, &len_)) {
    previous_ = asynchat::set_debug_stream(stream_);
  }
  ~trace_capture() {
    asynchat::set_debug_stream(previous_);
    std::fclose(stream_);
    std::free(buf_);
  }
  std::string text() {
    std::fflush(stream_);
    return std::string(buf_, len_);
  }
  void clear() {
    std::fflush(stream_);
    std::rewind(stream_);
    std::fflush(stream_);
    len_ = 0;
  }

 private:
  char* buf_ = nullptr;
  std::size_t len_ = 0;
  FILE* stream_;
  FILE* previous_;
};

}  // namespace test_support

#endif  // ASYNCHAT_TESTS_SUPPORT_CAPTURE_H_
