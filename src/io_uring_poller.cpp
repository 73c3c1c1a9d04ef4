// The io_uring backend: the only file that calls liburing. Readiness comes
// from one multishot poll request per descriptor (IORING_OP_POLL_ADD with
// IORING_POLL_ADD_MULTI), changed in place by poll updates and ended by poll
// removes. Changes queue up in the submission ring; each wait hands them to
// the kernel and waits for completions in one
// io_uring_submit_and_wait_timeout. A remove is submitted at once: the ring
// holds a reference to the socket while it polls it, and a close right after
// remove() must really close it.
//
// Level, not edge: a multishot poll completes when the socket's wait queue
// is woken, not while the socket stays ready; but the loop reads and writes
// a bounded amount per turn and counts on hearing again of a descriptor that
// is still ready, as epoll tells it. So each wait first re-arms, by a poll
// update with the same events, every descriptor the last wait reported: an
// update looks at the socket at once and completes if it is still ready.
// Idle descriptors cost nothing per wait; each reported one a submission
// entry at the next.
//
// Wake-ups: wake() writes an eventfd that the ring polls under serial 0.
// descriptor() is another eventfd, registered with the ring
// (io_uring_register_eventfd), which the kernel signals whenever it posts a
// completion.
//
// A request can end early: cancelled, refused (no memory), or a multishot
// poll that ended because the completion queue was full (IORING_CQE_F_MORE
// clear). The loop never sees these: the descriptor is armed afresh with its
// current interest at the next wait, and arming looks at readiness, so no
// event is lost. A descriptor the kernel will not poll at all is reported
// once with kError and armed again only when its interest changes.
#include <liburing.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "poller.h"
#include "ring_faults.h"

namespace asynchat::detail {
namespace {

// Submission entries: the changes and re-arms of a busy iteration; a longer
// batch is submitted in parts.
constexpr unsigned kSubmissionEntries = 1024;
// Completion entries: one per request of a full submission batch, several
// times over. An overflow the kernel keeps (IORING_FEAT_NODROP) until the
// next wait takes it.
constexpr unsigned kCompletionEntries = 8 * kSubmissionEntries;
// A descriptor whose poll ends early this many times in a row, with no
// event between, is reported with kError and left unarmed.
constexpr unsigned kMaxRefusals = 8;
// Completions taken from the ring per peek.
constexpr unsigned kPeekBatch = 256;

// A request's user data: the descriptor in the low 32 bits, the serial of
// its arming in the 30 above them, and the top bits for a change (an update
// or a remove, which completes only when it failed: IOSQE_CQE_SKIP_SUCCESS)
// and for a remove among the changes.
constexpr std::uint64_t kChangeBit = std::uint64_t{1} << 63;
constexpr std::uint64_t kRemoveBit = std::uint64_t{1} << 62;
constexpr std::uint32_t kSerialMask = 0x3fffffffU;
std::uint64_t user_data(int fd, std::uint32_t serial) {
  return (static_cast<std::uint64_t>(serial) << 32) | static_cast<std::uint32_t>(fd);
}
int fd_of(std::uint64_t data) {
  return static_cast<int>(data & 0xffffffffU);
}
std::uint32_t serial_of(std::uint64_t data) {
  return static_cast<std::uint32_t>(data >> 32) & kSerialMask;
}

unsigned to_poll(ready_set want) {
  unsigned events = 0;
  if ((want & kReadable) != 0) events |= POLLIN;
  if ((want & kWritable) != 0) events |= POLLOUT;
  return events;
}

ready_set from_poll(unsigned mask) {
  ready_set ready = 0;
  if ((mask & POLLIN) != 0) ready |= kReadable;
  if ((mask & POLLOUT) != 0) ready |= kWritable;
  if ((mask & (POLLERR | POLLNVAL)) != 0) ready |= kError;
  if ((mask & POLLHUP) != 0) ready |= kHangup;
  return ready;
}

// Ends that the kernel may give a poll of a healthy socket; worth arming
// again.
bool transient(int err) {
  return err == ECANCELED || err == ENOMEM || err == EAGAIN || err == EBUSY || err == EINTR;
}

// A completion, copied out of the ring so that the ring has room again
// before it is handled.
struct completion {
  std::uint64_t data;
  std::int32_t res;
  std::uint32_t flags;
};

class io_uring_poller final : public poller {
 public:
  io_uring_poller() {
    int code = 0;
    const char* refused = start(code);
    if (refused != nullptr) {
      stop();
      throw poller_error(code, refused);
    }
  }
  ~io_uring_poller() override { stop(); }
  io_uring_poller(const io_uring_poller&) = delete;
  io_uring_poller& operator=(const io_uring_poller&) = delete;

  bool add(int fd, ready_set want, std::uint64_t tag) override {
    if (fd < 0) {
      errno = EBADF;
      return false;
    }
    if (static_cast<std::size_t>(fd) >= watches_.size()) watches_.resize(fd + std::size_t{1});
    watch& w = watches_[fd];
    if (w.serial != 0) return modify(fd, want, tag);
    w = watch{};
    w.tag = tag;
    w.want = want;
    arm(fd, w);
    submit_if_embedded();
    return true;
  }

  bool modify(int fd, ready_set want, std::uint64_t tag) override {
    if (fd < 0 || static_cast<std::size_t>(fd) >= watches_.size() || watches_[fd].serial == 0) {
      return add(fd, want, tag);
    }
    watch& w = watches_[fd];
    w.tag = tag;
    if (w.want == want && w.armed) return true;
    w.want = want;
    w.gave_up = false;
    if (w.armed) {
      update(fd, w);
    } else {
      arm(fd, w);
    }
    submit_if_embedded();
    return true;
  }

  void remove(int fd) override {
    if (fd < 0 || static_cast<std::size_t>(fd) >= watches_.size()) return;
    watch& w = watches_[fd];
    if (w.serial == 0) return;
    if (w.armed) cancel(fd, w.serial);
    w = watch{};
    io_uring_submit(&ring_);
  }

  void wait(int timeout_ms, std::vector<poll_event>& fired) override {
    fired.clear();
    recheck_reported();
    rearm_ended();
    if (embedded_.load(std::memory_order_relaxed)) drain(notify_fd_);
    enter(timeout_ms);
    collect();
    // By index: handling may take more completions (see entry()).
    for (std::size_t i = 0; i < completions_.size(); ++i) {  // NOLINT(modernize-loop-convert)
      handle(completions_[i], fired);
    }
    completions_.clear();
    for (int fd : reported_) watches_[fd].batch = -1;
  }

  // What this batch reported is re-checked, and polls that ended are armed
  // again, by the next wait only.
  bool needs_turn() const override { return !reported_.empty() || !ended_.empty(); }

  void wake() override { signal(wake_fd_); }

  // Once a program holds the descriptor to embed the loop, changes are
  // submitted as they are made: no wait of the loop's may come before the
  // program polls.
  // Until then nobody read the eventfd: its count from earlier completions
  // is dropped, and what the ring still holds announced again.
  int descriptor() const override {
    if (!embedded_.exchange(true, std::memory_order_relaxed)) {
      drain(notify_fd_);
      if (io_uring_cq_ready(&ring_) > 0) signal(notify_fd_);
    }
    return notify_fd_;
  }
  const char* name() const override { return "io_uring"; }

 private:
  struct watch {
    std::uint64_t tag = 0;
    ready_set want = 0;
    // The arming the kernel knows; 0: not watched.
    std::uint32_t serial = 0;
    // Its multishot request is live: no completion without F_MORE yet.
    bool armed = false;
    // The kernel will not poll it: unarmed until its interest changes.
    bool gave_up = false;
    // Early ends in a row, with no event between.
    unsigned refusals = 0;
    // Its entry in the batch being reported, or -1.
    int batch = -1;
  };

  // The ring, its features, the two eventfds and the wake-up's poll; the
  // call refused, with its errno in code, or nullptr.
  const char* start(int& code) {
    io_uring_params params{};
    // Cooperative task work: a socket's wake-up does not interrupt the loop
    // with an IPI while it runs its handlers; the work waits for the loop's
    // next system call (a sleeping loop is still woken). Kernels before 5.19
    // refuse the flags, and get a ring without them.
    params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG;
    params.cq_entries = kCompletionEntries;
    int rc = io_uring_queue_init_params(kSubmissionEntries, &ring_, &params);
    if (rc == -EINVAL) {
      params = io_uring_params{};
      params.flags = IORING_SETUP_CQSIZE;
      params.cq_entries = kCompletionEntries;
      rc = io_uring_queue_init_params(kSubmissionEntries, &ring_, &params);
    }
    if (rc < 0) {
      code = -rc;
      return "io_uring_setup";
    }
    ring_made_ = true;
    code = ENOSYS;
    const unsigned needed = IORING_FEAT_EXT_ARG | IORING_FEAT_NODROP | IORING_FEAT_CQE_SKIP;
    if ((params.features & needed) != needed) return "io_uring features";
    if (!has_poll_ops()) return "io_uring probe";
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    notify_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0 || notify_fd_ < 0) {
      code = errno;
      return "eventfd";
    }
    const int reg = io_uring_register_eventfd(&ring_, notify_fd_);
    if (reg < 0) {
      code = -reg;
      return "io_uring_register_eventfd";
    }
    arm_wake();
    return multishot_works() ? nullptr : "io_uring multishot poll";
  }

  void stop() {
    if (ring_made_) {
      cancel_all();
      io_uring_queue_exit(&ring_);
    }
    ring_made_ = false;
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (notify_fd_ >= 0) ::close(notify_fd_);
  }

  // Ends every request here, on the loop's thread. Left to the ring's
  // teardown, which the kernel runs later on a worker, their ends would
  // come back to this thread as task work and interrupt whatever it waits
  // on next (an epoll_wait of another loop, say) with EINTR.
  void cancel_all() {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    if (sqe == nullptr && io_uring_submit(&ring_) >= 0) sqe = io_uring_get_sqe(&ring_);
    if (sqe == nullptr) return;
    io_uring_prep_cancel64(sqe, 0, IORING_ASYNC_CANCEL_ANY);
    io_uring_submit_and_wait(&ring_, 1);
  }

  bool has_poll_ops() {
    io_uring_probe* probe = io_uring_get_probe_ring(&ring_);
    const bool ok = probe != nullptr && io_uring_opcode_supported(probe, IORING_OP_POLL_ADD) &&
                    io_uring_opcode_supported(probe, IORING_OP_POLL_REMOVE);
    if (probe != nullptr) io_uring_free_probe(probe);
    return ok;
  }

  // A wake-up must complete the wake poll and leave it armed: what the
  // kernel offers for multishot polls, tried rather than guessed from its
  // version.
  bool multishot_works() {
    wake();
    __kernel_timespec limit{1, 0};
    io_uring_cqe* cqe = nullptr;
    if (io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, &limit, nullptr) < 0 || cqe == nullptr) {
      return false;
    }
    const bool ok = cqe->user_data == user_data(wake_fd_, 0) && (cqe->res & POLLIN) != 0 &&
                    (cqe->flags & IORING_CQE_F_MORE) != 0;
    io_uring_cqe_seen(&ring_, cqe);
    drain(wake_fd_);
    drain(notify_fd_);
    return ok;
  }

  // A free submission entry: when the ring is full, what it holds is
  // submitted first; when the kernel will not take it until completions are
  // taken, they are copied out (and handled at the next wait).
  io_uring_sqe* entry() {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    if (sqe != nullptr) return sqe;
    if (io_uring_submit(&ring_) < 0) {
      collect();
      io_uring_submit(&ring_);
    }
    return io_uring_get_sqe(&ring_);
  }

  std::uint32_t next_serial() {
    // 0 is the wake-up's; the top bits of the user data are the change's.
    next_serial_ = (next_serial_ + 1) & kSerialMask;
    if (next_serial_ == 0) next_serial_ = 1;
    return next_serial_;
  }

  void arm(int fd, watch& w) {
    io_uring_sqe* sqe = entry();
    w.serial = next_serial();
    w.armed = sqe != nullptr;
    if (sqe == nullptr) {
      // No entry even after submitting: armed at the next wait.
      ended_.push_back(fd);
      return;
    }
    io_uring_prep_poll_multishot(sqe, fd, to_poll(w.want));
    io_uring_sqe_set_data64(sqe, user_data(fd, w.serial));
  }

  void arm_wake() {
    io_uring_sqe* sqe = entry();
    if (sqe == nullptr) return;
    io_uring_prep_poll_multishot(sqe, wake_fd_, POLLIN);
    io_uring_sqe_set_data64(sqe, user_data(wake_fd_, 0));
  }

  // An update with the same events is also how a descriptor is re-checked.
  void update(int fd, const watch& w) {
    io_uring_sqe* sqe = entry();
    if (sqe == nullptr) return;
    io_uring_prep_poll_update(sqe, user_data(fd, w.serial), 0, to_poll(w.want),
                              IORING_POLL_UPDATE_EVENTS | IORING_POLL_ADD_MULTI);
    change(sqe, user_data(fd, w.serial) | kChangeBit);
  }

  void cancel(int fd, std::uint32_t serial) {
    io_uring_sqe* sqe = entry();
    if (sqe == nullptr) return;
    io_uring_prep_poll_remove(sqe, user_data(fd, serial));
    change(sqe, user_data(fd, serial) | kChangeBit | kRemoveBit);
  }

  static void change(io_uring_sqe* sqe, std::uint64_t data) {
    io_uring_sqe_set_flags(sqe, IOSQE_CQE_SKIP_SUCCESS);
    io_uring_sqe_set_data64(sqe, data);
  }

  void submit_if_embedded() {
    if (embedded_.load(std::memory_order_relaxed)) io_uring_submit(&ring_);
  }

  // Level-triggered: what the last wait reported is looked at again.
  void recheck_reported() {
    for (int fd : reported_) {
      const watch& w = watches_[fd];
      if (w.serial != 0 && w.armed) update(fd, w);
    }
    reported_.clear();
  }

  void rearm_ended() {
    std::vector<int> ended;
    ended.swap(ended_);
    for (int fd : ended) {
      watch& w = watches_[fd];
      if (w.serial != 0 && !w.armed && !w.gave_up) arm(fd, w);
    }
  }

  void enter(int timeout_ms) {
    // A made-up overflow: nothing submitted, nothing waited for, as when
    // the kernel answers -EBUSY.
    if (faults_.on() && faults_.refuse_submission()) return;
    int rc = 0;
    if (timeout_ms == 0 || !completions_.empty() || io_uring_cq_ready(&ring_) > 0) {
      rc = io_uring_submit(&ring_);
    } else {
      __kernel_timespec limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000000LL};
      io_uring_cqe* cqe = nullptr;
      rc = io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, timeout_ms < 0 ? nullptr : &limit,
                                            nullptr);
    }
    // -EBUSY: the completion queue overflowed; taking completions is the
    // cure, and the submissions stay queued for the next wait.
    if (rc >= 0 || rc == -ETIME || rc == -EINTR || rc == -EBUSY || rc == -EAGAIN) return;
    throw poller_error(-rc, "io_uring_submit_and_wait_timeout");
  }

  void collect() {
    io_uring_cqe* batch[kPeekBatch];
    unsigned n = 0;
    while ((n = io_uring_peek_batch_cqe(&ring_, batch, kPeekBatch)) > 0) {
      for (unsigned i = 0; i < n; ++i) {
        completions_.push_back(completion{batch[i]->user_data, batch[i]->res, batch[i]->flags});
      }
      io_uring_cq_advance(&ring_, n);
    }
  }

  void handle(completion c, std::vector<poll_event>& fired) {
    const int fd = fd_of(c.data);
    const std::uint32_t serial = serial_of(c.data);
    if (serial == 0) return woken(c);
    // A remove that met the poll while the kernel was completing it: the
    // poll lives on (and holds its socket), so it is removed again.
    if ((c.data & kRemoveBit) != 0) {
      if (c.res == -EALREADY) cancel(fd, serial);
      return;
    }
    if (fd < 0 || static_cast<std::size_t>(fd) >= watches_.size()) return;
    watch& w = watches_[fd];
    // A request of an arming since removed or replaced.
    if (w.serial != serial) return;
    if ((c.data & kChangeBit) != 0) return change_failed(fd, w, -c.res);
    if (faults_.on()) inject(fd, w, c);
    if ((c.flags & IORING_CQE_F_MORE) == 0) {
      w.armed = false;
      ended_.push_back(fd);
    }
    if (c.res < 0) return ended_early(fd, w, -c.res, fired);
    w.refusals = 0;
    report(fd, w, from_poll(static_cast<unsigned>(c.res)) & (w.want | kError | kHangup), fired);
  }

  void woken(const completion& c) {
    if ((c.data & kChangeBit) != 0) return;
    drain(wake_fd_);
    if ((c.flags & IORING_CQE_F_MORE) == 0) arm_wake();
  }

  // An update that failed because the poll had ended is answered by the
  // poll's own last completion; one that met the poll while the kernel was
  // completing it is made again; any other failure leaves the poll's events
  // unknown, so it is replaced.
  void change_failed(int fd, watch& w, int err) {
    if (err == ENOENT || !w.armed) return;
    if (err == EALREADY) return update(fd, w);
    cancel(fd, w.serial);
    w.armed = false;
    ended_.push_back(fd);
  }

  void ended_early(int fd, watch& w, int err, std::vector<poll_event>& fired) {
    if (transient(err) && ++w.refusals < kMaxRefusals) return;
    w.gave_up = true;
    report(fd, w, kError, fired);
  }

  void report(int fd, watch& w, ready_set ready, std::vector<poll_event>& fired) {
    if (ready == 0) return;
    if (w.batch >= 0) {
      fired[static_cast<std::size_t>(w.batch)].ready |= ready;
      return;
    }
    w.batch = static_cast<int>(fired.size());
    fired.push_back(poll_event{w.tag, ready});
    reported_.push_back(fd);
  }

  // A made-up early end of a live poll. The poll really is still live in
  // the kernel, so it is cancelled as well: a fault must not leave a
  // request (and its reference to the socket) behind.
  void inject(int fd, watch& w, completion& c) {
    const ring_fault fault = faults_.next_completion();
    if (fault == ring_fault::none || (c.flags & IORING_CQE_F_MORE) == 0) return;
    if (fault == ring_fault::cancelled) c.res = -ECANCELED;
    if (fault == ring_fault::failed) c.res = -ENOMEM;
    c.flags &= ~IORING_CQE_F_MORE;
    cancel(fd, w.serial);
  }

  static void signal(int fd) {
    const std::uint64_t one = 1;
    const ssize_t ignored = ::write(fd, &one, sizeof one);
    (void)ignored;
  }
  static void drain(int fd) {
    std::uint64_t value = 0;
    const ssize_t ignored = ::read(fd, &value, sizeof value);
    (void)ignored;
  }

  io_uring ring_{};
  bool ring_made_ = false;
  int wake_fd_ = -1;
  int notify_fd_ = -1;
  // By descriptor.
  std::vector<watch> watches_;
  // The descriptors the last wait reported, re-checked by the next.
  std::vector<int> reported_;
  // Descriptors whose poll ended, armed afresh by the next wait.
  std::vector<int> ended_;
  std::vector<completion> completions_;
  std::uint32_t next_serial_ = 0;
  mutable std::atomic<bool> embedded_{false};
  ring_faults faults_ = ring_faults::process();
};

}  // namespace

std::unique_ptr<poller> make_io_uring_poller() {
  return std::make_unique<io_uring_poller>();
}

}  // namespace asynchat::detail
