// The gathered output behind dispatcher::send(): the bytes a connection has
// accepted and the socket has not taken yet, whether the loop is running
// the connection's handlers (send() then gathers instead of writing), and
// whether the socket refused bytes at the last write (then nothing more is
// gathered, and the loop tries no write, until the socket says it has
// room). The connection decides what to gather and when to write; this
// keeps the bytes. Internal.
#ifndef ASYNCHAT_SRC_GATHERED_OUTPUT_H_
#define ASYNCHAT_SRC_GATHERED_OUTPUT_H_

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "byte_run.h"

namespace asynchat::detail {

class gathered_output {
 public:
  bool empty() const { return bytes_.empty(); }
  std::size_t size() const { return bytes_.size(); }
  // The bytes not taken yet, size() of them.
  const char* data() const { return bytes_.data(); }
  // The heap bytes it holds: none once everything was taken.
  std::size_t heap_bytes() const { return bytes_.heap_bytes(); }

  // Appends as much of buf as keeps the total within limit; returns how much.
  std::size_t append_within(const char* buf, std::size_t len, std::size_t limit) {
    const std::size_t take = std::min(len, limit - std::min(limit, size()));
    bytes_.append(buf, take);
    return take;
  }
  // Appends all of buf (records a TLS session wrote, bounded by the caller).
  void append(const char* buf, std::size_t len) { bytes_.append(buf, len); }
  // Puts bytes back in front (the rest of a send that was stopped).
  void put_back(std::string_view bytes) { bytes_.prepend(bytes); }
  // The socket took the first n bytes. Once it has taken them all the
  // storage goes back: an idle connection keeps no gathered bytes' room.
  void taken(std::size_t n) { bytes_.consume(n); }
  // The bytes not taken, handed over; nothing is left.
  std::string take_rest() { return bytes_.take(); }
  // Drops the bytes not taken, and their room.
  void clear() { bytes_.release(); }

  // Set while the loop runs the connection's handlers.
  bool gathering() const { return gathering_; }
  void set_gathering(bool on) { gathering_ = on; }
  // The socket refused bytes at the last write and has not said since that
  // it has room.
  bool socket_full() const { return socket_full_; }
  void set_socket_full(bool full) { socket_full_ = full; }

 private:
  byte_run bytes_;
  bool gathering_ = false;
  bool socket_full_ = false;
};

}  // namespace asynchat::detail

#endif  // ASYNCHAT_SRC_GATHERED_OUTPUT_H_
