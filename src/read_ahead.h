// The read-ahead block behind dispatcher::recv(): one large socket read lands
// here and serves many small recv() calls. Only one connection at a time has
// unread bytes in a block; when another needs it, the holder's bytes move to
// the holder's own spill string first. Each event loop owns one block, so idle
// connections cost no buffer. Internal.
#ifndef ASYNCHAT_SRC_READ_AHEAD_H_
#define ASYNCHAT_SRC_READ_AHEAD_H_

#include <cstddef>

namespace asynchat::detail {

class connection;

struct read_ahead {
  static constexpr std::size_t kSize = std::size_t{64} * 1024;

  read_ahead() = default;
  read_ahead(const read_ahead&) = delete;
  read_ahead& operator=(const read_ahead&) = delete;
  // A holder that outlives the block keeps its unread bytes.
  ~read_ahead();

  char buf[kSize];
  connection* owner = nullptr;
  std::size_t pos = 0;
  std::size_t len = 0;
};

}  // namespace asynchat::detail

#endif  // ASYNCHAT_SRC_READ_AHEAD_H_
