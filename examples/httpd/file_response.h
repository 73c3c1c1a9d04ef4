// file_response: the producer of the answer to one GET or HEAD of a path
// under the served root. It does nothing until the channel asks it for its
// first bytes, that is until every response queued before it has been handed
// to the socket: only then does it open the file and decide the answer
// (200, 206, 304, 416, or the error or redirect the open led to). A client
// that pipelines many requests therefore holds at most one open file per
// connection, the one being sent, whatever the depth of its queue.
//
// A small body goes out with its head, in one write. A larger one is named
// to the channel as a file region, which a plain TCP connection sends with
// sendfile() from the page cache, never copying it through user space; over
// TLS it is streamed in large chunks read with pread() instead, the channel
// asking for the next only once the socket has taken most of the previous
// one. Either way no file is ever held in memory, and the response lets go of
// its file as soon as its last byte is out. Files come from the loop's
// file_cache.
//
// Ownership: created by http_channel and owned by its output queue. The
// response_record it fills in belongs to the channel, which keeps it until
// the response has been sent, and so for as long as it can be asked for
// bytes; the producer touches the record only in its first more().
#ifndef ASYNCHAT_EXAMPLES_HTTPD_FILE_RESPONSE_H_
#define ASYNCHAT_EXAMPLES_HTTPD_FILE_RESPONSE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "access_log.h"
#include "asynchat/asynchat.h"
#include "file_cache.h"
#include "request.h"
#include "response.h"

namespace httpd {

struct server_config;

class file_response : public producer {
 public:
  // The most file bytes one more() reads.
  static constexpr std::size_t kChunkSize = 64 * 1024;
  // A body up to this size is sent in the same write as its head.
  static constexpr std::size_t kSmallBody = 16 * 1024;

  // request is a well-formed GET or HEAD and path its decoded target path
  // (see decode_target_path()). config and files must outlive the producer.
  file_response(const server_config& config, file_cache& files, parse_result request,
                std::string path, connection_field connection, response_record* record);
  ~file_response() override;
  file_response(const file_response&) = delete;
  file_response& operator=(const file_response&) = delete;

  // First the head, with the first chunk of the body (one write for a small
  // file), then one chunk per call. Throws std::runtime_error if the file
  // ends before the bytes its head promised: the connection must not carry
  // on as if the response were complete (the event loop reports the
  // exception and closes the channel).
  std::string* more() override;
  // The rest of the body, once the head is out.
  bool file_region_next(file_region* next) override;
  void file_region_sent(std::uint64_t bytes) override;

 private:
  // Opens the file and decides the answer; returns the head and what of the
  // body fits in the first chunk.
  std::string* start();
  // An answer without a file body: an error, a redirect, a 304, a 416.
  std::string* short_answer(response_head head, bool with_error_body);
  // Appends the next chunk of the file to out.
  std::string* next_chunk(std::unique_ptr<std::string> out);

  const server_config& config_;
  file_cache& files_;
  const parse_result request_;
  const std::string path_;
  const connection_field connection_;
  response_record* record_;
  bool started_ = false;
  std::shared_ptr<const open_file> file_;
  // The file bytes still to send: [offset_, end_).
  std::uint64_t offset_ = 0;
  std::uint64_t end_ = 0;
};

}  // namespace httpd

#endif  // ASYNCHAT_EXAMPLES_HTTPD_FILE_RESPONSE_H_
