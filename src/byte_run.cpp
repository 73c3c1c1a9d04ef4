#include "byte_run.h"

#include <cstring>
#include <new>

namespace asynchat::detail {
namespace {

// The smallest run: a reply or a few pipelined ones fit without regrowing,
// and with the header it is one 256-byte allocation.
constexpr std::size_t kSmallest = 256 - 3 * sizeof(std::size_t);

}  // namespace

byte_run::header* byte_run::regrown(std::size_t need, std::size_t front) const {
  const std::size_t held = size();
  std::size_t capacity = std::max(need, kSmallest);
  if (run_ != nullptr) capacity = std::max(capacity, 2 * run_->capacity);
  auto* grown = static_cast<header*>(::operator new(sizeof(header) + capacity));
  grown->capacity = capacity;
  grown->pos = front;
  grown->end = front + held;
  if (held > 0) std::memcpy(grown->bytes() + front, data(), held);
  return grown;
}

void byte_run::append(const char* buf, std::size_t len) {
  if (len == 0) return;
  if (run_ == nullptr || run_->capacity - run_->end < len) {
    const std::size_t held = size();
    // A run whose front was consumed may have the room once its bytes move
    // there: no new storage then.
    if (run_ != nullptr && run_->capacity >= held + len) {
      std::memmove(run_->bytes(), data(), held);
    } else {
      header* grown = regrown(held + len, 0);
      release();
      run_ = grown;
    }
    run_->pos = 0;
    run_->end = held;
  }
  std::memcpy(run_->bytes() + run_->end, buf, len);
  run_->end += len;
}

void byte_run::prepend(std::string_view bytes) {
  if (bytes.empty()) return;
  if (run_ == nullptr || run_->pos < bytes.size()) {
    header* grown = regrown(bytes.size() + size(), bytes.size());
    release();
    run_ = grown;
  }
  run_->pos -= bytes.size();
  std::memcpy(run_->bytes() + run_->pos, bytes.data(), bytes.size());
}

std::string byte_run::take() {
  std::string out(data() == nullptr ? "" : data(), size());
  release();
  return out;
}

void byte_run::release() {
  ::operator delete(run_);
  run_ = nullptr;
}

}  // namespace asynchat::detail
