// The WebSocket frame reader, the UTF-8 check and the frame head writer.
#include "websocket_frames.h"

#include <cstring>

namespace asynchat::detail {

// Used in both directions: send_close() tests a code before sending it, and end_control() tests
// the one a peer sent.
bool ws_close_code_valid(unsigned code) {
  if (code >= 3000 && code <= 4999) return true;  // registered and private codes
  // 1004 is reserved; 1005, 1006 and 1015 only ever stand for a missing code
  // or a failure that no frame could report.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014);
}

namespace {

// ORs all bytes together and looks at the top bit of each: one byte such as 0xC3 anywhere leaves a
// bit set. memcpy reads the words because p may be unaligned.
bool all_ascii(const unsigned char* p, std::size_t n) {
  std::uint64_t bits = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    bits |= word;
  }
  for (; i < n; ++i) bits |= p[i];
  return (bits & 0x8080808080808080ULL) == 0;
}

}  // namespace

// Keeps an open sequence between calls. If 0xE2 ends one piece, need_ is 2, and the next piece
// must start with two bytes in range, such as 0x82 0xAC.
bool utf8_checker::feed(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (need_ == 0) {
      // Runs of ASCII, the common case, are checked a word at a time.
      const std::size_t run = n - i < 64 ? n - i : 64;
      if (all_ascii(p + i, run)) {
        i += run;
        continue;
      }
      // The run holds a non-ASCII byte somewhere, so one byte is taken by itself and the fast
      // check is tried again after it.
      const unsigned char c = p[i++];
      if (c < 0x80) continue;
      low_ = 0x80;
      high_ = 0xBF;
      // 0xC0 and 0xC1 are left out because they could only begin overlong forms. A continuation
      // byte with no sequence open matches no branch and is refused below.
      if (c >= 0xC2 && c <= 0xDF) {
        need_ = 1;
      } else if (c >= 0xE0 && c <= 0xEF) {
        need_ = 2;
        if (c == 0xE0) low_ = 0xA0;   // overlong
        if (c == 0xED) high_ = 0x9F;  // surrogates
      } else if (c >= 0xF0 && c <= 0xF4) {
        need_ = 3;
        if (c == 0xF0) low_ = 0x90;   // overlong
        if (c == 0xF4) high_ = 0x8F;  // past U+10FFFF
      } else {
        return false;
      }
      continue;
    }
    const unsigned char c = p[i++];
    if (c < low_ || c > high_) return false;
    // Only the second byte of a sequence can have a narrowed range; later ones get the full range
    // back. Thus 0xE0 0x80 fails at once, while 0xE0 0xA0 0x80 passes.
    low_ = 0x80;
    high_ = 0xBF;
    --need_;
  }
  return true;
}

// Works on eight bytes at a time, with the mask turned to the right phase first. At offset 2 a
// mask a b c d becomes c d a b c d a b; as 8 is a multiple of 4, the same word fits every step.
void ws_apply_mask(char* data, std::size_t n, const unsigned char mask[4], std::size_t offset) {
  unsigned char rotated[8];
  for (std::size_t k = 0; k < 8; ++k) rotated[k] = mask[(offset + k) % 4];
  std::uint64_t word_mask;
  // Mask and data are both loaded with memcpy, so the result does not depend on the machine's byte
  // order.
  std::memcpy(&word_mask, rotated, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    word ^= word_mask;
    std::memcpy(data + i, &word, 8);
  }
  for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ rotated[i % 8]);
}

// Writes the length in its shortest form: 125 fits the second byte, 126 becomes 126 0x00 0x7E, and
// 70000 takes the marker 127 and eight bytes. The mask comes last, right before the payload.
std::string ws_frame_head(unsigned opcode, bool fin, std::uint64_t length,
                          const unsigned char* mask) {
  std::string head;
  head += static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0F));
  const char mask_bit = mask != nullptr ? static_cast<char>(0x80) : 0;
  if (length < 126) {
    head += static_cast<char>(mask_bit | static_cast<char>(length));
  } else if (length <= 0xFFFF) {
    head += static_cast<char>(mask_bit | 126);
    head += static_cast<char>(length >> 8);
    head += static_cast<char>(length & 0xFF);
  } else {
    head += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      head += static_cast<char>((length >> shift) & 0xFF);
  }
  if (mask != nullptr) head.append(reinterpret_cast<const char*>(mask), 4);
  return head;
}

ws_reader::ws_reader(bool from_client, std::size_t max_frame, std::size_t max_message)
    : from_client_(from_client), max_frame_(max_frame), max_message_(max_message) {}

// Hands the code back so that callers can return it directly. need_ becomes 1 to keep unit_size()
// from ever being 0, even in a failed reader.
std::uint16_t ws_reader::fail(std::uint16_t code, const char* why) {
  stage_ = stage::failed;
  failure_ = why;
  need_ = 1;
  return code;
}

// Head bytes are only collected, to be read once the unit is whole; payload bytes are unmasked and
// checked as they come.
std::uint16_t ws_reader::take(std::string_view piece) {
  switch (stage_) {
    case stage::start:
    case stage::rest_of_head:
      head_.append(piece);
      return 0;
    case stage::payload:
      break;
    case stage::failed:
      return 0;
  }
  // Control payloads have their own buffer, so a ping between two fragments leaves the half-built
  // message alone.
  std::string& target = opcode_ >= 8 ? control_ : message_;
  const std::size_t at = target.size();
  target.append(piece);
  // Pieces can be cut anywhere, so the phase comes from payload_seen_, which must still exclude
  // this piece.
  if (masked_) ws_apply_mask(&target[at], piece.size(), mask_, payload_seen_);
  payload_seen_ += piece.size();
  // Invalid text fails as soon as it is seen, not at the end of the message.
  if (opcode_ < 8 && message_is_text_ && !utf8_.feed(std::string_view(target).substr(at))) {
    return fail(ws_invalid_payload, "invalid UTF-8 in a text message");
  }
  return 0;
}

std::uint16_t ws_reader::end_unit(ws_event* event) {
  // Reset first, so a unit that completes nothing, or fails, reports no event.
  event->kind = ws_event::none;
  switch (stage_) {
    case stage::start:
      return read_start(event);
    case stage::rest_of_head:
      return read_rest_of_head(event);
    case stage::payload:
      return end_frame(event);
    case stage::failed:
      return 0;
  }
  return 0;
}

// Expects exactly the two bytes of the first unit. 0x81 0x85 reads as a final, masked text frame
// of 5 bytes, with 4 mask bytes still to come.
std::uint16_t ws_reader::read_start(ws_event* event) {
  const auto b0 = static_cast<unsigned char>(head_[0]);
  const auto b1 = static_cast<unsigned char>(head_[1]);
  fin_ = (b0 & 0x80) != 0;
  opcode_ = b0 & 0x0F;
  masked_ = (b1 & 0x80) != 0;
  const unsigned length = b1 & 0x7F;
  // No extension was agreed, so no reserved bit may be set.
  if ((b0 & 0x70) != 0) return fail(ws_protocol_error, "reserved bits set");
  const bool control = opcode_ >= 8;
  // Refuses opcodes 3 to 7 and 11 to 15.
  if (opcode_ > ws_pong || (opcode_ > ws_binary && !control)) {
    return fail(ws_protocol_error, "reserved opcode");
  }
  if (from_client_ && !masked_) return fail(ws_protocol_error, "unmasked frame from a client");
  if (!from_client_ && masked_) return fail(ws_protocol_error, "masked frame from a server");
  if (control && !fin_) return fail(ws_protocol_error, "fragmented control frame");
  // The markers 126 and 127 also exceed 125, so an extended length on a control frame is refused
  // before it is read.
  if (control && length > ws_max_control) {
    return fail(ws_protocol_error, "control frame longer than 125 bytes");
  }
  if (opcode_ == ws_continuation && !in_message_) {
    return fail(ws_protocol_error, "continuation without a message");
  }
  if ((opcode_ == ws_text || opcode_ == ws_binary) && in_message_) {
    return fail(ws_protocol_error, "new message inside a fragmented one");
  }
  // A masked frame with marker 126 needs 2 + 4 = 6 more bytes. The result is 0 only for a short
  // unmasked frame, whose payload can start at once.
  const std::size_t rest = (length == 126 ? 2 : length == 127 ? 8 : 0) + (masked_ ? 4 : 0);
  if (rest == 0) return begin_payload(length, event);
  stage_ = stage::rest_of_head;
  need_ = rest;
  return 0;
}

// head_ now holds the first two bytes as well, so offsets count from the start of the frame.
// Length bytes 0x01 0x00 after marker 126 give 256.
std::uint16_t ws_reader::read_rest_of_head(ws_event* event) {
  const auto* p = reinterpret_cast<const unsigned char*>(head_.data());
  const unsigned length7 = p[1] & 0x7F;
  std::uint64_t length = length7;
  std::size_t at = 2;
  if (length7 == 126) {
    length = (std::uint64_t{p[2]} << 8) | p[3];
    at = 4;
  } else if (length7 == 127) {
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | p[i];
    at = 10;
    if ((length >> 63) != 0) return fail(ws_protocol_error, "frame length with its top bit set");
  }
  if (masked_) std::memcpy(mask_, p + at, 4);
  return begin_payload(length, event);
}

std::uint16_t ws_reader::begin_payload(std::uint64_t length, ws_event* event) {
  const bool control = opcode_ >= 8;
  if (!control) {
    if (length > max_frame_) return fail(ws_message_too_big, "frame too big");
    // Counts what earlier fragments have stored: with a limit of 100 and 60 bytes held, a frame of
    // 41 is refused. The subtraction cannot wrap, as each earlier fragment passed this same test.
    if (length > max_message_ - (in_message_ ? message_.size() : 0)) {
      return fail(ws_message_too_big, "message too big");
    }
    // Only a message's first frame sets its kind; continuations keep it. The old text is cleared
    // here and not at delivery, because the event handed out a pointer to it.
    if (!in_message_) {
      in_message_ = true;
      message_is_text_ = opcode_ == ws_text;
      message_.clear();
      utf8_.reset();
    }
  } else {
    control_.clear();
  }
  payload_seen_ = 0;
  stage_ = stage::payload;
  need_ = static_cast<std::size_t>(length);
  // An empty payload ends the frame with its head.
  return need_ > 0 ? 0 : end_frame(event);
}

// Resets the head only. opcode_ and fin_ must survive, since end_frame() reads them after this
// call.
void ws_reader::next_frame() {
  stage_ = stage::start;
  need_ = 2;
  head_.clear();
}

// next_frame() runs first so that a failure found below can still override the stage it sets.
std::uint16_t ws_reader::end_frame(ws_event* event) {
  next_frame();
  // Control frames leave before in_message_ is touched, so a message in fragments carries on after
  // them.
  if (opcode_ >= 8) return end_control(event);
  if (!fin_) return 0;
  in_message_ = false;
  // Tested at the end of the message and not of each frame, since a character may be split between
  // fragments.
  if (message_is_text_ && !utf8_.complete()) {
    return fail(ws_invalid_payload, "text message ends inside a UTF-8 sequence");
  }
  event->kind = message_is_text_ ? ws_event::text : ws_event::binary;
  event->payload = &message_;
  return 0;
}

std::uint16_t ws_reader::end_control(ws_event* event) {
  event->payload = &control_;
  if (opcode_ == ws_ping) {
    event->kind = ws_event::ping;
    return 0;
  }
  if (opcode_ == ws_pong) {
    event->kind = ws_event::pong;
    return 0;
  }
  // Stands for a close frame with no payload at all, which is valid.
  event->code = ws_no_status;
  if (control_.size() == 1) return fail(ws_protocol_error, "close frame of one byte");
  if (control_.size() >= 2) {
    const auto* p = reinterpret_cast<const unsigned char*>(control_.data());
    // The bytes 0x03 0xE8 give 1000.
    event->code = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
    if (!ws_close_code_valid(event->code)) return fail(ws_protocol_error, "invalid close code");
    control_.erase(0, 2);
    // A checker of its own, because utf8_ may be in the middle of a fragmented text message.
    utf8_checker reason;
    if (!reason.feed(control_) || !reason.complete()) {
      return fail(ws_invalid_payload, "invalid UTF-8 in a close reason");
    }
  }
  // Set last, so a close frame that breaks a rule is never reported as an event.
  event->kind = ws_event::close;
  return 0;
}

}  // namespace asynchat::detail
