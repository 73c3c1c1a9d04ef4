// One iteration of the loop: ask the dirty connections, wait, hand each event
// to its connection, serve input already read ahead, run the functions posted
// from other threads and the due timers, and destroy the owned channels that
// closed.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>

#include "check.h"
#include "loop_impl.h"
#include "report.h"
#include "signals.h"

namespace asynchat::detail {
namespace {

constexpr std::uint64_t kWakeupTag = ~std::uint64_t{0};
// Watched descriptors: both top bits (a channel's tag never has bit 63, a
// lingering socket's never bit 62).
constexpr std::uint64_t kWatchBits = std::uint64_t{3} << 62;

thread_local event_loop* t_current = nullptr;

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

event_loop* current_loop() {
  return t_current;
}

void loop_impl::dispatch(const poll_event& ev) {
  if (ev.tag == kWakeupTag) return drain_wakeup();
  if ((ev.tag & kWatchBits) == kWatchBits) return on_watched(ev.tag & ~kWatchBits, ev.events);
  if ((ev.tag & linger_set::kTagBit) != 0) return lingers_.on_event(ev.tag, ev.events);
  const auto index = static_cast<std::uint32_t>(ev.tag);
  const auto gen = static_cast<std::uint32_t>(ev.tag >> 32);
  if (index >= slots_.size() || slots_[index].d == nullptr) return;
  connection& c = slots_[index].d->loop_state();
  // Queued for a socket that was closed, or a dispatcher that left, earlier
  // in this batch.
  if (c.reg.gen != gen) return;
  service(index, ev.events);
  if (slots_[index].d != nullptr) mark_dirty(slots_[index].d->loop_state());
}

void loop_impl::service(std::uint32_t index, std::uint32_t events) {
  connection& c = slots_[index].d->loop_state();
  const std::uint64_t serial = slots_[index].serial;
  const int fd_at_start = c.owner().get_fd();
  try {
    c.handle_events(events);
  } catch (const std::exception& e) {
    return report_exception(index, serial, fd_at_start, e.what());
  } catch (...) {
    return report_exception(index, serial, fd_at_start, "unknown exception");
  }
  // A dispatcher that left the loop inside its handler ended its turn then.
  if (find(index, serial) == nullptr) return;
  c.end_turn();
  // The output written at the end of the turn may have been the last the
  // channel waited for before reporting its end or closing: no event will
  // come for that, so it is asked again.
  if (c.work_due() == connection::work::report) mark_dirty(c);
}

void loop_impl::report_exception(std::uint32_t index, std::uint64_t serial, int fd,
                                 const char* what) {
  report_line("asynchat: fd " + std::to_string(fd) + ": uncaught exception: " + what);
  if (connection* c = find(index, serial)) c->fail_turn();
}

void loop_impl::serve_ready() {
  ready_work_.clear();
  ready_work_.swap(ready_);
  for (const std::uint32_t index : ready_work_) {
    dispatcher* d = slots_[index].d;
    if (d == nullptr) continue;
    connection& c = d->loop_state();
    c.reg.ready = false;
    if (!c.has_buffered_input()) continue;
    service(index, EPOLLIN);
    if (slots_[index].d != nullptr) mark_dirty(slots_[index].d->loop_state());
  }
}

void loop_impl::on_watched(std::uint64_t id, std::uint32_t events) {
  const auto it = watched_.find(id);
  if (it == watched_.end()) return;
  const watched w = it->second;
  if (connection* c = find(w.slot, w.serial)) c->attempt_event(w.fd, events);
}

std::uint64_t loop_impl::watch(connection& c, int fd, std::uint32_t events) {
  const std::uint64_t id = next_watch_++;
  if (!poller_->add(fd, events, kWatchBits | id)) return 0;
  watched_[id] = watched{c.reg.slot, c.reg.serial, fd};
  return id;
}

void loop_impl::unwatch(std::uint64_t id) {
  const auto it = watched_.find(id);
  if (it == watched_.end()) return;
  poller_->remove(it->second.fd);
  watched_.erase(it);
}

void loop_impl::run_guarded(connection& c, void (connection::*step)()) {
  const std::uint32_t index = c.reg.slot;
  const std::uint64_t serial = slots_[index].serial;
  const int fd_at_start = c.owner().get_fd();
  try {
    (c.*step)();
  } catch (const std::exception& e) {
    return report_exception(index, serial, fd_at_start, e.what());
  } catch (...) {
    return report_exception(index, serial, fd_at_start, "unknown exception");
  }
  if (connection* still = find(index, serial)) mark_dirty(*still);
}

void loop_impl::run_posted() {
  if (!posts_->has_work()) return;
  posted_work_.clear();
  posts_->take(posted_work_);
  run_functions(posted_work_);
}

void loop_impl::run_functions(std::vector<std::function<void()>>& fns) {
  const current_scope scope(&facade_);
  for (std::function<void()>& fn : fns) {
    try {
      fn();
    } catch (const std::exception& e) {
      report_line(std::string("asynchat: posted function: uncaught exception: ") + e.what());
    } catch (...) {
      report_line("asynchat: posted function: uncaught exception: unknown exception");
    }
    // Destroyed here, on the loop's thread, with what it captured.
    fn = nullptr;
  }
  fns.clear();
}

int loop_impl::next_timeout_ms() {
  // Work that no descriptor announces: connections to ask again, input read
  // ahead, posted functions, owned channels to destroy.
  if (!dirty_.empty() || !ready_.empty() || !closed_.empty() || posts_->has_work()) return 0;
  return timers_.wait_limit(-1);
}

void loop_impl::drain_wakeup() {
  std::uint64_t value = 0;
  const ssize_t ignored = ::read(wakeup_fd_, &value, sizeof value);
  (void)ignored;
}

void loop_impl::bind_thread() {
  if (ran_) {
    ASYNCHAT_DCHECK(std::this_thread::get_id() == thread_,
                    "event_loop::run_once() called from a thread other than the loop's");
    return;
  }
  thread_ = std::this_thread::get_id();
  ran_ = true;
}

bool loop_impl::run_once(int timeout_ms) {
  bind_thread();
  const current_scope scope(&facade_);
  socket_ops::forget_fresh_accept();
  process_dirty();
  const bool work_waiting = !ready_.empty() || !dirty_.empty();
  const int n = poller_->wait(timers_.wait_limit(work_waiting ? 0 : timeout_ms));
  if (n < 0) {
    // Not an interruption (the poller retries those): the loop cannot wait
    // any more, and carrying on would spin without ever sleeping.
    const int code = errno;
    report_line(std::string("asynchat: epoll_wait: ") + std::strerror(code));
    stop_requested_.store(true, std::memory_order_relaxed);
    throw std::system_error(code, std::generic_category(), "epoll_wait");
  }
  for (int i = 0; i < n; ++i) dispatch(poller_->event(i));
  serve_ready();
  run_posted();
  timers_.run_due();
  destroy_closed();
  heap_trim_.after_iteration(live_ + lingers_.size());
  if (on_signals_ && stop_signals::count() != signals_seen_) {
    signals_seen_ = stop_signals::count();
    stopped_by_signal_ = true;
    stop_requested_.store(true, std::memory_order_relaxed);
  }
  return !stop_requested_.load(std::memory_order_relaxed);
}

// The descriptors watched for a connect belong to a channel still registered,
// and every lingering close holds its timeout's timer: both are counted here.
bool loop_impl::has_work() const {
  return live_ > 0 || timers_.size() > 0 || posts_->has_work();
}

void loop_impl::run(event_loop::run_mode mode) {
  const bool until_stopped = mode == event_loop::run_mode::until_stopped;
  while (!stop_requested_.load(std::memory_order_relaxed) && (until_stopped || has_work()) &&
         run_once(-1)) {
  }
  stop_requested_.store(false, std::memory_order_relaxed);
  if (stopped_by_signal_ && signal_drain_.count() > 0) {
    shutdown(signal_drain_);
    // A second signal that cut the drain short is spent.
    stop_requested_.store(false, std::memory_order_relaxed);
  }
  stopped_by_signal_ = false;
  // Channels closed by the last handlers are destroyed before run() returns.
  destroy_closed();
}

bool loop_impl::all_closed() const {
  for (const slot& s : slots_) {
    if (s.d != nullptr && s.d->get_fd() >= 0) return false;
  }
  return lingers_.size() == 0;
}

bool loop_impl::shutdown(std::chrono::milliseconds deadline) {
  bind_thread();
  draining_ = true;
  const steady_clock::time_point end = timers_.now() + deadline;
  // Listeners and connects in progress go now; the others read no more and
  // close once their queued output is written.
  for (std::size_t i = 0; i < slots_.size(); ++i) {  // NOLINT(modernize-loop-convert)
    dispatcher* d = slots_[i].d;
    if (d == nullptr) continue;
    const conn_state state = d->loop_state().state();
    if (state == conn_state::listening || state == conn_state::connecting) {
      d->close();
    } else {
      d->loop_state().drain();
    }
  }
  // Only a stop asked for from here on cuts the drain short.
  stop_requested_.store(false, std::memory_order_relaxed);
  while (!all_closed() && !stop_requested_.load(std::memory_order_relaxed)) {
    lingers_.close_delivered();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - timers_.now()).count();
    if (left <= 0) break;
    run_once(static_cast<int>(std::min<long long>(left, 100)));
  }
  const bool whole = all_closed();
  // What did not finish in time can no longer: the peers see a reset where
  // accepted output is left over.
  for (std::size_t i = 0; i < slots_.size(); ++i) {  // NOLINT(modernize-loop-convert)
    if (slots_[i].d != nullptr && slots_[i].d->get_fd() >= 0) slots_[i].d->abort_connection();
  }
  lingers_.end_all();
  destroy_closed();
  draining_ = false;
  return whole;
}

void loop_impl::stop() {
  stop_requested_.store(true, std::memory_order_relaxed);
  const std::uint64_t one = 1;
  const ssize_t ignored = ::write(wakeup_fd_, &one, sizeof one);
  (void)ignored;
}

void loop_impl::stop_on_signals(std::chrono::milliseconds drain) {
  signal_drain_ = drain;
  if (on_signals_) return;
  on_signals_ = true;
  signals_seen_ = stop_signals::enrol(wakeup_fd_);
}

}  // namespace asynchat::detail
