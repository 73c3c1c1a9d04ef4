// The read-ahead behind dispatcher::recv(): one large socket read lands in a
// block and serves many small recv() calls. Each event loop owns one block
// (read_ahead) and lends it to one connection at a time (read_ahead::lease,
// which each connection keeps for its unread input). When another lease
// takes the block for its own read, the holder's unread bytes move to the
// holder's spill first, so idle connections cost no buffer and no
// byte is ever lost. A lease's bytes are in the block or in its spill,
// never in both. Internal.
#ifndef ASYNCHAT_SRC_READ_AHEAD_H_
#define ASYNCHAT_SRC_READ_AHEAD_H_

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "byte_run.h"

namespace asynchat::detail {

class read_ahead {
 public:
  static constexpr std::size_t kSize = std::size_t{64} * 1024;
  class lease;

  read_ahead() = default;
  read_ahead(const read_ahead&) = delete;
  read_ahead& operator=(const read_ahead&) = delete;
  // A holder that outlives the block keeps its unread bytes.
  ~read_ahead();

 private:
  char buf_[kSize];
  lease* holder_ = nullptr;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  // Counts the times a holder let the block go, for walks over it
  // (lease::place): kept here, not in each lease, so that idle connections
  // pay nothing for it.
  std::uint32_t turn_ = 0;
};

class read_ahead::lease {
 public:
  lease() = default;
  // Gives the block back; unread bytes in it are dropped.
  ~lease() { release(); }
  lease(const lease&) = delete;
  lease& operator=(const lease&) = delete;

  bool empty() const {
    if (!spill_.empty()) return false;
    return block_ == nullptr || block_->pos_ == block_->len_;
  }
  // The unread bytes; valid until the next call that changes the lease (or
  // another lease takes the block).
  std::string_view view() const {
    if (!spill_.empty()) return spill_.view();
    if (block_ == nullptr) return {};
    return std::string_view(block_->buf_ + block_->pos_, block_->len_ - block_->pos_);
  }
  // Copies up to len unread bytes to buf; consume hands them out.
  std::size_t copy_out(char* buf, std::size_t len, bool consume) {
    const std::string_view bytes = view();
    const std::size_t n = std::min(len, bytes.size());
    std::memcpy(buf, bytes.data(), n);
    if (consume) this->consume(n);
    return n;
  }
  // Hands out the first n unread bytes (at most all of them).
  void consume(std::size_t n) {
    if (!spill_.empty()) {
      spill_.consume(n);
      return;
    }
    if (block_ == nullptr) return;
    block_->pos_ += std::min(n, block_->len_ - block_->pos_);
    if (block_->pos_ == block_->len_) release();
  }
  // Reads into block with read(buf, capacity), which returns what a read(2)
  // returns; on success the bytes are this lease's. The lease must be empty.
  // The block's holder, if another lease, keeps its bytes in its spill.
  template <typename Read>
  ssize_t fill(read_ahead& block, Read read) {
    if (block.holder_ != nullptr && block.holder_ != this) block.holder_->spill();
    const ssize_t n = read(block.buf_, kSize);
    if (n <= 0) {
      if (block.holder_ == this) release();
      return n;
    }
    block.holder_ = this;
    block.pos_ = 0;
    block.len_ = static_cast<std::size_t>(n);
    block_ = &block;
    return n;
  }
  // Moves the unread bytes of the block into the spill and lets the
  // block go.
  void spill();
  // Every unread byte, handed out; the lease is empty after.
  std::string take();
  // Puts bytes back in front of the unread ones.
  void put_back(std::string_view bytes);
  // Adds bytes after the unread ones.
  void append(std::string_view bytes);
  // Drops every unread byte.
  void clear() {
    release();
    spill_.release();
  }
  // For tests: whether the lease holds the block now.
  bool holds_block() const { return block_ != nullptr; }

  // For a reader that walks the unread bytes itself (dispatcher::in_place_walk)
  // instead of asking view() again after every unit: where they lie while
  // they stay in the block. The reader hands bytes out by moving *position
  // (short of end: the last ones go through consume(), which lets the block
  // go); consume() and copy_out() in between move it too. The place holds
  // while *turn, the block's count of the times a holder let it go, keeps
  // the value it had: the lease's hold ends only so, and the block is filled
  // again only after it. False, with nothing set, while the bytes are
  // spilled or there are none.
  struct place {
    std::size_t* position;
    const char* base;
    std::size_t end;
    const std::uint32_t* turn;
  };
  bool in_block(place* where) {
    if (block_ == nullptr || !spill_.empty()) return false;
    *where = {&block_->pos_, block_->buf_, block_->len_, &block_->turn_};
    return true;
  }

 private:
  void release() {
    if (block_ == nullptr) return;
    block_->holder_ = nullptr;
    ++block_->turn_;
    block_ = nullptr;
  }

  // The block, while this lease holds it (its holder_ is this).
  read_ahead* block_ = nullptr;
  // The unread bytes once the block went elsewhere; null while there are
  // none, which is nearly always.
  byte_run spill_;
};

}  // namespace asynchat::detail

#endif  // ASYNCHAT_SRC_READ_AHEAD_H_
