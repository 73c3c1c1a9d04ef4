// The seam between a connection and TLS: a tls_session runs one TLS
// connection over a tls_wire, which is where it reads the peer's bytes and
// where it puts its own. The connection is the wire (its read-ahead and its
// gathered output); the session turns plaintext into records and back. Only
// src/tls_*.cpp know OpenSSL. Internal.
#ifndef ASYNCHAT_SRC_TLS_SESSION_H_
#define ASYNCHAT_SRC_TLS_SESSION_H_

#include <cstddef>
#include <memory>
#include <string>

namespace asynchat {
class tls_context;
struct tls_options;
}  // namespace asynchat

namespace asynchat::detail {

class tls_wire {
 public:
  // Copies at most len of the peer's bytes into buf: the count, 0 at the end
  // of the stream, -1 when none are there yet (or the socket failed).
  virtual long read(char* buf, std::size_t len) = 0;
  // Takes all of buf, for the socket.
  virtual void write(const char* buf, std::size_t len) = 0;

 protected:
  ~tls_wire() = default;
};

class tls_session {
 public:
  enum class result {
    done,    // the step is complete (or bytes moved: see the count)
    again,   // it needs more of the peer's bytes
    closed,  // the peer sent its close_notify
    failed,  // the connection failed: failure() and failure_code() say how
  };

  // A session on wire for context's side; nullptr, with *why set, when
  // OpenSSL refuses one.
  static std::unique_ptr<tls_session> create(const tls_context& context, const tls_options& options,
                                             tls_wire& wire, std::string* why);
  ~tls_session();
  tls_session(const tls_session&) = delete;
  tls_session& operator=(const tls_session&) = delete;

  bool is_client() const { return client_; }
  // Advances the handshake as far as the peer's bytes allow.
  result handshake();
  // Plaintext in and out; *count is set to the bytes moved.
  result read(char* buf, std::size_t len, bool peek, std::size_t* count);
  result write(const char* buf, std::size_t len, std::size_t* count);
  // Writes a close_notify to the wire.
  void close_notify();
  // Decrypted bytes waiting inside the session.
  std::size_t pending() const;

  // Why the session failed: OpenSSL's reason, and the errno to report
  // (ECONNABORTED for a stream that ended without close_notify, else EPROTO).
  const std::string& failure() const { return failure_; }
  int failure_code() const { return failure_code_; }

  std::string alpn() const;
  std::string peer_subject() const;
  std::string server_name() const;
  std::string protocol() const;

 private:
  struct state;
  tls_session(std::unique_ptr<state> s, bool client);
  result fail(int ret, const char* during);

  std::unique_ptr<state> state_;
  bool client_;
  std::string failure_;
  int failure_code_ = 0;
};

}  // namespace asynchat::detail

#endif  // ASYNCHAT_SRC_TLS_SESSION_H_
