// One line per request on standard output, in the Combined Log Format:
//   127.0.0.1 - - [10/Oct/2000:13:55:36 +0000] "GET /x HTTP/1.1" 200 2326 "ref" "agent"
// (peer, the unused identity and user fields, the time the response ended, in
// UTC, the request line, status, body bytes, Referer, User-Agent). The byte
// count is the body bytes the kernel took for the response, as nginx's
// $body_bytes_sent, and 0 when there are none: a download cut short is
// logged with what the client got, not with its Content-Length. A request
// whose response never started because the connection ended first is logged
// with status 499 (nginx's "client closed request") and 0 bytes.
//
// Fields taken from the request are escaped as nginx escapes them ('"', '\'
// and bytes outside printable ASCII as \xHH), so a line always reads back
// unambiguously, and bounded: past kMaxRequestField, kMaxRefererField or
// kMaxAgentField bytes (counted after escaping) a field is cut and ends with
// "...". A line therefore stays under 4 KiB whatever the request.
//
// Lines are gathered per event loop and handed to the writer of standard
// output (log_writer.h) in batches: at most a fraction of a second late, and
// under load one hand-over per many requests. The writer never lets a slow
// reader of standard output hold up the loop; it drops and counts lines
// instead.
//
// Threads: one log per event loop, used from its thread only.
#ifndef ASYNCHAT_EXAMPLES_HTTPD_ACCESS_LOG_H_
#define ASYNCHAT_EXAMPLES_HTTPD_ACCESS_LOG_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace asynchat {
class event_loop;
class log_writer;
}  // namespace asynchat

namespace httpd {

struct parse_result;

// The status logged for a request that got no response at all.
constexpr int kClientClosedRequest = 499;

// The most bytes each field from the request takes in a line, escapes
// included.
constexpr std::size_t kMaxRequestField = 2048;
constexpr std::size_t kMaxRefererField = 1024;
constexpr std::size_t kMaxAgentField = 512;

// The parts of a line known when the request arrives, quoted and escaped:
// text[0, split) is the request line, text[split, end) the Referer and
// User-Agent with the space before each.
struct request_fields {
  std::string text;
  std::size_t split = 0;
};

// One request on a connection, from its arrival until its line is written.
// The channel keeps these in order; whoever produces the response fills in
// what it is once it starts.
struct response_record {
  request_fields fields;
  // Set once the status and sizes below are known.
  bool started = false;
  int status = 0;
  // The bytes of the response head, and of the whole response as sent.
  std::uint64_t head_bytes = 0;
  std::uint64_t total_bytes = 0;
};

class access_log {
 public:
  // A quiet log records nothing.
  explicit access_log(bool quiet) : quiet_(quiet) {}
  // Hands over what is still gathered.
  ~access_log() { flush(); }
  access_log(const access_log&) = delete;
  access_log& operator=(const access_log&) = delete;

  // Whether lines are recorded at all: callers skip describe() when not.
  bool enabled() const { return !quiet_; }

  // The loop whose timer hands over gathered lines (nullptr: hand each line
  // over at once). That timer refers to the log, so the log must outlive the
  // loop.
  void attach(asynchat::event_loop* loop) { loop_ = loop; }

  // The request's fields for its line; request is nullptr when the head could
  // not be parsed, and every field is then "-".
  static void describe(const parse_result* request, request_fields* out);

  void record(std::string_view peer, const request_fields& fields, int status,
              std::uint64_t body_bytes);
  void flush();

 private:
  void schedule_flush();

  const bool quiet_;
  asynchat::event_loop* loop_ = nullptr;
  bool flush_scheduled_ = false;
  std::string pending_;
  std::size_t pending_lines_ = 0;
};

// The writer of standard output, made on first use and never destroyed: a
// thread stuck writing to a pipe nobody reads must not find it gone at exit.
asynchat::log_writer& stdout_log();

}  // namespace httpd

#endif  // ASYNCHAT_EXAMPLES_HTTPD_ACCESS_LOG_H_
