// room_log: every line said to a chat room, stored once, and where each
// member has got to in it.
//
// The room appends a line here once, however many members hear it. Each
// member that reads the room has a cursor, the offset of the next byte it
// will take; bytes before the slowest cursor are dropped a block at a time.
// So the log holds what its slowest reader lags behind the newest line, and
// a member costs the log nothing of its own: a hundred members that stopped
// reading at the same moment pin the same bytes.
//
// What keeps the slowest lag bounded is the members' output limits: a
// member counts its lag in its output backlog (member_feed::backlog()), and
// the log calls a reader's fell_behind() when its lag passes one of the
// marks the log was made with, so that a member whose backlog grew while
// nothing was queued on its channel is still checked at once. A member past
// its hard limit is dropped, and its cursor with it.
//
// A reader that has taken everything may ask to be told when the log grows
// (wait()), so that the room wakes only the members that have caught up:
// one that lags already has its output queued, and costs an append nothing.
//
// Ownership: the log holds plain pointers to its readers and owns none; a
// reader leaves before it is destroyed. Threads: one loop's thread.
#ifndef ASYNCHAT_EXAMPLES_CHAT_ROOM_LOG_H_
#define ASYNCHAT_EXAMPLES_CHAT_ROOM_LOG_H_

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

class room_log {
 public:
  using offset = std::uint64_t;
  // The log's unit of storage: a quiet room holds at most one block, and a
  // busy one its slowest reader's lag rounded up to whole blocks.
  static constexpr std::size_t block_size = 16 * 1024;

  // One member's view of the log; see member_feed.
  class reader {
   public:
    // The log grew while this reader waited for it.
    virtual void log_grew() = 0;
    // This reader's lag (end() less its cursor) passed one of the marks.
    virtual void fell_behind() = 0;
    virtual ~reader() = default;
  };

  // marks: the lags, in bytes, at which a reader is told it fell behind.
  explicit room_log(std::vector<std::size_t> marks) : marks_(distinct(std::move(marks))) {}
  room_log(const room_log&) = delete;
  room_log& operator=(const room_log&) = delete;

  // The offset one past the newest byte.
  offset end() const { return end_; }
  // The bytes of storage the log holds now.
  std::size_t bytes_held() const { return blocks_.size() * block_size; }
  std::size_t readers() const { return cursors_.size(); }

  // Registers r, its cursor at the end; returns that cursor.
  offset enter(reader* r) {
    cursors_.emplace(end_, r);
    return end_;
  }
  // Moves r's cursor from `from`, where it is, on to `to` (at most end()).
  void advance(reader* r, offset from, offset to) {
    if (from == to) return;
    auto node = cursors_.extract(place(from, r));
    assert(!node.empty() && "a reader moved from where it is not");
    node.value().first = to;
    cursors_.insert(std::move(node));
    trim();
  }
  // Unregisters r, whose cursor is at `at`; it is no longer told anything.
  void leave(reader* r, offset at) {
    cursors_.erase(place(at, r));
    waiting_.erase(r);
    trim();
  }
  // Asks for r to be told (log_grew()) at the next wake_waiting().
  void wait(reader* r) { waiting_.insert(r); }

  // Appends bytes; returns the offset of their first byte. The readers whose
  // lag this takes past a mark are told at once.
  offset append(std::string_view bytes) {
    const offset at = end_;
    store(bytes);
    tell_lagging(at);
    return at;
  }
  // Tells the readers that waited that the log has grown (each is told once
  // per wait()). Kept apart from append() so that a room may append many
  // lines and wake its readers once for all of them.
  void wake_waiting() {
    std::unordered_set<reader*> woken;
    woken.swap(waiting_);
    for (reader* r : woken) r->log_grew();
  }

  // Appends the bytes [from, to) of the log to out. from must not be before
  // the cursor of a registered reader, which is what keeps them here.
  void copy(offset from, offset to, std::string& out) const {
    while (from < to) {
      const offset index = (from - base_) / block_size;
      const std::size_t within = static_cast<std::size_t>((from - base_) % block_size);
      const std::size_t n =
          static_cast<std::size_t>(std::min<offset>(to - from, block_size - within));
      out.append(blocks_[static_cast<std::size_t>(index)].get() + within, n);
      from += n;
    }
  }

 private:
  using entry = std::pair<offset, reader*>;
  // Cursors in order, so that the slowest is the first and the readers whose
  // lag passed a mark are a range; equal cursors are told apart by reader.
  struct by_cursor {
    using is_transparent = void;
    bool operator()(const entry& a, const entry& b) const {
      if (a.first != b.first) return a.first < b.first;
      return std::less<const reader*>()(a.second, b.second);
    }
    bool operator()(const entry& a, offset b) const { return a.first < b; }
    bool operator()(offset a, const entry& b) const { return a < b.first; }
  };
  static entry place(offset at, reader* r) { return {at, r}; }
  static std::vector<std::size_t> distinct(std::vector<std::size_t> marks) {
    std::sort(marks.begin(), marks.end());
    marks.erase(std::unique(marks.begin(), marks.end()), marks.end());
    return marks;
  }

  void store(std::string_view bytes) {
    if (blocks_.empty()) base_ = end_ - end_ % block_size;
    while (!bytes.empty()) {
      const std::size_t within = static_cast<std::size_t>(end_ % block_size);
      if (end_ >= base_ + bytes_held()) blocks_.emplace_back(new char[block_size]);
      const std::size_t n = std::min(bytes.size(), block_size - within);
      std::copy_n(bytes.data(), n, blocks_.back().get() + within);
      bytes.remove_prefix(n);
      end_ += n;
    }
  }

  // Drops the blocks that every cursor has passed.
  void trim() {
    const offset slowest = cursors_.empty() ? end_ : cursors_.begin()->first;
    while (!blocks_.empty() && base_ + block_size <= slowest) {
      blocks_.pop_front();
      base_ += block_size;
    }
  }

  // Tells the readers whose lag was at most a mark before this append (when
  // the log ended at old_end) and is past it now: their cursors lie in
  // [old_end - m, end_ - m).
  void tell_lagging(offset old_end) {
    std::vector<reader*> behind;
    for (const std::size_t m : marks_) {
      const offset lo = old_end > m ? old_end - m : 0;
      const offset hi = end_ > m ? end_ - m : 0;
      for (auto it = cursors_.lower_bound(lo); it != cursors_.end() && it->first < hi; ++it) {
        behind.push_back(it->second);
      }
    }
    for (reader* r : behind) r->fell_behind();
  }

  const std::vector<std::size_t> marks_;
  // blocks_[i] holds the bytes [base_ + i * block_size, base_ + (i + 1) *
  // block_size); the last one is filled up to end_.
  std::deque<std::unique_ptr<char[]>> blocks_;
  offset base_ = 0;
  offset end_ = 0;
  std::set<entry, by_cursor> cursors_;
  std::unordered_set<reader*> waiting_;
};

#endif  // ASYNCHAT_EXAMPLES_CHAT_ROOM_LOG_H_
