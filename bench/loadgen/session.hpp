// One client connection driven by the Loop. Subclasses implement a workload:
// they get complete CRLF lines (or raw bytes) and queue output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace loadgen {

class Session {
 public:
  explicit Session(int fd) : fd_(fd) {}
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  int fd() const { return fd_; }
  virtual void start() = 0;
  void on_readable(char* scratch, std::size_t cap);
  virtual void on_writable() { flush(); }
  bool wants_write() const { return out_off_ < out_.size() || wants_more_output(); }
  bool closed() const { return done_ || failed_; }   // the loop may drop it
  virtual bool settled() const { return closed(); }  // counts as finished for a run
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

  // Shared by the Loop so that epoll_ctl is only called when interest changes.
  uint32_t registered = 0;
  bool tracked = false;

 protected:
  void queue(std::string_view s) { out_.append(s); }
  bool output_queued() const { return out_off_ < out_.size(); }
  bool flush();  // false after a write error (session failed)
  void fail(const std::string& why);
  void finish() { done_ = true; }
  void half_close();

  virtual void on_bytes(const char* p, std::size_t n);
  // Consumes bytes up to and including the next LF, calling on_line() when a
  // CRLF line is complete. Returns the bytes consumed.
  std::size_t feed_line(const char* p, std::size_t n);
  virtual void on_line(std::string_view line) = 0;
  virtual void on_eof() { fail("unexpected EOF"); }
  virtual bool wants_more_output() const { return false; }

 private:
  int fd_;
  bool done_ = false, failed_ = false;
  std::string error_;
  std::string out_;
  std::size_t out_off_ = 0;
  std::string partial_;  // an incomplete line carried over between reads
};

// Parses "<a> <b>" into two unsigned numbers; false when malformed.
bool parse_pair(std::string_view line, uint64_t* a, uint64_t* b);

}  // namespace loadgen
