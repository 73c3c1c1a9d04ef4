#include "response.h"

#include "http_date.h"

namespace httpd {

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Error";
  }
}

std::string format_head(const response_head& head) {
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(head.status);
  out += ' ';
  out += reason_phrase(head.status);
  out += "\r\nServer: asynchat-httpd\r\nDate: ";
  out += http_now();
  if (!head.content_type.empty()) {
    out += "\r\nContent-Type: ";
    out += head.content_type;
  }
  out += "\r\nContent-Length: ";
  out += std::to_string(head.content_length);
  if (!head.last_modified.empty()) out += "\r\nLast-Modified: " + head.last_modified;
  if (!head.location.empty()) out += "\r\nLocation: " + head.location;
  if (head.allow) out += "\r\nAllow: GET, HEAD";
  if (head.connection == connection_field::keep_alive) out += "\r\nConnection: keep-alive";
  if (head.connection == connection_field::close) out += "\r\nConnection: close";
  out += "\r\n\r\n";
  return out;
}

std::string error_body(int status) {
  return std::to_string(status) + " " + reason_phrase(status) + "\n";
}

}  // namespace httpd
