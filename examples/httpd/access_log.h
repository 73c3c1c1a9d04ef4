// One line per answered request on standard output, such as
//   127.0.0.1 "GET /index.html HTTP/1.1" 200 1234
// (peer, request line, status, body bytes). Lines are gathered and written
// in batches: at most a fraction of a second late, and under load one write
// per many requests instead of one per line.
//
// Threads: one log per event loop, used from its thread only. Batches from
// several loops share stdout; each batch is written whole, under stdout's
// lock, so lines never interleave.
#ifndef ASYNCHAT_EXAMPLES_HTTPD_ACCESS_LOG_H_
#define ASYNCHAT_EXAMPLES_HTTPD_ACCESS_LOG_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace asynchat {
class event_loop;
}  // namespace asynchat
using asynchat::event_loop;

namespace httpd {

class access_log {
 public:
  // A quiet log records nothing.
  explicit access_log(bool quiet) : quiet_(quiet) {}
  // Writes out what is still gathered.
  ~access_log() { flush(); }
  access_log(const access_log&) = delete;
  access_log& operator=(const access_log&) = delete;

  // The loop whose timer writes out gathered lines (nullptr: write each line
  // at once). That timer refers to the log, so the log must outlive the loop.
  void attach(event_loop* loop) { loop_ = loop; }

  // request_line is "-" when the request could not be parsed. Quotes and
  // control bytes in it are escaped, so a line always reads back unambiguously.
  void record(std::string_view peer, std::string_view request_line, int status,
              std::uint64_t body_bytes);
  void flush();

 private:
  void schedule_flush();

  const bool quiet_;
  event_loop* loop_ = nullptr;
  bool flush_scheduled_ = false;
  std::string pending_;
};

}  // namespace httpd

#endif  // ASYNCHAT_EXAMPLES_HTTPD_ACCESS_LOG_H_
