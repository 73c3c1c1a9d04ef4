// Fixtures for the TLS tests: a test PKI made with OpenSSL when the tests
// start (two CAs, a server certificate for localhost and 127.0.0.1 from each,
// a client certificate), written to a temporary directory that is removed
// again; contexts built from it; and a TLS peer of the test's own, an OpenSSL
// session over memory BIOs on the test's end of a socket, whose writes can be
// cut at any byte so that the library meets every split of the stream.
#ifndef ASYNCHAT_TESTS_TLS_UTIL_H_
#define ASYNCHAT_TESTS_TLS_UTIL_H_

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "asynchat/tls.h"
#include "support/loop_runner.h"
#include "support/peer_socket.h"

namespace tls_util {

// One key and certificate, and the files they were written to.
struct identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string cert_file;
  std::string key_file;
};

class test_pki {
 public:
  // Made once per test program; the directory goes when the program ends.
  static const test_pki& get() {
    static const test_pki pki;
    return pki;
  }

  identity ca, other_ca, server, rogue_server, client;
  std::string dir;

  ~test_pki() {
    for (identity* id : {&ca, &other_ca, &server, &rogue_server, &client}) {
      X509_free(id->cert);
      EVP_PKEY_free(id->key);
      if (!id->cert_file.empty()) ::unlink(id->cert_file.c_str());
      if (!id->key_file.empty()) ::unlink(id->key_file.c_str());
    }
    ::rmdir(dir.c_str());
  }
  test_pki(const test_pki&) = delete;
  test_pki& operator=(const test_pki&) = delete;

 private:
  test_pki() {
    char templ[] = "/tmp/asynchat-tls-XXXXXX";
    if (::mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp");
    dir = templ;
    make(ca, "asynchat test CA", nullptr, "ca", true, "");
    make(other_ca, "another CA", nullptr, "other_ca", true, "");
    make(server, "localhost", &ca, "server", false, "DNS:localhost,IP:127.0.0.1");
    make(rogue_server, "localhost", &other_ca, "rogue", false, "DNS:localhost,IP:127.0.0.1");
    make(client, "client", &ca, "client", false, "DNS:client.test");
  }

  static void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }

  void make(identity& id, const char* cn, const identity* issuer, const std::string& name,
            bool is_ca, const std::string& san) {
    static long serial = 1;
    id.key = EVP_EC_gen("P-256");
    id.cert = X509_new();
    if (id.key == nullptr || id.cert == nullptr) throw std::runtime_error("key");
    X509_set_version(id.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(id.cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(id.cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(id.cert), 30L * 86400);
    X509_set_pubkey(id.cert, id.key);
    X509_NAME* subject = X509_get_subject_name(id.cert);
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("asynchat tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509* issuer_cert = issuer != nullptr ? issuer->cert : id.cert;
    X509_set_issuer_name(id.cert, X509_get_subject_name(issuer_cert));
    add_ext(id.cert, issuer_cert, NID_subject_key_identifier, "hash");
    if (is_ca) {
      add_ext(id.cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
      add_ext(id.cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      add_ext(id.cert, issuer_cert, NID_authority_key_identifier, "keyid:always");
      add_ext(id.cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
      add_ext(id.cert, issuer_cert, NID_key_usage, "critical,digitalSignature");
      add_ext(id.cert, issuer_cert, NID_ext_key_usage, "serverAuth,clientAuth");
      add_ext(id.cert, issuer_cert, NID_subject_alt_name, san.c_str());
    }
    EVP_PKEY* signer = issuer != nullptr ? issuer->key : id.key;
    if (X509_sign(id.cert, signer, EVP_sha256()) == 0) throw std::runtime_error("sign");
    id.cert_file = dir + "/" + name + ".pem";
    id.key_file = dir + "/" + name + ".key";
    FILE* f = std::fopen(id.cert_file.c_str(), "w");
    PEM_write_X509(f, id.cert);
    std::fclose(f);
    f = std::fopen(id.key_file.c_str(), "w");
    PEM_write_PrivateKey(f, id.key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
  }
};

inline asynchat::tls_config server_config(const identity& id = test_pki::get().server) {
  asynchat::tls_config c;
  c.side = asynchat::tls_side::server;
  c.cert_file = id.cert_file;
  c.key_file = id.key_file;
  return c;
}

inline asynchat::tls_config client_config() {
  asynchat::tls_config c;
  c.side = asynchat::tls_side::client;
  c.ca_file = test_pki::get().ca.cert_file;
  return c;
}

// An OpenSSL context for the test's own peer, server or client side.
inline SSL_CTX* raw_context(bool server, int max_version = TLS1_3_VERSION) {
  const test_pki& pki = test_pki::get();
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  SSL_CTX_set_max_proto_version(ctx, max_version);
  if (server) {
    SSL_CTX_use_certificate(ctx, pki.server.cert);
    SSL_CTX_use_PrivateKey(ctx, pki.server.key);
  } else {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), pki.ca.cert);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  return ctx;
}

// The test's TLS end of a connection, driven between loop iterations like
// test_support::peer_socket. Its outgoing wire bytes are written at most
// max_write at a time, and one write ends exactly at wire offset cut_at,
// after which it holds back for a few iterations so that the library sees
// the stream cut there.
class raw_peer {
 public:
  raw_peer(SSL_CTX* ctx, bool client, test_support::peer_socket sock)
      : sock_(std::move(sock)), ssl_(SSL_new(ctx)) {
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
    if (client) {
      SSL_set_connect_state(ssl_);
      SSL_set1_host(ssl_, "localhost");
      SSL_set_tlsext_host_name(ssl_, "localhost");
    } else {
      SSL_set_accept_state(ssl_);
    }
  }
  ~raw_peer() { SSL_free(ssl_); }
  raw_peer(const raw_peer&) = delete;
  raw_peer& operator=(const raw_peer&) = delete;

  std::size_t max_write = std::numeric_limits<std::size_t>::max();
  // Wire bytes one pump reads at most: a slow reader.
  std::size_t max_read = std::numeric_limits<std::size_t>::max();
  std::size_t cut_at = 0;  // 0: no cut
  int hold_iterations = 1;
  // STARTTLS: the handshake waits while this is set, and the first
  // expect_plain bytes received are plaintext (kept in plain_received).
  bool hold_handshake = false;
  std::size_t expect_plain = 0;
  std::string plain_received;
  // Plaintext written ahead of the session's first bytes (in the same write,
  // if the session has any by then).
  void send_plain_first(const std::string& plain) { pending_ += plain; }

  test_support::peer_socket& socket() { return sock_; }
  SSL* ssl() { return ssl_; }
  bool established() const { return SSL_is_init_finished(ssl_) == 1; }
  // Wire bytes written to the socket so far.
  std::size_t wire_sent() const { return wire_sent_; }

  // Plaintext to send once the handshake allows (queued in the session).
  void send(const std::string& plain) { outbox_ += plain; }
  // Queues a close_notify after what was sent.
  void close_notify() { want_close_ = true; }

  // One step: socket to session, the session's work, session to socket.
  void pump() {
    sock_.read_available(max_read);
    if (plain_received.size() < expect_plain) {
      const std::size_t n = std::min(expect_plain - plain_received.size(), sock_.received.size());
      plain_received += sock_.received.substr(0, n);
      sock_.received.erase(0, n);
    }
    if (!sock_.received.empty()) {
      BIO_write(in_, sock_.received.data(), static_cast<int>(sock_.received.size()));
      sock_.received.clear();
    }
    if (sock_.eof()) BIO_set_mem_eof_return(in_, 0);
    if (!failed && !established() && !hold_handshake) {
      const int r = SSL_do_handshake(ssl_);
      if (r != 1) note(r);
    }
    if (!failed && established()) {
      if (!outbox_.empty()) {
        const int n = SSL_write(ssl_, outbox_.data(), static_cast<int>(outbox_.size()));
        if (n > 0) outbox_.erase(0, static_cast<std::size_t>(n));
      }
      char buf[16384];
      for (;;) {
        const int n = SSL_read(ssl_, buf, sizeof buf);
        if (n > 0) {
          received.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        note(n);
        break;
      }
      if (want_close_ && outbox_.empty() && !close_sent_) {
        SSL_shutdown(ssl_);
        close_sent_ = true;
      }
    }
    flush_wire();
  }

  std::string received;
  bool got_close_notify = false;
  bool failed = false;
  std::string failure;
  // The peer's stream ended: a close_notify, a failure or the socket's end.
  bool ended() const { return got_close_notify || failed || sock_.ended(); }

 private:
  void note(int r) {
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
    if (e == SSL_ERROR_ZERO_RETURN) {
      got_close_notify = true;
      return;
    }
    failed = true;
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    failure = text;
    ERR_clear_error();
  }

  void flush_wire() {
    char buf[16384];
    for (int n; (n = BIO_read(out_, buf, sizeof buf)) > 0;) {
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    if (holding_ > 0) {
      --holding_;
      return;
    }
    while (!pending_.empty()) {
      std::size_t chunk = std::min(pending_.size(), max_write);
      if (cut_at > wire_sent_) chunk = std::min(chunk, cut_at - wire_sent_);
      const std::size_t put = sock_.write_some(pending_.substr(0, chunk));
      pending_.erase(0, put);
      wire_sent_ += put;
      if (put < chunk) return;
      if (cut_at != 0 && wire_sent_ == cut_at) {
        holding_ = hold_iterations;
        return;
      }
      if (max_write != std::numeric_limits<std::size_t>::max()) return;
    }
  }

  test_support::peer_socket sock_;
  SSL* ssl_;
  BIO* in_;
  BIO* out_;
  std::string outbox_;
  std::string pending_;
  std::size_t wire_sent_ = 0;
  int holding_ = 0;
  bool want_close_ = false;
  bool close_sent_ = false;
};

// A connected Unix-domain pair whose one end is a raw_peer.
inline int socket_pair_for(std::unique_ptr<raw_peer>* peer, SSL_CTX* ctx, bool peer_is_client) {
  test_support::socket_pair pair;
  *peer = std::make_unique<raw_peer>(ctx, peer_is_client, std::move(pair.peer));
  return pair.channel;
}

}  // namespace tls_util

#endif  // ASYNCHAT_TESTS_TLS_UTIL_H_
