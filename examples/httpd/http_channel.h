// http_channel: one HTTP/1.1 client connection of the static-file server.
//
// The terminator "\r\n\r\n" frames each request head. collect_incoming_data()
// gathers the head (refusing one that grows past the limit before it ends)
// and found_terminator() answers it: every response is queued on the
// channel's output queue, so pipelined requests are answered in order, and a
// connection that must end gets a null producer behind its last response.
//
// Ownership: created by http_listener and owned by the event loop; it belongs
// to a server_context (same loop) for its whole life.
#ifndef ASYNCHAT_EXAMPLES_HTTPD_HTTP_CHANNEL_H_
#define ASYNCHAT_EXAMPLES_HTTPD_HTTP_CHANNEL_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "asynchat/asynchat.h"
#include "request.h"
#include "response.h"

namespace httpd {

class server_context;

class http_channel : public async_chat {
 public:
  using clock = std::chrono::steady_clock;

  // While this many responses wait in the output queue the channel reads no
  // further requests, so that a client pipelining without reading its
  // answers ties up neither memory nor file descriptors.
  static constexpr std::size_t kMaxQueuedResponses = 16;

  http_channel(int fd, server_context& context);
  ~http_channel() override;

  bool readable() override;
  void handle_read() override;
  void collect_incoming_data(const std::string& data) override;
  void found_terminator() override;
  // The peer ended its stream, or our own queued close is carried out: the
  // loop closes the socket once queued output is written; nothing to do.
  void handle_close() override {}
  // A socket error; the loop closes the connection afterwards. A peer that
  // resets or vanishes is routine for a web server and is not reported.
  void handle_error(int code) override;

  // For the idle sweep: whether the connection has waited longer than
  // timeout: for a request, for the rest of a request head, or for the peer
  // to take more of a response.
  bool expired(clock::time_point now, clock::duration timeout);

 private:
  void answer(const parse_result& request);
  void serve_file(const parse_result& request, bool keep_alive);
  // A response with a short text body (errors, redirects). request is
  // nullptr when the head could not be parsed.
  void reply(const parse_result* request, response_head head, bool keep_alive);
  void finish(const parse_result* request, int status, std::uint64_t body_bytes, bool keep_alive);
  void close_after_reply();

  server_context& context_;
  const std::string peer_;

  // The request head gathered so far, without its terminator.
  std::string head_;
  // Set once the connection is to end: input is ignored from then on.
  bool closing_ = false;

  // For expired().
  clock::time_point head_started_;
  clock::time_point last_progress_;
  std::size_t last_output_mark_ = 0;
};

}  // namespace httpd

#endif  // ASYNCHAT_EXAMPLES_HTTPD_HTTP_CHANNEL_H_
