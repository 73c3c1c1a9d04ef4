// The loop's registry: connections joining and leaving, the port they ask
// the loop through (their socket's interest, the due and ready lists, the
// sockets they let go of, the descriptors watched for their connects), and
// the end of owned channels that closed.
#include <csignal>
#include <stdexcept>

#include "check.h"
#include "loop_impl.h"
#include "signals.h"
#include "socket_ops.h"

namespace asynchat::detail {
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

// --- the port

loop_port::loop_port(event_loop& facade, std::unique_ptr<poller> p, clock_fn now)
    : facade_(facade),
      poller_(std::move(p)),
      receives_(poller_->receives()),
      accepts_(poller_->accepts()),
      sends_(poller_->sends()),
      timers_(now),
      posts_(std::make_shared<post_queue>(*poller_)),
      thread_(std::this_thread::get_id()),
      lingers_(*poller_, timers_) {}

loop_port::~loop_port() = default;

void loop_port::check_thread(const char* message, const void* caller) const {
  if (ran_ && std::this_thread::get_id() != thread_) misuse_at(message, caller);
}

void loop_port::forget_socket(slot_entry& s) {
  if (s.fd >= 0) poller_->remove(s.fd);
  s.fd = -1;
  s.events = 0;
}

bool loop_port::watch_socket(std::uint32_t index, int fd, ready_set want) {
  slot_entry& s = slots_[index];
  const bool ok =
      s.fd < 0 ? poller_->add(fd, want, tag_of(index)) : poller_->modify(fd, want, tag_of(index));
  if (ok) {
    s.fd = fd;
    s.events = want;
    return true;
  }
  const int code = errno;
  forget_socket(s);
  errno = code;
  return false;
}

void loop_port::stop_receiving(std::uint32_t slot, std::string& out) {
  slot_entry& s = slots_[slot];
  if ((s.events & kReceive) == 0) return;
  watch_socket(slot, s.fd, s.events & ~kReceive);
  constexpr std::size_t kStep = std::size_t{16} * 1024;
  for (;;) {
    const std::size_t at = out.size();
    out.resize(at + kStep);
    const std::size_t n = poller_->take_held(s.fd, &out[at], kStep);
    out.resize(at + n);
    if (n == 0) return;
  }
}

void loop_port::socket_changed(std::uint32_t slot) {
  slot_entry& s = slots_[slot];
  forget_socket(s);
  // Events already fetched for the old socket carry the old gen and are dropped.
  s.gen = next_gen();
  mark_due(slot);
}

void loop_port::release(std::uint32_t slot, int fd, close_mode mode, bool peer_done,
                        std::string pending) {
  slot_entry& s = slots_[slot];
  forget_socket(s);
  s.gen = next_gen();
  if (s.owned && !s.closed) {
    s.closed = true;
    closed_.push_back(slot);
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

std::uint64_t loop_port::watch(loop_member& m, int fd, ready_set want) {
  const std::uint64_t id = next_watch_++;
  if (!poller_->add(fd, want, kWatchBits | id)) return 0;
  watched_[id] = watched{&m, fd};
  return id;
}

void loop_port::unwatch(std::uint64_t id) {
  const auto it = watched_.find(id);
  if (it == watched_.end()) return;
  poller_->remove(it->second.fd);
  watched_.erase(it);
}

void loop_port::detach(std::uint32_t index) {
  slot_entry& s = slots_[index];
  // An owned channel is deleted only by its loop; a delete by anyone else
  // leaves the loop's owner pointing at freed memory.
  ASYNCHAT_DCHECK(!s.owned, "event_loop: a channel owned by the loop was deleted by someone else");
  // Leaving first: what the poller received for the socket goes with the
  // connection before the socket leaves the poller.
  s.m->leaving();
  forget_socket(s);
  static_cast<void>(s.owned.release());
  s = slot_entry{};
  s.serial = ++serial_counter_;
  free_slots_.push_back(index);
  --live_;
}

// --- joining and leaving

loop_impl::loop_impl(event_loop& facade, std::unique_ptr<poller> p, clock_fn now)
    : loop_port(facade, std::move(p), now) {
  ignore_sigpipe();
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
    } else if (slots_[i].m != nullptr) {
      detach(static_cast<std::uint32_t>(i));
    }
  }
}

void loop_impl::add(loop_member& m, owned_channel owned) {
  if (m.port() == this && !owned) return;
  if (m.port() != nullptr) throw std::logic_error("event_loop::add: dispatcher is in a loop");
  std::uint32_t index;
  if (!free_slots_.empty()) {
    index = free_slots_.back();
    free_slots_.pop_back();
  } else {
    index = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  slot_entry& s = slots_[index];
  ASYNCHAT_DCHECK(s.m == nullptr && !s.owned, "event_loop: a free slot is still in use");
  s.m = &m;
  s.owned = std::move(owned);
  s.serial = ++serial_counter_;
  s.gen = next_gen();
  ++live_;
  m.joined(*this, index, s.serial, draining_);
}

bool loop_impl::remove(loop_member& m) {
  if (m.port() != this || slots_[m.slot()].owned) return false;
  detach(m.slot());
  return true;
}

// --- closing and destruction

void loop_impl::destroy_closed() {
  closed_work_.clear();
  closed_work_.swap(closed_);
  for (const std::uint32_t index : closed_work_) {
    slot_entry& s = slots_[index];
    if (!s.closed) continue;
    s.closed = false;
    // A channel that opened a new socket in the same iteration lives on, and
    // so does one that started a connect whose name is still being looked up.
    if (!s.owned || s.m == nullptr || s.m->in_use()) continue;
    auto victim = std::move(s.owned);
    victim.reset();
  }
}

}  // namespace asynchat::detail
