/*
 * Turns one parsed GET or HEAD into a head and, where due, the file's bytes. The first more() runs
 * start(), which opens the file, weighs the preconditions and then any range, and ends either in
 * short_answer() or with file_ and the span [offset_, end_) set. After that the body leaves
 * through more() or the file region calls, which both advance offset_ and drop file_ once it meets
 * end_.
 */
#include "file_response.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <utility>

#include <unistd.h>

#include "conditional.h"
#include "fs_path.h"
#include "http_date.h"
#include "http_server.h"
#include "mime.h"

namespace httpd {
namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// A directory asked for without its trailing '/' is redirected to the same
// target with the '/' added (before any query), so that relative links in
// its index.html resolve inside it.
std::string directory_location(std::string_view target) {
  // "/docs?x=1" becomes "/docs/?x=1"; an absolute target loses its scheme and host here.
  std::string location(raw_target_path(target));
  location += '/';
  const std::size_t query = target.find('?');
  if (query != std::string_view::npos) location += target.substr(query);
  return location;
}

// Nanoseconds let the entity tag tell apart two versions of equal size written within the same
// second: 5 s and 7 ns give 5000000007.
std::int64_t mtime_ns(const struct stat& info) {
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

}  // namespace

file_response::file_response(const server_config& config, file_cache& files, parse_result request,
                             std::string path, connection_field connection, response_record* record)
    : config_(config),
      files_(files),
      request_(std::move(request)),
      path_(std::move(path)),
      connection_(connection),
      record_(record) {}

file_response::~file_response() = default;

bool file_response::file_region_next(file_region* next) {
  if (!started_ || !file_ || offset_ == end_) return false;
  next->fd = file_->fd;
  next->offset = offset_;
  next->length = end_ - offset_;
  return true;
}

void file_response::file_region_sent(std::uint64_t bytes) {
  // The socket may take only part of a region: with [100, 1100) left and 400 bytes sent, the next
  // region starts at 500 with length 600. The clamp keeps offset_ from passing end_, which would
  // make the unsigned difference wrap.
  offset_ += std::min(bytes, end_ - offset_);
  if (offset_ == end_) file_.reset();
}

std::string* file_response::more() {
  if (!started_) {
    // Set before start() runs, so that a call after an exception cannot enter it again with
    // record_ already null.
    started_ = true;
    return start();
  }
  if (offset_ == end_) return new std::string();
  return next_chunk(std::make_unique<std::string>());
}

std::string* file_response::start() {
  response_head head;
  head.connection = connection_;
  file_cache::result found = files_.open(path_);
  if (found.status != 200) {
    head.status = found.status;
    if (found.status == 301) head.location = directory_location(request_.target);
    // Out of descriptors: the file is there, and soon will be servable.
    if (found.status == 503) head.retry_after = 1;
    return short_answer(std::move(head), true);
  }
  const open_file& file = *found.file;
  const auto size = static_cast<std::uint64_t>(file.info.st_size);
  const std::time_t modified = file.info.st_mtime;
  const entity_tag etag(size, mtime_ns(file.info));
  head.etag = etag.view();

  switch (evaluate_preconditions(request_, etag.view(), modified)) {
    case precondition::proceed:
      break;
    case precondition::not_modified:
      head.status = 304;
      return short_answer(std::move(head), false);
    case precondition::failed:
      head.status = 412;
      // The error body is not the file, so the file's tag must not describe it; the 304 above
      // keeps the tag.
      head.etag = {};
      return short_answer(std::move(head), true);
  }

  // A Range is honoured only while the If-Range validator, if sent, still
  // names this file: an entity tag under the strong comparison, or a date
  // equal to its Last-Modified. Otherwise the whole file is the answer.
  byte_range range;
  if (const std::string* range_text = request_.find("Range")) {
    const std::string* if_range = request_.find("If-Range");
    std::time_t date = 0;
    bool current = true;
    if (if_range != nullptr) {
      const bool is_tag =
          !if_range->empty() && (if_range->front() == '"' || if_range->compare(0, 2, "W/") == 0);
      current = is_tag ? strong_match(*if_range, etag.view())
                       : parse_http_date(*if_range, &date) && date == modified;
    }
    if (current) range = parse_range(*range_text, size);
  }
  if (range.what == byte_range::kind::unsatisfiable) {
    head.status = 416;
    head.etag = {};
    head.complete_length = size;
    return short_answer(std::move(head), true);
  }

  std::uint64_t first = 0;
  std::uint64_t length = size;
  if (range.what == byte_range::kind::part) {
    head.status = 206;
    head.range_first = range.first;
    head.range_last = range.last;
    head.complete_length = size;
    first = range.first;
    // Both ends are inclusive: bytes 10 to 19 make a length of 10, and the span to send becomes
    // [10, 20).
    length = range.last - range.first + 1;
  }
  head.content_type = content_type_for(file.real_path);
  head.content_length = length;
  head.last_modified = modified;
  head.accept_ranges = true;
  head.cache_control = cache_control_for(head.status, config_.cache_control);
  auto out = std::make_unique<std::string>(format_head(head));
  const bool head_only = request_.method == "HEAD";
  record_->started = true;
  record_->status = head.status;
  record_->head_bytes = out->size();
  // The channel counts a response as sent once this many bytes are written. A HEAD must therefore
  // count its head alone, though Content-Length still gives the full length.
  record_->total_bytes = out->size() + (head_only ? 0 : length);
  record_ = nullptr;
  if (head_only || length == 0) return out.release();
  // Every earlier return leaves file_ empty and offset_ equal to end_, so the next more() yields
  // an empty string and no region is offered.
  file_ = std::move(found.file);
  offset_ = first;
  end_ = first + length;
  // A small body rides with its head; a larger one follows as a file region
  // (or chunks, where the connection cannot send files).
  if (length <= kSmallBody) return next_chunk(std::move(out));
  return out.release();
}

std::string* file_response::short_answer(response_head head, bool with_error_body) {
  const bool head_only = request_.method == "HEAD";
  std::string body;
  if (with_error_body) {
    body = error_body(head.status);
    head.content_type = kTextPlain;
    head.content_length = body.size();
  }
  head.cache_control = cache_control_for(head.status, config_.cache_control);
  auto out = std::make_unique<std::string>(format_head(head));
  record_->started = true;
  record_->status = head.status;
  record_->head_bytes = out->size();
  // Added after head_bytes is taken, so the log can tell body from head; a HEAD gets the same head
  // without the body.
  if (!head_only) *out += body;
  record_->total_bytes = out->size();
  record_ = nullptr;
  return out.release();
}

std::string* file_response::next_chunk(std::unique_ptr<std::string> out) {
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, end_ - offset_));
  const std::size_t at = out->size();
  out->resize(at + want);
  char* dest = &(*out)[at];
  std::size_t have = 0;
  while (have < want) {
    const ssize_t n =
        ::pread(file_->fd, dest + have, want - have, static_cast<off_t>(offset_ + have));
    if (n > 0) {
      have += static_cast<std::size_t>(n);
    } else if (n == 0) {
      throw std::runtime_error("file shrank while being sent");
    } else if (errno != EINTR) {
      throw std::runtime_error(std::string("reading file: ") + std::strerror(errno));
    }
  }
  offset_ += want;
  if (offset_ == end_) file_.reset();
  return out.release();
}

}  // namespace httpd
