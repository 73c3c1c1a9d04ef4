// What a client of the chat port speaks, told from its first bytes.
//
// The port serves line clients (telnet, nc), whose first line is a
// nickname, and browsers, which fetch the chat page and join over WebSocket.
// An HTTP request line ("GET /chat HTTP/1.1", with any method) is HTTP;
// anything else is a nickname. No nickname can pass for a request line: a
// nickname holds no space. The request line must end with CRLF, as HTTP
// requires and the WebSocket channel reads it; "GET / HTTP/1.1" ended by a
// bare LF, as nc sends what is typed into it, is a (refused) nickname, which
// tells the person typing more than a request that would never complete.
#ifndef ASYNCHAT_EXAMPLES_CHAT_CHAT_OPENING_H_
#define ASYNCHAT_EXAMPLES_CHAT_CHAT_OPENING_H_

#include <cstddef>
#include <string_view>

enum class opening {
  undecided,  // the bytes so far begin a request line: more must come
  line,       // a line client
  http,       // an HTTP client, a browser
};

namespace chat_opening_detail {

// A method longer than this is no method any client sends.
constexpr std::size_t max_method = 32;

inline bool is_token_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

inline bool is_target_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte < 0x7f;
}

}  // namespace chat_opening_detail

// What the first bytes of a connection say; undecided while they could still
// be the start of a request line.
inline opening classify_opening(std::string_view bytes) {
  using namespace chat_opening_detail;
  std::size_t i = 0;
  while (i < bytes.size() && is_token_char(bytes[i])) ++i;
  if (i > max_method) return opening::line;
  if (i == bytes.size()) return opening::undecided;
  if (i == 0 || bytes[i] != ' ') return opening::line;
  const std::size_t target = ++i;
  while (i < bytes.size() && is_target_char(bytes[i])) ++i;
  if (i == bytes.size()) return opening::undecided;
  if (i == target || bytes[i] != ' ') return opening::line;
  ++i;
  // The version and the line end; '#' stands for a digit.
  for (const char want : std::string_view("HTTP/#.#\r\n")) {
    if (i == bytes.size()) return opening::undecided;
    const char c = bytes[i++];
    if (want == '#' ? (c < '0' || c > '9') : c != want) return opening::line;
  }
  return opening::http;
}

#endif  // ASYNCHAT_EXAMPLES_CHAT_CHAT_OPENING_H_
