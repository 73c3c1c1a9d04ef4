#include "http_channel.h"

#include "asynchat/log_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <sys/socket.h>

#include "file_response.h"
#include "fs_path.h"
#include "http_server.h"

namespace httpd {
namespace {

// Queued as output, a null producer means "close once everything queued
// before me has been written".
producer* const kCloseWhenDone = nullptr;

// The peer's address bytes into bytes (16 of room); its family, or
// AF_UNSPEC when it has none of IPv4 and IPv6.
unsigned char peer_address(int fd, unsigned char* bytes) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return AF_UNSPEC;
  if (addr.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(addr).sin_addr;
    std::memcpy(bytes, &v4, sizeof v4);
    return AF_INET;
  }
  if (addr.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr;
    std::memcpy(bytes, &v6, sizeof v6);
    return AF_INET6;
  }
  return AF_UNSPEC;
}

bool is_head_request(const parse_result* request) {
  return request != nullptr && request->method == "HEAD";
}

// HTTP/1.1 clients assume keep-alive; an HTTP/1.0 client that asked for it
// is told that it got it.
connection_field connection_for(const parse_result* request, bool keep_alive) {
  if (!keep_alive || request == nullptr) return connection_field::close;
  return request->minor_version == 0 ? connection_field::keep_alive : connection_field::none;
}

}  // namespace

http_channel::http_channel(int fd, server_context& context)
    : async_chat(fd), context_(context), peer_family_(peer_address(fd, peer_bytes_)) {
  set_terminator("\n");
  // Responses are written whole; Nagle's delay would only hold back the last
  // segment of each one.
  set_nodelay(true);
  last_progress_ = clock::now();
  context_.enrol(this);
}

http_channel::~http_channel() {
  // The loop destroys a channel after closing it (or when it is destroyed
  // itself): whatever the kernel took by then is all that was sent.
  settle_all(std::max(bytes_written(), written_seen_));
  context_.leave(this);
}

std::size_t http_channel::held_between_requests() {
  settle();
  std::size_t head = 0;
  if (head_) {
    head = sizeof(head_under_way);
    if (head_->text.capacity() > std::string().capacity()) head += head_->text.capacity() + 1;
  }
  return storage_held() + head + records_.size() * record_queue::record_bytes();
}

head_under_way& http_channel::head() {
  if (!head_) head_ = context_.take_head();
  return *head_;
}

void http_channel::drop_head() {
  context_.give_back(std::move(head_));
}

std::string http_channel::peer_text() const {
  char text[INET6_ADDRSTRLEN] = "-";
  if (peer_family_ != AF_UNSPEC) ::inet_ntop(peer_family_, peer_bytes_, text, sizeof text);
  return text;
}

bool http_channel::readable() {
  settle();
  if (closing_ || records_.size() >= kMaxQueuedResponses) return false;
  return async_chat::readable();
}

void http_channel::collect_incoming_data(const std::string& data) {
  if (closing_ || data.empty()) return;
  head_under_way& h = head();
  // A CR may be the start of an empty line, which is no activity.
  if (!h.begun && data.find_first_not_of('\r') != std::string::npos) {
    h.begun = true;
    h.started = clock::now();
  }
  append_to_head(data);
}

bool http_channel::append_to_head(std::string_view data) {
  std::string& text = head().text;
  if (text.size() + data.size() <= kMaxHead) {
    text += data;
    return true;
  }
  // Checked while gathering: a head that never ends must not grow without
  // bound. Two bytes past the limit let oversize_status() see whether the
  // request line ended right at it.
  text.append(data.substr(0, kMaxHead + 2 - text.size()));
  response_head error;
  error.status = oversize_status(text);
  reply(nullptr, error, false);
  return false;
}

void http_channel::found_terminator() {
  if (closing_) return;
  head_under_way& h = head();
  // The LF has been taken off; the line may still end with its CR.
  const std::size_t length = h.text.size() - h.line_start;
  const bool empty_line = length == 0 || (length == 1 && h.text.back() == '\r');
  if (!empty_line) {
    if (append_to_head("\n")) h.line_start = h.text.size();
    return;
  }
  if (h.line_start != 0) {
    h.text.resize(h.line_start);
    return end_of_head();
  }
  // An empty line before the request line: nothing of it is kept.
  drop_head();
  if (++blank_lines_ > kMaxBlankLines) {
    response_head error;
    error.status = 400;
    reply(nullptr, error, false);
  }
}

void http_channel::end_of_head() {
  parse_result request = parse_request_head(head_->text);
  // Given back: a keep-alive connection waiting for its next request holds
  // no head storage.
  drop_head();
  blank_lines_ = 0;
  last_progress_ = clock::now();
  answer(request);
}

void http_channel::answer(parse_result& request) {
  response_head error;
  if (request.status != 0) {
    error.status = request.status;
    return reply(nullptr, error, false);
  }
  if (const int status = semantic_status(request); status != 0) {
    error.status = status;
    return reply(&request, error, false);
  }
  // Bodies are not read, so a request with one cannot be followed by another
  // on the same connection: whatever comes next is its body.
  const bool keep_alive = wants_keep_alive(request) && !has_body(request);
  if (request.method != "GET" && request.method != "HEAD") {
    error.status = 405;
    error.allow = true;
    return reply(&request, error, keep_alive);
  }
  if (has_body(request)) {
    error.status = 413;
    return reply(&request, error, false);
  }
  std::string path;
  if (const int status = decode_target_path(request.target, &path); status != 0) {
    error.status = status;
    return reply(&request, error, keep_alive);
  }
  response_record& record = new_record(&request);
  const connection_field connection = connection_for(&request, keep_alive);
  send(new file_response(context_.config(), context_.files(), std::move(request), std::move(path),
                         connection, &record));
  if (!keep_alive) close_after_reply();
}

void http_channel::reply(const parse_result* request, response_head head, bool keep_alive) {
  response_record& record = new_record(request);
  const std::string body = error_body(head.status);
  head.content_type = "text/plain; charset=utf-8";
  head.content_length = body.size();
  head.cache_control = cache_control_for(head.status, context_.config().cache_control);
  head.connection = connection_for(request, keep_alive);
  std::string text = format_head(head);
  record.started = true;
  record.status = head.status;
  record.head_bytes = text.size();
  if (!is_head_request(request)) text += body;
  record.total_bytes = text.size();
  send(text);
  if (!keep_alive) close_after_reply();
}

void http_channel::close_after_reply() {
  closing_ = true;
  drop_head();
  send(kCloseWhenDone);
}

response_record& http_channel::new_record(const parse_result* request) {
  response_record& record = records_.emplace_back();
  if (context_.log().enabled()) access_log::describe(request, &record.fields);
  return record;
}

void http_channel::settle() {
  written_seen_ = std::max(written_seen_, bytes_written());
  while (!records_.empty()) {
    const response_record& record = records_.front();
    if (!record.started || written_seen_ < settled_ + record.total_bytes) return;
    log(record, record.total_bytes);
    settled_ += record.total_bytes;
    records_.pop_front();
  }
}

void http_channel::settle_all(std::uint64_t delivered) {
  // Responses start in order: after one that never started, nothing was sent.
  bool cut = false;
  for (; !records_.empty(); records_.pop_front()) {
    const response_record& record = records_.front();
    cut = cut || !record.started;
    const std::uint64_t got =
        cut || delivered <= settled_ ? 0 : std::min(delivered - settled_, record.total_bytes);
    log(record, got);
    settled_ += record.total_bytes;
  }
}

void http_channel::log(const response_record& record, std::uint64_t sent) {
  const int status = record.started ? record.status : kClientClosedRequest;
  const std::uint64_t body = sent > record.head_bytes ? sent - record.head_bytes : 0;
  context_.log().record(peer_text(), record.fields, status, body);
}

void http_channel::handle_close() {
  // Our own close request is carried out once everything queued before it has
  // been handed to the socket; the loop writes what the socket has not taken
  // yet as it closes the connection.
  if (closing_ && producer_fifo.empty()) settle_all(bytes_written() + pending_output_size());
}

void http_channel::handle_error(int code) {
  // ECONNABORTED: a TLS client that went away without its close_notify,
  // which browsers and benchmarks do all the time.
  if (code == ECONNRESET || code == EPIPE || code == ETIMEDOUT || code == EHOSTUNREACH ||
      code == ECONNABORTED) {
    return;
  }
  // Through the library's writer: a standard error nobody reads must not
  // stop the server (one line per failed connection adds up).
  const std::string& why = error_text();
  asynchat::standard_error().write("httpd: " + peer_text() + ": " +
                                       (why.empty() ? std::string(std::strerror(code)) : why) +
                                       "\n",
                                   1);
}

bool http_channel::expired(clock::time_point now, clock::duration timeout) {
  if (fd < 0) return false;
  settle();
  // Output the kernel took since the last sweep is progress, even though no
  // handler of ours saw it: the loop writes gathered output by itself. Over
  // TLS that is the records' bytes, which move as the peer reads, where the
  // plaintext count moves a whole record at a time.
  const std::uint64_t written = wire_bytes_written();
  if (written != progress_mark_) {
    progress_mark_ = written;
    last_progress_ = now;
  }
  // A head under way must be complete within the timeout of its first byte
  // (or of the last progress of the response before it).
  clock::time_point since = last_progress_;
  if (records_.empty() && head_ && head_->begun && head_->started > since) since = head_->started;
  return now - since > timeout;
}

}  // namespace httpd
