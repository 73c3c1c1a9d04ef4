// event_loop is a thin front over loop_impl, so that its header lists what a
// user may call and nothing else.
#include "asynchat/event_loop.h"

#include "check.h"
#include "loop_impl.h"

namespace asynchat {

namespace {

detail::steady_clock::time_point steady_now() {
  return detail::steady_clock::now();
}

}  // namespace

event_loop::event_loop()
    : impl_(std::make_unique<detail::loop_impl>(*this, detail::make_epoll_poller(), steady_now)) {}

event_loop::event_loop(std::unique_ptr<detail::poller> poller, clock_fn now)
    : impl_(std::make_unique<detail::loop_impl>(*this, std::move(poller), now)) {}

event_loop::~event_loop() = default;

void event_loop::add(dispatcher* d) {
  ASYNCHAT_CHECK_THREAD(*impl_, "event_loop::add() called from a thread other than the loop's");
  impl_->add(d, nullptr);
}

void event_loop::add_owned(std::unique_ptr<dispatcher> d) {
  ASYNCHAT_CHECK_THREAD(*impl_, "event_loop::add() called from a thread other than the loop's");
  dispatcher* raw = d.get();
  impl_->add(raw, std::move(d));
}

bool event_loop::remove(dispatcher* d) {
  ASYNCHAT_CHECK_THREAD(*impl_, "event_loop::remove() called from a thread other than the loop's");
  return impl_->remove(d);
}

std::size_t event_loop::size() const {
  return impl_->size();
}

void event_loop::run(run_mode mode) {
  impl_->run(mode);
}

bool event_loop::run_once(int timeout_ms) {
  return impl_->run_once(timeout_ms);
}

void event_loop::stop() {
  impl_->stop();
}

bool event_loop::stopped() const {
  return impl_->stopped();
}

bool event_loop::post(std::function<void()> fn) {
  return impl_->post(std::move(fn));
}

int event_loop::descriptor() const {
  return impl_->descriptor();
}

int event_loop::next_timeout_ms() {
  ASYNCHAT_CHECK_THREAD(*impl_,
                        "event_loop::next_timeout_ms() called from a thread other than the loop's");
  return impl_->next_timeout_ms();
}

void event_loop::stop_on_signals(std::chrono::milliseconds drain) {
  impl_->stop_on_signals(drain);
}

bool event_loop::shutdown(std::chrono::milliseconds deadline) {
  ASYNCHAT_CHECK_THREAD(*impl_,
                        "event_loop::shutdown() called from a thread other than the loop's");
  return impl_->shutdown(deadline);
}

event_loop::timer_id event_loop::call_after(std::chrono::milliseconds delay,
                                            std::function<void()> fn) {
  ASYNCHAT_CHECK_THREAD(*impl_,
                        "event_loop::call_after() called from a thread other than the loop's");
  return impl_->timers().call_after(delay, std::move(fn));
}

event_loop::timer_id event_loop::call_every(std::chrono::milliseconds interval,
                                            std::function<void()> fn) {
  ASYNCHAT_CHECK_THREAD(*impl_,
                        "event_loop::call_every() called from a thread other than the loop's");
  return impl_->timers().call_every(interval, std::move(fn));
}

bool event_loop::cancel(timer_id id) {
  ASYNCHAT_CHECK_THREAD(*impl_, "event_loop::cancel() called from a thread other than the loop's");
  return impl_->timers().cancel(id);
}

void event_loop::set_linger_timeout(std::chrono::milliseconds t) {
  ASYNCHAT_CHECK_THREAD(
      *impl_, "event_loop::set_linger_timeout() called from a thread other than the loop's");
  impl_->lingers().set_timeout(t);
}

std::size_t event_loop::lingering() const {
  return impl_->lingers().size();
}

event_loop* event_loop::current() {
  return detail::current_loop();
}

}  // namespace asynchat
