// http_channel: one HTTP/1.1 client connection of the static-file server.
//
// Framing: the terminator is "\n", and a request head is assembled line by
// line: each line (with the CR before its LF, if any) is appended to the head
// until an empty line ends it, so that heads whose lines end with CRLF and
// heads whose lines end with a bare LF are both read (RFC 9112 lets a
// recipient accept the latter). The head is refused with 414 or 431 as soon
// as it grows past its limit, before it ends. Empty lines before a request
// are skipped, as RFC 9112 asks, but only kMaxBlankLines of them: a client
// that sends nothing else is answered 400 and the connection is closed, and
// blank lines never count as activity for the idle and head timeouts.
//
// Responses: every response is queued on the channel's output queue, so
// pipelined requests are answered in order, and a connection that must end
// gets a null producer behind its last response. A file response opens its
// file only when its turn comes (see file_response.h). Each request has a
// response_record, kept in order until the kernel has taken the whole
// response (dispatcher::bytes_written() tells), when its access log line is
// written with the body bytes sent; a connection that ends first logs what
// each response got.
//
// Ownership: created by the server's listener (httpd.cpp) and owned by the
// event loop; it belongs to a server_context (same loop) for its whole life.
#ifndef ASYNCHAT_EXAMPLES_HTTPD_HTTP_CHANNEL_H_
#define ASYNCHAT_EXAMPLES_HTTPD_HTTP_CHANNEL_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "access_log.h"
#include "asynchat/asynchat.h"
#include "record_queue.h"
#include "request.h"
#include "response.h"

namespace httpd {

class server_context;
struct head_under_way;

class http_channel : public async_chat {
 public:
  using clock = std::chrono::steady_clock;

  // While this many requests wait for their responses to be sent, the
  // channel reads no further requests, so that a client pipelining without
  // reading its answers ties up no more than that (and one open file).
  static constexpr std::size_t kMaxQueuedResponses = 16;
  // Empty lines accepted before a request line.
  static constexpr int kMaxBlankLines = 4;

  http_channel(int fd, server_context& context);
  // Logs the requests whose lines are still due, with the bytes they got.
  ~http_channel() override;

  // Also where finished responses are noticed: the loop asks after every
  // event of the channel, so also after it has written the last bytes.
  bool readable() override;
  void collect_incoming_data(const std::string& data) override;
  void found_terminator() override;
  // The peer ended its stream (the loop closes the socket once queued output
  // is written), or our own queued close is being carried out.
  void handle_close() override;
  // A socket error; the loop closes the connection afterwards. A peer that
  // resets or vanishes is routine for a web server and is not reported.
  void handle_error(int code) override;

  // For the idle sweep: whether the connection has waited longer than
  // timeout: for a request, for the rest of a request head, or for the peer
  // to take more of a response.
  bool expired(clock::time_point now, clock::duration timeout);

  // The heap bytes the connection holds for requests and responses: the
  // channel's buffers and queue (async_chat::storage_held()), the request
  // head gathered so far and the records of responses not yet taken whole.
  // 0 for a keep-alive connection waiting for its next request.
  std::size_t held_between_requests();

 private:
  void end_of_head();
  bool append_to_head(std::string_view data);
  void answer(parse_result& request);
  // A response with a short text body (errors). request is nullptr when the
  // head could not be parsed.
  void reply(const parse_result* request, response_head head, bool keep_alive);
  void close_after_reply();
  response_record& new_record(const parse_result* request);
  // Writes the lines of the responses the kernel has taken whole.
  void settle();
  // Writes the lines of every response still due, counting delivered bytes
  // of output as sent.
  void settle_all(std::uint64_t delivered);
  void log(const response_record& record, std::uint64_t sent);

  // The request head under way, taken from the context at its first byte
  // (or the first byte of an empty line before it) and given back at its
  // end: none between requests.
  head_under_way& head();
  void drop_head();
  // The peer's address as text, for the log ("-" when unknown).
  std::string peer_text() const;

  server_context& context_;
  std::unique_ptr<head_under_way> head_;

  // The requests whose responses the kernel has not yet taken whole, oldest
  // first. The front one starts at byte settled_ of the connection's output.
  record_queue records_;
  std::uint64_t settled_ = 0;
  std::uint64_t written_seen_ = 0;

  // For expired(), with the head under way.
  clock::time_point last_progress_;
  std::uint64_t progress_mark_ = 0;

  // The peer's address, as getpeername() gave it: the IPv4 or IPv6 address
  // bytes and their family (AF_UNSPEC when unknown). Kept as bytes, not as
  // text, since an idle connection never needs it.
  unsigned char peer_bytes_[16] = {};
  unsigned char peer_family_ = 0;
  // Set once the connection is to end: input is ignored from then on.
  bool closing_ = false;
  // Empty lines before the current request (at most kMaxBlankLines + 1).
  unsigned char blank_lines_ = 0;
  // Where server_context keeps this channel among its connections.
  friend class server_context;
  std::uint32_t registry_index_ = 0;
};

}  // namespace httpd

#endif  // ASYNCHAT_EXAMPLES_HTTPD_HTTP_CHANNEL_H_
