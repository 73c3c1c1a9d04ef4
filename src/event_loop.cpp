#include "asynchat/event_loop.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "check.h"
#include "epoll_poller.h"
#include "read_ahead.h"
#include "socket_ops.h"

namespace {

thread_local event_loop* t_current = nullptr;

constexpr std::uint64_t kWakeupTag = ~0ULL;
constexpr std::uint64_t kLingerBit = 1ULL << 63;
constexpr std::uint32_t kGenMask = 0x7fffffffU;

// Bounds on the work one wakeup does for one channel, so that a busy peer
// cannot starve the others. 512 reads of 512 bytes are 256 KiB.
constexpr int kMaxReadsPerTurn = 512;
constexpr int kMaxWritesPerTurn = 512;
constexpr int kMaxAcceptsPerTurn = 128;
constexpr std::chrono::milliseconds kAcceptPause{100};
constexpr std::size_t kLingerDiscard = std::size_t{64} * 1024;
constexpr int kMaxLingerReads = 16;

std::uint64_t channel_tag(std::uint32_t index, std::uint32_t gen) {
  return (static_cast<std::uint64_t>(gen & kGenMask) << 32) | index;
}

// --- signals: the handler only sets a flag and pokes each enrolled loop's
// eventfd, both async-signal-safe.

constexpr int kMaxSignalLoops = 256;
std::atomic<unsigned> g_signal_count{0};
std::atomic<int> g_signal_fds[kMaxSignalLoops];  // descriptor + 1; 0 is free

void on_stop_signal(int /*signo*/) {
  const int saved = errno;
  g_signal_count.fetch_add(1);
  const std::uint64_t one = 1;
  for (auto& slot : g_signal_fds) {
    const int v = slot.load();
    if (v > 0) {
      const ssize_t ignored = ::write(v - 1, &one, sizeof one);
      (void)ignored;
    }
  }
  errno = saved;
}

void enrol_for_signals(int fd) {
  for (auto& slot : g_signal_fds) {
    int expected = 0;
    if (slot.compare_exchange_strong(expected, fd + 1)) return;
  }
}

void leave_signals(int fd) {
  for (auto& slot : g_signal_fds) {
    int expected = fd + 1;
    slot.compare_exchange_strong(expected, 0);
  }
}

void install_stop_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  });
}

}  // namespace

event_loop* event_loop::current() {
  return t_current;
}

event_loop::event_loop()
    : poller_(std::make_unique<epoll_poller>()),
      read_block_(std::make_unique<dispatcher::read_ahead>()) {
  wakeup_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeup_fd_ < 0 || !poller_->add(wakeup_fd_, EPOLLIN, kWakeupTag)) {
    throw std::runtime_error(std::string("event_loop: eventfd: ") + std::strerror(errno));
  }
}

event_loop::~event_loop() {
  destroying_ = true;
  if (on_signals_) leave_signals(wakeup_fd_);
  // By index: a channel's destructor reaches back into slots_ to detach.
  for (std::size_t i = 0; i < slots_.size(); ++i) {  // NOLINT(modernize-loop-convert)
    if (slots_[i].owned) {
      auto victim = std::move(slots_[i].owned);
      victim.reset();
    } else if (slots_[i].d != nullptr) {
      // Unread input in the loop's read-ahead moves to the dispatcher when the
      // block goes (see read_ahead).
      dispatcher* d = slots_[i].d;
      d->loop_ = nullptr;
      slots_[i].d = nullptr;
    }
  }
  // A lingering connection whose last bytes are still in user space can no
  // longer get them: the peer sees a reset, not a reply cut short.
  for (auto& entry : lingers_) {
    const linger& l = entry.second;
    if (l.pos < l.pending.size()) {
      socket_ops::abort_close(l.fd);
    } else {
      ::close(l.fd);
    }
  }
  ::close(wakeup_fd_);
}

// --- registration

void event_loop::add(dispatcher* d) {
  if (d->loop_ == this) return;
  if (d->loop_ != nullptr) throw std::logic_error("event_loop::add: dispatcher is in another loop");
  attach(d);
}

void event_loop::add_owned(std::unique_ptr<dispatcher> d) {
  dispatcher* raw = d.get();
  if (raw->loop_ != nullptr) throw std::logic_error("event_loop::add: dispatcher is in a loop");
  const std::uint32_t index = attach(raw);
  slots_[index].owned = std::move(d);
}

std::uint32_t event_loop::attach(dispatcher* d) {
  std::uint32_t index;
  if (!free_slots_.empty()) {
    index = free_slots_.back();
    free_slots_.pop_back();
  } else {
    index = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  slot& s = slots_[index];
  s.d = d;
  s.serial = ++serial_counter_;
  s.gen = ++gen_counter_ & kGenMask;
  s.closed = false;
  d->loop_ = this;
  d->slot_ = index;
  ++live_;
  mark_dirty(d);
  return index;
}

bool event_loop::remove(dispatcher* d) {
  if (d->loop_ != this || slots_[d->slot_].owned) return false;
  detach(d);
  return true;
}

void event_loop::detach(dispatcher* d) {
  slot& s = slots_[d->slot_];
  unregister(s);
  // An owned channel is deleted only by its loop; a delete by anyone else
  // leaves the loop's owner pointing at freed memory.
  ASYNCHAT_DCHECK(!s.owned, "event_loop: a channel owned by the loop was deleted by someone else");
  static_cast<void>(s.owned.release());
  // Out of the loop it is driven by hand or by another loop: its bytes leave
  // the loop's read-ahead block, and gathering ends with a last write.
  d->spill_read_ahead();
  if (d->gathering_) {
    d->gathering_ = false;
    if (d->fd >= 0 && d->connected && d->error_ == 0) d->flush_output();
  }
  s.d = nullptr;
  s.serial = ++serial_counter_;
  s.gen = ++gen_counter_ & kGenMask;
  s.closed = false;
  free_slots_.push_back(d->slot_);
  d->loop_ = nullptr;
  --live_;
}

void event_loop::mark_dirty(dispatcher* d) {
  slot& s = slots_[d->slot_];
  if (s.dirty) return;
  s.dirty = true;
  dirty_.push_back(d->slot_);
}

void event_loop::unregister(slot& s) {
  if (s.reg_fd >= 0) poller_->remove(s.reg_fd);
  s.reg_fd = -1;
  s.reg_events = 0;
}

void event_loop::descriptor_changed(dispatcher* d) {
  slot& s = slots_[d->slot_];
  unregister(s);
  // Events already fetched for the old socket carry the old gen and are dropped.
  s.gen = ++gen_counter_ & kGenMask;
  mark_dirty(d);
}

// --- asking the channels

std::uint32_t event_loop::wanted_events(dispatcher& d, bool* wants_buffered_read) {
  *wants_buffered_read = false;
  if (d.fd < 0) return 0;
  if (d.connecting_) return EPOLLOUT;
  if (d.accepting) return d.readable() ? std::uint32_t{EPOLLIN} : 0U;
  std::uint32_t want = 0;
  if (d.error_ == 0) {
    const bool r = d.readable();
    if (r && d.has_buffered_input()) *wants_buffered_read = true;
    // After the end of stream the socket stays readable for ever; bytes still
    // in the read-ahead are served without asking epoll.
    if (r && !d.eof_) want |= EPOLLIN;
    if (d.has_pending_output() || (d.connected && d.writable())) want |= EPOLLOUT;
  }
  return want;
}

void event_loop::refresh_interest(std::uint32_t index) {
  slot& s = slots_[index];
  dispatcher* d = s.d;
  if (d == nullptr) return;
  if (d->accept_paused_ && d->accepting) {
    unregister(s);
    return;
  }
  bool buffered_read = false;
  const std::uint32_t want = wanted_events(*d, &buffered_read);
  if (buffered_read && !s.ready) {
    s.ready = true;
    ready_.push_back(index);
  }
  if (want == 0) {
    // Never leave a socket in epoll with an empty mask: hang-ups are reported
    // regardless of the mask and would wake the loop for ever.
    unregister(s);
    return;
  }
  if (s.reg_fd == d->fd && s.reg_events == want) return;
  const std::uint64_t tag = channel_tag(index, s.gen);
  const bool ok = s.reg_fd < 0 ? poller_->add(d->fd, want, tag) : poller_->modify(d->fd, want, tag);
  if (ok) {
    s.reg_fd = d->fd;
    s.reg_events = want;
    return;
  }
  d->record_error(errno);
  service(index, 0);
}

void event_loop::process_dirty() {
  // A few rounds: output sent from one channel's handlers marks others.
  for (int round = 0; round < 4 && !dirty_.empty(); ++round) {
    dirty_work_.clear();
    dirty_work_.swap(dirty_);
    for (std::uint32_t index : dirty_work_) {
      slots_[index].dirty = false;
      dispatcher* d = slots_[index].d;
      if (d == nullptr) continue;
      // An error or end of stream met outside the channel's handlers (a send
      // from a timer, say) is reported now: the socket leaves epoll below and
      // would never wake the channel for it.
      const bool unreported = (d->error_ != 0 && !d->error_reported_) ||
                              (d->error_ == 0 && d->at_eof() && !d->eof_reported_);
      if (d->fd >= 0 && !d->connecting_ && unreported) {
        service(index, 0);
      } else if (d->connected && !d->connecting_ && d->error_ == 0 && !d->has_pending_output() &&
                 d->writable()) {
        // Output queued outside this channel's own turn is written now rather
        // than after another trip through epoll.
        service(index, EPOLLOUT);
      }
      refresh_interest(index);
    }
  }
}

// --- running handlers

bool event_loop::exists(std::uint32_t index, std::uint64_t serial) const {
  return index < slots_.size() && slots_[index].serial == serial && slots_[index].d != nullptr;
}

bool event_loop::same_socket(std::uint32_t index, std::uint32_t gen) const {
  return index < slots_.size() && slots_[index].gen == gen && slots_[index].d != nullptr;
}

void event_loop::dispatch(std::uint64_t tag, std::uint32_t events) {
  if (tag == kWakeupTag) {
    drain_wakeup();
    return;
  }
  if ((tag & kLingerBit) != 0) {
    linger_event(tag & ~kLingerBit, events);
    return;
  }
  const auto index = static_cast<std::uint32_t>(tag);
  const auto gen = static_cast<std::uint32_t>(tag >> 32);
  if (!same_socket(index, gen)) return;
  service(index, events);
  if (index < slots_.size() && slots_[index].d != nullptr) mark_dirty(slots_[index].d);
}

void event_loop::service(std::uint32_t index, std::uint32_t events) {
  dispatcher* d = slots_[index].d;
  const std::uint64_t serial = slots_[index].serial;
  const std::uint32_t gen = slots_[index].gen;
  const int fd_at_start = d->fd;
  d->gathering_ = true;
  try {
    run_handlers(index, gen, events);
  } catch (const std::exception& e) {
    report_exception(index, serial, fd_at_start, e.what());
  } catch (...) {
    report_exception(index, serial, fd_at_start, "unknown exception");
  }
  if (!exists(index, serial)) return;
  d->gathering_ = false;
  // Output gathered by a handler that then failed still belongs to the peer.
  if (d->fd >= 0 && d->has_pending_output()) d->flush_output();
}

void event_loop::report_exception(std::uint32_t index, std::uint64_t serial, int fd,
                                  const char* what) {
  std::fprintf(stderr, "asynchat: fd %d: uncaught exception: %s\n", fd, what);
  std::fflush(stderr);
  if (!exists(index, serial)) return;
  dispatcher* d = slots_[index].d;
  d->gathering_ = false;
  if (d->fd < 0) return;
  // Output still queued will never be written now: the peer must see the
  // connection fail, not take what it got for a whole reply.
  bool queued = true;
  try {
    queued = d->writable();
  } catch (...) {
  }
  if (queued) d->abort_on_close_ = true;
  d->close();
}

void event_loop::run_handlers(std::uint32_t index, std::uint32_t gen, std::uint32_t events) {
  dispatcher* d = slots_[index].d;
  if (d->connecting_) {
    if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) finish_connect(index, gen);
    return;
  }
  if (d->accepting) {
    if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) accept_turn(index, gen);
    return;
  }
  if ((events & EPOLLERR) != 0 && d->fd >= 0) {
    const int err = socket_ops::pending_error(d->fd);
    if (err != 0) d->record_error(err);
  }
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && d->error_ == 0) {
    read_turn(index, gen);
    if (!same_socket(index, gen)) return;
  }
  write_turn(index, gen);
  if (!same_socket(index, gen)) return;
  after_io(index, gen);
}

void event_loop::finish_connect(std::uint32_t index, std::uint32_t gen) {
  dispatcher* d = slots_[index].d;
  const int err = socket_ops::pending_error(d->fd);
  d->connecting_ = false;
  if (err != 0) {
    // The next of the name's addresses, if any, gets its turn first.
    if (d->retry_connect()) return;
    d->record_error(err);
    d->error_reported_ = true;
    errno = err;
    d->handle_error(err);
    if (same_socket(index, gen)) d->close();
    return;
  }
  d->connected = true;
  d->handle_connect();
  if (!same_socket(index, gen)) return;
  write_turn(index, gen);
  if (same_socket(index, gen)) after_io(index, gen);
}

void event_loop::accept_turn(std::uint32_t index, std::uint32_t gen) {
  dispatcher* d = slots_[index].d;
  // Calls the handler again while it keeps accepting, so that a handler that
  // takes one connection per call still empties the queue.
  for (int i = 0; i < kMaxAcceptsPerTurn; ++i) {
    d->accepted_one_ = false;
    d->handle_accept();
    if (!same_socket(index, gen)) return;
    if (!d->accepted_one_ || d->accept_paused_) return;
  }
}

void event_loop::read_turn(std::uint32_t index, std::uint32_t gen) {
  dispatcher* d = slots_[index].d;
  for (int i = 0; i < kMaxReadsPerTurn; ++i) {
    if (!d->readable()) return;
    d->handle_read();
    if (!same_socket(index, gen)) return;
    if (d->error_ != 0 || d->at_eof()) return;
    // Stop once the read-ahead is used up and the socket was drained by it.
    if (!d->has_buffered_input() && !d->last_read_full_) return;
  }
}

void event_loop::write_turn(std::uint32_t index, std::uint32_t gen) {
  dispatcher* d = slots_[index].d;
  if (!d->connected || d->fd < 0 || d->error_ != 0) return;
  if (d->has_pending_output() && !d->flush_output()) return;
  for (int i = 0; i < kMaxWritesPerTurn; ++i) {
    if (!d->writable()) break;
    const std::uint64_t before = d->bytes_accepted_;
    d->handle_write();
    if (!same_socket(index, gen)) return;
    // No bytes taken means the channel is waiting for something else (not yet
    // connected, or the gathered output is full): asking again would spin.
    if (d->error_ != 0 || d->bytes_accepted_ == before) break;
    if (d->out_blocked_ || d->pending_output_size() >= dispatcher::kGatherLimit) break;
  }
  d->flush_output();
}

void event_loop::after_io(std::uint32_t index, std::uint32_t gen) {
  dispatcher* d = slots_[index].d;
  if (d->fd < 0) return;
  if (d->error_ != 0) {
    if (d->error_reported_) return;
    d->error_reported_ = true;
    const int code = d->error_;
    errno = code;
    d->handle_error(code);
    if (same_socket(index, gen)) d->close();
    return;
  }
  if (d->at_eof() && !d->eof_reported_) {
    // The end of stream reaches handle_close() only once the output queued
    // before it is written: a channel that closes itself after its reply then
    // gets its one handle_close() from its own close request, and one whose
    // handle_close() closes at once cannot drop a reply still queued. A peer
    // that half-closed still receives everything; one that went away makes
    // the writes fail, and the channel gets handle_error() instead.
    if (!done_writing(*d)) return;
    d->eof_reported_ = true;
    d->handle_close();
    if (!same_socket(index, gen)) return;
    // Output queued by handle_close() goes out too.
    write_turn(index, gen);
    if (!same_socket(index, gen)) return;
    if (d->error_ != 0) return after_io(index, gen);
  }
  if (d->eof_reported_ && done_writing(*d)) d->close();
}

bool event_loop::done_writing(dispatcher& d) {
  return !d.has_pending_output() && !(d.connected && d.writable());
}

// --- closing and destruction

void event_loop::release_descriptor(dispatcher* d, int fd, dispatcher::close_mode mode,
                                    bool peer_done, std::string pending) {
  slot& s = slots_[d->slot_];
  unregister(s);
  s.gen = ++gen_counter_ & kGenMask;
  if (s.owned && !s.closed) {
    s.closed = true;
    closed_.push_back(d->slot_);
  }
  if (fd < 0) return;
  if (mode == dispatcher::close_mode::graceful && !destroying_) {
    start_linger(fd, peer_done, std::move(pending));
    return;
  }
  // A loop being destroyed cannot wait: it writes what the socket takes now
  // and resets the connection if accepted bytes are left over.
  if (mode == dispatcher::close_mode::graceful && !pending.empty()) {
    const ssize_t n = socket_ops::send_some(fd, pending.data(), pending.size());
    if (n < 0 || static_cast<std::size_t>(n) < pending.size()) mode = dispatcher::close_mode::reset;
  }
  if (mode == dispatcher::close_mode::reset) {
    socket_ops::abort_close(fd);
  } else {
    ::close(fd);
  }
}

void event_loop::start_linger(int fd, bool peer_done, std::string pending) {
  linger l;
  l.fd = fd;
  l.pending = std::move(pending);
  l.peer_done = peer_done;
  if (!linger_write(l)) {
    ::close(fd);
    return;
  }
  if (l.shut && peer_done) {
    ::close(fd);
    return;
  }
  const std::uint64_t id = next_linger_++;
  if (!poller_->add(fd, linger_events(l), kLingerBit | id)) {
    // Without epoll nothing would finish the linger: the unsent rest is lost.
    if (l.pos < l.pending.size()) {
      socket_ops::abort_close(fd);
    } else {
      ::close(fd);
    }
    return;
  }
  linger& stored = lingers_.emplace(id, std::move(l)).first->second;
  arm_linger_timeout(id, stored);
}

void event_loop::arm_linger_timeout(std::uint64_t id, linger& l) {
  l.pos_at_arm = l.pos;
  l.kernel_unsent_at_arm = socket_ops::unsent_in_kernel(l.fd);
  l.timeout = call_after(linger_timeout_, [this, id] { linger_timed_out(id); });
}

// A whole timeout has passed since the timer was armed. The peer took bytes
// in that time if more of the pending bytes went into the socket or the
// kernel's own queue shrank: then it gets another period.
void event_loop::linger_timed_out(std::uint64_t id) {
  auto it = lingers_.find(id);
  if (it == lingers_.end()) return;
  linger& l = it->second;
  const bool progress =
      l.pos > l.pos_at_arm || socket_ops::unsent_in_kernel(l.fd) < l.kernel_unsent_at_arm;
  if (progress) return arm_linger_timeout(id, l);
  end_linger(id, l.pos < l.pending.size());
}

std::uint32_t event_loop::linger_events(const linger& l) {
  std::uint32_t events = l.peer_done ? 0U : std::uint32_t{EPOLLIN};
  if (!l.shut) events |= EPOLLOUT;
  return events;
}

bool event_loop::linger_write(linger& l) {
  while (l.pos < l.pending.size()) {
    const ssize_t n =
        socket_ops::send_some(l.fd, l.pending.data() + l.pos, l.pending.size() - l.pos);
    if (n < 0) return socket_ops::would_block(errno);
    l.pos += static_cast<std::size_t>(n);
  }
  if (!l.shut) {
    l.pending.clear();
    l.pos = 0;
    ::shutdown(l.fd, SHUT_WR);
    l.shut = true;
  }
  return true;
}

void event_loop::linger_event(std::uint64_t id, std::uint32_t events) {
  auto it = lingers_.find(id);
  if (it == lingers_.end()) return;
  linger& l = it->second;
  if ((events & EPOLLERR) != 0) return end_linger(id);
  if ((events & (EPOLLIN | EPOLLHUP)) != 0 && !l.peer_done) {
    // Bounded, so that a peer sending without pause cannot hold the loop
    // here; the rest waits for the next wakeup.
    char sink[kLingerDiscard];
    for (int i = 0; i < kMaxLingerReads; ++i) {
      const ssize_t n = socket_ops::read_some(l.fd, sink, sizeof sink);
      if (n > 0) continue;
      if (n == 0) l.peer_done = true;
      if (n < 0 && !socket_ops::would_block(errno)) return end_linger(id);
      break;
    }
  }
  const bool was_shut = l.shut;
  if (!linger_write(l)) return end_linger(id);
  if (l.shut && l.peer_done) return end_linger(id);
  if (was_shut != l.shut || (events & EPOLLIN) != 0) {
    poller_->modify(l.fd, linger_events(l), kLingerBit | id);
  }
}

void event_loop::end_linger(std::uint64_t id, bool reset) {
  auto it = lingers_.find(id);
  if (it == lingers_.end()) return;
  cancel(it->second.timeout);
  poller_->remove(it->second.fd);
  if (reset) {
    socket_ops::abort_close(it->second.fd);
  } else {
    ::close(it->second.fd);
  }
  lingers_.erase(it);
}

void event_loop::destroy_closed() {
  closed_work_.clear();
  closed_work_.swap(closed_);
  for (std::uint32_t index : closed_work_) {
    slot& s = slots_[index];
    if (!s.closed) continue;
    s.closed = false;
    // A channel that opened a new socket in the same iteration lives on.
    if (!s.owned || s.d == nullptr || s.d->fd >= 0 || s.d->connecting_) continue;
    auto victim = std::move(s.owned);
    victim.reset();
  }
}

void event_loop::pause_accepting(dispatcher* d) {
  mark_dirty(d);
  const std::uint32_t index = d->slot_;
  const std::uint64_t serial = slots_[index].serial;
  call_after(kAcceptPause, [this, index, serial] {
    if (!exists(index, serial)) return;
    slots_[index].d->accept_paused_ = false;
    mark_dirty(slots_[index].d);
  });
}

// --- timers

event_loop::timer_id event_loop::call_after(std::chrono::milliseconds delay,
                                            std::function<void()> fn) {
  const timer_id id = next_timer_++;
  timers_.emplace(id, timer{std::move(fn), std::chrono::milliseconds{0}});
  timer_queue_.emplace(clock::now() + delay, id);
  return id;
}

event_loop::timer_id event_loop::call_every(std::chrono::milliseconds interval,
                                            std::function<void()> fn) {
  if (interval.count() <= 0) interval = std::chrono::milliseconds{1};
  const timer_id id = next_timer_++;
  timers_.emplace(id, timer{std::move(fn), interval});
  timer_queue_.emplace(clock::now() + interval, id);
  return id;
}

bool event_loop::cancel(timer_id id) {
  const bool found = timers_.erase(id) > 0;
  // Cancelled entries stay in the queue until due; rebuild it when they
  // outnumber the live ones, so that timers re-armed on every request do not
  // pile up.
  if (found && timer_queue_.size() > 2 * timers_.size() + 1024) compact_timers();
  return found;
}

void event_loop::compact_timers() {
  std::vector<std::pair<clock::time_point, timer_id>> live;
  while (!timer_queue_.empty()) {
    if (timers_.count(timer_queue_.top().second) != 0) live.push_back(timer_queue_.top());
    timer_queue_.pop();
  }
  for (const auto& entry : live) timer_queue_.push(entry);
}

void event_loop::run_timers() {
  const clock::time_point now = clock::now();
  std::size_t budget = timer_queue_.size();
  while (budget-- > 0 && !timer_queue_.empty() && timer_queue_.top().first <= now) {
    const auto due = timer_queue_.top();
    timer_queue_.pop();
    auto it = timers_.find(due.second);
    if (it == timers_.end()) continue;
    const auto interval = it->second.interval;
    // The callback may cancel its own timer, so it runs from a local copy.
    std::function<void()> fn = std::move(it->second.fn);
    if (interval.count() == 0) timers_.erase(it);
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "asynchat: timer: uncaught exception: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "asynchat: timer: uncaught exception: unknown exception\n");
    }
    if (interval.count() == 0) continue;
    it = timers_.find(due.second);
    if (it == timers_.end()) continue;
    it->second.fn = std::move(fn);
    // A loop that fell behind does not fire the timer again and again to
    // catch up, nor twice in one pass: the next run is a full interval away.
    clock::time_point next = due.first + interval;
    if (next <= now) next = now + interval;
    timer_queue_.emplace(next, due.second);
  }
}

int event_loop::next_timeout(int timeout_ms) {
  if (!ready_.empty() || !dirty_.empty()) return 0;
  while (!timer_queue_.empty() && timers_.count(timer_queue_.top().second) == 0) timer_queue_.pop();
  if (timer_queue_.empty()) return timeout_ms;
  const auto left = timer_queue_.top().first - clock::now();
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  const int until_timer = ms <= 0 ? 0 : static_cast<int>(std::min<long long>(ms, 1 << 30));
  return timeout_ms < 0 ? until_timer : std::min(timeout_ms, until_timer);
}

// --- running

void event_loop::stop() {
  stop_requested_.store(true, std::memory_order_relaxed);
  const std::uint64_t one = 1;
  const ssize_t ignored = ::write(wakeup_fd_, &one, sizeof one);
  (void)ignored;
}

void event_loop::stop_on_signals() {
  if (on_signals_) return;
  on_signals_ = true;
  signals_seen_ = g_signal_count.load();
  enrol_for_signals(wakeup_fd_);
  install_stop_handlers();
}

void event_loop::drain_wakeup() {
  std::uint64_t value = 0;
  const ssize_t ignored = ::read(wakeup_fd_, &value, sizeof value);
  (void)ignored;
}

void event_loop::serve_ready() {
  ready_work_.clear();
  ready_work_.swap(ready_);
  for (std::uint32_t index : ready_work_) {
    slot& s = slots_[index];
    s.ready = false;
    if (s.d == nullptr || !s.d->has_buffered_input()) continue;
    service(index, EPOLLIN);
    if (slots_[index].d != nullptr) mark_dirty(slots_[index].d);
  }
}

namespace {

// Makes a loop the thread's current one for the length of an iteration.
class current_scope {
 public:
  explicit current_scope(event_loop* loop) : outer_(t_current) { t_current = loop; }
  ~current_scope() { t_current = outer_; }
  current_scope(const current_scope&) = delete;
  current_scope& operator=(const current_scope&) = delete;

 private:
  event_loop* outer_;
};

}  // namespace

bool event_loop::run_once(int timeout_ms) {
  const current_scope scope(this);
  process_dirty();
  const int n = poller_->wait(next_timeout(timeout_ms));
  if (n < 0) {
    // Not an interruption (the poller retries those): the loop cannot wait
    // any more, and carrying on would spin without ever sleeping.
    const int code = errno;
    std::fprintf(stderr, "asynchat: epoll_wait: %s\n", std::strerror(code));
    std::fflush(stderr);
    stop_requested_.store(true, std::memory_order_relaxed);
    throw std::system_error(code, std::generic_category(), "epoll_wait");
  }
  for (int i = 0; i < n; ++i) dispatch(poller_->event(i).data.u64, poller_->event(i).events);
  serve_ready();
  run_timers();
  destroy_closed();
  if (on_signals_ && g_signal_count.load() != signals_seen_) {
    signals_seen_ = g_signal_count.load();
    stop_requested_.store(true, std::memory_order_relaxed);
  }
  return !stop_requested_.load(std::memory_order_relaxed);
}

void event_loop::run() {
  while (!stop_requested_.load(std::memory_order_relaxed) && run_once(-1)) {
  }
  // Channels closed by the last handlers are destroyed before run() returns.
  destroy_closed();
  stop_requested_.store(false, std::memory_order_relaxed);
}
