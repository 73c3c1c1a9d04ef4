// member_feed: what one chat member is still to be sent, and feed_producer,
// which hands it to the member's channel.
//
// A member hears, in the order it happened: the room's lines from its join
// on, read from the room log at its cursor (see room_log.h), less the lines
// it said itself (ranges of the log it skips); and lines for it alone (the
// greeting, an error, a part of an announcement, the goodbye), each due at
// the place in the log where it was queued. Once it leaves the room it
// hears the log up to the moment it left, then its own lines only.
//
// Its output backlog, which the channel's limits watch, is what it holds
// back: its lag behind the newest line of the log (the bytes it pins there,
// its own lines among them), plus its own lines and its list of skipped
// ranges. A member that stops reading therefore passes its hard limit once
// the room has said that much since, and is dropped; its own memory stays a
// chunk (what the channel took from the feed and the socket has not) plus
// the lines for it alone.
//
// The producer is queued only while there is something to send: once it has
// handed out everything, more() returns an empty chunk, the channel deletes
// it, and the feed waits for the log to grow (room_log::wait()); a line
// queued or said then queues a new one.
//
// Ownership: the feed belongs to its member, the producer to the member's
// channel; each forgets the other when it goes first. The log must outlive
// the feed (the room outlives its members). Threads: the loop's thread.
#ifndef ASYNCHAT_EXAMPLES_CHAT_MEMBER_FEED_H_
#define ASYNCHAT_EXAMPLES_CHAT_MEMBER_FEED_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "asynchat/asynchat.h"
#include "room_log.h"

class member_feed;

// A first-in first-out list that holds no storage while empty (a std::deque
// allocates a block as soon as it is made, which thousands of quiet members
// would pay for), for the few entries a feed keeps.
template <typename T>
class small_fifo {
 public:
  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }
  T& front() { return items_[head_]; }
  const T& front() const { return items_[head_]; }
  T& back() { return items_.back(); }
  void push_back(T item) { items_.push_back(std::move(item)); }
  // Entries taken are removed once they are half of the storage, so that a
  // list that never runs empty does not grow for ever.
  void pop_front() {
    if (++head_ == items_.size()) return clear();
    if (head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  void clear() {
    std::vector<T>().swap(items_);
    head_ = 0;
  }

 private:
  std::vector<T> items_;
  std::size_t head_ = 0;
};

// Hands out a member's feed in chunks; see member_feed.
class feed_producer : public producer {
 public:
  explicit feed_producer(member_feed* feed) : feed_(feed) {}
  ~feed_producer() override;
  feed_producer(const feed_producer&) = delete;
  feed_producer& operator=(const feed_producer&) = delete;

  // For a feed that goes away before the channel deletes its producers.
  void detach() { feed_ = nullptr; }
  std::string* more() override;
  std::size_t bytes_left() const override;

 private:
  member_feed* feed_;
};

class member_feed : public room_log::reader {
 public:
  using offset = room_log::offset;
  // The most bytes one chunk holds: all a member keeps of its own while its
  // socket refuses more.
  static constexpr std::size_t chunk_size = 16 * 1024;

  explicit member_feed(async_chat& channel) : channel_(channel) {}
  ~member_feed() override { stop(); }
  member_feed(const member_feed&) = delete;
  member_feed& operator=(const member_feed&) = delete;

  // Starts hearing the room's log from its end.
  void enter(room_log& log) {
    log_ = &log;
    cursor_ = log.enter(this);
    stop_ = std::numeric_limits<offset>::max();
  }
  // Hears the log up to its end now, then only the lines for this member.
  void leave_room() {
    if (log_ == nullptr) return;
    stop_ = log_->end();
    settle(cursor_);
  }
  // [from, to) of the log is this member's own line, not to be heard.
  void skip(offset from, offset to) {
    if (log_ == nullptr) return;
    if (cursor_ == from) return settle(to);  // caught up: step over it now
    if (!skips_.empty() && skips_.back().second == from) {
      skips_.back().second = to;
    } else {
      skips_.push_back({from, to});
    }
  }
  // Queues a line (with its line end) for this member alone, after what it
  // has been given to hear so far.
  void say(std::string line) {
    if (stopped_) return;
    lines_bytes_ += line.size();
    lines_.push_back({log_ == nullptr ? 0 : std::min(log_->end(), stop_), std::move(line)});
    start_producer();
    channel_.update_interest();
  }
  // Nothing more will be sent: leaves the log and drops what waits.
  void stop() {
    if (log_ != nullptr) log_->leave(this, cursor_);
    log_ = nullptr;
    lines_.clear();
    skips_.clear();
    lines_bytes_ = 0;
    stopped_ = true;
    if (producer_ != nullptr) producer_->detach();
    producer_ = nullptr;
  }

  // The bytes this member holds back; see the top of this file.
  std::size_t backlog() const {
    const offset lag = log_ == nullptr ? 0 : log_->end() - cursor_;
    return static_cast<std::size_t>(lag) + lines_bytes_ + skips_.size() * sizeof(range);
  }

  // Appends the next chunk to out (at most about chunk_size bytes); false
  // when there was nothing to hand out, and the feed then waits for more.
  bool take(std::string& out) {
    out.reserve(std::min(chunk_size, available()));
    offset cursor = cursor_;
    while (out.size() < chunk_size) {
      if (!lines_.empty() && (log_ == nullptr || lines_.front().at <= cursor)) {
        lines_bytes_ -= lines_.front().text.size();
        out += lines_.front().text;
        lines_.pop_front();
        continue;
      }
      if (log_ == nullptr) break;
      if (!skips_.empty() && skips_.front().first <= cursor) {
        cursor = std::max(cursor, skips_.front().second);
        skips_.pop_front();
        continue;
      }
      if (cursor >= stop_) {
        settle(cursor);  // heard all it will of the room
        continue;
      }
      const offset until = next_stop(cursor, chunk_size - out.size());
      if (until <= cursor) break;  // caught up with the room
      log_->copy(cursor, until, out);
      cursor = until;
    }
    settle(cursor);
    if (out.empty() && log_ != nullptr) log_->wait(this);
    return !out.empty();
  }
  void producer_gone() { producer_ = nullptr; }

  // Its own line alone (skipped at once) gives it nothing to send.
  void log_grew() override {
    if (available() == 0 && lines_.empty()) return log_->wait(this);
    start_producer();
  }
  void fell_behind() override { channel_.update_interest(); }

 private:
  using range = std::pair<offset, offset>;
  struct direct_line {
    offset at;  // due once the cursor has reached this offset
    std::string text;
  };

  void start_producer() {
    if (producer_ == nullptr && !stopped_) producer_ = channel_.send_new<feed_producer>(this);
  }
  // At least the bytes there are to hand out now.
  std::size_t available() const {
    const offset heard = log_ == nullptr ? 0 : std::min(stop_, log_->end()) - cursor_;
    return static_cast<std::size_t>(heard) + lines_bytes_;
  }
  // How far the log may be copied from cursor in one piece: up to the next
  // own line, skipped range or the stop, at most most bytes.
  offset next_stop(offset cursor, std::size_t most) const {
    offset until = std::min({stop_, log_->end(), cursor + most});
    if (!lines_.empty()) until = std::min(until, lines_.front().at);
    if (!skips_.empty()) until = std::min(until, skips_.front().first);
    return until;
  }
  // Moves the cursor to `to`, leaving the log once past the stop.
  void settle(offset to) {
    if (log_ == nullptr) return;
    if (to >= stop_) {
      log_->leave(this, cursor_);
      log_ = nullptr;
      skips_.clear();
    } else {
      log_->advance(this, cursor_, to);
    }
    cursor_ = to;
  }

  async_chat& channel_;
  // The log while this member hears it, else null.
  room_log* log_ = nullptr;
  offset cursor_ = 0;
  // Where hearing the log ends: the end of the log when the member left.
  offset stop_ = std::numeric_limits<offset>::max();
  small_fifo<range> skips_;
  small_fifo<direct_line> lines_;
  std::size_t lines_bytes_ = 0;
  feed_producer* producer_ = nullptr;  // owned by the channel's queue
  bool stopped_ = false;
};

inline feed_producer::~feed_producer() {
  if (feed_ != nullptr) feed_->producer_gone();
}

inline std::string* feed_producer::more() {
  auto chunk = std::make_unique<std::string>();
  if (feed_ != nullptr) feed_->take(*chunk);
  return chunk.release();  // the channel owns it; empty once the feed has nothing
}

inline std::size_t feed_producer::bytes_left() const {
  return feed_ == nullptr ? 0 : feed_->backlog();
}

#endif  // ASYNCHAT_EXAMPLES_CHAT_MEMBER_FEED_H_
