// The bytes of a response head, and the small bodies of error responses.
#ifndef ASYNCHAT_EXAMPLES_HTTPD_RESPONSE_H_
#define ASYNCHAT_EXAMPLES_HTTPD_RESPONSE_H_

#include <cstdint>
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
  std::uint64_t content_length = 0;
  std::string last_modified;  // omitted when empty
  std::string location;       // omitted when empty
  bool allow = false;         // adds "Allow: GET, HEAD" (with 405)
  connection_field connection = connection_field::none;
};

// "Not Found" for 404, and so on; "Error" for a status without a phrase here.
const char* reason_phrase(int status);

// The status line and header fields, ending with the empty line.
std::string format_head(const response_head& head);

// The plain-text body of an error response: "404 Not Found\n".
std::string error_body(int status);

}  // namespace httpd

#endif  // ASYNCHAT_EXAMPLES_HTTPD_RESPONSE_H_
