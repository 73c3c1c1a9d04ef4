// The WebSocket frame layer, apart from any socket: the reader that turns
// counted units of input into messages and control frames, checking every
// rule a frame can break, and the pieces the writer builds frames from.
//
// The reader is shaped for async_chat's counted reads: unit_size() says how
// many bytes the next unit takes (the first two bytes of a frame, then the
// rest of its head, then its payload), take() receives the unit's bytes in
// pieces as they arrive, and end_unit() is called once the unit is whole. A
// violation makes take() or end_unit() return the close code that answers it
// (1002, 1007 or 1009); the reader is then failed and produces nothing more.
#ifndef ASYNCHAT_SRC_WEBSOCKET_FRAMES_H_
#define ASYNCHAT_SRC_WEBSOCKET_FRAMES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace asynchat::detail {

enum ws_opcode : unsigned {
  ws_continuation = 0x0,
  ws_text = 0x1,
  ws_binary = 0x2,
  ws_close = 0x8,
  ws_ping = 0x9,
  ws_pong = 0xA,
};

// The close codes the reader answers violations with.
constexpr std::uint16_t ws_protocol_error = 1002;
constexpr std::uint16_t ws_no_status = 1005;
constexpr std::uint16_t ws_invalid_payload = 1007;
constexpr std::uint16_t ws_message_too_big = 1009;
// The most payload a control frame may carry.
constexpr std::size_t ws_max_control = 125;

// True for a code a close frame may carry on the wire.
bool ws_close_code_valid(unsigned code);

// Checks UTF-8 incrementally, so that a message cut anywhere (across frames,
// across reads) is judged as one byte sequence: overlong forms, surrogates
// and code points past U+10FFFF are refused as soon as their first wrong
// byte is seen.
class utf8_checker {
 public:
  // False once the bytes so far can no longer begin valid UTF-8.
  bool feed(std::string_view bytes);
  // No sequence is left open.
  bool complete() const { return need_ == 0; }
  void reset() { need_ = 0; }

 private:
  unsigned need_ = 0;         // continuation bytes still expected
  unsigned char low_ = 0x80;  // the range the next continuation byte must be in
  unsigned char high_ = 0xBF;
};

// XORs n bytes with the 4-byte mask, starting at position offset of the
// masked stream (masking and unmasking are the same operation).
void ws_apply_mask(char* data, std::size_t n, const unsigned char mask[4], std::size_t offset);

// A frame's head: 2 to 14 bytes. mask is nullptr for an unmasked frame.
std::string ws_frame_head(unsigned opcode, bool fin, std::uint64_t length,
                          const unsigned char* mask);

// What a whole unit of input completed.
struct ws_event {
  enum kind_t { none, text, binary, ping, pong, close };
  kind_t kind = none;
  // text and binary: the whole message; ping and pong: the payload; close:
  // the reason. Points into the reader, which clears it when the next
  // message starts; the receiver may move it out.
  std::string* payload = nullptr;
  // close: the code, ws_no_status when the frame carried none.
  std::uint16_t code = 0;
};

class ws_reader {
 public:
  // from_client: the peer is a client, whose frames must be masked; a
  // server's must not be. Frames longer than max_frame and messages longer
  // than max_message are refused with 1009 before their payload is read.
  ws_reader(bool from_client, std::size_t max_frame, std::size_t max_message);

  // The bytes the next unit takes; never 0.
  std::size_t unit_size() const { return need_; }
  // The next piece of the current unit (the pieces add up to unit_size()).
  // Returns 0, or the close code of a violation.
  std::uint16_t take(std::string_view piece);
  // The current unit is whole. Fills *event when it completed a message or a
  // control frame (event->kind is none otherwise). Returns 0, or the close
  // code of a violation.
  std::uint16_t end_unit(ws_event* event);

  // Why the reader failed, in a few words; empty while it has not.
  const std::string& failure() const { return failure_; }

 private:
  enum class stage { start, rest_of_head, payload, failed };

  std::uint16_t fail(std::uint16_t code, const char* why);
  std::uint16_t read_start(ws_event* event);
  std::uint16_t read_rest_of_head(ws_event* event);
  std::uint16_t begin_payload(std::uint64_t length, ws_event* event);
  std::uint16_t end_frame(ws_event* event);
  std::uint16_t end_control(ws_event* event);
  void next_frame();

  // Constant after construction.
  const bool from_client_;
  const std::size_t max_frame_;
  const std::size_t max_message_;

  // The frame being read.
  stage stage_ = stage::start;
  std::size_t need_ = 2;
  std::string head_;  // its head bytes, at most 14
  unsigned opcode_ = 0;
  bool fin_ = false;
  bool masked_ = false;
  unsigned char mask_[4] = {0, 0, 0, 0};
  std::size_t payload_seen_ = 0;  // payload bytes unmasked so far, for the mask's phase

  // The message being assembled across frames.
  bool in_message_ = false;
  bool message_is_text_ = false;
  std::string message_;
  utf8_checker utf8_;

  // The control frame being read; controls may come between fragments.
  std::string control_;
  std::string failure_;
};

}  // namespace asynchat::detail

#endif  // ASYNCHAT_SRC_WEBSOCKET_FRAMES_H_
