/*
 * Builds the head of an HTTP response as one string, and the short texts that go with it. Every
 * field is written with its line end in front, not behind, so optional fields can be left out
 * freely and format_head() closes the last one itself. The functions keep no state between calls;
 * error_body() and format_head() take their wording from the same reason_phrase() table.
 */
#include "response.h"

#include <charconv>

#include "http_date.h"

namespace httpd {
namespace {

// The largest 64-bit value has 20 digits, so buf always suffices and the result's error code needs
// no check. to_chars() writes no NUL; r.ptr marks the end.
void append_number(std::string* out, std::uint64_t n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out->append(buf, r.ptr);
}

void append_field(std::string* out, std::string_view name, std::string_view value) {
  *out += "\r\n";
  *out += name;
  *out += ": ";
  *out += value;
}

}  // namespace

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Error";
  }
}

std::string format_head(const response_head& head) {
  std::string out;
  out.reserve(320);
  out += "HTTP/1.1 ";
  append_number(&out, static_cast<std::uint64_t>(head.status));
  out += ' ';
  out += reason_phrase(head.status);
  out += "\r\nServer: asynchat-httpd\r\nDate: ";
  out += http_now();
  if (!head.content_type.empty()) append_field(&out, "Content-Type", head.content_type);
  // A length of 0 is still written, so that a client on a kept connection knows no body follows.
  if (head.status != 304) {
    out += "\r\nContent-Length: ";
    append_number(&out, head.content_length);
  }
  if (head.status == 206 || head.status == 416) {
    out += "\r\nContent-Range: bytes ";
    if (head.status == 206) {
      append_number(&out, head.range_first);
      out += '-';
      append_number(&out, head.range_last);
    } else {
      out += '*';
    }
    out += '/';
    append_number(&out, head.complete_length);
  }
  // 0 is a real time, the epoch, hence >= here.
  if (head.last_modified >= 0) {
    out += "\r\nLast-Modified: ";
    append_imf_fixdate(&out, head.last_modified);
  }
  if (!head.etag.empty()) append_field(&out, "ETag", head.etag);
  if (head.accept_ranges) out += "\r\nAccept-Ranges: bytes";
  if (!head.cache_control.empty()) append_field(&out, "Cache-Control", head.cache_control);
  if (head.retry_after > 0) {
    out += "\r\nRetry-After: ";
    append_number(&out, static_cast<std::uint64_t>(head.retry_after));
  }
  if (!head.location.empty()) append_field(&out, "Location", head.location);
  if (head.allow) out += "\r\nAllow: GET, HEAD";
  if (head.connection == connection_field::keep_alive) out += "\r\nConnection: keep-alive";
  if (head.connection == connection_field::close) out += "\r\nConnection: close";
  // The first CRLF ends the last field, the second is the empty line.
  out += "\r\n\r\n";
  return out;
}

std::string error_body(int status) {
  return std::to_string(status) + " " + reason_phrase(status) + "\n";
}

// The result may view configured's own characters, so these must outlive it. An empty configured
// makes format_head() omit the field.
std::string_view cache_control_for(int status, std::string_view configured) {
  switch (status) {
    case 200:
    case 206:
    case 304:
    case 301:
    case 403:
    case 404:
    case 416:
      return configured;
    default:
      return "no-store";
  }
}

}  // namespace httpd
