// The Redis wire format (RESP2) as a client needs it: commands out, replies
// in.
//
// A command is an array of bulk strings ("*2\r\n$4\r\nPING\r\n$2\r\nhi\r\n"),
// made by encode_command(). A reply is one of five kinds, each announced by
// its first byte: a simple string ("+OK"), an error ("-ERR ..."), an integer
// (":42"), a bulk string ("$5\r\nhello\r\n", binary-safe, "$-1" for nil) or
// an array of replies ("*2\r\n...", nested to any depth, "*-1" for nil).
//
// resp_parser reads replies with the framing an async_chat already has: every
// header is a line cut at "\r\n", and a bulk string's body, which may hold any
// bytes including CR LF, is a counted read of its announced length plus the
// CR LF after it. The parser therefore never scans for anything itself; it is
// fed the pieces of one unit (collect()) and told where the unit ends
// (end_unit()), and answers what to frame next.
//
// Bounds: a reply is refused, and the parser fails, as soon as it announces
// more than resp_limits allow (a bulk length or an array count is checked
// when its header arrives, before anything is read or allocated for it), so
// that a broken or hostile server cannot make a client hold more than about
// max_reply_bytes + max_elements * sizeof(resp_value) for one reply.
//
// Threads: none of its own; a parser is used by one thread at a time.
#ifndef ASYNCHAT_EXAMPLES_COMMON_RESP_H_
#define ASYNCHAT_EXAMPLES_COMMON_RESP_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace redis {

// One reply, as the server sent it.
struct resp_value {
  enum class kind { simple, error, integer, bulk, nil, array };

  kind type = kind::nil;
  // The text of a simple string, an error (without the '-') or a bulk string.
  std::string text;
  std::int64_t integer = 0;
  std::vector<resp_value> elements;

  bool is_error() const { return type == kind::error; }
  bool is_nil() const { return type == kind::nil; }
  bool is_array() const { return type == kind::array; }
  // True for a simple or bulk string equal to s.
  bool is_text(const std::string& s) const {
    return (type == kind::simple || type == kind::bulk) && text == s;
  }

  // A short account for logs and tests: +OK, -ERR x, :42, "bulk", nil,
  // [a, b]. Bytes that do not print are escaped.
  std::string describe() const;
};

// The wire form of a command: an array of bulk strings, one per argument.
std::string encode_command(const std::vector<std::string>& args);

struct resp_limits {
  // The bytes of one reply on the wire, headers and CR LFs included. Also
  // bounds a header line that never ends.
  std::size_t max_reply_bytes = std::size_t{1} << 20;
  // The values in one reply, the arrays and everything nested in them.
  std::size_t max_elements = std::size_t{1} << 16;
  // Arrays within arrays; a pub/sub message is depth 1.
  std::size_t max_depth = 16;
};

class resp_parser {
 public:
  // What the channel frames next, or that a reply or a failure is ready.
  enum class step {
    line,   // a header line: frame by "\r\n"
    count,  // a bulk body: a counted read of bytes_wanted() bytes
    reply,  // a whole reply is ready: take_reply(); then a line
    failed  // the input broke the protocol or a bound: error() says how
  };

  explicit resp_parser(const resp_limits& limits = {});

  // Adds a piece of the current unit. False once the reply outgrows
  // max_reply_bytes; the parser has then failed.
  bool collect(const std::string& piece);
  // The current unit ended: a "\r\n" was found after a line, or a counted
  // read was completed. Returns what comes next.
  step end_unit();

  // The count for step::count: the body and its CR LF.
  std::size_t bytes_wanted() const { return wanted_; }
  // The reply step::reply announced; the parser is ready for the next one.
  resp_value take_reply();
  bool failed() const { return !error_.empty(); }
  // Why the parser failed; empty while it has not.
  const std::string& error() const { return error_; }

 private:
  struct open_array {
    resp_value value;
    std::size_t left;
  };

  step parse_header();
  step parse_bulk_body();
  step begin_bulk(const std::string& digits);
  step begin_array(const std::string& digits);
  // Files a finished value into the array it belongs to, or completes the
  // reply with it.
  step complete(resp_value value);
  bool count_value();
  step fail(const std::string& why);

  const resp_limits limits_;
  // The unit being collected, without its terminator.
  std::string unit_;
  // The reply so far: its bytes, its values, the arrays still open.
  std::size_t reply_bytes_ = 0;
  std::size_t reply_values_ = 0;
  std::vector<open_array> open_;
  bool in_body_ = false;
  std::size_t wanted_ = 0;
  resp_value ready_;
  std::string error_;
};

}  // namespace redis

#endif  // ASYNCHAT_EXAMPLES_COMMON_RESP_H_
