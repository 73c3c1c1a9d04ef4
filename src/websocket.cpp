// websocket_channel: the handshake, the frame stream and the close, over
// async_chat's framing (the head cut at "\r\n\r\n", frames by counted reads).
#include "asynchat/websocket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include "asynchat/tls.h"
#include "websocket_frames.h"
#include "websocket_handshake.h"

namespace asynchat {

namespace {

// The most bytes one frame hands the channel's output buffer at a time, so
// that a large message never sits in it whole.
constexpr std::size_t kFrameChunk = std::size_t{64} * 1024;

// One frame on the channel's queue: its head, then its payload, masked on
// the way out when the frame carries a mask.
class frame_producer : public producer {
 public:
  // Copies the four mask bytes, because queue_frame() passes a pointer to an array on its own
  // stack. A null mask means the payload goes out as it is.
  frame_producer(std::string head, std::string payload, const unsigned char* mask)
      : head_(std::move(head)), payload_(std::move(payload)), masked_(mask != nullptr) {
    if (masked_) std::memcpy(mask_, mask, 4);
  }

  // Hands out the frame piece by piece, and an empty string once head and payload are both gone. A
  // masked frame of 100000 bytes has a 14-byte head, so the first chunk carries 65522 payload
  // bytes and the second the remaining 34478.
  std::string* more() override {
    auto chunk = std::make_unique<std::string>();
    // The swap leaves head_ empty, so the head goes out once and bytes_left() stops counting it.
    chunk->swap(head_);
    const std::size_t room = kFrameChunk > chunk->size() ? kFrameChunk - chunk->size() : 0;
    const std::size_t n = std::min(room, payload_.size() - sent_);
    const std::size_t at = chunk->size();
    chunk->append(payload_, sent_, n);
    // The mask's phase follows the position in the payload, not in the chunk: with sent_ at 65522,
    // a second chunk starts at mask byte 2. sent_ may therefore only move on after this call.
    if (masked_) detail::ws_apply_mask(&(*chunk)[at], n, mask_, sent_);
    sent_ += n;
    return chunk.release();
  }

  std::size_t bytes_left() const override { return head_.size() + payload_.size() - sent_; }

 private:
  std::string head_;
  const std::string payload_;
  std::size_t sent_ = 0;
  const bool masked_;
  unsigned char mask_[4] = {0, 0, 0, 0};
};

// A client context trusting the system's CAs, made on first use.
const tls_context& default_client_tls() {
  static const tls_context context = [] {
    tls_config config;
    config.side = tls_side::client;
    return tls_context(config);
  }();
  return context;
}

// Builds a close frame's payload: the code in network byte order, then the reason. Code 1000
// becomes the bytes 0x03 0xE8. ws_no_status may not appear on the wire, so it gives an empty
// payload, which is how a close without a code gets answered.
std::string close_payload(std::uint16_t code, std::string_view reason) {
  if (code == detail::ws_no_status) return {};
  std::string payload;
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xFF);
  payload.append(reason);
  return payload;
}

}  // namespace

std::string websocket_request::field(std::string_view name) const {
  return detail::field_value(fields, name);
}

bool websocket_request::has_field(std::string_view name) const {
  return detail::has_field(fields, name);
}

// Tests the Upgrade field alone; whether the request can really be upgraded is decided by
// detail::check_upgrade_request().
bool websocket_request::is_upgrade() const {
  return detail::list_has_token(field("Upgrade"), "websocket");
}

// The channel's protocol state; one per channel.
class websocket_channel::core {
 public:
  core(bool server_side, const websocket_limits& l) : limits(l), server(server_side) {}

  // What the next input is.
  enum class input { head, frames, discard };

  const websocket_limits limits;
  // Not const: open() and start_client_handshake() turn the channel into a client whichever
  // constructor made it. It decides which head is expected and whether outgoing frames are masked.
  bool server;
  state st = state::handshake;
  // Kept apart from st because the two can differ: after end_handshake() the input is discarded
  // while st is still handshake.
  input in = input::head;
  std::string head;  // the handshake head being read
  websocket_request request;
  std::string protocol;
  // Empty until start_frames(), as the reader fixes at construction which side it reads from.
  // Input must not be set to frames before it exists.
  std::optional<detail::ws_reader> reader;

  // Client: what the handshake sent and expects back.
  std::string key;
  std::vector<std::string> offered;
  // Held from open() until handle_connect() can send it. Empty means there is nothing to send.
  std::string request_text;
  std::optional<tls_context> tls;  // wss://: the context, until TLS has started
  std::string tls_host;

  bool answered = false;     // server: an HTTP answer is queued instead of an upgrade
  bool fragmenting = false;  // a message sent in fragments is not yet final
  bool close_sent = false;
  bool close_received = false;
  bool close_requested = false;  // the channel's close request is queued
  bool reported = false;         // on_close() was called
  // What on_close() will say; 0 until decided.
  int end_code = 0;
  std::string end_reason;
};

// The server side of a connection that already exists, so the handshake timeout is set at once.
websocket_channel::websocket_channel(int fd, const websocket_limits& limits)
    : async_chat(fd), core_(std::make_unique<core>(true, limits)) {
  set_terminator("\r\n\r\n");
  set_in_place_framing(true);
  set_idle_timeout(limits.handshake_timeout, reported_progress);
}

// The client side has no connection yet; open() or start_client_handshake() sets the handshake
// timeout.
websocket_channel::websocket_channel(const websocket_limits& limits)
    : core_(std::make_unique<core>(false, limits)) {
  set_terminator("\r\n\r\n");
  set_in_place_framing(true);
}

websocket_channel::~websocket_channel() = default;

// Prepares the whole request before connecting, so that handle_connect() finds it ready. A bad URL
// throws before the channel's state is touched, while a connect() that fails at once returns
// false.
bool websocket_channel::open(const std::string& url, const websocket_client_options& options) {
  detail::ws_url parsed;
  std::string error;
  if (!detail::parse_ws_url(url, &parsed, &error)) {
    throw std::invalid_argument(error + ": " + url);
  }
  core& c = *core_;
  c.server = false;
  c.key = options.key.empty() ? detail::random_key() : options.key;
  c.offered = options.protocols;
  c.request_text = detail::client_request(parsed.host_field, parsed.target, c.key, options);
  if (parsed.tls) {
    c.tls.emplace(options.tls != nullptr ? *options.tls : default_client_tls());
    c.tls_host = parsed.host;
  }
  if (!connect(parsed.host, parsed.port)) return false;
  set_idle_timeout(c.limits.handshake_timeout, reported_progress);
  return true;
}

// For a channel that needs no connect() here: the request is sent directly and request_text stays
// empty, so a later handle_connect() has nothing to do.
void websocket_channel::start_client_handshake(const std::string& host, const std::string& target,
                                               const websocket_client_options& options) {
  core& c = *core_;
  c.server = false;
  c.key = options.key.empty() ? detail::random_key() : options.key;
  c.offered = options.protocols;
  send(detail::client_request(host, target, c.key, options));
  set_idle_timeout(c.limits.handshake_timeout, reported_progress);
}

void websocket_channel::handle_connect() {
  core& c = *core_;
  if (c.st != state::handshake || c.request_text.empty()) return;
  // TLS starts once TCP is connected (a name has no socket to start it on
  // before); the loop calls this again once the TLS handshake is done.
  if (c.tls && !tls_started()) {
    tls_options options;
    options.server_name = c.tls_host;
    if (!start_tls(*c.tls, options)) end_handshake(error_text());
    return;
  }
  send(c.request_text);
  // Frees the text, and by emptying it keeps another call from sending the request again.
  std::string().swap(c.request_text);
}

// --- Input.

void websocket_channel::collect_incoming_data(const std::string& data) {
  core& c = *core_;
  switch (c.in) {
    case core::input::head:
      // The limit counts the empty line that ends the head, which the
      // framing removes.
      if (c.head.size() + data.size() + 4 > c.limits.max_head) {
        if (c.server) return refuse(431, "the request head is too long");
        return end_handshake("the server's answer head is too long");
      }
      c.head += data;
      return;
    case core::input::frames:
      // A violation inside a payload, such as invalid UTF-8, ends the stream here without waiting
      // for the unit to be whole. fail() switches the input to discard, so the rest is dropped.
      if (const std::uint16_t code = c.reader->take(data)) fail(code, c.reader->failure());
      return;
    case core::input::discard:
      return;
  }
}

// Reached both when the empty line ends a head and when a counted read is complete; c.in tells
// which of the two it was.
void websocket_channel::found_terminator() {
  core& c = *core_;
  switch (c.in) {
    case core::input::head:
      if (c.server) return read_request();
      return read_answer();
    case core::input::frames:
      return on_frame_unit();
    case core::input::discard:
      return;
  }
}

// Parses the head, lets on_request() look at it, and then either finishes an HTTP answer or goes
// on to the upgrade.
void websocket_channel::read_request() {
  core& c = *core_;
  std::string first_line;
  detail::http_fields fields;
  if (!detail::parse_http_head(c.head, &first_line, &fields) ||
      !detail::parse_request_line(first_line, &c.request)) {
    return refuse(400, "a malformed request head");
  }
  c.request.fields = std::move(fields);
  std::string().swap(c.head);
  const request_action action = on_request(c.request);
  // Both tests are needed for the reader to be sure: send_close() called in the hook goes through
  // end_handshake(), which leaves st at handshake and changes only the input.
  if (c.st != state::handshake || c.in != core::input::head) return;  // the hook ended it
  // The hook may say so by its return value or simply by having called send_http_response();
  // either one rules out the upgrade.
  if (action == request_action::answered || c.answered) {
    c.in = core::input::discard;
    set_terminator("");
    // Decided now, so that on_close() reports the HTTP answer instead of the fallback text of
    // handle_close().
    c.end_code = close_abnormal;
    c.end_reason = "answered over HTTP";
    c.close_requested = true;
    return close_after_output();
  }
  answer_upgrade();
}

// Decides on the upgrade in order: the request's form, its origin, then the subprotocol. Each
// refusal returns before the switching answer is queued, so a client never gets both.
void websocket_channel::answer_upgrade() {
  core& c = *core_;
  const detail::upgrade_check check = detail::check_upgrade_request(c.request);
  if (check.status != 0) return refuse(check.status, check.why);
  if (!accept_origin(c.request.field("Origin"))) return refuse(403, "the origin is not allowed");
  const std::vector<std::string> offered =
      detail::split_list(c.request.field("Sec-WebSocket-Protocol"));
  std::string chosen = offered.empty() ? std::string() : select_protocol(offered);
  // A choice the client did not offer is dropped: with "chat" and "log" offered, choosing "news"
  // leaves the protocol empty.
  if (std::find(offered.begin(), offered.end(), chosen) == offered.end()) chosen.clear();
  // The answer must be queued before start_frames() opens the channel, as on_open() may send
  // messages at once and their frames have to follow it.
  send(detail::switching_protocols(check.key, chosen));
  c.protocol = chosen;
  start_frames();
  on_open();
}

// The client's counterpart of read_request(). An empty result from check_upgrade_answer() means
// the answer was accepted; otherwise the text becomes the reason given to on_close().
void websocket_channel::read_answer() {
  core& c = *core_;
  const std::string why = detail::check_upgrade_answer(c.head, c.key, c.offered, &c.protocol);
  std::string().swap(c.head);
  if (!why.empty()) return end_handshake(why);
  start_frames();
  on_open();
}

// Switches from reading a head to counted reads. Everything is in place before on_open() runs, so
// that callback can already send.
void websocket_channel::start_frames() {
  core& c = *core_;
  c.st = state::open;
  c.in = core::input::frames;
  // A server reads frames from a client, so c.server doubles as the reader's from_client and makes
  // it insist on masked frames.
  c.reader.emplace(c.server, c.limits.max_frame, c.limits.max_message);
  set_terminator("");
  // The handshake timeout stops applying here; a timeout is set again when a close begins.
  set_idle_timeout(std::chrono::milliseconds{0});
  expect_bytes(c.reader->unit_size());
}

// Runs once per unit the reader asked for. A masked frame holding "Hi" takes three: 2 bytes, 4
// mask bytes and 2 payload bytes, and only the last one produces an event.
void websocket_channel::on_frame_unit() {
  core& c = *core_;
  detail::ws_event event;
  if (const std::uint16_t code = c.reader->end_unit(&event)) {
    return fail(code, c.reader->failure());
  }
  // The payload still lives in the reader, so the callback has to be done with it before more
  // input is read.
  if (event.kind != detail::ws_event::none) deliver(event.kind, *event.payload, event.code);
  // A callback may have ended the frame stream (a close, a failure).
  if (c.in == core::input::frames) expect_bytes(c.reader->unit_size());
}

void websocket_channel::deliver(int kind, std::string& payload, std::uint16_t code) {
  core& c = *core_;
  switch (kind) {
    case detail::ws_event::text:
      return on_message(message_kind::text, payload);
    case detail::ws_event::binary:
      return on_message(message_kind::binary, payload);
    case detail::ws_event::ping:
      // Once a close frame is queued no pong may follow it, hence the test for open. The payload
      // is copied into the frame, so on_ping() still gets it intact.
      if (c.st == state::open) queue_frame(detail::ws_pong, true, payload);
      return on_ping(payload);
    case detail::ws_event::pong:
      return on_pong(payload);
    case detail::ws_event::close:
      return receive_close(code, payload);
    default:
      return;
  }
}

// Handles both orders of closing. If the peer closes first, its code is echoed without the reason;
// if our close went out first, this is the answer and no second close frame is sent.
void websocket_channel::receive_close(std::uint16_t code, std::string& reason) {
  core& c = *core_;
  c.close_received = true;
  c.in = core::input::discard;  // nothing after the close frame is read as a frame
  set_terminator("");
  // The peer's close decides what on_close() reports: its code, or ws_no_status if the frame
  // carried none.
  c.end_code = code;
  c.end_reason = reason;
  const bool answering = !c.close_sent;
  if (answering) {
    queue_frame(detail::ws_close, true, close_payload(code, {}));
    c.close_sent = true;
  }
  c.st = state::closing;
  if (c.server) {
    // The server ends the TCP connection first, once the close is written.
    c.close_requested = true;
    return close_after_output();
  }
  // A client waits for the server's end, within the close deadline (already
  // running if this answers our own close).
  if (answering) set_idle_timeout(c.limits.close_timeout, reported_progress);
}

// Ends an open connection over a violation by the peer. Unlike receive_close(), a client here does
// not wait for the server either: the connection closes once the output is written.
void websocket_channel::fail(std::uint16_t code, const std::string& why) {
  core& c = *core_;
  c.in = core::input::discard;
  set_terminator("");
  // The first cause wins; a later failure must not replace what was already decided.
  if (c.end_code == 0) {
    c.end_code = code;
    c.end_reason = why;
  }
  if (!c.close_sent) {
    // A control frame holds 125 bytes and the code takes two of them, so the reason is cut to 123.
    queue_frame(detail::ws_close, true, close_payload(code, why.substr(0, 123)));
    c.close_sent = true;
  }
  c.st = state::closing;
  if (c.close_requested) return;
  c.close_requested = true;
  close_after_output();
}

// The error answer has to be queued first, since end_handshake() closes the channel after the
// output already waiting.
void websocket_channel::refuse(int status, const std::string& why) {
  send(detail::http_error(status, why));
  end_handshake("refused the handshake with " + std::to_string(status) + ": " + why);
}

// Ends a handshake that did not succeed, on either side. No close frame is sent, as frames do not
// exist yet, and st stays at handshake until finish(), which keeps the send methods returning
// false.
void websocket_channel::end_handshake(const std::string& why) {
  core& c = *core_;
  c.in = core::input::discard;
  set_terminator("");
  if (c.end_code == 0) {
    c.end_code = close_abnormal;
    c.end_reason = why;
  }
  if (c.close_requested) return;
  c.close_requested = true;
  close_after_output();
}

// --- Output.

void websocket_channel::queue_frame(unsigned opcode, bool fin, std::string payload) {
  unsigned char mask[4];
  const unsigned char* used = nullptr;
  // Only clients mask, each frame with fresh random bytes. Those bytes go into the head for the
  // peer and into the producer for the payload, and the two must be the same.
  if (!core_->server) {
    detail::random_mask(mask);
    used = mask;
  }
  // Built in a statement of its own because it needs payload.size() before the payload is moved
  // away.
  std::string head = detail::ws_frame_head(opcode, fin, payload.size(), used);
  send(static_cast<producer*>(new frame_producer(std::move(head), std::move(payload), used)));
}

// Refused while a fragmented message is unfinished: a new text or binary frame there is a protocol
// error, the same one read_start() reports for a peer. Pings and pongs may still go in between.
bool websocket_channel::send_message(message_kind kind, std::string data) {
  core& c = *core_;
  if (c.st != state::open || c.fragmenting) return false;
  queue_frame(kind == message_kind::text ? detail::ws_text : detail::ws_binary, true,
              std::move(data));
  return true;
}

// Sends "a", "b" and a final "c" as a text frame followed by two continuations, the last with the
// fin bit. The kind counts only for the first fragment. A single final call makes an ordinary
// whole message.
bool websocket_channel::send_fragment(message_kind kind, std::string data, bool final) {
  core& c = *core_;
  if (c.st != state::open) return false;
  unsigned opcode = kind == message_kind::text ? detail::ws_text : detail::ws_binary;
  if (c.fragmenting) opcode = detail::ws_continuation;
  queue_frame(opcode, final, std::move(data));
  c.fragmenting = !final;
  return true;
}

// The length is checked before the state, so an oversized payload throws even on a channel that is
// not open.
bool websocket_channel::ping(std::string payload) {
  if (payload.size() > detail::ws_max_control) throw std::length_error("a ping over 125 bytes");
  if (core_->st != state::open) return false;
  queue_frame(detail::ws_ping, true, std::move(payload));
  return true;
}

// Sends a pong of the caller's own; pings from the peer are already answered in deliver().
bool websocket_channel::pong(std::string payload) {
  if (payload.size() > detail::ws_max_control) throw std::length_error("a pong over 125 bytes");
  if (core_->st != state::open) return false;
  queue_frame(detail::ws_pong, true, std::move(payload));
  return true;
}

// Starts the close from this side. Input stays on frames, so messages can still arrive until the
// peer's close does, and the code passed to on_close() is then the peer's.
void websocket_channel::send_close(std::uint16_t code, std::string_view reason) {
  if (!detail::ws_close_code_valid(code)) {
    throw std::invalid_argument("close code " + std::to_string(code) + " may not be sent");
  }
  if (reason.size() > detail::ws_max_control - 2) {
    throw std::length_error("a close reason over 123 bytes");
  }
  core& c = *core_;
  // Before the handshake is done there is no frame stream to carry a close, so the connection ends
  // with close_abnormal and the code given here is not used.
  if (c.st == state::handshake) return end_handshake("closed before the handshake completed");
  // A close is already under way or over; a second close frame must not be sent.
  if (c.st != state::open) return;
  queue_frame(detail::ws_close, true, close_payload(code, reason));
  c.close_sent = true;
  c.st = state::closing;
  set_idle_timeout(c.limits.close_timeout, reported_progress);
}

void websocket_channel::send_http_response(int status, const std::string& content_type,
                                           const std::string& body,
                                           const std::string& extra_fields) {
  core& c = *core_;
  // One answer at most, and only from a server still in its handshake; any other call does
  // nothing. Closing is left to read_request(), which looks at answered when the hook returns.
  if (!c.server || c.st != state::handshake || c.answered) return;
  c.answered = true;
  send(detail::http_response(status, content_type, body, extra_fields));
}

// --- The end.

void websocket_channel::handle_close() {
  // Just a fallback: after a close handshake or a failure the end is already decided, and finish()
  // reports that.
  finish("the connection ended without a close frame");
}

void websocket_channel::handle_error(int code) {
  core& c = *core_;
  std::string why = error_text().empty() ? std::strerror(code) : error_text();
  // Only one timeout applies at a time, so the state tells which ran out: the handshake's before
  // the channel opens, the close's while either close frame is still missing.
  if (code == ETIMEDOUT) {
    if (c.st == state::handshake) {
      why = "no handshake within " + std::to_string(c.limits.handshake_timeout.count()) + " ms";
    } else if (!(c.close_sent && c.close_received)) {
      why = "the close was not answered within " + std::to_string(c.limits.close_timeout.count()) +
            " ms";
      c.end_code = 0;  // the handshake did not complete: the end is abnormal
    }
  }
  // A protocol error under TLS gets its own code, but only if nothing else has decided the end.
  if (code == EPROTO && tls_started() && c.end_code == 0) {
    c.end_code = close_tls_failure;
    c.end_reason = why;
  }
  finish(why);
}

// The one place that calls on_close(). The reported flag is set before the callback, so a second
// end event, or one raised from inside it, cannot report twice; st is closed by then, so sends
// from the callback return false.
void websocket_channel::finish(const std::string& fallback) {
  core& c = *core_;
  if (c.reported) return;
  c.reported = true;
  c.st = state::closed;
  c.in = core::input::discard;
  const bool decided = c.end_code != 0;
  on_close(decided ? c.end_code : close_abnormal, decided ? c.end_reason : fallback);
}

// --- State and the defaults of the callbacks.

websocket_channel::state websocket_channel::current_state() const {
  return core_->st;
}
bool websocket_channel::is_server() const {
  return core_->server;
}
// Filled in by a server once the request head has parsed; on a client it stays empty.
const websocket_request& websocket_channel::request() const {
  return core_->request;
}
const std::string& websocket_channel::protocol() const {
  return core_->protocol;
}
const websocket_limits& websocket_channel::limits() const {
  return core_->limits;
}

// By default requests go straight on to the checks in answer_upgrade().
websocket_channel::request_action websocket_channel::on_request(const websocket_request&) {
  return request_action::upgrade;
}
// Accepts every origin, so the 403 in answer_upgrade() can only come from an override.
bool websocket_channel::accept_origin(const std::string&) {
  return true;
}
// The empty choice means that no subprotocol is agreed, whatever the client offered.
std::string websocket_channel::select_protocol(const std::vector<std::string>&) {
  return {};
}
void websocket_channel::on_open() {}
void websocket_channel::on_message(message_kind, std::string&) {}
void websocket_channel::on_ping(const std::string&) {}
void websocket_channel::on_pong(const std::string&) {}
void websocket_channel::on_close(int, const std::string&) {}

}  // namespace asynchat
