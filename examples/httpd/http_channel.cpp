#include "http_channel.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "file_producer.h"
#include "fs_path.h"
#include "http_date.h"
#include "http_server.h"
#include "mime.h"

namespace httpd {
namespace {

// Queued as output, a null producer means "close once everything queued
// before me has been written".
producer* const kCloseWhenDone = nullptr;

std::string peer_address(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  char text[INET6_ADDRSTRLEN] = "-";
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    if (addr.ss_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
    } else if (addr.ss_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
    }
  }
  return text;
}

std::string request_line(const parse_result* request) {
  if (request == nullptr) return "-";
  return request->method + " " + request->target + " " + request->version;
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

// A directory asked for without its trailing '/' is redirected to the same
// target with the '/' added (before any query), so that relative links in
// its index.html resolve inside it.
std::string directory_location(std::string_view target) {
  std::string location(raw_target_path(target));
  location += '/';
  const std::size_t query = target.find('?');
  if (query != std::string_view::npos) location += target.substr(query);
  return location;
}

// Blank lines between requests are allowed, and a stray "\r\n\r\n" frames an
// empty head: neither is a request.
bool is_blank(const std::string& head) {
  return head.find_first_not_of("\r\n") == std::string::npos;
}

}  // namespace

http_channel::http_channel(int fd, server_context& context)
    : async_chat(fd), context_(context), peer_(peer_address(fd)) {
  set_terminator("\r\n\r\n");
  // Responses are written whole; Nagle's delay would only hold back the last
  // segment of each one.
  set_nodelay(true);
  last_progress_ = clock::now();
  context_.enrol(this);
}

http_channel::~http_channel() {
  context_.leave(this);
}

bool http_channel::readable() {
  if (closing_ || producer_fifo.size() >= kMaxQueuedResponses) return false;
  return async_chat::readable();
}

void http_channel::handle_read() {
  last_progress_ = clock::now();
  async_chat::handle_read();
}

void http_channel::collect_incoming_data(const std::string& data) {
  if (closing_ || data.empty()) return;
  if (head_.empty()) head_started_ = clock::now();
  // Checked while gathering: a head that never ends must not grow without
  // bound. Two bytes past the limit let oversize_status() see whether the
  // request line ended right at it.
  if (head_.size() + data.size() > kMaxHead) {
    head_.append(data, 0, kMaxHead + 2 - head_.size());
    response_head error;
    error.status = oversize_status(head_);
    head_.clear();
    reply(nullptr, error, false);
    return;
  }
  head_ += data;
}

void http_channel::found_terminator() {
  if (closing_) return;
  std::string head;
  head.swap(head_);
  if (is_blank(head)) return;
  answer(parse_request_head(head));
}

void http_channel::answer(const parse_result& request) {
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
  serve_file(request, keep_alive);
}

void http_channel::serve_file(const parse_result& request, bool keep_alive) {
  response_head head;
  std::string path;
  if (const int status = decode_target_path(request.target, &path); status != 0) {
    head.status = status;
    return reply(&request, head, keep_alive);
  }
  const opened_file file = open_under_root(context_.config().root, path);
  if (file.status != 200) {
    head.status = file.status;
    if (file.status == 301) head.location = directory_location(request.target);
    return reply(&request, head, keep_alive);
  }
  const auto size = static_cast<std::uint64_t>(file.info.st_size);
  head.content_type = content_type_for(file.real_path);
  head.content_length = size;
  head.last_modified = imf_fixdate(file.info.st_mtime);
  head.connection = connection_for(&request, keep_alive);
  if (is_head_request(&request)) {
    ::close(file.fd);
    send(format_head(head));
    return finish(&request, 200, 0, keep_alive);
  }
  send(new file_producer(format_head(head), file.fd, size));
  finish(&request, 200, size, keep_alive);
}

void http_channel::reply(const parse_result* request, response_head head, bool keep_alive) {
  const std::string body = error_body(head.status);
  head.content_type = "text/plain; charset=utf-8";
  head.content_length = body.size();
  head.connection = connection_for(request, keep_alive);
  const bool with_body = !is_head_request(request);
  send(format_head(head) + (with_body ? body : std::string()));
  finish(request, head.status, with_body ? body.size() : 0, keep_alive);
}

void http_channel::finish(const parse_result* request, int status, std::uint64_t body_bytes,
                          bool keep_alive) {
  context_.log().record(peer_, request_line(request), status, body_bytes);
  if (!keep_alive) close_after_reply();
}

void http_channel::close_after_reply() {
  closing_ = true;
  head_.clear();
  send(kCloseWhenDone);
}

void http_channel::handle_error(int code) {
  if (code == ECONNRESET || code == EPIPE || code == ETIMEDOUT || code == EHOSTUNREACH) return;
  std::fprintf(stderr, "httpd: %s: %s\n", peer_.c_str(), std::strerror(code));
}

bool http_channel::expired(clock::time_point now, clock::duration timeout) {
  if (fd < 0) return false;
  // Output that moved since the last sweep is progress, even though no
  // handler of ours saw it: the loop writes gathered output by itself.
  const std::size_t mark = pending_output_size() + ac_out_buffer.size() + producer_fifo.size();
  if (mark != last_output_mark_) {
    last_output_mark_ = mark;
    last_progress_ = now;
  }
  const bool waiting_for_head = mark == 0 && !head_.empty();
  const clock::time_point since = waiting_for_head ? head_started_ : last_progress_;
  return now - since > timeout;
}

}  // namespace httpd
