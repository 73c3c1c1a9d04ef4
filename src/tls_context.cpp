// tls_context: one SSL_CTX, set up from a tls_config and shared by the
// connections that start TLS with it.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <strings.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "tls_internal.h"

namespace asynchat {
namespace detail {

namespace {

// The next error on OpenSSL's queue, 0 when it is empty; *data gets the
// text OpenSSL attached to it ("Expecting: CERTIFICATE"), or nullptr.
unsigned long next_error(const char** data) {
  int flags = 0;
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  const unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, data, &flags);
#else
  const unsigned long e = ERR_get_error_line_data(nullptr, nullptr, data, &flags);
#endif
  if ((flags & ERR_TXT_STRING) == 0) *data = nullptr;
  return e;
}

// Whether e is one of the reasons every library shares, most of which only
// say that a library below failed ("system lib", "PEM lib"): the error of
// that library is on the queue too, and says what.
bool common_reason(unsigned long e) {
#ifdef ERR_RFLAG_COMMON
  return (ERR_GET_REASON(e) & ERR_RFLAG_COMMON) != 0;
#else
  return false;
#endif
}

// What one queued error says.
std::string error_words(unsigned long e, const char* data) {
  // A system call's errno, such as a certificate file that cannot be opened
  // (its text, "calling fopen(...)", repeats the file the caller names).
  if (ERR_GET_LIB(e) == ERR_LIB_SYS) return std::strerror(ERR_GET_REASON(e));
  std::string words;
  if (const char* reason = ERR_reason_error_string(e)) {
    words = reason;
  } else {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    words = text;
  }
  if (data != nullptr && *data != '\0') words += std::string(" (") + data + ")";
  return words;
}

// Whether `said` already holds words, or words that start like them ("No
// such file or directory" covers "no such file").
bool already_said(const std::vector<std::string>& said, const std::string& words) {
  for (const std::string& s : said) {
    if (s.size() >= words.size() && strncasecmp(s.c_str(), words.c_str(), words.size()) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string tls_errors(const char* what) {
  // The common reasons are said only when nothing more precise was.
  std::vector<std::string> said, common;
  const char* data = nullptr;
  for (unsigned long e = next_error(&data); e != 0; e = next_error(&data)) {
    std::vector<std::string>& to = common_reason(e) ? common : said;
    const std::string words = error_words(e, data);
    if (!already_said(to, words)) to.push_back(words);
  }
  if (said.empty()) said.swap(common);
  std::string out = what;
  const char* sep = ": ";
  for (const std::string& words : said) {
    out += sep;
    out += words;
    sep = "; ";
  }
  return out;
}

}  // namespace detail

namespace {

// Every value but tls1_3 maps to TLS 1.2.
int protocol_version(tls_version v) {
  return v == tls_version::tls1_3 ? TLS1_3_VERSION : TLS1_2_VERSION;
}

[[noreturn]] void fail(const std::string& what) {
  throw tls_error("tls_context: " + detail::tls_errors(what.c_str()));
}

// The server's choice: the first of its own protocols that the client
// offers. Without one in common the handshake goes on without ALPN.
int select_alpn(SSL* /*ssl*/, const unsigned char** out, unsigned char* outlen,
                const unsigned char* in, unsigned int inlen, void* arg) {
  const auto* ours = static_cast<const std::vector<unsigned char>*>(arg);
  // Both lists hold names behind a length byte, so each step is 1 plus that length. If ours is h2,
  // http/1.1, i takes 0 and 3 and ends at 12. A client offering http/1.1, h2 has h2 at j = 9, and
  // it wins on the first outer pass although the client listed it second.
  for (std::size_t i = 0; i < ours->size(); i += 1 + (*ours)[i]) {
    const unsigned char len = (*ours)[i];
    for (unsigned int j = 0; j < inlen; j += 1U + in[j]) {
      // The bound is tested before memcmp, so a length byte that points past inlen cannot cause a
      // read beyond the client's list. On a match *out points into that list, not into a copy.
      if (in[j] == len && j + 1U + len <= inlen &&
          std::memcmp(in + j + 1, ours->data() + i + 1, len) == 0) {
        *out = in + j + 1;
        *outlen = len;
        return SSL_TLSEXT_ERR_OK;
      }
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

tls_context::tls_context(const tls_config& config)
    : state_(std::make_shared<detail::tls_context_state>()) {
  // Entries left by earlier OpenSSL calls on this thread would otherwise show up in the messages
  // fail() builds. A throw from here on releases state_, whose destructor frees the SSL_CTX.
  ERR_clear_error();
  detail::tls_context_state& s = *state_;
  s.side = config.side;
  s.verify_peer = config.verify_peer;
  const bool server = config.side == tls_side::server;
  s.ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (s.ctx == nullptr) fail("SSL_CTX_new");
  SSL_CTX* ctx = s.ctx;
  if (SSL_CTX_set_min_proto_version(ctx, protocol_version(config.min_version)) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, protocol_version(config.max_version)) != 1) {
    fail("protocol versions");
  }
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // The wire never refuses bytes (they go to the connection's gathered
  // output), so writes complete; idle connections give their buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);

  if (!config.cert_file.empty() &&
      SSL_CTX_use_certificate_chain_file(ctx, config.cert_file.c_str()) != 1) {
    fail(config.cert_file);
  }
  if (!config.key_file.empty() &&
      SSL_CTX_use_PrivateKey_file(ctx, config.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    fail(config.key_file);
  }
  // Exactly one of the two was given. Both empty passes here, which suits a client without a
  // certificate; a server is turned away below.
  if (config.cert_file.empty() != config.key_file.empty()) {
    throw tls_error("tls_context: a certificate needs its key, and a key its certificate");
  }
  if (!config.cert_file.empty() && SSL_CTX_check_private_key(ctx) != 1) {
    fail(config.key_file + " does not match " + config.cert_file);
  }
  if (server && config.cert_file.empty()) {
    throw tls_error("tls_context: a server needs cert_file and key_file");
  }

  // The two sides read different settings: a server looks at require_client_cert, a client at
  // verify_peer.
  const bool verifies = server ? config.require_client_cert : config.verify_peer;
  if (verifies) {
    // A ca_file takes the place of the system's store; the two are not combined.
    if (!config.ca_file.empty()) {
      if (SSL_CTX_load_verify_locations(ctx, config.ca_file.c_str(), nullptr) != 1) {
        fail(config.ca_file);
      }
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      fail("the system's CA store");
    }
  }
  if (server && config.require_client_cert) {
    // The client is told which CAs it may present a certificate from.
    if (!config.ca_file.empty()) {
      STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(config.ca_file.c_str());
      if (names == nullptr) fail(config.ca_file);
      // The context takes ownership of names, so it is not freed here.
      SSL_CTX_set_client_CA_list(ctx, names);
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  } else if (!server && config.verify_peer) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  if (server) {
    // Resumed sessions must come from this kind of context.
    static const unsigned char kSessionContext[] = "asynchat";
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  }

  for (const std::string& name : config.alpn) {
    // The length must fit the single prefix byte, and ALPN has no empty names. "h2" is stored as
    // the three bytes 2, 'h', '2'.
    if (name.empty() || name.size() > 255) throw tls_error("tls_context: bad ALPN name");
    s.alpn.push_back(static_cast<unsigned char>(name.size()));
    s.alpn.insert(s.alpn.end(), name.begin(), name.end());
  }
  if (!s.alpn.empty()) {
    if (server) {
      // OpenSSL keeps only the pointer to s.alpn, so the vector must stay in place and unchanged
      // while sessions can still handshake. The client call below copies the list instead and,
      // unlike most OpenSSL setters, returns 0 on success.
      SSL_CTX_set_alpn_select_cb(ctx, select_alpn, &s.alpn);
    } else if (SSL_CTX_set_alpn_protos(ctx, s.alpn.data(),
                                       static_cast<unsigned int>(s.alpn.size())) != 0) {
      fail("ALPN");
    }
  }
}

tls_side tls_context::side() const {
  return state_->side;
}

// The handle is borrowed: tls_context_state frees it, so the caller must not.
void* tls_context::native_handle() const {
  return state_->ctx;
}

}  // namespace asynchat
