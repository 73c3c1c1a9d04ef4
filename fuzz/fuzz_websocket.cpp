// Fuzzes the WebSocket frame reader (src/websocket_frames.h) as the channel
// drives it: counted units, each delivered in pieces.
//
// Input: byte 0 picks the side (bit 0: frames from a client, which must be
// masked) ; byte 1 the frame limit (4 * b + 1) and byte 2 what the message
// limit adds to it (4 * b); byte 3 the piece size (1 to 16, or 0 for whole
// units); the rest is the byte stream.
//
// Oracles (AddressSanitizer and UBSan catch the rest):
//  - the same stream cut into whole units yields the same events and the same
//    failure: the reader does not depend on how the network cut its input;
//  - a failure is 1002, 1007 or 1009, says why, and nothing follows it;
//  - a text message is valid UTF-8 by a decoder written independently here;
//    no message is longer than the message limit, no control payload longer
//    than 125 bytes; a close carries 1005 with no reason, or a code that may
//    be sent with a UTF-8 reason;
//  - every message, framed again by the writer (masked when the side's
//    frames are), reads back the same through a fresh reader.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "websocket_frames.h"

namespace {

using asynchat::detail::ws_event;
using asynchat::detail::ws_reader;

// Decodes code points one by one: the reference the reader's table-driven
// check is compared with.
bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

bool sendable(unsigned code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

struct outcome {
  std::vector<std::string> events;  // "kind:code:payload"
  std::uint16_t failure = 0;
};

struct limits {
  bool from_client;
  std::size_t max_frame;
  std::size_t max_message;
};

void check_event(const ws_event& e, const limits& l) {
  const std::string& p = *e.payload;
  switch (e.kind) {
    case ws_event::text:
      FUZZ_CHECK(valid_utf8(p), "a text message that is not UTF-8");
      [[fallthrough]];
    case ws_event::binary:
      FUZZ_CHECK(p.size() <= l.max_message, "a message of %zu bytes", p.size());
      return;
    case ws_event::ping:
    case ws_event::pong:
      FUZZ_CHECK(p.size() <= 125, "a control payload of %zu bytes", p.size());
      return;
    case ws_event::close:
      FUZZ_CHECK(p.size() <= 123, "a close reason of %zu bytes", p.size());
      FUZZ_CHECK((e.code == 1005 && p.empty()) || sendable(e.code), "close code %u", e.code);
      FUZZ_CHECK(valid_utf8(p), "a close reason that is not UTF-8");
      return;
    case ws_event::none:
      return;
  }
}

// Feeds stream unit by unit, each in pieces of at most piece bytes (0:
// whole units).
outcome read_stream(const std::string& stream, const limits& l, std::size_t piece) {
  ws_reader reader(l.from_client, l.max_frame, l.max_message);
  outcome out;
  std::size_t at = 0;
  while (at < stream.size() && out.failure == 0) {
    const std::size_t unit = reader.unit_size();
    FUZZ_CHECK(unit > 0, "a unit of 0 bytes");
    if (stream.size() - at < unit) break;  // the rest never arrives
    std::size_t left = unit;
    while (left > 0 && out.failure == 0) {
      const std::size_t n = piece == 0 ? left : std::min(piece, left);
      out.failure = reader.take(std::string_view(stream).substr(at, n));
      at += n;
      left -= n;
    }
    if (out.failure != 0) break;
    ws_event event;
    out.failure = reader.end_unit(&event);
    if (out.failure != 0 || event.kind == ws_event::none) continue;
    check_event(event, l);
    out.events.push_back(std::to_string(event.kind) + ":" + std::to_string(event.code) + ":" +
                         *event.payload);
  }
  if (out.failure != 0) {
    FUZZ_CHECK(out.failure == 1002 || out.failure == 1007 || out.failure == 1009, "failure %u",
               out.failure);
    FUZZ_CHECK(!reader.failure().empty(), "a failure without a reason");
    ws_event after;
    FUZZ_CHECK(
        reader.take("x") == 0 && reader.end_unit(&after) == 0 && after.kind == ws_event::none,
        "the reader went on after failing");
  }
  return out;
}

// A message framed again by the writer reads back the same.
void check_round_trip(const std::string& event, const limits& l) {
  const unsigned kind = static_cast<unsigned>(event[0] - '0');
  if (kind != ws_event::text && kind != ws_event::binary) return;
  const std::string payload = event.substr(event.find(':', 2) + 1);
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  const unsigned opcode =
      kind == ws_event::text ? asynchat::detail::ws_text : asynchat::detail::ws_binary;
  std::string frame =
      asynchat::detail::ws_frame_head(opcode, true, payload.size(), l.from_client ? mask : nullptr);
  std::string body = payload;
  if (l.from_client) asynchat::detail::ws_apply_mask(&body[0], body.size(), mask, 0);
  const outcome again =
      read_stream(frame + body, {l.from_client, payload.size(), payload.size()}, 7);
  FUZZ_CHECK(again.failure == 0 && again.events.size() == 1 && again.events[0] == event,
             "a message framed again reads back differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_input in(data, size);
  limits l;
  l.from_client = (in.u8() & 1) != 0;
  l.max_frame = 4 * std::size_t{in.u8()} + 1;
  l.max_message = l.max_frame + 4 * std::size_t{in.u8()};
  const std::size_t piece = in.u8() % 17;
  const std::string stream = in.rest();

  const outcome cut = read_stream(stream, l, piece);
  const outcome whole = read_stream(stream, l, 0);
  FUZZ_CHECK(cut.events == whole.events && cut.failure == whole.failure,
             "pieces of %zu bytes read differently from whole units", piece);
  for (const std::string& e : whole.events) check_round_trip(e, l);
  return 0;
}
