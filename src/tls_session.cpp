// tls_session: one SSL object over a BIO of our own whose reads come from the
// connection's read-ahead (and so from the socket) and whose writes go to the
// connection's gathered output. No memory BIO pair sits between them, so each
// record is copied once on its way in and once on its way out, and what the
// session wrote is already where the lingering close and the output bounds
// look.
#include "tls_session.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <climits>

#include "tls_internal.h"

namespace asynchat::detail {
namespace {

// The pointer is the one create() stores with BIO_set_data; the BIO does not own the wire.
tls_wire& wire_of(BIO* bio) {
  return *static_cast<tls_wire*>(BIO_get_data(bio));
}

int wire_read(BIO* bio, char* buf, std::size_t len, std::size_t* got) {
  // A retry flag left from an earlier call would make the end of the stream look like a read to
  // repeat.
  BIO_clear_retry_flags(bio);
  const long n = wire_of(bio).read(buf, len);
  if (n > 0) {
    *got = static_cast<std::size_t>(n);
    return 1;
  }
  *got = 0;
  // At the end of the stream no retry flag is set: OpenSSL then reports an
  // unexpected end unless a close_notify came first.
  if (n < 0) BIO_set_retry_read(bio);
  return 0;
}

// Reports the full length each time, so OpenSSL never has to retry a record because the wire was
// full.
int wire_write(BIO* bio, const char* buf, std::size_t len, std::size_t* put) {
  BIO_clear_retry_flags(bio);
  wire_of(bio).write(buf, len);
  *put = len;
  return 1;
}

long wire_ctrl(BIO* /*bio*/, int cmd, long /*num*/, void* /*ptr*/) {
  // Flushing is the connection's business; the rest is not asked of a
  // source/sink BIO by libssl.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int wire_create(BIO* bio) {
  // OpenSSL refuses to read from or write to a BIO that is not marked as initialized.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* wire_method() {
  // Built once, on first use, with thread-safe static initialization; all sessions share the table
  // and it is not freed.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "asynchat wire");
    if (m == nullptr) return m;
    BIO_meth_set_read_ex(m, wire_read);
    BIO_meth_set_write_ex(m, wire_write);
    BIO_meth_set_ctrl(m, wire_ctrl);
    BIO_meth_set_create(m, wire_create);
    return m;
  }();
  return method;
}

// Reasons OpenSSL gives when the first bytes from the peer were no TLS
// record at all: a plaintext server's banner or reply, an HTTP request.
bool not_a_tls_record(unsigned long error) {
  if (ERR_GET_LIB(error) != ERR_LIB_SSL) return false;
  switch (ERR_GET_REASON(error)) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_UNKNOWN_PROTOCOL:
      return true;
    default:
      return false;
  }
}

// Sixteen bytes hold the larger of the two forms, an IPv6 address. An empty name is neither form.
bool is_ip_literal(const std::string& name) {
  unsigned char addr[16];
  return ::inet_pton(AF_INET, name.c_str(), addr) == 1 ||
         ::inet_pton(AF_INET6, name.c_str(), addr) == 1;
}

}  // namespace

struct tls_session::state {
  // The destructor body runs before the members are destroyed, so the SSL goes first and the
  // context, with the ALPN list its callback reads, is still alive then.
  ~state() { SSL_free(ssl); }
  std::shared_ptr<tls_context_state> context;
  SSL* ssl = nullptr;
};

tls_session::tls_session(std::unique_ptr<state> s, bool client)
    : state_(std::move(s)), client_(client) {}

// Defined here because state is an incomplete type in the header.
tls_session::~tls_session() = default;

std::unique_ptr<tls_session> tls_session::create(const tls_context& context,
                                                 const tls_options& options, tls_wire& wire,
                                                 std::string* why) {
  ERR_clear_error();
  auto s = std::make_unique<state>();
  s->context = tls_context_state::of(context);
  const bool client = s->context->side == tls_side::client;
  // Without a name only the certificate chain could be checked, so this is refused before anything
  // is allocated.
  if (client && options.check_hostname && s->context->verify_peer && options.server_name.empty()) {
    *why = "TLS: a client that checks the server's name needs tls_options::server_name";
    return nullptr;
  }
  s->ssl = SSL_new(s->context->ctx);
  BIO* bio = s->ssl != nullptr ? BIO_new(wire_method()) : nullptr;
  if (bio == nullptr) {
    *why = tls_errors("TLS: SSL_new");
    return nullptr;
  }
  // The BIO holds a bare pointer, so wire must outlive the session.
  BIO_set_data(bio, &wire);
  // One BIO serves both directions. SSL_set_bio takes over the single reference, and SSL_free
  // releases it, also on the error return below.
  SSL_set_bio(s->ssl, bio, bio);
  if (client) {
    SSL_set_connect_state(s->ssl);
    const std::string& name = options.server_name;
    const bool ip = is_ip_literal(name);
    bool ok = true;
    // SNI carries host names only, so an IP literal is not sent.
    if (!name.empty() && !ip) ok = SSL_set_tlsext_host_name(s->ssl, name.c_str()) == 1;
    if (ok && !name.empty() && options.check_hostname && s->context->verify_peer) {
      X509_VERIFY_PARAM* param = SSL_get0_param(s->ssl);
      // An address is matched against the certificate's IP entries, a name against its host names.
      // This only records what to expect; a mismatch shows up as a failed handshake().
      ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1
              : SSL_set1_host(s->ssl, name.c_str()) == 1;
    }
    if (!ok) {
      *why = tls_errors(("TLS: server name " + name).c_str());
      return nullptr;
    }
  } else {
    SSL_set_accept_state(s->ssl);
  }
  return std::unique_ptr<tls_session>(new tls_session(std::move(s), client));
}

tls_session::result tls_session::fail(int ret, const char* during) {
  SSL* ssl = state_->ssl;
  const int code = SSL_get_error(ssl, ret);
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
    ERR_clear_error();
    return result::again;
  }
  if (code == SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    return result::closed;
  }
  const unsigned long first = ERR_peek_error();
  const bool eof =
      code == SSL_ERROR_SYSCALL || (ERR_GET_LIB(first) == ERR_LIB_SSL &&
                                    ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
  failure_code_ = eof ? ECONNABORTED : EPROTO;
  std::string why = std::string("TLS ") + during;
  // A client that never got the server's hello, or any side whose peer's
  // first bytes were no record, met a peer that does not speak TLS: saying
  // so beats OpenSSL's view of it (an unexpected end, a bad version).
  const bool handshaking = !SSL_is_init_finished(ssl);
  const bool no_server_hello = client_ && SSL_get_state(ssl) == TLS_ST_CW_CLNT_HELLO;
  if (handshaking && (not_a_tls_record(first) || (eof && no_server_hello))) {
    why += ": the peer did not speak TLS";
    why += eof ? " (it ended the stream without answering)" : "";
    if (!eof) why = tls_errors(why.c_str());
    ERR_clear_error();
  } else if (eof && first == 0) {
    ERR_clear_error();
    why += ": the stream ended without close_notify";
  } else {
    why = tls_errors(why.c_str());
  }
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    why += " (";
    why += X509_verify_cert_error_string(verify);
    why += ")";
  }
  failure_ = why;
  return result::failed;
}

// Records the handshake produces go to the wire during the call. After again, call it once more
// when the peer's bytes have arrived.
tls_session::result tls_session::handshake() {
  ERR_clear_error();
  const int ret = SSL_do_handshake(state_->ssl);
  if (ret == 1) return result::done;
  return fail(ret, "handshake");
}

// With peek the plaintext stays in the session and the next read returns it again. *count stays 0
// unless the result is done.
tls_session::result tls_session::read(char* buf, std::size_t len, bool peek, std::size_t* count) {
  ERR_clear_error();
  *count = 0;
  const int ret =
      peek ? SSL_peek_ex(state_->ssl, buf, len, count) : SSL_read_ex(state_->ssl, buf, len, count);
  if (ret == 1) return result::done;
  return fail(ret, "read");
}

// Partial writes are not enabled on the context, so done means that all len bytes were taken.
tls_session::result tls_session::write(const char* buf, std::size_t len, std::size_t* count) {
  ERR_clear_error();
  *count = 0;
  const int ret = SSL_write_ex(state_->ssl, buf, len, count);
  if (ret == 1) return result::done;
  return fail(ret, "write");
}

void tls_session::close_notify() {
  ERR_clear_error();
  // Sends ours; the peer's answer, if any, is discarded by the lingering close.
  SSL_shutdown(state_->ssl);
  // The result of SSL_shutdown is ignored, so its errors are dropped here instead of staying
  // queued on the thread.
  ERR_clear_error();
}

// These bytes have already left the socket, so waiting for it to become readable would not
// announce them.
std::size_t tls_session::pending() const {
  const int n = SSL_pending(state_->ssl);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::string tls_session::alpn() const {
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(state_->ssl, &data, &len);
  // The selected name is not null-terminated, so it is copied by length. No agreed protocol gives
  // an empty string.
  return data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(data), len);
}

std::string tls_session::peer_subject() const {
  // This call returns a reference of our own, released below. An absent certificate gives an empty
  // string.
  X509* cert = SSL_get1_peer_certificate(state_->ssl);
  if (cert == nullptr) return {};
  std::string out;
  BIO* mem = BIO_new(BIO_s_mem());
  if (mem != nullptr &&
      X509_NAME_print_ex(mem, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) >= 0) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(mem, &data);
    // data points into the memory BIO, so the text must be copied before BIO_free.
    if (len > 0) out.assign(data, static_cast<std::size_t>(len));
  }
  BIO_free(mem);
  X509_free(cert);
  return out;
}

std::string tls_session::server_name() const {
  // Null, when no name was sent, becomes an empty string.
  const char* name = SSL_get_servername(state_->ssl, TLSEXT_NAMETYPE_host_name);
  return name == nullptr ? std::string() : std::string(name);
}

std::string tls_session::protocol() const {
  return SSL_get_version(state_->ssl);
}

}  // namespace asynchat::detail
