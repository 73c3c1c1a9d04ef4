// TLS for any dispatcher or async_chat, server and client side, with OpenSSL
// underneath (linked privately: this header names none of its types).
//
// A channel runs over TLS without any change to its own code: its framing and
// its output queue see plaintext. A tls_context holds what many connections
// share (certificate and key, trusted CAs, verification, ALPN, versions); a
// connection starts TLS with dispatcher::start_tls() or, on an async_chat,
// async_chat::start_tls():
//
//   asynchat::tls_config config;
//   config.cert_file = "server.pem";
//   config.key_file = "server.key";
//   asynchat::tls_context server_tls(config);       // throws on a bad file
//   ...
//   auto* channel = loop.add(std::make_unique<my_channel>(fd));
//   channel->start_tls(server_tls);                 // an accepted socket
//
// A client starts TLS right after connect(), naming the server; the loop calls
// handle_connect() only once the handshake is done and the server's
// certificate chain and name have been verified:
//
//   client->connect("example.org", 443);
//   client->start_tls(client_tls, {"example.org"});
//
// STARTTLS (SMTP, IMAP): a plaintext connection calls start_tls() mid-stream,
// typically from found_terminator() after it queued its "go ahead" reply.
// Input after the switch point is TLS, never plaintext: async_chat hands back
// the input it had buffered past the terminator just found, and the
// dispatcher's own read-ahead, to the TLS session, so that commands a client
// pipelined behind its STARTTLS fail the handshake instead of being run.
// Output queued before the call goes out in plaintext, output queued after it
// is encrypted.
//
// Errors: a handshake that fails (the peer's certificate does not verify, no
// common version or cipher, a peer that is no TLS peer) reaches
// handle_error(EPROTO) once, with error_text() giving OpenSSL's reason. A
// stream that ends without the peer's close_notify is a truncation and
// reaches handle_error(ECONNABORTED); a close_notify is the normal end of
// stream (handle_close()). close() sends a close_notify after the output
// already accepted, ahead of the lingering close's shutdown.
//
// Renegotiation is refused (SSL_OP_NO_RENEGOTIATION). TLS 1.2 and 1.3.
//
// Threads: a tls_context is immutable once made and may be shared by
// connections on any number of loops and threads; it is a handle, cheap to
// copy, and lives on while a connection still uses it.
#ifndef ASYNCHAT_TLS_H_
#define ASYNCHAT_TLS_H_

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "asynchat/dispatcher.h"

namespace asynchat {

namespace detail {
struct tls_context_state;
}  // namespace detail

enum class tls_side { server, client };
enum class tls_version { tls1_2, tls1_3 };

struct tls_config {
  tls_side side = tls_side::server;
  // The certificate chain (PEM, leaf first) and its private key (PEM, not
  // encrypted). A server needs both; a client presents them when the server
  // asks for a client certificate.
  std::string cert_file;
  std::string key_file;
  // Trusted CA certificates (PEM) for verifying the peer; empty: the system's
  // default store.
  std::string ca_file;
  // Client: verify the server's certificate chain (on by default). Server:
  // ignored; see require_client_cert.
  bool verify_peer = true;
  // Server: ask every client for a certificate and fail the handshake when
  // it sends none or one that does not verify against ca_file.
  bool require_client_cert = false;
  // ALPN protocol names, most preferred first (say {"h2", "http/1.1"}). A
  // client offers them; a server picks the first of its own that the client
  // offers, and goes on without a protocol when none is common.
  std::vector<std::string> alpn;
  tls_version min_version = tls_version::tls1_2;
  tls_version max_version = tls_version::tls1_3;
};

// What a context could not be made of: a file that does not load, a key that
// does not match its certificate. what() names the file and OpenSSL's reason.
class ASYNCHAT_EXPORT tls_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ASYNCHAT_EXPORT tls_context {
 public:
  // Throws tls_error.
  explicit tls_context(const tls_config& config);
  tls_side side() const;
  // The OpenSSL SSL_CTX*, for settings this interface does not cover; change
  // it only before the first connection uses the context.
  void* native_handle() const;

 private:
  friend struct detail::tls_context_state;
  std::shared_ptr<detail::tls_context_state> state_;
};

// Per connection, for dispatcher::start_tls().
struct tls_options {
  // Client: the server's name, sent as SNI (unless it is an IP address) and
  // checked against its certificate (SSL_set1_host; an IP address against
  // the certificate's IP entries). Server: ignored.
  std::string server_name;
  // Client: false skips the name check (the chain is still verified, unless
  // the context's verify_peer is off). A client that checks needs a
  // server_name.
  bool check_hostname = true;
};

// The dispatcher's TLS members (declared in dispatcher.h, since the class is
// defined there):
//
//   bool start_tls(const tls_context& context);
//   bool start_tls(const tls_context& context, const tls_options& options);
//     Starts TLS on this connection as the context's side: false, with
//     error_text() saying why, when it cannot (no connected or connecting
//     socket, TLS already started, a client without server_name). A client
//     may start right after connect(); connected is then false until the
//     handshake is done and handle_connect() has been called. Output
//     accepted before the call goes out in plaintext, and every byte read
//     from the socket but not yet handed out by recv() is TLS input. TLS
//     runs under an event loop: the loop drives the handshake, whatever the
//     channel's readable() and writable() answer meanwhile.
//   bool tls_started() const;       TLS was started on the current socket
//   bool tls_established() const;   its handshake is done
//   std::string tls_alpn() const;   the negotiated ALPN protocol, or ""
//   std::string tls_peer_subject() const;  the peer certificate's subject
//                                   (RFC 2253, "CN=client,O=Example"), or ""
//   std::string tls_server_name() const;   server: the name the client sent
//                                   (SNI), or ""; client: the name it asked for
//   std::string tls_protocol() const;      "TLSv1.3", "TLSv1.2", or ""
//
// Under TLS, bytes_written() and pending_output_size() count plaintext (the
// bytes the application sent whose records the kernel has taken, and the
// rest), while output_backlog() and the gathered-output bound count the
// ciphertext that waits for the socket. release_socket() on a TLS
// connection hands over the socket with its wire bytes; the session does
// not go with it.

}  // namespace asynchat

#endif  // ASYNCHAT_TLS_H_
