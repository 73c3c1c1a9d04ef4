// What a connection keeps for TLS on its current socket: the session, how
// far it has got, where the output switches from plaintext to records, and
// the map from records on the wire back to the plaintext they carry, for
// bytes_written(). Allocated only for a connection that starts TLS; the
// counters outlive the session until the socket is replaced, so that
// bytes_written() still answers after close(). Internal.
#ifndef ASYNCHAT_SRC_TLS_LINK_H_
#define ASYNCHAT_SRC_TLS_LINK_H_

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>

#include "tls_session.h"

namespace asynchat::detail {

enum class tls_phase : unsigned char {
  // The session exists but does not run yet: a client waits for its connect,
  // or the plaintext output before the switch point is still being accepted.
  waiting,
  handshaking,
  established,
  // Closed, or failed: no more plaintext either way.
  ended,
};

struct tls_link {
  static constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();

  std::unique_ptr<tls_session> session;
  tls_phase phase = tls_phase::waiting;
  // The loop should drive the handshake without waiting for an event.
  bool kick = false;
  // The socket reached its end (the session decides whether that was clean).
  bool wire_eof = false;
  // The count of bytes accepted by send() at which output switches to TLS;
  // kUnknown until the channel says where.
  std::uint64_t switch_at = kUnknown;
  // Output goes through the session.
  bool output = false;

  // Plaintext accounting once output is in TLS: wire offsets (bytes handed
  // to the kernel, counted from the socket's start) up to which the records
  // of app_end plaintext bytes reach.
  struct mark {
    std::uint64_t wire_end;
    std::uint64_t app_end;
  };
  std::deque<mark> marks;
  // Where the records start on the wire; before it the output was plaintext,
  // byte for byte.
  std::uint64_t base = 0;
  std::uint64_t app_total = 0;
  std::uint64_t app_written = 0;
};

}  // namespace asynchat::detail

#endif  // ASYNCHAT_SRC_TLS_LINK_H_
