// One iteration of the loop: give the due connections their turn to say what
// they want, wait, hand each fired event to whoever it is for, serve input
// already read ahead, run the functions posted from other threads and the
// due timers, and destroy the owned channels that closed.
#include <exception>
#include <string>
#include <system_error>

#include "check.h"
#include "loop_impl.h"
#include "report.h"
#include "signals.h"
#include "socket_ops.h"

namespace asynchat::detail {
namespace {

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

// A few rounds: output sent from one connection's handlers makes others due.
void loop_impl::ask_due() {
  for (int round = 0; round < 4 && !due_.empty(); ++round) {
    due_work_.clear();
    due_work_.swap(due_);
    for (const std::uint32_t index : due_work_) {
      loop_member* m = slots_[index].m;
      if (m == nullptr) continue;
      slots_[index].due = false;
      m->due();
    }
  }
}

void loop_impl::deliver(const poll_event& ev) {
  if ((ev.tag & kWatchBits) == kWatchBits) return on_watched(ev.tag & ~kWatchBits, ev.ready);
  if ((ev.tag & linger_set::kTagBit) != 0) return lingers_.on_event(ev.tag, ev.ready);
  const auto index = static_cast<std::uint32_t>(ev.tag);
  const auto gen = static_cast<std::uint32_t>(ev.tag >> 32);
  // Queued for a socket that was closed, or a connection that left, earlier
  // in this batch.
  if (index >= slots_.size() || slots_[index].m == nullptr || slots_[index].gen != gen) return;
  slots_[index].m->turn(ev.ready);
  if (slots_[index].m != nullptr) mark_due(index);
}

void loop_impl::serve_ready() {
  ready_work_.clear();
  ready_work_.swap(ready_);
  for (const std::uint32_t index : ready_work_) {
    loop_member* m = slots_[index].m;
    if (m == nullptr) continue;
    slots_[index].ready = false;
    m->serve_read_ahead();
    if (slots_[index].m != nullptr) mark_due(index);
  }
}

void loop_impl::on_watched(std::uint64_t id, ready_set events) {
  const auto it = watched_.find(id);
  if (it == watched_.end()) return;
  const watched w = it->second;
  w.m->attempt_event(w.fd, events);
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
  // ahead, posted functions, owned channels to destroy, a poller's own.
  if (!due_.empty() || !ready_.empty() || !closed_.empty() || posts_->has_work() ||
      poller_->needs_turn()) {
    return 0;
  }
  return timers_.wait_limit(-1);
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
  ask_due();
  const bool work_waiting = !ready_.empty() || !due_.empty();
  try {
    poller_->wait(timers_.wait_limit(work_waiting ? 0 : timeout_ms), fired_);
  } catch (const std::system_error& e) {
    // Not an interruption (the poller retries those): the loop cannot wait
    // any more, and carrying on would spin without ever sleeping.
    report_line(std::string("asynchat: ") + e.what());
    stop_requested_.store(true, std::memory_order_relaxed);
    throw;
  }
  for (const poll_event& ev : fired_) deliver(ev);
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

void loop_impl::run(bool until_stopped) {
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
  for (const slot_entry& s : slots_) {
    if (s.m != nullptr && s.m->has_socket()) return false;
  }
  return lingers_.size() == 0;
}

bool loop_impl::shutdown(std::chrono::milliseconds deadline) {
  bind_thread();
  draining_ = true;
  const steady_clock::time_point end = timers_.now() + deadline;
  for (std::size_t i = 0; i < slots_.size(); ++i) {  // NOLINT(modernize-loop-convert)
    if (slots_[i].m != nullptr) slots_[i].m->shut_down(false);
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
    if (slots_[i].m != nullptr) slots_[i].m->shut_down(true);
  }
  lingers_.end_all();
  destroy_closed();
  draining_ = false;
  return whole;
}

void loop_impl::stop() {
  stop_requested_.store(true, std::memory_order_relaxed);
  poller_->wake();
}

void loop_impl::stop_on_signals(std::chrono::milliseconds drain) {
  signal_drain_ = drain;
  if (on_signals_) return;
  on_signals_ = true;
  signals_seen_ = stop_signals::enrol(*poller_);
}

}  // namespace asynchat::detail
