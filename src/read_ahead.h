// The read-ahead block behind dispatcher::recv(): one large socket read lands
// here and serves many small recv() calls. Only one dispatcher at a time has
// unread bytes in a block; when another needs it, the holder's bytes move to
// the holder's own spill string first. Each event loop owns one block (and a
// thread that drives dispatchers by hand has one of its own), so idle
// connections cost no buffer. Internal: not installed.
#ifndef ASYNCHAT_SRC_READ_AHEAD_H_
#define ASYNCHAT_SRC_READ_AHEAD_H_

#include <cstddef>

#include "asynchat/dispatcher.h"

struct dispatcher::read_ahead {
  static constexpr std::size_t kSize = std::size_t{64} * 1024;

  read_ahead() = default;
  read_ahead(const read_ahead&) = delete;
  read_ahead& operator=(const read_ahead&) = delete;
  // A holder that outlives the block keeps its unread bytes.
  ~read_ahead() {
    if (owner != nullptr) owner->spill_read_ahead();
  }

  char buf[kSize];
  dispatcher* owner = nullptr;
  std::size_t pos = 0;
  std::size_t len = 0;
};

#endif  // ASYNCHAT_SRC_READ_AHEAD_H_
