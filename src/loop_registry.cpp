// The loop's registry: dispatchers joining and leaving, the dirty list of
// connections to ask again, their poller interest, and the end of owned
// channels that closed.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "check.h"
#include "loop_impl.h"
#include "signals.h"
#include "socket_ops.h"

namespace asynchat::detail {
namespace {

constexpr std::chrono::milliseconds kAcceptPause{100};

std::uint64_t channel_tag(std::uint32_t index, std::uint32_t gen) {
  return (static_cast<std::uint64_t>(gen & loop_impl::kGenMask) << 32) | index;
}

}  // namespace

namespace {

// A write to a closed pipe or socket must fail with EPIPE, not kill the
// program; a handler the program installed itself is left alone.
void ignore_sigpipe() {
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
  }
}

}  // namespace

loop_impl::loop_impl(event_loop& facade, std::unique_ptr<poller> p, clock_fn now)
    : facade_(facade),
      poller_(std::move(p)),
      timers_(now),
      thread_(std::this_thread::get_id()),
      lingers_(*poller_, timers_) {
  ignore_sigpipe();
  posts_ = std::make_shared<post_queue>(*poller_);
}

loop_impl::~loop_impl() {
  destroying_ = true;
  if (on_signals_) stop_signals::leave(*poller_);
  // Every function post() accepted runs: those still queued run now, while
  // the channels they may use still exist. From here on post() refuses.
  std::vector<std::function<void()>> left;
  posts_->close(left);
  run_functions(left);
  destroy_all();
}

// Owned channels are destroyed (a channel's destructor comes back here to
// detach, so the slots are walked by index); the others are only detached.
void loop_impl::destroy_all() {
  for (std::size_t i = 0; i < slots_.size(); ++i) {  // NOLINT(modernize-loop-convert)
    if (slots_[i].owned) {
      auto victim = std::move(slots_[i].owned);
      victim.reset();
    } else if (slots_[i].d != nullptr) {
      detach(slots_[i].d->loop_state());
    }
  }
}

void loop_impl::check_thread(const char* message, const void* caller) const {
  if (ran_ && std::this_thread::get_id() != thread_) misuse_at(message, caller);
}

// --- joining and leaving

void loop_impl::add(dispatcher* d, std::unique_ptr<dispatcher> owned) {
  connection& c = d->loop_state();
  if (c.reg.loop == this && !owned) return;
  if (c.reg.loop != nullptr) throw std::logic_error("event_loop::add: dispatcher is in a loop");
  std::uint32_t index;
  if (!free_slots_.empty()) {
    index = free_slots_.back();
    free_slots_.pop_back();
  } else {
    index = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  slot& s = slots_[index];
  ASYNCHAT_DCHECK(s.d == nullptr && !s.owned, "event_loop: a free slot is still in use");
  s.d = d;
  s.owned = std::move(owned);
  s.serial = ++serial_counter_;
  s.closed = false;
  c.reg = connection::registration{};
  c.reg.loop = this;
  c.reg.slot = index;
  c.reg.gen = next_gen();
  c.reg.serial = s.serial;
  ++live_;
  mark_dirty(c);
  c.arm_guards();
  c.joined_loop();
  if (draining_) c.drain();
}

bool loop_impl::remove(dispatcher* d) {
  connection& c = d->loop_state();
  if (c.reg.loop != this || slots_[c.reg.slot].owned) return false;
  detach(c);
  return true;
}

void loop_impl::detach(connection& c) {
  slot& s = slots_[c.reg.slot];
  ASYNCHAT_DCHECK(s.d == &c.owner(), "event_loop: a dispatcher's slot holds another one");
  // An owned channel is deleted only by its loop; a delete by anyone else
  // leaves the loop's owner pointing at freed memory.
  ASYNCHAT_DCHECK(!s.owned, "event_loop: a channel owned by the loop was deleted by someone else");
  unregister(c);
  c.disarm_guards();
  c.leaving_loop();
  static_cast<void>(s.owned.release());
  s.d = nullptr;
  s.serial = ++serial_counter_;
  s.closed = false;
  free_slots_.push_back(c.reg.slot);
  c.reg = connection::registration{};
  --live_;
  c.left_loop();
}

connection* loop_impl::find(std::uint32_t index, std::uint64_t serial) const {
  if (index >= slots_.size() || slots_[index].serial != serial || slots_[index].d == nullptr) {
    return nullptr;
  }
  return &slots_[index].d->loop_state();
}

// --- asking the connections

void loop_impl::mark_dirty(connection& c) {
  if (c.reg.dirty) return;
  c.reg.dirty = true;
  dirty_.push_back(c.reg.slot);
}

void loop_impl::unregister(connection& c) {
  if (c.reg.fd >= 0) poller_->remove(c.reg.fd);
  c.reg.fd = -1;
  c.reg.events = 0;
}

void loop_impl::socket_changed(connection& c) {
  unregister(c);
  // Events already fetched for the old socket carry the old gen and are dropped.
  c.reg.gen = next_gen();
  mark_dirty(c);
}

void loop_impl::refresh_interest(std::uint32_t index) {
  dispatcher* d = slots_[index].d;
  if (d == nullptr) return;
  connection& c = d->loop_state();
  bool buffered_read = false;
  const std::uint32_t want = c.wanted_events(&buffered_read);
  if (buffered_read && !c.reg.ready) {
    c.reg.ready = true;
    ready_.push_back(index);
  }
  if (want == 0) {
    // Never leave a socket in the poller with an empty mask: hang-ups are
    // reported regardless of the mask and would wake the loop for ever.
    unregister(c);
    return;
  }
  if (c.reg.fd == d->get_fd() && c.reg.events == want) return;
  const std::uint64_t tag = channel_tag(index, c.reg.gen);
  const bool ok =
      c.reg.fd < 0 ? poller_->add(d->get_fd(), want, tag) : poller_->modify(d->get_fd(), want, tag);
  if (ok) {
    c.reg.fd = d->get_fd();
    c.reg.events = want;
    return;
  }
  // The kernel is short of memory for the poller: a listener pauses and tries
  // again, as when out of descriptors; any other socket fails, and its
  // channel hears of it.
  if (c.state() == conn_state::listening) {
    unregister(c);
    c.pause_accepting();
    return pause_accepting(c);
  }
  c.record_error(errno);
  service(index, 0);
}

void loop_impl::process_dirty() {
  // A few rounds: output sent from one channel's handlers marks others.
  for (int round = 0; round < 4 && !dirty_.empty(); ++round) {
    dirty_work_.clear();
    dirty_work_.swap(dirty_);
    for (const std::uint32_t index : dirty_work_) {
      dispatcher* d = slots_[index].d;
      if (d == nullptr) continue;
      connection& c = d->loop_state();
      c.reg.dirty = false;
      switch (c.work_due()) {
        case connection::work::report:
          service(index, 0);
          break;
        case connection::work::write:
          service(index, kWritable);
          break;
        case connection::work::none:
          break;
      }
      refresh_interest(index);
    }
  }
}

// --- closing and destruction

void loop_impl::release(connection& c, int fd, close_mode mode, bool peer_done,
                        std::string pending) {
  slot& s = slots_[c.reg.slot];
  unregister(c);
  c.reg.gen = next_gen();
  if (s.owned && !s.closed) {
    s.closed = true;
    closed_.push_back(c.reg.slot);
  }
  if (fd < 0) return;
  if (mode == close_mode::graceful && !destroying_) {
    lingers_.start(fd, peer_done, std::move(pending));
    return;
  }
  // A loop being destroyed cannot wait: it writes what the socket takes now
  // and resets the connection if accepted bytes are left over.
  socket_ops::close_at_once(fd, mode == close_mode::graceful ? pending : std::string(),
                            mode == close_mode::reset);
}

void loop_impl::destroy_closed() {
  closed_work_.clear();
  closed_work_.swap(closed_);
  for (const std::uint32_t index : closed_work_) {
    slot& s = slots_[index];
    if (!s.closed) continue;
    s.closed = false;
    // A channel that opened a new socket in the same iteration lives on, and
    // so does one that started a connect whose name is still being looked up.
    if (!s.owned || s.d == nullptr || s.d->get_fd() >= 0 || s.d->is_connecting()) continue;
    auto victim = std::move(s.owned);
    victim.reset();
  }
}

void loop_impl::pause_accepting(connection& c) {
  mark_dirty(c);
  const std::uint32_t index = c.reg.slot;
  const std::uint64_t serial = slots_[index].serial;
  timers_.call_after(kAcceptPause, [this, index, serial] {
    connection* paused = find(index, serial);
    if (paused == nullptr) return;
    paused->resume_accepting();
    mark_dirty(*paused);
  });
}

}  // namespace asynchat::detail
