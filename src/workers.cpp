// worker_pool: the loops, their threads, and the two ways connections reach
// them. Each worker's loop is reached from other threads through a mailbox
// kept beside it, so that post() and stop() stay safe (refusing) once a
// worker has destroyed its loop.
#include "asynchat/workers.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "asynchat/listener.h"
#include "channel_factory.h"

namespace asynchat {
namespace {

// A descriptor on its way to another worker: closed if it never arrives (the
// function carrying it was refused, or destroyed without running).
class fd_in_transit {
 public:
  explicit fd_in_transit(int fd) : fd_(fd) {}
  ~fd_in_transit() {
    if (fd_ >= 0) ::close(fd_);
  }
  fd_in_transit(const fd_in_transit&) = delete;
  fd_in_transit& operator=(const fd_in_transit&) = delete;
  int take() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

void report_exception(const char* where, std::size_t worker, const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "asynchat: worker %zu: %s: %s\n", worker, where, x.what());
  } catch (...) {
    std::fprintf(stderr, "asynchat: worker %zu: %s: unknown exception\n", worker, where);
  }
  std::fflush(stderr);
}

using shared_factory = std::shared_ptr<const worker_pool::factory>;

// A worker's loop as other threads reach it: post() goes to the loop until
// the worker is about to destroy it, and is refused from then on.
// (event_loop::post() is safe from any thread while the loop exists; the
// lock covers the moment it stops existing.)
class mailbox {
 public:
  explicit mailbox(event_loop& loop) : loop_(&loop) {}
  bool post(std::function<void()> fn) {
    const std::lock_guard<std::mutex> lock(mu_);
    return loop_ != nullptr && loop_->post(std::move(fn));
  }
  void close() {
    const std::lock_guard<std::mutex> lock(mu_);
    loop_ = nullptr;
  }

 private:
  std::mutex mu_;
  event_loop* loop_;
};

// Worker 0's listener in round_robin mode: each connection goes to the next
// worker in turn, whose thread makes the channel.
class round_robin_acceptor : public listener {
 public:
  round_robin_acceptor(shared_factory make, std::vector<std::shared_ptr<mailbox>> to)
      : listener(nullptr), make_(std::move(make)), to_(std::move(to)) {}

 protected:
  void hand_over(int fd) override {
    const std::size_t worker = next_++ % to_.size();
    auto moving = std::make_shared<fd_in_transit>(fd);
    std::function<void()> deliver = [moving, make = make_, worker] {
      const int s = moving->take();
      std::unique_ptr<dispatcher> channel =
          detail::run_factory([&make, s, worker] { return (*make)(s, worker); }, s);
      if (channel) event_loop::current()->add(std::move(channel));
    };
    to_[worker]->post(std::move(deliver));
  }

 private:
  shared_factory make_;
  std::vector<std::shared_ptr<mailbox>> to_;
  std::size_t next_ = 0;
};

}  // namespace

struct worker_pool::state {
  std::vector<std::unique_ptr<event_loop>> loops;
  std::vector<std::shared_ptr<mailbox>> mailboxes;
  std::vector<std::thread> threads;
  std::function<void(std::size_t, event_loop&)> on_exit;
  std::uint16_t port = 0;
  std::string error_text;
  bool started = false;
  std::atomic<long long> drain_ms{0};
  std::mutex error_mu;
  std::exception_ptr first_error;

  void run_worker(std::size_t i) {
    event_loop& loop = *loops[i];
    try {
      // A worker waits for the connections handed to it even with none yet.
      loop.run(event_loop::run_mode::until_stopped);
      const long long drain = drain_ms.load();
      if (drain > 0) loop.shutdown(std::chrono::milliseconds(drain));
    } catch (...) {
      failed(i, "event loop", std::current_exception());
    }
    if (on_exit) {
      try {
        on_exit(i, loop);
      } catch (...) {
        failed(i, "on_exit", std::current_exception());
      }
    }
    // On its own thread: the channels' destructors may use the loop.
    mailboxes[i]->close();
    loops[i].reset();
  }

  void failed(std::size_t i, const char* where, std::exception_ptr e) {
    report_exception(where, i, e);
    {
      const std::lock_guard<std::mutex> lock(error_mu);
      if (!first_error) first_error = std::move(e);
    }
    // The others would go on serving without this one (in round_robin mode,
    // without any new connection): the pool ends as a whole.
    request_stop(0);
  }

  void request_stop(long long drain) {
    if (drain > 0) drain_ms.store(drain);
    for (const auto& m : mailboxes) m->post([] { event_loop::current()->stop(); });
  }
};

worker_pool::worker_pool(std::size_t workers) : state_(std::make_unique<state>()) {
  if (workers == 0) workers = 1;
  for (std::size_t i = 0; i < workers; ++i) {
    state_->loops.push_back(std::make_unique<event_loop>());
    state_->mailboxes.push_back(std::make_shared<mailbox>(*state_->loops.back()));
  }
}

worker_pool::~worker_pool() {
  if (!state_->started) return;
  state_->request_stop(0);
  for (std::thread& t : state_->threads) {
    if (t.joinable()) t.join();
  }
}

std::size_t worker_pool::size() const {
  return state_->loops.size();
}

event_loop& worker_pool::loop(std::size_t i) {
  if (i >= state_->loops.size() || !state_->loops[i]) {
    throw std::out_of_range("worker_pool::loop: no such worker, or it has ended");
  }
  return *state_->loops[i];
}

bool worker_pool::listen(const std::string& host, std::uint16_t port, factory make,
                         const accept_options& options) {
  if (state_->started) throw std::logic_error("worker_pool::listen after start()");
  auto shared = std::make_shared<const factory>(std::move(make));
  std::vector<dispatcher*> made;
  // Closes what this call opened, keeping errno.
  const auto fail = [&](const std::string& why) {
    const int code = errno;
    for (dispatcher* d : made) d->close();
    state_->error_text = why;
    errno = code;
    return false;
  };
  if (options.mode == accept_mode::round_robin) {
    auto acceptor = std::make_unique<round_robin_acceptor>(shared, state_->mailboxes);
    if (!acceptor->listen(host, port, listen_options{options.backlog, false})) {
      return fail(acceptor->error_text());
    }
    state_->port = acceptor->local_port();
    state_->loops.front()->add(std::move(acceptor));
    state_->error_text.clear();
    return true;
  }
  const listen_options shared_port{options.backlog, state_->loops.size() > 1};
  for (std::size_t i = 0; i < state_->loops.size(); ++i) {
    auto one = std::make_unique<listener>([shared, i](int fd) { return (*shared)(fd, i); });
    if (!one->listen(host, port, shared_port)) return fail(one->error_text());
    // The first may pick the port; the others share it.
    port = one->local_port();
    made.push_back(state_->loops[i]->add(std::move(one)));
  }
  state_->port = port;
  state_->error_text.clear();
  return true;
}

std::uint16_t worker_pool::port() const {
  return state_->port;
}

const std::string& worker_pool::error_text() const {
  return state_->error_text;
}

void worker_pool::stop_on_signals(std::chrono::milliseconds drain) {
  if (state_->started) throw std::logic_error("worker_pool::stop_on_signals after start()");
  for (const auto& loop : state_->loops) loop->stop_on_signals(drain);
}

void worker_pool::on_exit(std::function<void(std::size_t, event_loop&)> fn) {
  if (state_->started) throw std::logic_error("worker_pool::on_exit after start()");
  state_->on_exit = std::move(fn);
}

void worker_pool::start() {
  if (state_->started) throw std::logic_error("worker_pool::start called twice");
  state_->started = true;
  state* st = state_.get();
  try {
    for (std::size_t i = 0; i < st->loops.size(); ++i) {
      st->threads.emplace_back([st, i] { st->run_worker(i); });
    }
  } catch (...) {
    // The threads that did start end again; the loops of the others are
    // destroyed with the pool.
    st->request_stop(0);
    for (std::thread& t : st->threads) t.join();
    throw;
  }
}

void worker_pool::stop(std::chrono::milliseconds drain) {
  state_->request_stop(drain.count());
}

void worker_pool::join() {
  for (std::thread& t : state_->threads) {
    if (t.joinable()) t.join();
  }
  std::exception_ptr e;
  {
    const std::lock_guard<std::mutex> lock(state_->error_mu);
    e = std::exchange(state_->first_error, nullptr);
  }
  if (e) std::rethrow_exception(e);
}

void worker_pool::run() {
  start();
  join();
}

bool worker_pool::post(std::size_t worker, std::function<void()> fn) {
  if (worker >= state_->mailboxes.size()) {
    throw std::out_of_range("worker_pool::post: no such worker");
  }
  return state_->mailboxes[worker]->post(std::move(fn));
}

std::size_t worker_pool::post_all(const std::function<void(std::size_t)>& fn) {
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < state_->mailboxes.size(); ++i) {
    if (state_->mailboxes[i]->post([fn, i] { fn(i); })) ++accepted;
  }
  return accepted;
}

}  // namespace asynchat
