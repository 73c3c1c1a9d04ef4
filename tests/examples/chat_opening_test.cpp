// The chat port tells an HTTP client from a line client by the first line:
// a request line with any method is HTTP, anything else a nickname, and
// while the bytes so far could still become a request line the port waits.
#include "chat_opening.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char* name_of(opening o) {
  switch (o) {
    case opening::undecided:
      return "undecided";
    case opening::line:
      return "line";
    case opening::http:
      return "http";
  }
  return "?";
}

TEST(ChatOpening, TellsARequestLineFromANickname) {
  const std::string method32(32, 'M');
  const struct {
    std::string bytes;
    opening want;
  } cases[] = {
      {"GET / HTTP/1.1\r\n", opening::http},
      {"GET /chat?room=1 HTTP/1.1\r\nHost: x\r\n\r\n", opening::http},
      {"BREW /pot HTTP/1.0\r\n", opening::http},  // any method
      {"M-SEARCH * HTTP/1.1\r\n", opening::http},
      {"get / HTTP/1.1\r\n", opening::http},  // a method the page refuses, but HTTP
      {method32 + " / HTTP/1.1\r\n", opening::http},
      {method32 + "M / HTTP/1.1\r\n", opening::line},  // no client sends such a method
      {"alice\r\n", opening::line},
      {"alice\n", opening::line},
      {"GET\r\n", opening::line},  // a nickname that happens to be a method
      {"GET lost\r\n", opening::line},
      {"GET / HTTP/1.1\n", opening::line},  // typed into nc: the channel needs CRLF
      {"GET / HTTP/1.1\r\r\n", opening::line},
      {"GET  / HTTP/1.1\r\n", opening::line},
      {" GET / HTTP/1.1\r\n", opening::line},
      {"GET / HTTP/11\r\n", opening::line},
      {"GET / HTTPS/1.1\r\n", opening::line},
      {"GET / http/1.1\r\n", opening::line},
      {"GET /\x01 HTTP/1.1\r\n", opening::line},
      {"GET /caf\xc3\xa9 HTTP/1.1\r\n", opening::line},
      {"\r\n", opening::line},
      {"\n", opening::line},
      {"*\r\n", opening::line},
      {"two words\r\n", opening::line},
      {std::string("GET\0 / HTTP/1.1\r\n", 17), opening::line},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(name_of(c.want), name_of(classify_opening(c.bytes))) << c.bytes;
  }
}

// Every proper prefix of a request line waits for more; so does every
// prefix of a nickname made of token characters, which a method could be.
TEST(ChatOpening, WaitsWhileARequestLineMayFollow) {
  for (const std::string whole : {"GET /chat HTTP/1.1\r\n", "OPTIONS * HTTP/1.0\r\n"}) {
    for (std::size_t n = 0; n < whole.size(); ++n) {
      EXPECT_EQ(opening::undecided, classify_opening(whole.substr(0, n))) << whole.substr(0, n);
    }
    EXPECT_EQ(opening::http, classify_opening(whole));
  }
  EXPECT_EQ(opening::undecided, classify_opening("alice"));
  EXPECT_EQ(opening::undecided, classify_opening("*"));  // a token character
  EXPECT_EQ(opening::line, classify_opening("alice\r"));
  EXPECT_EQ(opening::line, classify_opening("al:ice"));
}

}  // namespace
