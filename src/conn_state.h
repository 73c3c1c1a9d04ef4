// conn_state: where a connection's socket is in its life, where its TLS is,
// and how it ends, in one place. It answers "is it connected, connecting,
// listening, TLS or not", and it alone writes the three fields a dispatcher
// shows its users (fd, accepting, connected). Those stay the answer to
// "connected": a derived class may clear its own field, and the connection
// then sends nothing, as it always has. Internal.
//
//   closed --listen()--> listening --close()--> closed
//   closed --connect()--> connecting --done--> open
//                             \--failed, no address left--> (error) --> closed
//   open --peer ends stream--> peer_ended --output written, handle_close()--> closing
//   closing --nothing left to write--> closed (the socket lingers in the loop)
//   any --hard error--> handle_error(code) once --> closed
//
// TLS, once started on the socket: waiting (a client for its connect, or the
// plaintext output before a STARTTLS switch) --> handshaking --> established
// --> ended (closed, or failed). A client is connected only once its
// handshake is done: until then it is connecting, whatever the socket says.
#ifndef ASYNCHAT_SRC_CONN_STATE_H_
#define ASYNCHAT_SRC_CONN_STATE_H_

#include <cstdint>

#include "asynchat/dispatcher.h"
#include "linger.h"

namespace asynchat::detail {

enum class socket_phase : unsigned char {
  closed,      // no socket
  listening,   // accepting connections
  connecting,  // a non-blocking connect in progress (or its name being looked up)
  open,        // connected
  peer_ended,  // the peer ended its stream; handle_close() waits for the output before it
  closing,     // handle_close() has run; closed once nothing is left to write
};

enum class tls_phase : unsigned char {
  none,
  // The session exists but does not run yet: a client waits for its connect,
  // or the plaintext output before the switch point is still being accepted.
  waiting,
  handshaking,
  established,
  // Closed, or failed: no more plaintext either way.
  ended,
};

class conn_state {
 public:
  // The dispatcher's fields, which this keeps current: no socket yet.
  explicit conn_state(dispatcher& owner) : owner_(owner) { publish(-1, false, false); }
  conn_state(const conn_state&) = delete;
  conn_state& operator=(const conn_state&) = delete;

  // --- what it is

  socket_phase phase() const { return phase_; }
  dispatcher& owner() const { return owner_; }
  int fd() const { return owner_.fd; }
  bool has_socket() const { return owner_.fd >= 0; }
  bool connected() const { return owner_.connected; }
  bool listening() const { return phase_ == socket_phase::listening; }
  // A connect, or a client's TLS handshake, is still under way.
  bool connecting() const {
    return phase_ == socket_phase::connecting || (tls_client_ && tls_ == tls_phase::handshaking);
  }
  // The socket is connected at the TCP level (whatever TLS makes of it).
  bool past_connect() const {
    return phase_ == socket_phase::open || phase_ == socket_phase::peer_ended ||
           phase_ == socket_phase::closing;
  }
  tls_phase tls() const { return tls_; }
  bool tls_client() const { return tls_client_; }
  // The session reads and writes: the handshake, then the plaintext.
  bool tls_running() const {
    return tls_ == tls_phase::handshaking || tls_ == tls_phase::established;
  }
  // Before a STARTTLS switch, or after TLS ended, the input waits or is no
  // plaintext: the channel reads none of it.
  bool tls_input_frozen() const { return tls_ == tls_phase::waiting || tls_ == tls_phase::ended; }

  int error() const { return error_; }
  bool error_reported() const { return error_reported_; }
  // The peer's end of stream was read (it reaches the application once the
  // bytes before it have been handed out).
  bool end_seen() const { return end_seen_; }
  // The loop is shutting down: the connection reads no more and closes once
  // its output is written.
  bool draining() const { return draining_; }
  // Changes with every socket the connection opens, closes or hands on, so
  // that a handler's caller can tell whether the socket it called for is
  // still the one.
  std::uint32_t socket_serial() const { return socket_serial_; }

  // --- the socket's life

  // A new socket (or none, fd -1) in phase p; everything about the last one
  // is forgotten, except a TLS client session waiting for its connect when
  // keep_tls says so.
  void begin(int fd, socket_phase p, bool keep_tls) {
    if (!keep_tls) {
      tls_ = tls_phase::none;
      tls_client_ = false;
    }
    error_ = 0;
    error_reported_ = end_seen_ = false;
    ending_ = ending::decide;
    phase_ = fd >= 0 || p == socket_phase::connecting ? p : socket_phase::closed;
    ++socket_serial_;
    publish(fd, phase_ == socket_phase::listening, phase_ == socket_phase::open);
  }
  // The socket left (closed, or handed on). The error and the end seen stay
  // readable until the next socket begins.
  void end() {
    phase_ = socket_phase::closed;
    ending_ = ending::decide;
    ++socket_serial_;
    publish(-1, false, false);
  }
  void set_phase(socket_phase p) { phase_ = p; }
  // A connect is done: connected now, unless TLS makes the client wait for
  // its handshake.
  void set_connected(bool on) { owner_.connected = on; }
  void record_error(int code) {
    if (error_ == 0) error_ = code;
  }
  void mark_error_reported() { error_reported_ = true; }
  // The peer ended its stream.
  void record_end() {
    end_seen_ = true;
    if (phase_ == socket_phase::open) phase_ = socket_phase::peer_ended;
  }
  void drain() { draining_ = true; }

  // --- TLS

  void tls_started(bool client) {
    tls_ = tls_phase::waiting;
    tls_client_ = client;
  }
  // The handshake starts: a client is not connected until it is done.
  void tls_handshaking() {
    tls_ = tls_phase::handshaking;
    if (tls_client_) owner_.connected = false;
  }
  // The handshake is done: a client is connected now.
  void tls_established() {
    tls_ = tls_phase::established;
    if (tls_client_) owner_.connected = true;
  }
  void tls_ended() { tls_ = tls_phase::ended; }

  // --- how it ends

  // Accepted output can no longer be delivered: close() resets.
  void reset_on_close() { ending_ = ending::reset; }
  // The error was the library's own decision (a limit, a timeout) on a sound
  // socket with nothing to send: close() may end it gracefully.
  void clean_failure() {
    if (ending_ == ending::decide) ending_ = ending::graceful;
  }
  // How close() lets the socket go now. A connection that failed ends with
  // a reset, so that its peer knows: a plain close would read as a whole
  // exchange. Only a failure the library decided with nothing left to send
  // (an idle timeout) ends gracefully.
  close_mode close_now() const {
    if (ending_ == ending::reset) return close_mode::reset;
    if (!owner_.connected) return close_mode::now;
    return error_ == 0 || ending_ == ending::graceful ? close_mode::graceful : close_mode::reset;
  }

 private:
  enum class ending : unsigned char { decide, graceful, reset };

  void publish(int fd, bool accepting, bool connected) {
    owner_.fd = fd;
    owner_.accepting = accepting;
    owner_.connected = connected;
  }

  // The dispatcher whose fields these are; the connection reaches its owner
  // through this one reference too (a reference per field cost a pointer
  // each in every connection).
  dispatcher& owner_;

  socket_phase phase_ = socket_phase::closed;
  tls_phase tls_ = tls_phase::none;
  bool tls_client_ = false;
  int error_ = 0;
  bool error_reported_ = false;
  bool end_seen_ = false;
  bool draining_ = false;
  ending ending_ = ending::decide;
  std::uint32_t socket_serial_ = 0;
};

}  // namespace asynchat::detail

#endif  // ASYNCHAT_SRC_CONN_STATE_H_
