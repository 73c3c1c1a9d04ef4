// websocket_channel over a socket pair: a handshake and a run of frames give
// the same messages, answers and close however the network cuts them
// (check_splits), every breach is answered with its close code at every cut,
// reading stops while the peer does not read, and the sending calls keep
// their contract.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "asynchat/event_loop.h"
#include "asynchat/testing.h"
#include "asynchat/websocket.h"

namespace {

using asynchat::websocket_channel;
using asynchat::websocket_limits;
using kind = websocket_channel::message_kind;

// The request of the protocol's own example, and its key's accept value.
const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";
// The base64 of the SHA-1 of kKey followed by the protocol's fixed GUID, so the two constants have
// to change together.
const std::string kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// extra goes in right before the empty line that ends the head, so it must hold whole field lines,
// each with its own CRLF. A line left without one would run into that empty line and the head
// would not end.
std::string upgrade_request(const std::string& extra = "", const std::string& version = "13") {
  return "GET /chat HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\n"
         "Connection: Upgrade\r\nSec-WebSocket-Key: " +
         kKey + "\r\nSec-WebSocket-Version: " + version + "\r\n" + extra + "\r\n";
}

// The text ends in two CRLFs. A caller adds a field by inserting it at size() - 2, between the
// last field line and the empty line.
std::string upgrade_answer(const std::string& accept = kAccept) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         accept + "\r\n\r\n";
}

// A frame as a peer writes it: masked (a client's) unless mask is empty.
std::string frame(unsigned first_byte, const std::string& payload, const std::string& mask = "k3y!",
                  std::uint64_t length = UINT64_MAX) {
  // UINT64_MAX stands for "the payload's own size", so it cannot be declared as a length itself.
  // Another value is written as it is, whatever the payload holds: the top-bit case passes
  // UINT64_MAX - 1 with an empty payload.
  const std::uint64_t n = length == UINT64_MAX ? payload.size() : length;
  std::string out(1, static_cast<char>(first_byte));
  const char mask_bit = mask.empty() ? 0 : static_cast<char>(0x80);
  // The shortest of the protocol's three length forms is chosen. 5 bytes give one length byte, 200
  // bytes give 126 and then 00 C8, and 65536 bytes give 127 and then eight bytes, high byte first.
  if (n < 126) {
    out += static_cast<char>(mask_bit | static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  }
  out += mask;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    // A mask that is not empty must have four bytes, as i % 4 indexes it. The same XOR applied
    // again restores the payload, which is how frames_of() reads it back.
    out += mask.empty() ? payload[i] : static_cast<char>(payload[i] ^ mask[i % 4]);
  }
  return out;
}

std::string close_payload(unsigned code, const std::string& reason = "") {
  // The code goes high byte first: 1000 is 03 E8. The braces matter, since parentheses would pick
  // the constructor that takes a count and a character.
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
}

// The frames in bytes as "opcode:payload" items (payload unmasked), after
// what precedes them up to the first empty line when skip_head is set.
// Masks differ from run to run; the frames they carry must not.
std::string frames_of(const std::string& bytes, bool skip_head) {
  std::size_t at = 0;
  std::string out;
  if (skip_head) {
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) return "[no head] " + bytes;
    // Only the first line of the head is kept, so an upgraded server run starts with "HTTP/1.1 101
    // Switching Protocols | ". Tests that care about the other fields compare the raw bytes
    // instead.
    out = bytes.substr(0, bytes.find("\r\n")) + " | ";
    at = end + 4;
  }
  // at never passes the end, because the cut-frame check comes before each advance, so the
  // unsigned subtraction cannot wrap.
  while (bytes.size() - at >= 2) {
    const auto b0 = static_cast<unsigned char>(bytes[at]);
    const auto b1 = static_cast<unsigned char>(bytes[at + 1]);
    std::uint64_t n = b1 & 0x7F;
    std::size_t head = 2;
    // With fewer than four bytes left n stays 126, and the size check further down then reports a
    // cut frame.
    if (n == 126 && bytes.size() - at >= 4) {
      n = (static_cast<unsigned char>(bytes[at + 2]) << 8) |
          static_cast<unsigned char>(bytes[at + 3]);
      head = 4;
    } else if (n == 127) {
      // Frames with the eight-byte length are not decoded: the marker ends the result, and what
      // follows them is not shown.
      return out + "[64-bit length]";
    }
    const bool masked = (b1 & 0x80) != 0;
    const std::string mask = masked ? bytes.substr(at + head, 4) : "";
    head += mask.size();
    if (bytes.size() - at < head + n) return out + "[cut frame]";
    std::string payload = bytes.substr(at + head, n);
    for (std::size_t i = 0; masked && i < payload.size(); ++i) payload[i] ^= mask[i % 4];
    // A close payload is shown with its code in decimal and the reason right behind it: 03 EA and
    // "frame too big" would read "8:1002frame too big". A payload under two bytes has no code and
    // is shown as it is.
    if ((b0 & 0x0F) == 0x8 && payload.size() >= 2) {
      const unsigned code =
          (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
      payload = std::to_string(code) + payload.substr(2);
    }
    // The opcode comes first, then "+" if the final bit is clear and "m" if the frame is masked. A
    // final masked ping of "p" is "10m:p ", a first text fragment "h" without a mask is "1+:h ".
    // The reserved bits are not shown.
    out += std::to_string(b0 & 0x0F) + (b0 & 0x80 ? "" : "+") + (masked ? "m" : "") + ":" +
           asynchat::testing::detail::printable(payload) + " ";
    at += head + n;
  }
  return out;
}

// Logs every callback and echoes every message.
class recorder : public websocket_channel {
 public:
  recorder(int fd, const websocket_limits& limits) : websocket_channel(fd, limits) {}

  void on_open() override { log_ += "open(" + request().target + "," + protocol() + ") "; }
  void on_message(message_kind k, std::string& data) override {
    // The log entry has to be made before the echo, which moves data away.
    log_ += (k == kind::text ? "T(" : "B(") + asynchat::testing::detail::printable(data) + ") ";
    send_message(k, std::move(data));
  }
  void on_ping(const std::string& p) override { log_ += "ping(" + p + ") "; }
  void on_pong(const std::string& p) override { log_ += "pong(" + p + ") "; }
  void on_close(int code, const std::string& reason) override {
    log_ += "close(" + std::to_string(code) + " " + reason + ") ";
  }
  std::string select_protocol(const std::vector<std::string>& offered) override {
    // Taking the second offer shows that the answer follows this choice and not simply the first
    // name. With fewer than two offers the empty string selects none, and on_open() logs
    // "open(/chat,)".
    return offered.size() > 1 ? offered[1] : "";
  }

  const std::string& log() const { return log_; }

 private:
  std::string log_;
};

// The limits are small so that short inputs can cross them, as each input is run again for every
// cut. max_message lies above max_frame, so two fragments of 250 and 151 bytes each pass the frame
// limit and together, at 401, break the message limit.
websocket_limits small_limits() {
  websocket_limits limits;
  limits.max_head = 512;
  limits.max_frame = 300;
  limits.max_message = 400;
  return limits;
}

// Runs input against a recorder made by the factory for the descriptor it is given. What is
// compared is the log of callbacks and, through frames_of(), the status line and the frames
// written.
asynchat::testing::split_result server_splits(const std::string& input,
                                              const websocket_limits& limits = small_limits()) {
  asynchat::testing::split_options options;
  options.normalize_output = [](const std::string& w) { return frames_of(w, true); };
  return asynchat::testing::check_splits<recorder>(
      input, [limits](int fd) { return std::make_unique<recorder>(fd, limits); },
      [](recorder& r) { return r.log(); }, options);
}

TEST(WebSocketServer, HandshakeAndFramesGiveTheSameMessagesAtEverySplit) {
  const std::string binary(200, '\x07');  // a 16-bit length
  const std::string input =
      upgrade_request("Sec-WebSocket-Protocol: chat, superchat\r\n") + frame(0x81, "hello") +
      // "héllo" cut inside the é across two fragments, a ping between them.
      frame(0x01, "h\xC3") + frame(0x89, "p") + frame(0x80, "\xA9llo") + frame(0x82, binary) +
      frame(0x81, "") + frame(0x88, close_payload(1000, "bye"));
  const auto result = server_splits(input);
  EXPECT_TRUE(result.ok) << result.describe();
  // One case for each place between two neighbouring bytes: n bytes can be cut in n - 1 places.
  EXPECT_EQ(input.size() - 1, result.cases);
  // The ping is logged before the text it interrupts, since the text is delivered only once its
  // last fragment is in. The é arrives whole although its two bytes, C3 and A9, came in different
  // frames.
  EXPECT_EQ("open(/chat,superchat) T(hello) ping(p) T(h\\xc3\\xa9llo) B(" +
                asynchat::testing::detail::printable(binary) + ") T() close(1000 bye) ",
            result.whole.observed);
  // The fragmented text is echoed as one final frame, behind the pong (opcode 10) that answers the
  // ping. The answer to the close frame repeats the code 1000 but not the reason "bye".
  EXPECT_EQ("HTTP/1.1 101 Switching Protocols | 1:hello 10:p 1:h\\xc3\\xa9llo 2:" +
                asynchat::testing::detail::printable(binary) + " 1: 8:1000 ",
            result.whole.written);
  EXPECT_TRUE(result.whole.closed);
}

TEST(WebSocketServer, TheAnswerCarriesTheAcceptValueAndNoExtension) {
  // No normalize_output is set here, so the answer is compared byte for byte and a
  // Sec-WebSocket-Extensions line in it would fail the test.
  const auto result = asynchat::testing::check_splits<recorder>(
      upgrade_request("Sec-WebSocket-Extensions: permessage-deflate\r\n"),
      [](int fd) { return std::make_unique<recorder>(fd, small_limits()); }, nullptr);
  EXPECT_TRUE(result.ok) << result.describe();
  EXPECT_EQ(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
          kAccept + "\r\n\r\n",
      result.whole.written);
}

// Each breach, at every split: the close frame with its code, then the end.
TEST(WebSocketServer, EveryBreachClosesWithItsCodeAtEverySplit) {
  struct breach {
    const char* name;
    std::string frames;
    std::string close;  // the last frame written, as frames_of() shows it
  };
  // The echo of the valid frame sent before each breach: messages completed earlier are still
  // answered.
  const std::string open = "1:ok ";
  // Each entry breaks one rule. 0xC1 is a final text frame (0x81) with the reserved bit 0x40
  // added, and 0x09 is a ping without the final bit 0x80. E2 82 asks for a third byte of the form
  // 10xxxxxx, which "(" (0x28) is not. C0 AF spells "/" in two bytes, and F4 90 80 80 would be
  // U+110000.
  const std::vector<breach> cases = {
      {"unmasked client frame", frame(0x81, "x", ""), "8:1002unmasked frame from a client "},
      {"reserved bit", frame(0xC1, "x"), "8:1002reserved bits set "},
      {"reserved opcode", frame(0x83, "x"), "8:1002reserved opcode "},
      {"ping of 126 bytes", frame(0x89, std::string(126, 'p')),
       "8:1002control frame longer than 125 bytes "},
      {"fragmented ping", frame(0x09, "p"), "8:1002fragmented control frame "},
      {"continuation first", frame(0x80, "x"), "8:1002continuation without a message "},
      {"text inside a fragmented text", frame(0x01, "a") + frame(0x81, "b"),
       "8:1002new message inside a fragmented one "},
      {"invalid UTF-8 across fragments", frame(0x01, "\xE2\x82") + frame(0x80, "("),
       "8:1007invalid UTF-8 in a text message "},
      {"overlong UTF-8", frame(0x81, "\xC0\xAF"), "8:1007invalid UTF-8 in a text message "},
      {"a UTF-16 surrogate", frame(0x81, "\xED\xA0\x80"), "8:1007invalid UTF-8 in a text message "},
      {"past U+10FFFF", frame(0x81, "\xF4\x90\x80\x80"), "8:1007invalid UTF-8 in a text message "},
      {"text ending in a sequence", frame(0x81, "\xF0\x9F\x98"),
       "8:1007text message ends inside a UTF-8 sequence "},
      {"close of one byte", frame(0x88, "\x03"), "8:1002close frame of one byte "},
      {"close code 1004", frame(0x88, close_payload(1004)), "8:1002invalid close code "},
      {"close reason not UTF-8", frame(0x88, close_payload(1000, "\xFF")),
       "8:1007invalid UTF-8 in a close reason "},
      {"frame over max_frame", frame(0x82, std::string(301, 'f')), "8:1009frame too big "},
      {"fragments over max_message",
       frame(0x02, std::string(250, 'f')) + frame(0x80, std::string(151, 'g')),
       "8:1009message too big "},
      {"length with the top bit", frame(0x82, "", "k3y!", UINT64_MAX - 1),
       "8:1002frame length with its top bit set "},
  };
  for (const breach& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A frame after the breach is never read.
    const auto result =
        server_splits(upgrade_request() + frame(0x81, "ok") + tc.frames + frame(0x81, "after"));
    EXPECT_TRUE(result.ok) << result.describe();
    EXPECT_EQ("HTTP/1.1 101 Switching Protocols | " + open + tc.close, result.whole.written);
    EXPECT_TRUE(result.whole.closed);
    // Skips the "8:" and takes the four digits of the code, so that on_close() is checked to
    // report the same code that went out in the close frame.
    const std::string code = tc.close.substr(2, 4);
    EXPECT_NE(std::string::npos, result.whole.observed.find("close(" + code))
        << result.whole.observed;
  }
}

TEST(WebSocketServer, NothingAfterThePeersCloseFrameIsReadOrSent) {
  // The late text would show up as "T(late)" and an echo, the late ping as "ping(late ping)" and a
  // pong. The expected strings hold neither.
  const auto result = server_splits(upgrade_request() + frame(0x88, close_payload(4000)) +
                                    frame(0x81, "late") + frame(0x89, "late ping"));
  EXPECT_TRUE(result.ok) << result.describe();
  EXPECT_EQ("open(/chat,) close(4000 ) ", result.whole.observed);
  EXPECT_EQ("HTTP/1.1 101 Switching Protocols | 8:4000 ", result.whole.written);
}

TEST(WebSocketServer, RefusedRequestsAreAnsweredWithTheirStatusAtEverySplit) {
  struct refusal {
    const char* name;
    std::string request;
    std::string status_line;
    std::string must_hold;
  };
  // The oversized head is the normal request, which fits in 512 bytes by itself, plus a field of
  // over 400. In the last entry three characters of the key are replaced by three others, so its
  // length is still right and only the alphabet is wrong.
  const std::vector<refusal> cases = {
      {"version 8", upgrade_request("", "8"), "HTTP/1.1 426 Upgrade Required",
       "\r\nSec-WebSocket-Version: 13\r\n"},
      {"a head over max_head", upgrade_request("X-Pad: " + std::string(400, 'p') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large", "Connection: close"},
      {"a field line without a colon", upgrade_request("Junk\r\n"), "HTTP/1.1 400 Bad Request",
       "malformed"},
      {"a bare LF inside a field", upgrade_request("X-A: a\nb\r\n"), "HTTP/1.1 400 Bad Request",
       "malformed"},
      {"a key that is not base64",
       upgrade_request().replace(upgrade_request().find(kKey), 3, "!!!"),
       "HTTP/1.1 400 Bad Request", "Sec-WebSocket-Key"},
  };
  for (const refusal& tc : cases) {
    SCOPED_TRACE(tc.name);
    // check_splits is called directly because frames_of() would drop the fields and the body,
    // where must_hold is looked for.
    const auto result = asynchat::testing::check_splits<recorder>(
        tc.request + frame(0x81, "never read"),
        [](int fd) { return std::make_unique<recorder>(fd, small_limits()); },
        [](recorder& r) { return r.log(); });
    EXPECT_TRUE(result.ok) << result.describe();
    EXPECT_EQ(tc.status_line, result.whole.written.substr(0, result.whole.written.find("\r\n")));
    EXPECT_NE(std::string::npos, result.whole.written.find(tc.must_hold)) << result.whole.written;
    EXPECT_TRUE(result.whole.closed);
    // The close entry must stand at position 0 of the log: on_open() was not called for a refused
    // request. 1006 is the protocol's code for a connection that ended without a close frame; it
    // is reported locally and not sent.
    EXPECT_EQ(0u, result.whole.observed.find("close(1006 refused the handshake"))
        << result.whole.observed;
  }
}

// A server that serves a page on the same port: plain GETs are answered
// over HTTP, upgrades go on.
class page_server : public recorder {
 public:
  using recorder::recorder;
  // Returning answered tells the channel that the response was already given here, so
  // send_http_response() has to come first. An upgrade request goes on to the handshake, where
  // accept_origin() can still refuse it.
  request_action on_request(const asynchat::websocket_request& request) override {
    if (request.is_upgrade()) return request_action::upgrade;
    send_http_response(200, "text/html", "<p>hi</p>");
    return request_action::answered;
  }
  bool accept_origin(const std::string& origin) override { return origin != "http://evil"; }
};

TEST(WebSocketServer, APageServerAnswersPlainGetsAndRefusesOrigins) {
  // Gives back the raw bytes written after checking that all cuts agree and that the connection
  // was closed, which holds for the served page as well as for the refusal.
  const auto run = [](const std::string& input) {
    const auto result = asynchat::testing::check_splits<page_server>(
        input, [](int fd) { return std::make_unique<page_server>(fd, small_limits()); }, nullptr);
    EXPECT_TRUE(result.ok) << result.describe();
    EXPECT_TRUE(result.whole.closed);
    return result.whole.written;
  };
  EXPECT_EQ(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 9\r\nConnection: close\r\n"
      "\r\n<p>hi</p>",
      run("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(0u, run(upgrade_request("Origin: http://evil\r\n")).find("HTTP/1.1 403 Forbidden\r\n"));
}

// A client on a connected socket, with the key fixed so that a recorded
// answer fits it.
class client_recorder : public recorder {
 public:
  // The handshake starts in the constructor, so the request is under way before the recorded
  // answer is fed in. The descriptor is already connected, which is why this does not go through
  // open().
  explicit client_recorder(int fd) : recorder(fd, small_limits()) {
    asynchat::websocket_client_options options;
    options.key = kKey;
    options.protocols = {"chat"};
    start_client_handshake("server.example.com", "/chat", options);
  }
};

// The client's counterpart of server_splits(). The head that frames_of() shortens is here the
// request the client wrote, so the result starts with "GET /chat HTTP/1.1 | ".
asynchat::testing::split_result client_splits(const std::string& input) {
  asynchat::testing::split_options options;
  options.end_of_stream = true;  // the server ends the TCP connection after the close
  options.normalize_output = [](const std::string& w) { return frames_of(w, true); };
  return asynchat::testing::check_splits<client_recorder>(
      input, [](int fd) { return std::make_unique<client_recorder>(fd); },
      [](client_recorder& r) { return r.log(); }, options);
}

TEST(WebSocketClient, AnswerAndFramesGiveTheSameMessagesAtEverySplit) {
  const std::string input =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      kAccept + "\r\nSec-WebSocket-Protocol: chat\r\n\r\n" + frame(0x81, "hi", "") +
      frame(0x02, "ab", "") + frame(0x89, "p", "") + frame(0x80, "c", "") +
      frame(0x8A, "unasked", "") + frame(0x88, close_payload(1001, "going"), "");
  // The answer spells "WebSocket" and "upgrade" in another case than the server's own answer does,
  // so the test also holds the client to comparing these values without regard to case.
  const auto result = client_splits(input);
  EXPECT_TRUE(result.ok) << result.describe();
  EXPECT_EQ(input.size() - 1, result.cases);
  // The target is empty because a client receives no request. The unasked pong is logged and gets
  // no answer, so it leaves no trace in the frames written.
  EXPECT_EQ("open(,chat) T(hi) ping(p) B(abc) pong(unasked) close(1001 going) ",
            result.whole.observed);
  // Every frame the client sent is masked.
  EXPECT_EQ("GET /chat HTTP/1.1 | 1m:hi 10m:p 2m:abc 8m:1001 ", result.whole.written);
  EXPECT_TRUE(result.whole.closed);
}

TEST(WebSocketClient, BadAnswersFailTheHandshakeAtEverySplit) {
  struct bad_answer {
    const char* name;
    std::string answer;
    std::string reason;
  };
  // The first four answers fail in the handshake. The last one completes it and fails at the first
  // frame, because a server's frames must not be masked.
  const std::vector<bad_answer> cases = {
      {"a wrong accept value", upgrade_answer("x3JJHMbDL1EzLkh9GBhXDw=="),
       "a wrong Sec-WebSocket-Accept"},
      {"a refusal", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
       "the server answered 400 Bad Request"},
      {"no Upgrade field",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           kAccept + "\r\n\r\n",
       "the answer does not upgrade to websocket"},
      {"a subprotocol not offered",
       upgrade_answer().insert(upgrade_answer().size() - 2, "Sec-WebSocket-Protocol: other\r\n"),
       "the server chose a subprotocol that was not offered"},
      {"a masked server frame", upgrade_answer() + frame(0x81, "x"), "masked frame from a server"},
  };
  for (const bad_answer& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto result = client_splits(tc.answer + frame(0x81, "never read", ""));
    EXPECT_TRUE(result.ok) << result.describe();
    // With ") " appended, the reason has to be the end of what on_close() logged; the code in
    // front of it is not compared.
    EXPECT_NE(std::string::npos, result.whole.observed.find(tc.reason + ") "))
        << result.whole.observed;
    EXPECT_TRUE(result.whole.closed);
  }
}

// The sending calls: nothing goes out before the handshake or after a close
// frame, and arguments the protocol cannot carry are refused.
TEST(WebSocketSending, CallsOutsideTheOpenStateQueueNothing) {
  int sv[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
  // No request is ever sent to this channel, so it stays in the state before the handshake. It
  // takes over sv[0], which leaves only sv[1] for the test to close.
  recorder channel(sv[0], small_limits());
  // A call at the wrong time returns false, while an argument the protocol cannot carry throws,
  // even before the handshake.
  EXPECT_FALSE(channel.send_text("early"));
  EXPECT_FALSE(channel.ping("early"));
  EXPECT_EQ(0u, channel.output_backlog());
  EXPECT_THROW(channel.ping(std::string(126, 'p')), std::length_error);
  // 1005 means "no code was received" and may not appear in a close frame.
  EXPECT_THROW(channel.send_close(1005), std::invalid_argument);
  // The code takes two of the 125 bytes a control frame may hold, so 124 bytes of reason make 126.
  // The longest reason that fits is 123 bytes.
  EXPECT_THROW(channel.send_close(1000, std::string(124, 'r')), std::length_error);
  ::close(sv[1]);
}

TEST(WebSocketClient, OpenRefusesWhatIsNoWebSocketUrl) {
  // Another scheme, a missing host, ports outside 1 to 65535 or with a letter in them, an IPv6
  // address without its bracket or with text behind it, a fragment, and a user name.
  for (const char* url : {"http://h/", "ws://", "ws://:80/", "ws://h:0/", "ws://h:65536/",
                          "ws://h:8x/", "ws://[::1/", "ws://[::1]x/", "ws://h/#top", "ws://u@h/"}) {
    SCOPED_TRACE(url);
    websocket_channel client;
    EXPECT_THROW(client.open(url), std::invalid_argument);
  }
}

// A peer that sends and never reads: reading stops above the high water
// mark, so the echoes queued stay bounded however much it sends.
TEST(WebSocketBackpressure, ReadingStopsWhileThePeerDoesNotRead) {
  class echo : public websocket_channel {
   public:
    using websocket_channel::websocket_channel;
    void on_message(message_kind k, std::string& data) override {
      send_message(k, std::move(data));
      // Measured right after the echo is queued, when the backlog is at its highest for this
      // message.
      most = std::max(most, output_backlog());
      ++messages;
    }
    std::size_t most = 0;
    int messages = 0;
  };
  int sv[2];
  // The test's end must not block: the loop runs on this same thread, so a send() waiting for room
  // would keep the server from ever making any.
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv));
  asynchat::event_loop loop;
  // The loop owns the channel; this pointer only serves to set the limits and read the counters.
  echo* server = loop.add(std::make_unique<echo>(sv[0]));
  asynchat::dispatcher::output_limits limits;
  // 256 KiB, about four of the 64 KiB messages sent below.
  limits.high_water = 256 * 1024;
  server->set_output_limits(limits);
  const std::string message = frame(0x82, std::string(64 * 1024, 'x'));
  std::string to_send = upgrade_request();
  for (int i = 0; i < 200; ++i) to_send += message;  // 12.8 MiB
  std::size_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Send until the socket takes no more and the server has stopped reading.
  int quiet_turns = 0;
  // One refused send proves little, as the server may empty the socket in its next turn. Only 20
  // turns in a row without a byte taken count as reading having stopped, and any progress starts
  // the count again.
  while (sent < to_send.size() && quiet_turns < 20 && std::chrono::steady_clock::now() < deadline) {
    // A send may stop in the middle of a frame, and the next one goes on from sent. MSG_NOSIGNAL
    // turns a closed connection into an error return instead of a SIGPIPE that would end the test
    // program.
    const ssize_t n = ::send(sv[1], to_send.data() + sent, to_send.size() - sent, MSG_NOSIGNAL);
    quiet_turns = n > 0 ? 0 : quiet_turns + 1;
    if (n > 0) sent += static_cast<std::size_t>(n);
    loop.run_once(10);
  }
  EXPECT_LT(sent, to_send.size()) << "the server read everything although nobody read its echoes";
  // Without this check the test would also pass if the handshake had failed and nothing was ever
  // echoed.
  EXPECT_GT(server->messages, 0);
  // The mark can be overshot, since a whole echo is queued at once. The bound leaves room for two
  // more frames of 65550 bytes (2 + 8 + 4 of header and mask, 65536 of payload): 262144 + 131100 =
  // 393244 bytes.
  EXPECT_LE(server->most, limits.high_water + 2 * message.size()) << server->most;
  ::close(sv[1]);
}

}  // namespace
