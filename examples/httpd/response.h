// The bytes of a response head, and the small bodies of error responses.
#ifndef ASYNCHAT_EXAMPLES_HTTPD_RESPONSE_H_
#define ASYNCHAT_EXAMPLES_HTTPD_RESPONSE_H_

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace httpd {

// What the Connection field of a response says. HTTP/1.1 keeps connections
// open without being told; an HTTP/1.0 client that asked for keep-alive must
// be told that it got it.
enum class connection_field { none, keep_alive, close };

struct response_head {
  int status = 200;
  std::string_view content_type;
  // Sent as Content-Length, except with 304, whose head describes a body it
  // does not carry.
  std::uint64_t content_length = 0;
  std::time_t last_modified = -1;  // omitted when negative
  std::string_view etag;           // omitted when empty
  std::string_view cache_control;  // omitted when empty
  bool accept_ranges = false;      // adds "Accept-Ranges: bytes"
  // Content-Range: "bytes first-last/complete" with 206, "bytes */complete"
  // with 416; omitted for other statuses.
  std::uint64_t range_first = 0;
  std::uint64_t range_last = 0;
  std::uint64_t complete_length = 0;
  std::string location;  // omitted when empty
  int retry_after = 0;   // seconds; omitted when 0
  bool allow = false;    // adds "Allow: GET, HEAD" (with 405)
  connection_field connection = connection_field::none;
};

// "Not Found" for 404, and so on; "Error" for a status without a phrase here.
const char* reason_phrase(int status);

// The status line and header fields, ending with the empty line.
std::string format_head(const response_head& head);

// The plain-text body of an error response: "404 Not Found\n".
std::string error_body(int status);

// What a response says about caching. configured is the server's policy for
// the files it serves (see server_config::cache_control); it also covers the
// answers that depend only on the served tree (301, 403, 404, 416). Any other
// answer is about one request or one moment (a malformed request, no
// descriptors left) and is never stored: "no-store".
std::string_view cache_control_for(int status, std::string_view configured);

}  // namespace httpd

#endif  // ASYNCHAT_EXAMPLES_HTTPD_RESPONSE_H_
