// event_loop is a thin front over loop_impl, so that its header lists what a
// user may call and nothing else.
#include "asynchat/event_loop.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "check.h"
#include "loop_impl.h"
#include "poller.h"
#include "report.h"

namespace asynchat {

namespace {

// Chooses the poller a loop runs on, then forwards the public calls to loop_impl. The constructor
// goes through make_loop_poller() and make_poller(), which settle on a named backend, the
// environment's choice or the best one the kernel allows. Timer calls, shutdown() and the linger
// setting check that they run on the loop's thread; run(), stop() and post() are passed on without
// such a check here. This function is the clock used when the options bring none.
detail::steady_clock::time_point steady_now() {
  return detail::steady_clock::now();
}

// automatic comes out as an empty name, which make_poller() takes to mean that no backend was
// chosen.
const char* name_of(event_loop::backend_type b) {
  switch (b) {
    case event_loop::backend_type::epoll:
      return "epoll";
    case event_loop::backend_type::poll:
      return "poll";
    case event_loop::backend_type::io_uring:
      return "io_uring";
    case event_loop::backend_type::automatic:
      break;
  }
  return "";
}

// "auto" is added by hand because it is a setting and not a backend. With epoll and poll built in,
// the result is "epoll, poll, auto".
std::string known_backends() {
  std::string out;
  for (const std::string& name : detail::backend_names()) out += name + ", ";
  return out + "auto";
}

bool built_with(const std::string& name) {
  const std::vector<std::string>& names = detail::backend_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The default: the first backend, best first, that the kernel lets us make.
std::unique_ptr<detail::poller> best_poller() {
  const std::vector<std::string>& names = detail::backend_names();
  // Stops one short of the end, so that the last backend is made outside the try and its refusal
  // reaches the caller. With three names, two are tried quietly and the third must work. The list
  // must hold at least one name, since back() needs one.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    try {
      return detail::make_poller(names[i]);
    } catch (const detail::poller_error&) {
    }
  }
  return detail::make_poller(names.back());
}

// ASYNCHAT_BACKEND=auto: io_uring where the kernel offers what it needs,
// else the default, saying why once per process (a server with a loop per
// core would otherwise say it once per loop).
std::unique_ptr<detail::poller> ring_or_best_poller() {
  // A build without io_uring takes the default with no message; the line below is only for a
  // kernel that refused it.
  if (!built_with("io_uring")) return best_poller();
  std::string why;
  try {
    return detail::make_poller("io_uring");
  } catch (const detail::poller_error& e) {
    why = e.what();
  }
  std::unique_ptr<detail::poller> p = best_poller();
  static std::atomic<bool> said{false};
  // exchange() returns the old value, so when several threads build loops at once just one of them
  // prints.
  if (!said.exchange(true)) {
    detail::report_line("asynchat: io_uring unavailable (" + why + "); using " + p->name());
  }
  return p;
}

std::unique_ptr<detail::poller> make_poller(event_loop::backend_type wanted) {
  std::string name = name_of(wanted);
  // The environment is read only when the options leave the choice open, so a backend named in
  // code wins over it. A variable that is set but empty counts as no choice.
  if (wanted == event_loop::backend_type::automatic) {
    const char* env = std::getenv("ASYNCHAT_BACKEND");
    if (env != nullptr) name = env;
  }
  if (name.empty()) return best_poller();
  if (name == "auto") return ring_or_best_poller();
  std::unique_ptr<detail::poller> p = detail::make_poller(name);
  // Null means the name is unknown, whereas a known backend that the kernel refuses throws
  // poller_error. Neither case falls back to another backend: one asked for by name is used or the
  // loop does not start.
  if (!p) {
    throw std::invalid_argument("event_loop: no backend called \"" + name +
                                "\" (ASYNCHAT_BACKEND " + "takes " + known_backends() + ")");
  }
  return p;
}

// A refused poller is the loop refusing to start: its exception says so.
std::unique_ptr<detail::poller> make_loop_poller(event_loop::backend_type wanted) {
  try {
    return make_poller(wanted);
  } catch (const detail::poller_error& e) {
    // Callers get a standard exception that names the refused call. The invalid_argument for an
    // unknown name is not caught here and passes through unchanged.
    throw std::system_error(e.code(), std::string("event_loop: ") + e.call());
  }
}

}  // namespace

event_loop::event_loop() : event_loop(options{}) {}

// The poller is made before loop_impl, so if it is refused no half-built loop is left behind.
event_loop::event_loop(const options& opts)
    : impl_(std::make_unique<detail::loop_impl>(*this, make_loop_poller(opts.backend),
                                                opts.clock != nullptr ? opts.clock : steady_now)) {}

// Defined here because destroying the unique_ptr needs the full loop_impl type, which the public
// header does not have.
event_loop::~event_loop() = default;

std::size_t event_loop::size() const {
  return impl_->size();
}

void event_loop::run(run_mode mode) {
  impl_->run(mode == run_mode::until_stopped);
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

// One-shot and repeating timers live in the same timers() object, so this takes an id from either
// call_after() or call_every().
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

// Reports the backend really in use, so a loop built with automatic answers epoll if that is what
// was made. It is the reverse of name_of(), and a backend added there needs a line here too; an
// unmatched name comes back as automatic.
event_loop::backend_type event_loop::backend() const {
  const std::string name = impl_->backend_name();
  if (name == "epoll") return backend_type::epoll;
  if (name == "poll") return backend_type::poll;
  if (name == "io_uring") return backend_type::io_uring;
  return backend_type::automatic;
}

}  // namespace asynchat
