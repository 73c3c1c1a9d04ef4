// websocket_channel: a channel that speaks WebSocket, as server or client, on
// top of async_chat. The opening handshake is an HTTP head cut at
// "\r\n\r\n"; after it every frame is read with counted reads, its head
// first, then exactly its payload. An application derives from
// websocket_channel and receives whole messages, however the peer fragmented
// them and however the network cut them:
//
//   class echo : public asynchat::websocket_channel {
//    public:
//     using websocket_channel::websocket_channel;
//     void on_message(message_kind kind, std::string& data) override {
//       send_message(kind, std::move(data));
//     }
//   };
//   auto* server = loop.add(std::make_unique<asynchat::listener>(
//       asynchat::listener::of<echo>()));
//
// A server channel is constructed on an accepted socket; it reads the
// request, lets the application look at it (on_request(): answer a plain
// HTTP GET with a page, refuse, or go on), checks it, answers 101 and calls
// on_open(). A client channel is constructed without a socket and given a
// ws:// or wss:// URL (open()); it calls on_open() once the server's 101 and
// its accept value check out.
//
// What the channel enforces, answering each breach as the protocol says:
// heads longer than websocket_limits::max_head (431 for a request), malformed
// heads (400), a request that is not a WebSocket upgrade (400; 426 with
// "Sec-WebSocket-Version: 13" for another version; 403 when accept_origin()
// refuses); frames that are masked from a server or unmasked from a client,
// reserved bits or opcodes, fragmented or over-long (> 125 bytes) control
// frames, continuation frames out of order, invalid close codes (all close
// with 1002); text that is not UTF-8, checked incrementally across frames and
// reads (1007); frames and messages over the limits (1009). No extension is
// agreed (a permessage-deflate offer is declined). After a close frame in
// either direction no further frame is sent, and no byte after the peer's
// close frame is read as a frame.
//
// Time: the handshake must complete within handshake_timeout, and a close
// must be answered (and, for a client, the server's TCP end follow) within
// close_timeout; the connection is cut otherwise. Both use the dispatcher's
// idle timeout, so set_idle_timeout() is the channel's own while the
// handshake runs and once the close has begun; an application may set an
// idle timeout of its own from on_open() until then.
//
// Output: every send_*() queues a frame behind the output already queued, as
// async_chat::send() does, and never writes by itself. A message is held
// once, in its frame (moved in when the caller gives up its string), and
// handed to the output buffer in chunks of at most 64 KiB, so output limits
// (set_output_limits()) and output_backlog() see what is queued, and reading
// stops above the high water mark as on any channel. Outgoing text is not
// checked for UTF-8: sending valid text is the caller's part.
//
// Ownership: the channel owns everything it queues and every string it
// passes to a callback; those strings are valid only during the call (the
// message passed to on_message() may be moved from). The request stays
// valid as long as the channel (request()).
//
// Threads: like every channel, used only from its loop's thread. Every
// callback may call any member of this channel (send, ping, send_close) and
// of the other channels of the same loop.
//
// TLS: a server channel starts TLS on its accepted socket with start_tls(),
// as any channel does, before its first byte is read (in the listener's
// factory, or right after the loop took it); a wss:// client does it itself
// once connected.
#ifndef ASYNCHAT_WEBSOCKET_H_
#define ASYNCHAT_WEBSOCKET_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asynchat/asynchat.h"
#include "asynchat/export.h"
#include "asynchat/websocket_heads.h"

namespace asynchat {

// The bounds of one WebSocket connection, in bytes and time.
struct websocket_limits {
  // The opening handshake's head (request or answer), its final empty line
  // included. A longer request is answered 431.
  std::size_t max_head = std::size_t{16} * 1024;
  // The payload of one data frame, and of one message, all its fragments
  // together: past either the connection closes with 1009 before the payload
  // is read. Control frames are bounded by the protocol (125 bytes).
  std::size_t max_frame = std::size_t{16} << 20;
  std::size_t max_message = std::size_t{16} << 20;
  // From the channel's start (a server: its adding to the loop; a client:
  // open()) to on_open().
  std::chrono::milliseconds handshake_timeout{10'000};
  // From the first close frame (either side's) to the end of the connection.
  std::chrono::milliseconds close_timeout{5'000};
};

class ASYNCHAT_EXPORT websocket_channel : public async_chat {
 public:
  enum class message_kind { text, binary };
  enum class state {
    handshake,  // the opening handshake is under way
    open,       // messages flow both ways
    closing,    // a close frame was sent or received; no frame is sent after ours
    closed,     // on_close() has been called
  };
  // What on_request() decides.
  enum class request_action {
    upgrade,   // go on: check the request as an upgrade, answer 101 or an error
    answered,  // the application answered (send_http_response()) or refuses
               // without a word: the connection closes after what was queued
  };

  // Close codes an application may send or be told of.
  static constexpr std::uint16_t close_normal = 1000;
  static constexpr std::uint16_t close_going_away = 1001;
  static constexpr std::uint16_t close_protocol_error = 1002;
  static constexpr std::uint16_t close_unsupported = 1003;
  static constexpr std::uint16_t close_no_status = 1005;  // told only: no code in the frame
  static constexpr std::uint16_t close_abnormal = 1006;   // told only: no close frame at all
  static constexpr std::uint16_t close_invalid_payload = 1007;
  static constexpr std::uint16_t close_policy = 1008;
  static constexpr std::uint16_t close_too_big = 1009;
  static constexpr std::uint16_t close_internal_error = 1011;
  static constexpr std::uint16_t close_tls_failure = 1015;  // told only: TLS failed

  // A server channel on an accepted (or otherwise connected) socket, which
  // it owns from now on: it waits for the upgrade request.
  explicit websocket_channel(int fd, const websocket_limits& limits = {});
  // A client channel without a socket: call open().
  explicit websocket_channel(const websocket_limits& limits = {});
  ~websocket_channel() override;

  // --- Client side.

  // Connects to a ws:// or wss:// URL ("wss://example.org/chat",
  // "ws://127.0.0.1:8080/", "ws://[::1]/") and runs the handshake once
  // connected (over TLS for wss://, verifying the server's certificate
  // against the URL's host). True once the connect has started (see
  // dispatcher::connect(), which this calls: a name is looked up off the
  // loop's thread); false, with error_text() saying why, when it could not
  // start. Throws std::invalid_argument for a string that is no such URL,
  // and tls_error when the default TLS context cannot be made. Failures after
  // it returned reach on_close() with close_abnormal (close_tls_failure for
  // TLS) and the reason. Call it once, on a channel that has no socket.
  bool open(const std::string& url, const websocket_client_options& options = {});
  // For a client channel built on a socket that is already connected (one
  // end of a tunnel, a socketpair in a test): sends the handshake request
  // for host (the Host field) and target now. Call it right after
  // construction, before the loop delivers any input.
  void start_client_handshake(const std::string& host, const std::string& target,
                              const websocket_client_options& options = {});

  // --- Sending. Each returns false, queueing nothing, unless the channel is
  // open (state::open): before the handshake is done and after a close frame
  // was sent, nothing goes out.

  bool send_text(std::string text) { return send_message(message_kind::text, std::move(text)); }
  bool send_binary(std::string data) { return send_message(message_kind::binary, std::move(data)); }
  bool send_message(message_kind kind, std::string data);
  // One fragment of a message sent in parts: the first call gives the kind,
  // the others continue it, and final ends it. Pings and pongs may go out
  // between fragments; whole messages may not (they return false until the
  // final fragment).
  bool send_fragment(message_kind kind, std::string data, bool final);
  // A ping, whose pong reaches on_pong(). Pongs to the peer's pings are sent
  // by the channel itself. Throws std::length_error past 125 bytes.
  bool ping(std::string payload = {});
  // An unsolicited pong (a heartbeat the peer need not answer).
  bool pong(std::string payload = {});
  // Starts the closing handshake: sends a close frame with code and reason,
  // after what was queued before. The connection ends once the peer answers
  // (or after close_timeout), then on_close() is called. Throws
  // std::invalid_argument for a code that may not be sent (valid: 1000-1003,
  // 1007-1014, 3000-4999) and std::length_error for a reason over 123 bytes.
  // Before the handshake is done it ends the connection instead, and once
  // closing it does nothing.
  void send_close(std::uint16_t code = close_normal, std::string_view reason = {});

  // A server channel's plain HTTP answer, for on_request(): queues a
  // complete HTTP/1.1 response (status line, Content-Type, Content-Length,
  // "Connection: close", the extra_fields given as "Name: value\r\n" lines,
  // the body); return request_action::answered. The connection closes once
  // it is written. Does nothing once the handshake is past.
  void send_http_response(int status, const std::string& content_type, const std::string& body,
                          const std::string& extra_fields = "");

  // --- State.

  state current_state() const;
  bool is_server() const;
  // Server: the request, once read (empty before). Valid as long as the
  // channel.
  const websocket_request& request() const;
  // The subprotocol agreed on, or empty.
  const std::string& protocol() const;
  const websocket_limits& limits() const;

  // --- Callbacks, called on the loop's thread. None is called from inside a
  // send_*() call.

  // Server: the request head has been read and is well formed, and nothing
  // has been answered yet. The default goes on with the upgrade for any
  // request. An application serving a page on the same port answers plain
  // GETs here (request.is_upgrade() false) with send_http_response().
  virtual request_action on_request(const websocket_request& request);
  // Server: the Origin field's value ("" when the request had none, as from
  // non-browser clients); false answers 403. The default accepts any.
  virtual bool accept_origin(const std::string& origin);
  // Server: picks a subprotocol among those the client offered, in its
  // order; "" (the default) for none. A name not offered counts as none.
  virtual std::string select_protocol(const std::vector<std::string>& offered);
  // The handshake is done; sending may begin. Server: the 101 is queued.
  virtual void on_open();
  // A whole message. data is the channel's buffer: valid during the call,
  // and the callee may move it out.
  virtual void on_message(message_kind kind, std::string& data);
  // The peer pinged (the pong is already queued), or answered our ping.
  virtual void on_ping(const std::string& payload);
  virtual void on_pong(const std::string& payload);
  // The connection has ended, called once per channel that started: code
  // is the peer's close code after a close handshake (close_no_status when
  // its frame had none); the code this channel sent when it closed on a
  // breach of the protocol (1002, 1007, 1009) with the breach as reason;
  // close_abnormal (or close_tls_failure) when the connection ended without
  // a close handshake (the peer went away, the handshake failed or timed
  // out, a socket error, a close not answered in time), with the reason in
  // words. Not called for a channel destroyed while still connected (by its
  // owner, or the loop's destructor).
  virtual void on_close(int code, const std::string& reason);

  // --- async_chat's handlers, which carry the protocol. Final: the
  // application uses the callbacks above.
  void collect_incoming_data(const std::string& data) final;
  void found_terminator() final;
  void handle_connect() final;
  void handle_close() final;
  void handle_error(int code) final;

 private:
  // Raw output or framing changes would break the frame stream: the
  // channel keeps async_chat's own for itself.
  using async_chat::close_after_output;
  using async_chat::expect_bytes;
  using async_chat::send;
  using async_chat::send_new;
  using async_chat::set_in_place_framing;
  using async_chat::set_terminator;

  class core;
  void read_request();
  void read_answer();
  void answer_upgrade();
  void refuse(int status, const std::string& why);
  void start_frames();
  void on_frame_unit();
  void deliver(int kind, std::string& payload, std::uint16_t code);
  void receive_close(std::uint16_t code, std::string& reason);
  void fail(std::uint16_t code, const std::string& why);
  void end_handshake(const std::string& why);
  void queue_frame(unsigned opcode, bool fin, std::string payload);
  void finish(const std::string& fallback);

  std::unique_ptr<core> core_;
};

}  // namespace asynchat

#endif  // ASYNCHAT_WEBSOCKET_H_
