/*
 * Moves unread bytes from the shared block into the lease's own spill before the block dies or the
 * bytes are edited.
 */
#include "read_ahead.h"

namespace asynchat::detail {

read_ahead::~read_ahead() {
  if (holder_ != nullptr) holder_->spill();
}

void read_ahead::lease::spill() {
  if (block_ == nullptr) return;
  spill_.append(block_->buf_ + block_->pos_, block_->len_ - block_->pos_);
  // Comes last because it nulls block_, which the copy reads.
  release();
}

std::string read_ahead::lease::take() {
  spill();
  return spill_.take();
}

void read_ahead::lease::append(std::string_view bytes) {
  if (bytes.empty()) return;
  spill();
  spill_.append(bytes.data(), bytes.size());
}

void read_ahead::lease::put_back(std::string_view bytes) {
  if (bytes.empty()) return;
  // With 10 unread bytes still in the block, prepending 3 would make view() show only those 3.
  spill();
  spill_.prepend(bytes);
}

}  // namespace asynchat::detail
