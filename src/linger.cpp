#include "linger.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "socket_ops.h"

namespace asynchat::detail {
namespace {

constexpr std::size_t kDiscardBlock = std::size_t{64} * 1024;
// Reads of late input per wakeup, so that a peer sending without pause
// cannot hold the loop here.
constexpr int kMaxDiscardReads = 16;

void close_fd(int fd, bool reset) {
  if (reset) {
    socket_ops::abort_close(fd);
  } else {
    ::close(fd);
  }
}

}  // namespace

linger_set::~linger_set() {
  for (auto& item : entries_) close_fd(item.second.fd, item.second.unsent());
}

void linger_set::start(int fd, bool peer_done, std::string pending) {
  entry e;
  e.fd = fd;
  e.pending = std::move(pending);
  e.peer_done = peer_done;
  // A write that failed leaves bytes the peer will not get: it must see a
  // reset, not an end of stream after a short reply.
  if (!write_pending(e)) {
    close_fd(fd, e.unsent());
    return;
  }
  if (e.shut && peer_done) {
    close_fd(fd, false);
    return;
  }
  const std::uint64_t id = next_id_++;
  if (!poller_.add(fd, interest(e), kTagBit | id)) {
    // Without the poller nothing would finish the linger.
    close_fd(fd, e.unsent());
    return;
  }
  arm_timeout(id, entries_.emplace(id, std::move(e)).first->second);
}

ready_set linger_set::interest(const entry& e) {
  ready_set events = e.peer_done ? 0U : kReadable;
  if (!e.shut) events |= kWritable;
  return events;
}

// Writes what the socket takes; once everything is out, shuts down the
// sending side. False on a hard error.
bool linger_set::write_pending(entry& e) {
  while (e.unsent()) {
    const ssize_t n =
        socket_ops::send_some(e.fd, e.pending.data() + e.pos, e.pending.size() - e.pos);
    if (n < 0) return socket_ops::would_block(errno);
    e.pos += static_cast<std::size_t>(n);
  }
  if (!e.shut) {
    e.pending.clear();
    e.pos = 0;
    ::shutdown(e.fd, SHUT_WR);
    e.shut = true;
  }
  return true;
}

void linger_set::drain_input(entry& e, bool* failed) {
  char sink[kDiscardBlock];
  for (int i = 0; i < kMaxDiscardReads; ++i) {
    const ssize_t n = socket_ops::read_some(e.fd, sink, sizeof sink);
    if (n > 0) continue;
    if (n == 0) e.peer_done = true;
    if (n < 0 && !socket_ops::would_block(errno)) *failed = true;
    return;
  }
}

void linger_set::on_event(std::uint64_t tag, ready_set events) {
  const std::uint64_t id = tag & ~kTagBit;
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  entry& e = it->second;
  // A failed socket delivers nothing more, and neither does one whose reads
  // fail (a local ENOMEM, say): bytes still unsent then mean a reset, or the
  // peer would take a cut reply for a whole one.
  if ((events & kError) != 0) return end(id, e.unsent());
  if ((events & (kReadable | kHangup)) != 0 && !e.peer_done) {
    bool failed = false;
    drain_input(e, &failed);
    if (failed) return end(id, e.unsent());
  }
  const bool was_shut = e.shut;
  if (!write_pending(e)) return end(id, e.unsent());
  if (e.shut && e.peer_done) return end(id, false);
  if (was_shut != e.shut || (events & kReadable) != 0) poller_.modify(e.fd, interest(e), tag);
}

// The bytes of ours the peer has not taken yet that sit in the kernel's send
// queue. Once the sending side is shut down, a TCP queue also counts our FIN
// (it takes a sequence number), whose acknowledgement is no byte taken.
std::size_t linger_set::kernel_unsent(const entry& e) {
  const std::size_t queued = socket_ops::unsent_in_kernel(e.fd);
  return e.shut && queued > 0 ? queued - 1 : queued;
}

void linger_set::arm_timeout(std::uint64_t id, entry& e) {
  e.pos_at_arm = e.pos;
  e.kernel_unsent_at_arm = kernel_unsent(e);
  e.timer = timers_.call_after(timeout_, [this, id] { timed_out(id); });
}

// A whole period has passed since the timeout was armed. With every byte
// taken only the peer's end of stream is awaited, which is worth no more
// than that one period. Otherwise the peer made progress if more of the
// pending bytes went into the socket or the kernel's own queue shrank: then
// it gets another period.
void linger_set::timed_out(std::uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  entry& e = it->second;
  const std::size_t queued = kernel_unsent(e);
  if (!e.unsent() && queued == 0) return end(id, false);
  const bool progress = e.pos > e.pos_at_arm || queued < e.kernel_unsent_at_arm;
  if (progress) return arm_timeout(id, e);
  end(id, e.unsent());
}

void linger_set::close_delivered() {
  std::vector<std::uint64_t> done;
  for (const auto& item : entries_) {
    const entry& e = item.second;
    if (e.shut && socket_ops::unsent_in_kernel(e.fd) == 0) done.push_back(item.first);
  }
  for (const std::uint64_t id : done) end(id, false);
}

void linger_set::end_all() {
  std::vector<std::uint64_t> ids;
  for (const auto& item : entries_) ids.push_back(item.first);
  for (const std::uint64_t id : ids) end(id, entries_[id].unsent());
}

void linger_set::end(std::uint64_t id, bool reset) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  timers_.cancel(it->second.timer);
  poller_.remove(it->second.fd);
  close_fd(it->second.fd, reset);
  entries_.erase(it);
}

}  // namespace asynchat::detail
