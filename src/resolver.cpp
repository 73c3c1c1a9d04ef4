#include "resolver.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <netdb.h>

#include "post_queue.h"

namespace asynchat::detail::resolver {
namespace {

std::atomic<std::uint64_t> g_finished{0};

// Posts the delivery, which runs on the loop's thread; a loop that is gone
// refuses it, and the request is freed here.
void reply(std::shared_ptr<lookup_request> req) {
  const std::shared_ptr<post_queue> to = req->reply_to;
  std::function<void()> fn = [req = std::move(req)] { req->deliver(*req); };
  to->push(fn);
  g_finished.fetch_add(1, std::memory_order_release);
}

class pool {
 public:
  void submit(std::shared_ptr<lookup_request> req) {
    std::unique_lock<std::mutex> lock(mu_);
    queue_.push_back(std::move(req));
    if (queue_.size() > idle_ && threads_ < kMaxThreads) {
      ++threads_;
      try {
        std::thread([this] { work(); }).detach();
      } catch (const std::system_error& e) {
        --threads_;
        // With no thread at all nothing would ever answer: fail the lookups
        // now, with the reason.
        if (threads_ == 0) return fail_all(lock, e.code().value());
      }
    }
    cv_.notify_one();
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      const bool got = cv_.wait_for(lock, kIdleExit, [this] { return !queue_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
      std::shared_ptr<lookup_request> req = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      if (!req->cancelled.load(std::memory_order_acquire)) {
        req->result = socket_ops::resolve(req->host, req->port, false);
        reply(std::move(req));
      } else {
        req.reset();
        g_finished.fetch_add(1, std::memory_order_release);
      }
      lock.lock();
    }
  }

  void fail_all(std::unique_lock<std::mutex>& lock, int code) {
    std::deque<std::shared_ptr<lookup_request>> failed;
    failed.swap(queue_);
    lock.unlock();
    for (std::shared_ptr<lookup_request>& req : failed) {
      req->result.error = EAI_SYSTEM;
      req->result.sys_errno = code != 0 ? code : EAGAIN;
      reply(std::move(req));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<lookup_request>> queue_;
  unsigned threads_ = 0;
  unsigned idle_ = 0;
};

// Never destroyed: detached threads may use it until the program ends.
pool& the_pool() {
  static pool* const p = new pool;
  return *p;
}

}  // namespace

void submit(std::shared_ptr<lookup_request> req) {
  the_pool().submit(std::move(req));
}

std::uint64_t finished() {
  return g_finished.load(std::memory_order_acquire);
}

}  // namespace asynchat::detail::resolver
