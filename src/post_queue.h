// The functions other threads hand to a loop (event_loop::post()), and the
// way they wake it: the loop's poller is woken when the queue goes from
// empty to not empty. Shared by pointer, so that a thread that outlives the
// loop (a name lookup, say) can still try to post: once the loop has begun
// to go away the queue is closed, push() refuses, and the poller is never
// woken again. Internal.
#ifndef ASYNCHAT_SRC_POST_QUEUE_H_
#define ASYNCHAT_SRC_POST_QUEUE_H_

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace asynchat::detail {

class poller;

class post_queue {
 public:
  // wakes is the loop's poller, which must outlive close().
  explicit post_queue(poller& wakes) : wakes_(wakes) {}
  post_queue(const post_queue&) = delete;
  post_queue& operator=(const post_queue&) = delete;

  // Any thread. Queues fn behind everything queued before it; false, and fn
  // left untouched in the caller's hands, once the queue is closed.
  bool push(std::function<void()>& fn);
  // The loop's thread: whether anything waits, without taking the lock.
  bool has_work() const { return pending_.load(std::memory_order_acquire); }
  // The loop's thread: moves everything queued so far to out, in order.
  void take(std::vector<std::function<void()>>& out);
  // Refuses from now on and moves what is still queued to out. After this
  // returns the poller may be destroyed.
  void close(std::vector<std::function<void()>>& out);

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> items_;
  bool open_ = true;
  // Set with the first item after a take(); the poller is woken then.
  std::atomic<bool> pending_{false};
  poller& wakes_;
};

}  // namespace asynchat::detail

#endif  // ASYNCHAT_SRC_POST_QUEUE_H_
