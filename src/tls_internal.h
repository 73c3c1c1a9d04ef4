// What a tls_context holds, for the OpenSSL code in src/tls_*.cpp. Internal.
#ifndef ASYNCHAT_SRC_TLS_INTERNAL_H_
#define ASYNCHAT_SRC_TLS_INTERNAL_H_

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "asynchat/tls.h"

namespace asynchat::detail {

struct tls_context_state {
  tls_context_state() = default;
  ~tls_context_state() { SSL_CTX_free(ctx); }
  tls_context_state(const tls_context_state&) = delete;
  tls_context_state& operator=(const tls_context_state&) = delete;

  static const std::shared_ptr<tls_context_state>& of(const tls_context& c) { return c.state_; }

  SSL_CTX* ctx = nullptr;
  tls_side side = tls_side::server;
  bool verify_peer = true;
  // The server's ALPN choices in wire format (length-prefixed names).
  std::vector<unsigned char> alpn;
};

// OpenSSL's error queue as one line ("what: reason; reason"), emptied.
std::string tls_errors(const char* what);

}  // namespace asynchat::detail

#endif  // ASYNCHAT_SRC_TLS_INTERNAL_H_
