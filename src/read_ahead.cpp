#include "read_ahead.h"

namespace asynchat::detail {

read_ahead::~read_ahead() {
  if (holder_ != nullptr) holder_->spill();
}

void read_ahead::lease::spill() {
  if (block_ == nullptr) return;
  spill_.erase(0, spill_pos_);
  spill_pos_ = 0;
  spill_.append(block_->buf_ + block_->pos_, block_->len_ - block_->pos_);
  release();
}

std::string read_ahead::lease::take() {
  spill();
  std::string out = spill_.substr(std::min(spill_pos_, spill_.size()));
  drop_spill();
  return out;
}

void read_ahead::lease::append(std::string_view bytes) {
  if (bytes.empty()) return;
  spill();
  spill_.append(bytes.data(), bytes.size());
}

void read_ahead::lease::put_back(std::string_view bytes) {
  if (bytes.empty()) return;
  spill();
  spill_.erase(0, spill_pos_);
  spill_pos_ = 0;
  spill_.insert(0, bytes.data(), bytes.size());
}

}  // namespace asynchat::detail
