// What a connection keeps for TLS on its current socket, beside the phase
// (which conn_state keeps): the session, where the output switches from
// plaintext to records, and the map from records on the wire back to the
// plaintext they carry, for bytes_written(). Allocated only for a connection
// that starts TLS; the counters outlive the session until the socket is
// replaced, so that bytes_written() still answers after close(). Internal.
#ifndef ASYNCHAT_SRC_TLS_LINK_H_
#define ASYNCHAT_SRC_TLS_LINK_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>

#include "tls_session.h"

namespace asynchat::detail {

class tls_link {
 public:
  static constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();
  // Marks kept for bytes_written(); past this many the oldest is dropped, so
  // a stream of tiny sends keeps a bounded map and a slightly coarser count
  // that still advances as the kernel takes the records. (Letting the newest
  // mark grow instead would hold the count still for as long as a stream
  // goes on.)
  static constexpr std::size_t kMaxMarks = 64;

  std::unique_ptr<tls_session> session;
  // The loop should drive the handshake without waiting for an event.
  bool kick = false;
  // The socket reached its end (the session decides whether that was clean).
  bool wire_eof = false;
  // The count of application bytes accepted by send() at which output
  // switches to TLS; kUnknown until the channel says where.
  std::uint64_t switch_at = kUnknown;
  // Output goes through the session.
  bool output = false;

  // --- plaintext accounting, once output is in TLS

  // Output switches to records here: before it the output was plaintext,
  // byte for byte, so wire and application counts agree up to it.
  void begin_output(std::uint64_t wire_offset) {
    output = true;
    base = app_total = app_written = wire_offset;
  }
  // plaintext bytes were sealed into records ending at wire offset wire_end.
  void sealed(std::size_t plaintext, std::uint64_t wire_end) {
    app_total += plaintext;
    if (marks.size() == kMaxMarks) marks.pop_front();
    marks.push_back({wire_end, app_total});
  }
  // The kernel has taken the wire up to wire_written.
  void settle(std::uint64_t wire_written) {
    while (!marks.empty() && marks.front().wire_end <= wire_written) {
      app_written = marks.front().app_end;
      marks.pop_front();
    }
  }
  // The application bytes delivered, and those accepted and not yet
  // delivered, when wire_written wire bytes were taken.
  std::uint64_t app_bytes_written(std::uint64_t wire_written) const {
    return !output || wire_written < base ? wire_written : app_written;
  }
  std::uint64_t app_bytes_pending(std::uint64_t wire_written) const {
    return app_total - app_bytes_written(wire_written);
  }

 private:
  // Wire offsets (bytes handed to the kernel, counted from the socket's
  // start) up to which the records of app_end plaintext bytes reach.
  struct mark {
    std::uint64_t wire_end;
    std::uint64_t app_end;
  };
  std::deque<mark> marks;
  std::uint64_t base = 0;
  std::uint64_t app_total = 0;
  std::uint64_t app_written = 0;
};

}  // namespace asynchat::detail

#endif  // ASYNCHAT_SRC_TLS_LINK_H_
