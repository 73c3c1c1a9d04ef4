// Parsing of one HTTP/1.x request head: the request line and the header
// fields, as they arrive before the blank line that ends them. Pure functions
// with no I/O, so that they can be tested and fuzzed on their own.
//
// The server accepts no request bodies (see has_body()); a head is therefore
// the whole request.
#ifndef ASYNCHAT_EXAMPLES_HTTPD_REQUEST_H_
#define ASYNCHAT_EXAMPLES_HTTPD_REQUEST_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace httpd {

// The longest request line accepted, without its line end (answered with 414
// beyond it), and the largest whole head, line ends included (431 beyond it).
constexpr std::size_t kMaxRequestLine = 8192;
constexpr std::size_t kMaxHead = 8192;

struct header_field {
  std::string name;   // as sent; compare without regard to case
  std::string value;  // without the whitespace around it
};

struct parse_result {
  // 0 for a well-formed head; otherwise the status to answer with: 400
  // (malformed), 414 (request line too long), 431 (head too large) or 505
  // (an HTTP version other than 1.0 and 1.1).
  int status = 0;
  std::string method;
  std::string target;
  std::string version;  // e.g. "HTTP/1.1"
  int minor_version = 0;
  std::vector<header_field> headers;

  // The value of the first field called name (any case), or nullptr.
  const std::string* find(std::string_view name) const;
};

// Parses head: a request head as it arrived, up to the empty line that ends
// it (that empty line may be included or left out). Lines end with CRLF or,
// as RFC 9112 lets a recipient accept, with a bare LF; empty lines before the
// request line are skipped, as HTTP/1.1 allows. Any other CR, a control
// byte, obsolete line folding, a malformed field or anything after the empty
// line is a 400.
parse_result parse_request_head(const std::string& head);

// The status for a head that grew past the limits before it was complete: 414
// while the request line itself is not finished within kMaxRequestLine bytes
// (line end not counted), 431 otherwise.
int oversize_status(std::string_view partial_head);

// Whether a well-formed request asks to keep the connection open: HTTP/1.1
// unless "Connection: close", HTTP/1.0 only with "Connection: keep-alive".
bool wants_keep_alive(const parse_result& request);

// Whether a body follows the head (Content-Length above 0, or any
// Transfer-Encoding).
bool has_body(const parse_result& request);

// Problems of a well-formed head that make it unanswerable: 400 for more than
// one Host field or, in HTTP/1.1, none; for a malformed or contradictory
// Content-Length; or for Content-Length and Transfer-Encoding together. 0 when
// there is none.
int semantic_status(const parse_result& request);

// s without the optional whitespace (spaces and tabs) around it, as field
// values and list items are read.
std::string_view trim_ows(std::string_view s);

// Whether a and b are equal but for the case of ASCII letters, as field names
// and tokens are compared.
bool equals_ignoring_case(std::string_view a, std::string_view b);

// Whether the comma-separated list holds token (any case).
bool list_has_token(std::string_view list, std::string_view token);

}  // namespace httpd

#endif  // ASYNCHAT_EXAMPLES_HTTPD_REQUEST_H_
