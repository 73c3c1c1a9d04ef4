// The commands a link holds while it cannot send them: a queue bounded in
// bytes and in count that, once full, drops its oldest entries to make room.
//
// Why the oldest: the outbox fills while the server is unreachable, and what
// it carries (chat lines, say) matters most when it is recent. Once the link
// is back, the newest messages are the ones the other side can still answer;
// the gap is at the start of the outage, where the owner's notice about it
// goes. Dropping the newest instead would deliver a stale conversation and
// lose everything said after the queue filled.
//
// Nothing leaves silently: every entry dropped is handed to the callback
// given to push(), and counted in dropped().
//
// Ownership: the outbox owns its entries. Threads: one at a time.
#ifndef ASYNCHAT_EXAMPLES_COMMON_OUTBOX_H_
#define ASYNCHAT_EXAMPLES_COMMON_OUTBOX_H_

#include <cstddef>
#include <deque>
#include <string>
#include <utility>

namespace redis {

struct outbox_limits {
  // The wire bytes of the commands held.
  std::size_t max_bytes = std::size_t{1} << 20;
  // The commands held.
  std::size_t max_commands = 10000;
};

template <typename Payload>
class outbox {
 public:
  struct entry {
    std::string wire;
    Payload payload;
  };

  explicit outbox(const outbox_limits& limits) : limits_(limits) {}

  // Appends a command, then drops the oldest entries until the outbox is
  // within its bounds again, handing each to dropped(entry&&). A command
  // larger than max_bytes by itself is refused (false, counted as dropped,
  // not handed to dropped()).
  template <typename OnDropped>
  bool push(std::string wire, Payload payload, OnDropped dropped) {
    if (wire.size() > limits_.max_bytes) {
      ++dropped_;
      return false;
    }
    bytes_ += wire.size();
    entries_.push_back({std::move(wire), std::move(payload)});
    while (bytes_ > limits_.max_bytes || entries_.size() > limits_.max_commands) {
      entry oldest = pop();
      ++dropped_;
      dropped(std::move(oldest));
    }
    return true;
  }

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  std::size_t bytes() const { return bytes_; }
  const entry& front() const { return entries_.front(); }
  entry pop() {
    entry e = std::move(entries_.front());
    entries_.pop_front();
    bytes_ -= e.wire.size();
    return e;
  }
  // Every entry ever dropped or refused.
  std::size_t dropped() const { return dropped_; }

 private:
  const outbox_limits limits_;
  std::deque<entry> entries_;
  std::size_t bytes_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace redis

#endif  // ASYNCHAT_EXAMPLES_COMMON_OUTBOX_H_
