// The io_uring backend: the only file that calls liburing (with
// ring_buffers.h). Readiness comes from one multishot poll request per
// descriptor (IORING_OP_POLL_ADD with IORING_POLL_ADD_MULTI), changed in
// place by poll updates and ended by poll removes. Changes queue up in the
// submission ring; each wait hands them to the kernel and waits for
// completions in one io_uring_submit_and_wait_timeout. A remove is
// submitted at once: the ring holds a reference to the socket while it polls
// it, and a close right after remove() must really close it.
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
//
// Receiving (kReceive beside kReadable, see poller.h): the backend reads the
// socket itself, one receive request at a time (IORING_OP_RECV with
// IOSQE_BUFFER_SELECT), into a buffer the kernel picks from the loop's
// provided-buffer ring (ring_buffers.h), and the poll leaves input alone.
// A completion's bytes stay in their buffer, held for the descriptor in
// order, until read() copies them out (once: into the connection's
// read-ahead block) and gives the buffer back. After bytes the receive is
// armed again by the next wait, unless more than a read-ahead block is held.
// One request at a time, not a multishot one: a multishot receive drains a
// socket's whole queue in one wait (megabytes on a fast loopback peer)
// before the loop can tell it to stop, and a reader that stops reading must
// leave its peer no further ahead than on epoll. Being level as well, the
// bytes held are reported again at every wait until taken.
//
// A receive's end of stream or error is held after its bytes and handed out
// once by read(). An end of the ring's (no buffer free: -ENOBUFS, cancelled,
// no memory) puts the socket back on readiness, where read() reads it with
// recv(2) until it would block; the receive is armed again after that.
// Taking kReceive away (or removing the descriptor) cancels the receive and
// reaps its completion before returning, so nothing of the socket's arrives
// after it; the bytes it got stay for take_held().
//
// Accepting (kAccept beside kReadable on a listening socket): one multishot
// accept request per listener takes its connections off the listen queue
// as they come; the descriptors wait for the listener's accept() in order
// (ring_accept.h, with its bound), and the poll leaves input to the
// request. An accept(2) error it ends with is handed out once, in its
// place, and the request is armed again only after that; a connection
// aborted while queued is passed over, as accept_one() does. An end of the
// ring's puts the listener on readiness until accept4(2) would block.
//
// Sending (send(), with ASYNCHAT_RING_SEND=on): one IORING_OP_SEND per
// socket at a time, its bytes owned by the send table (ring_send.h) until
// the kernel's last completion, submitted with the next wait. While it is in
// flight the socket's poll leaves room-to-write out; its end fires
// kWritable, short or not (the connection sends the rest); an end of the
// ring's own is tried again a few times. send_ended() with a
// stop, and remove(), cancel the send and reap it to its last completion
// before returning (quiesce_send()), so no request holds the socket or
// reads its bytes after.
#include <liburing.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "poll_bits.h"
#include "poller.h"
#include "ring_accept.h"
#include "ring_buffers.h"
#include "ring_faults.h"
#include "ring_send.h"
#include "socket_ops.h"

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
// its arming in the 27 above them, and the top bits for a change (an update
// or a remove, which completes only when it failed: IOSQE_CQE_SKIP_SUCCESS),
// for a remove among the changes, for a receive (or its cancel), for an
// accept (or its cancel) and for a send (or its cancel) rather than a poll.
constexpr std::uint64_t kChangeBit = std::uint64_t{1} << 63;
constexpr std::uint64_t kRemoveBit = std::uint64_t{1} << 62;
constexpr std::uint64_t kReceiveBit = std::uint64_t{1} << 61;
constexpr std::uint64_t kAcceptBit = std::uint64_t{1} << 60;
constexpr std::uint64_t kSendBit = std::uint64_t{1} << 59;
constexpr std::uint32_t kSerialMask = 0x07ffffffU;
// A completion already handled out of turn (by a stop of its receive).
constexpr std::uint64_t kTaken = ~std::uint64_t{0};
// A socket's receive is not armed again while this much is held for it (one
// read-ahead block): a reader that does not keep up costs no more buffers.
constexpr std::size_t kHoldLimit = std::size_t{64} * 1024;
// How long a stop waits for a cancelled receive's last completion, in all.
constexpr int kStopTries = 100;
constexpr long long kStopTryNs = 50 * 1000000LL;
std::uint64_t user_data(int fd, std::uint32_t serial) {
  return (static_cast<std::uint64_t>(serial) << 32) | static_cast<std::uint32_t>(fd);
}
int fd_of(std::uint64_t data) {
  return static_cast<int>(data & 0xffffffffU);
}
std::uint32_t serial_of(std::uint64_t data) {
  return static_cast<std::uint32_t>(data >> 32) & kSerialMask;
}

// Whether a new ring receives for the loop: yes unless
// ASYNCHAT_RING_RECEIVE=off, read at each ring's start (readiness alone, for
// comparison and for a kernel whose receives misbehave).
bool receive_asked() {
  const char* setting = std::getenv("ASYNCHAT_RING_RECEIVE");
  return setting == nullptr || std::strcmp(setting, "off") != 0;
}

// Whether a new ring sends for the loop: ASYNCHAT_RING_SEND=on, read at
// each ring's start. Off by default while it is new.
bool send_asked() {
  const char* setting = std::getenv("ASYNCHAT_RING_SEND");
  return setting != nullptr && std::strcmp(setting, "on") == 0;
}

// Ends that the kernel may give a poll of a healthy socket; worth arming
// again.
bool transient(int err) {
  return err == ECANCELED || err == ENOMEM || err == EAGAIN || err == EBUSY || err == EINTR;
}

// Ends of a receive that are the ring's, not the socket's: the socket falls
// back to readiness and is read with recv(2) until it is drained.
bool ring_end(int err) {
  return transient(err) || err == ENOBUFS;
}

// Ends that say the kernel will not receive this way on this socket at all.
bool receive_refused(int err) {
  return err == EINVAL || err == EOPNOTSUPP;
}

// A completion, copied out of the ring so that the ring has room again
// before it is handled.
// offset: where in its buffer a receive's bytes start (a short receive made
// up by the faults delivers a buffer in two parts).
struct completion {
  std::uint64_t data;
  std::int32_t res;
  std::uint32_t flags;
  std::uint32_t offset = 0;
  // Its buffer goes back with the part that follows it.
  bool shares_buffer = false;
  // The rest of a receive split in two: its end was counted with the first.
  bool counted = false;
};

// What a socket's receive is doing.
enum class receive_mode : std::uint8_t {
  // Not asked for (or stopped).
  off,
  // A receive is in flight.
  armed,
  // Asked for, and armed at the next wait (while too much is held: once it
  // is taken). read() meanwhile reads the socket itself.
  idle,
  // The ring ended it (no buffers, cancelled, no memory): the socket is on
  // readiness and read with recv(2) until drained, then idle.
  fallback,
  // It met the end of stream or an error: nothing more to receive.
  done,
};

// Bytes of one receive completion in a buffer of the buffer ring; the
// buffer goes back to the kernel once the part that ends it is taken.
struct held_part {
  std::uint16_t id;
  bool ends_buffer;
  std::uint32_t offset;
  std::uint32_t length;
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
    w.sending = sends_.in_flight(fd);
    if (wants_receive(w)) start_receive(fd, w);
    sync_accept(fd, w);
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
    if (writable_only_change(w, want)) return true;
    const bool was_receiving = wants_receive(w);
    w.want = want;
    w.gave_up = false;
    if (was_receiving && !wants_receive(w)) stop_receive(fd, w);
    if (!was_receiving && wants_receive(w)) start_receive(fd, w);
    sync_accept(fd, w);
    if ((want & kReadable) != 0) note_holding(fd, w);
    if (w.armed) {
      update(fd, w);
    } else {
      arm(fd, w);
    }
    submit_if_embedded();
    return true;
  }

  void remove(int fd) override {
    if (sends_.in_flight(fd)) quiesce_send(fd);
    if (fd < 0 || static_cast<std::size_t>(fd) >= watches_.size()) return;
    watch& w = watches_[fd];
    if (w.serial == 0) return;
    if (w.rx == receive_mode::armed) quiesce(fd, w);
    drop_held(w);
    if (w.ac) stop_accept(fd, *w.ac);
    if (w.armed) cancel(fd, w.serial);
    // What it accepted and still held is closed with it.
    w = watch{};
    io_uring_submit(&ring_);
  }

  void wait(int timeout_ms, std::vector<poll_event>& fired) override {
    fired.clear();
    recheck_reported();
    rearm_ended();
    rearm_receives();
    rearm_accepts();
    resubmit_sends();
    take_deferred();
    if (buffers_.on()) buffers_.tidy(ring_);
    // Bytes held for a reader that wants them are reported again at once.
    if (prune_holding() || !completions_.empty()) timeout_ms = 0;
    if (embedded_.load(std::memory_order_relaxed)) drain(notify_fd_);
    enter(timeout_ms);
    collect();
    // By index: handling may take more completions (see entry()).
    for (std::size_t i = 0; i < completions_.size(); ++i) {  // NOLINT(modernize-loop-convert)
      handle(completions_[i], fired);
    }
    completions_.clear();
    report_held(fired);
    for (int fd : batched_) watches_[fd].batch = -1;
    batched_.clear();
  }

  // What this batch reported is re-checked, and polls that ended are armed
  // again, by the next wait only; so are bytes held reported again, a
  // receive's completions put off by a fault handled, receives that
  // delivered armed again (their sockets' polls leave input to them), sends
  // that found no submission entry submitted, and the polls of sockets whose
  // send ended given back their room-to-write.
  bool needs_turn() const override {
    return !reported_.empty() || !ended_.empty() || !holding_.empty() || !deferred_.empty() ||
           !idle_.empty() || !accept_idle_.empty() || !unsubmitted_.empty() || !send_ended_.empty();
  }

  bool receives() const override { return buffers_.on(); }

  ssize_t read(int fd, char* buf, std::size_t room) override {
    watch* w = watched(fd);
    if (w == nullptr) return socket_ops::read_some(fd, buf, room);
    if (w->held_bytes > 0) return static_cast<ssize_t>(take(*w, buf, room));
    if (w->end_held) return hand_out_end(*w);
    if (w->rx == receive_mode::armed) {
      errno = EAGAIN;
      return -1;
    }
    const ssize_t n = socket_ops::read_some(fd, buf, room);
    // A socket read on readiness since its receive ended is drained: the
    // receive is armed again at the next wait.
    if (n < 0 && socket_ops::would_block(errno) && w->rx == receive_mode::fallback) {
      w->rx = receive_mode::idle;
      idle_.push_back(fd);
      if (w->armed) update(fd, *w);
    }
    return n;
  }

  std::size_t take_held(int fd, char* buf, std::size_t room) override {
    watch* w = watched(fd);
    return w == nullptr ? 0 : take(*w, buf, room);
  }

  bool accepts() const override { return accepts_; }

  int accept(int fd) override {
    watch* w = watched(fd);
    if (w == nullptr || !w->ac) return socket_ops::accept_one(fd);
    ring_accept& a = *w->ac;
    if (a.held()) return hand_out_accepted(fd, *w);
    if (a.live && a.accepting()) {
      errno = EAGAIN;
      return -1;
    }
    const int s = socket_ops::accept_one(fd);
    // A listener accepted on readiness since its request ended is drained:
    // the request is armed again at the next wait.
    if (s < 0 && socket_ops::would_block(errno) && a.fallback) {
      a.fallback = false;
      if (a.may_arm()) accept_idle_.push_back(fd);
      if (w->armed) update(fd, *w);
      errno = EAGAIN;
    }
    return s;
  }

  bool sends() const override { return sends_on_; }

  void send(int fd, std::string bytes) override {
    sends_.start(fd, std::move(bytes));
    submit_send(fd);
    if (watch* w = watched(fd)) {
      w->sending = true;
      if (w->armed && poll_mask(*w) != w->mask) update(fd, *w);
    }
    submit_if_embedded();
  }

  bool send_ended(int fd, bool stop, std::size_t* taken, int* error, std::string* unsent) override {
    if (stop && sends_.in_flight(fd)) quiesce_send(fd);
    return sends_.take(fd, taken, error, unsent);
  }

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
    // On reported_.
    bool rechecked = false;
    // The poll's events as the kernel has them.
    unsigned mask = 0;
    // A send of the loop's is going on for it: its poll leaves room to
    // write to the send's end, which reports it.
    bool sending = false;

    // --- its receive, while its interest holds kReadable | kReceive
    receive_mode rx = receive_mode::off;
    // The arming of its receive request.
    std::uint32_t rx_serial = 0;
    // The ring is to fail the live receive once it delivered, with this
    // errno (faults).
    int rx_fake = 0;
    // Its receive's completions wait for the next wait (a short receive
    // made up by the faults: what follows it must follow it).
    bool rx_deferring = false;
    // The kernel will not receive on it (or ended its receives too often in
    // a row): readiness and recv(2) until its interest changes.
    bool rx_refused = false;
    unsigned rx_refusals = 0;
    // The bytes received and not yet taken, in order, from held_head on;
    // then the end of stream (end_error 0) or the error that ended them.
    std::vector<held_part> held;
    std::size_t held_head = 0;
    std::size_t held_bytes = 0;
    bool end_held = false;
    int end_error = 0;
    // On holding_.
    bool holding = false;

    // --- its accepting, once a listening socket asked for kAccept
    std::unique_ptr<ring_accept> ac;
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
    if (!multishot_works()) return "io_uring multishot poll";
    // Receiving is asked for (receive_asked()); without buffer rings
    // (kernels before 5.19) the backend only polls.
    if (receive_asked() && has_op(IORING_OP_RECV)) buffers_.start(ring_);
    // Kernels without multishot accepts refuse the first request, and that
    // listener stays on readiness.
    accepts_ = has_op(IORING_OP_ACCEPT);
    sends_on_ = send_asked() && has_op(IORING_OP_SEND);
    return nullptr;
  }

  void stop() {
    if (ring_made_) {
      // The sends' bytes go with this object: each send ends first.
      for (int fd : sends_.flying()) quiesce_send(fd);
      cancel_all();
      close_unclaimed_accepts();
      if (buffers_.on()) io_uring_unregister_buf_ring(&ring_, ring_buffers::kGroup);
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

  // Connections accepted for listeners whose completions nobody took: the
  // ring goes, and they would stay open with nobody to close them.
  void close_unclaimed_accepts() {
    collect();
    for (const completion& c : completions_) {
      const bool accept = (c.data & (kAcceptBit | kChangeBit)) == kAcceptBit;
      if (accept && c.data != kTaken && c.res >= 0) ::close(c.res);
    }
    completions_.clear();
  }

  bool has_poll_ops() { return has_op(IORING_OP_POLL_ADD) && has_op(IORING_OP_POLL_REMOVE); }

  bool has_op(int op) {
    io_uring_probe* probe = io_uring_get_probe_ring(&ring_);
    const bool ok = probe != nullptr && io_uring_opcode_supported(probe, op);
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
    w.mask = poll_mask(w);
    io_uring_prep_poll_multishot(sqe, fd, w.mask);
    io_uring_sqe_set_data64(sqe, user_data(fd, w.serial));
  }

  void arm_wake() {
    io_uring_sqe* sqe = entry();
    if (sqe == nullptr) return;
    io_uring_prep_poll_multishot(sqe, wake_fd_, POLLIN);
    io_uring_sqe_set_data64(sqe, user_data(wake_fd_, 0));
  }

  // An update with the same events is also how a descriptor is re-checked.
  void update(int fd, watch& w) {
    io_uring_sqe* sqe = entry();
    if (sqe == nullptr) return;
    w.mask = poll_mask(w);
    io_uring_prep_poll_update(sqe, user_data(fd, w.serial), 0, w.mask,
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
      watch& w = watches_[fd];
      w.rechecked = false;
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
    if (c.data == kTaken) return;
    if ((c.data & kSendBit) != 0) return sent(c, &fired);
    if ((c.data & kReceiveBit) != 0) return received(c, &fired, false);
    if ((c.data & kAcceptBit) != 0) return accepted(c, fired);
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
    report(fd, w, from_poll(static_cast<unsigned>(c.res)) & (w.want | kError | kHangup), fired,
           true);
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
    report(fd, w, kError, fired, true);
  }

  // polled: the poll saw it, and the next wait looks again.
  void report(int fd, watch& w, ready_set ready, std::vector<poll_event>& fired, bool polled) {
    if (ready == 0) return;
    if (polled && !w.rechecked) {
      w.rechecked = true;
      reported_.push_back(fd);
    }
    if (w.batch >= 0) {
      fired[static_cast<std::size_t>(w.batch)].ready |= ready;
      return;
    }
    w.batch = static_cast<int>(fired.size());
    fired.push_back(poll_event{w.tag, ready});
    batched_.push_back(fd);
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

  // --- receiving

  bool wants_receive(const watch& w) const {
    return buffers_.on() && !w.rx_refused &&
           (w.want & (kReadable | kReceive)) == (kReadable | kReceive);
  }

  // The poll leaves input to the receive, in flight or due at the next wait.
  unsigned poll_mask(const watch& w) const {
    ready_set interest = w.want;
    const bool receiving = w.rx == receive_mode::armed || w.rx == receive_mode::idle;
    if (receiving && wants_receive(w)) interest &= ~kReadable;
    if (w.ac && w.ac->accepting()) interest &= ~kReadable;
    if (w.sending) interest &= ~kWritable;
    return static_cast<unsigned>(to_poll(interest));
  }

  watch* watched(int fd) {
    if (fd < 0 || static_cast<std::size_t>(fd) >= watches_.size()) return nullptr;
    watch& w = watches_[fd];
    return w.serial != 0 ? &w : nullptr;
  }

  void start_receive(int fd, watch& w) {
    w.rx_refusals = 0;
    if (w.rx == receive_mode::done || w.rx == receive_mode::armed) return;
    w.rx = receive_mode::idle;
    arm_receive(fd, w);
  }

  // The poll's events change with it (see poll_mask()); the caller updates
  // the poll.
  void arm_receive(int fd, watch& w) {
    io_uring_sqe* sqe = w.held_bytes > kHoldLimit ? nullptr : entry();
    if (sqe == nullptr) {
      idle_.push_back(fd);
      return;
    }
    w.rx_serial = next_serial();
    w.rx = receive_mode::armed;
    w.rx_fake = 0;
    io_uring_prep_recv(sqe, fd, nullptr, ring_buffers::kSize, 0);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = ring_buffers::kGroup;
    io_uring_sqe_set_data64(sqe, user_data(fd, w.rx_serial) | kReceiveBit);
    buffers_.receive_armed();
  }

  void rearm_receives() {
    if (idle_.empty()) return;
    std::vector<int> idle;
    idle.swap(idle_);
    for (int fd : idle) {
      watch* w = watched(fd);
      if (w == nullptr || w->rx != receive_mode::idle || !wants_receive(*w)) continue;
      arm_receive(fd, *w);
    }
  }

  void stop_receive(int fd, watch& w) {
    if (w.rx == receive_mode::armed) quiesce(fd, w);
    if (w.rx != receive_mode::done) w.rx = receive_mode::off;
  }

  void cancel_receive(int fd, const watch& w) {
    io_uring_sqe* sqe = entry();
    if (sqe == nullptr) return;
    const std::uint64_t request = user_data(fd, w.rx_serial) | kReceiveBit;
    io_uring_prep_cancel64(sqe, request, 0);
    change(sqe, request | kChangeBit | kRemoveBit);
  }

  // Cancels fd's receive and handles its completions, out of turn, up to its
  // last: what it got is held, and nothing of the socket's arrives after.
  void quiesce(int fd, watch& w) {
    const std::uint64_t request = user_data(fd, w.rx_serial) | kReceiveBit;
    cancel_receive(fd, w);
    handle_out_of_turn(request);
    for (int tries = 0; w.rx == receive_mode::armed && tries < kStopTries; ++tries) {
      __kernel_timespec limit{0, kStopTryNs};
      io_uring_cqe* cqe = nullptr;
      io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, &limit, nullptr);
      collect();
      handle_out_of_turn(request);
    }
  }

  // Those put off come first: they completed first. By index, on copies:
  // handling may take more completions.
  void handle_out_of_turn(std::uint64_t request) {
    for (std::vector<completion>* list : {&deferred_, &completions_}) {
      for (std::size_t i = 0; i < list->size(); ++i) {
        const std::uint64_t data = (*list)[i].data;
        if (data != request && data != (request | kChangeBit | kRemoveBit)) continue;
        const completion c = (*list)[i];
        (*list)[i].data = kTaken;
        if ((data & kSendBit) != 0) {
          sent(c, nullptr);
        } else {
          received(c, nullptr, true);
        }
      }
    }
  }

  void take_deferred() {
    if (deferred_.empty()) return;
    for (const completion& c : deferred_) {
      if (watch* w = watched(fd_of(c.data))) w->rx_deferring = false;
    }
    completions_.insert(completions_.begin(), deferred_.begin(), deferred_.end());
    deferred_.clear();
  }

  // A receive's completion (or its cancel's failure); out_of_turn: a stop
  // is waiting for its last one, and nothing is reported.
  void received(completion c, std::vector<poll_event>* fired, bool out_of_turn) {
    const int fd = fd_of(c.data);
    watch* w = watched(fd);
    const bool current = w != nullptr && w->rx_serial == serial_of(c.data);
    if ((c.data & kChangeBit) != 0) {
      // A cancel that met the receive while the kernel was completing it.
      if (current && c.res == -EALREADY && w->rx == receive_mode::armed) cancel_receive(fd, *w);
      return;
    }
    if (!out_of_turn && current && w->rx_deferring) return deferred_.push_back(c);
    if ((c.flags & IORING_CQE_F_MORE) == 0 && !c.counted) {
      buffers_.receive_ended(c.flags);
    }
    // A receive of a socket since removed, or of an earlier arming.
    if (!current) return give_back(c);
    if (!out_of_turn && faults_.on()) inject_receive(*w, c);
    if (c.res > 0) {
      hold(*w, c);
    } else {
      give_back(c);
    }
    if ((c.flags & IORING_CQE_F_MORE) == 0) receive_ended(fd, *w, c.res);
    if (c.res > 0 || w->end_held) {
      note_holding(fd, *w);
      if (fired != nullptr) report(fd, *w, kReadable, *fired, false);
    }
  }

  void hold(watch& w, const completion& c) {
    const auto id = static_cast<std::uint16_t>(c.flags >> IORING_CQE_BUFFER_SHIFT);
    w.held.push_back(held_part{id, !c.shares_buffer, c.offset, static_cast<std::uint32_t>(c.res)});
    w.held_bytes += static_cast<std::size_t>(c.res);
    w.rx_refusals = 0;
  }

  void give_back(const completion& c) {
    if ((c.flags & IORING_CQE_F_BUFFER) == 0 || c.shares_buffer) return;
    buffers_.give_back(static_cast<std::uint16_t>(c.flags >> IORING_CQE_BUFFER_SHIFT));
  }

  // The receive's last completion. Bytes: it is armed again at the next
  // wait (read() meanwhile reads the socket itself, if asked). An end of the
  // socket's (the end of stream, or an error) is kept after the bytes for
  // read(). An end of the ring's puts the socket on readiness until it is
  // drained.
  void receive_ended(int fd, watch& w, int res) {
    int err = res < 0 ? -res : 0;
    if (w.rx_fake != 0 && err == 0 && res > 0) err = w.rx_fake;
    w.rx_fake = 0;
    if (res == 0 || (err != 0 && !ring_end(err) && !receive_refused(err))) {
      w.rx = receive_mode::done;
      w.end_held = true;
      w.end_error = err;
      return;
    }
    if (err == 0) {
      w.rx = receive_mode::idle;
      idle_.push_back(fd);
      return;
    }
    if (receive_refused(err) || ++w.rx_refusals >= kMaxRefusals) w.rx_refused = true;
    w.rx = receive_mode::fallback;
    if (w.armed) update(fd, w);
  }

  // Copies out up to room held bytes, giving back each buffer emptied.
  std::size_t take(watch& w, char* buf, std::size_t room) {
    std::size_t n = 0;
    while (n < room && w.held_head < w.held.size()) {
      held_part& part = w.held[w.held_head];
      const std::size_t step = std::min<std::size_t>(room - n, part.length);
      std::memcpy(buf + n, buffers_.at(part.id) + part.offset, step);
      n += step;
      part.offset += static_cast<std::uint32_t>(step);
      part.length -= static_cast<std::uint32_t>(step);
      if (part.length > 0) break;
      if (part.ends_buffer) buffers_.give_back(part.id);
      ++w.held_head;
    }
    w.held_bytes -= n;
    if (w.held_head == w.held.size()) {
      w.held.clear();
      w.held_head = 0;
    }
    return n;
  }

  ssize_t hand_out_end(watch& w) {
    w.end_held = false;
    if (w.end_error == 0) return 0;
    errno = w.end_error;
    return -1;
  }

  void drop_held(watch& w) {
    for (std::size_t i = w.held_head; i < w.held.size(); ++i) {
      if (w.held[i].ends_buffer) buffers_.give_back(w.held[i].id);
    }
    w.held.clear();
    w.held_head = 0;
    w.held_bytes = 0;
  }

  // Bytes, an end, or connections wait for the reader.
  static bool holds(const watch& w) {
    return w.held_bytes > 0 || w.end_held || (w.ac && w.ac->held());
  }

  void note_holding(int fd, watch& w) {
    if (w.holding || !holds(w)) return;
    w.holding = true;
    holding_.push_back(fd);
  }

  // Keeps on holding_ the descriptors whose reader wants what they hold;
  // true when any is left.
  bool prune_holding() {
    std::size_t kept = 0;
    for (int fd : holding_) {
      watch* w = watched(fd);
      if (w == nullptr) continue;
      if (!holds(*w) || (w->want & kReadable) == 0) {
        w->holding = false;
        continue;
      }
      holding_[kept++] = fd;
    }
    holding_.resize(kept);
    return kept > 0;
  }

  // Level, as for polls: what is still held is reported again.
  void report_held(std::vector<poll_event>& fired) {
    prune_holding();
    for (int fd : holding_) report(fd, watches_[fd], kReadable, fired, false);
  }

  // A made-up short receive, or a receive that delivers and then fails as
  // the ring can fail it (its bytes are kept).
  void inject_receive(watch& w, completion& c) {
    if (c.res <= 0 || c.shares_buffer) return;
    switch (faults_.next_receive()) {
      case receive_fault::none:
        return;
      case receive_fault::short_receive: {
        if (c.res < 2) return;
        completion rest = c;
        const std::int32_t first = c.res / 2;
        rest.res = c.res - first;
        rest.offset = c.offset + static_cast<std::uint32_t>(first);
        rest.counted = true;
        c.res = first;
        // The receive goes on: its rest is still to come.
        c.flags |= IORING_CQE_F_MORE;
        c.shares_buffer = true;
        deferred_.push_back(rest);
        w.rx_deferring = true;
        return;
      }
      case receive_fault::no_buffers:
        w.rx_fake = ENOBUFS;
        break;
      case receive_fault::cancelled:
        w.rx_fake = ECANCELED;
        break;
      case receive_fault::failed:
        w.rx_fake = ENOMEM;
        break;
    }
  }

  // --- accepting

  // The request follows the interest: armed while it holds kReadable |
  // kAccept (and there is room), cancelled when it stops; what is held
  // stays for when it asks again.
  void sync_accept(int fd, watch& w) {
    const bool wanted = accepts_ && (w.want & (kReadable | kAccept)) == (kReadable | kAccept);
    if (!wanted && !w.ac) return;
    if (!w.ac) w.ac = std::make_unique<ring_accept>();
    ring_accept& a = *w.ac;
    a.wanted = wanted;
    if (!wanted) {
      a.fallback = false;
      return stop_accept(fd, a);
    }
    if (a.may_arm()) arm_accept(fd, a);
  }

  void arm_accept(int fd, ring_accept& a) {
    io_uring_sqe* sqe = entry();
    if (sqe == nullptr) {
      accept_idle_.push_back(fd);
      return;
    }
    a.serial = next_serial();
    a.live = true;
    a.stopping = false;
    io_uring_prep_multishot_accept(sqe, fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    io_uring_sqe_set_data64(sqe, user_data(fd, a.serial) | kAcceptBit);
  }

  void stop_accept(int fd, ring_accept& a) {
    if (!a.live || a.stopping) return;
    io_uring_sqe* sqe = entry();
    if (sqe == nullptr) return;
    const std::uint64_t request = user_data(fd, a.serial) | kAcceptBit;
    io_uring_prep_cancel64(sqe, request, 0);
    change(sqe, request | kChangeBit | kRemoveBit);
    a.stopping = true;
    // At once: until the kernel has it, every connection that arrives is
    // accepted and held beyond the bound.
    io_uring_submit(&ring_);
  }

  void rearm_accepts() {
    if (accept_idle_.empty()) return;
    std::vector<int> idle;
    idle.swap(accept_idle_);
    for (int fd : idle) {
      watch* w = watched(fd);
      if (w == nullptr || !w->ac || !w->ac->may_arm()) continue;
      arm_accept(fd, *w->ac);
      if (w->armed) update(fd, *w);
    }
  }

  // A completion of a listener's request (or of its cancel). A descriptor
  // for a listener since removed, or for an earlier watch of its number, is
  // closed: nobody is left to take it.
  void accepted(const completion& c, std::vector<poll_event>& fired) {
    const int fd = fd_of(c.data);
    watch* w = watched(fd);
    ring_accept* a = w != nullptr ? w->ac.get() : nullptr;
    const bool current = a != nullptr && a->live && a->serial == serial_of(c.data);
    if ((c.data & kChangeBit) != 0) {
      // A cancel that met the request while the kernel was completing it.
      if (current && c.res == -EALREADY) {
        a->stopping = false;
        stop_accept(fd, *a);
      }
      return;
    }
    if (!current) {
      if (c.res >= 0) ::close(c.res);
      return;
    }
    if ((c.flags & IORING_CQE_F_MORE) == 0) a->live = false;
    if (c.res >= 0) {
      a->push(c.res);
      if (a->live && faults_.on()) inject_accept(fd, *w);
      if (a->full() || !a->wanted) stop_accept(fd, *a);
    } else {
      accept_ended(fd, *w, -c.res);
    }
    if (!a->live && a->may_arm()) accept_idle_.push_back(fd);
    if (!a->held() || (w->want & kReadable) == 0) return;
    note_holding(fd, *w);
    report(fd, *w, kReadable, fired, false);
  }

  // The request's last completion was an error: its own cancel's, one to
  // pass over, the ring's (readiness until drained), a refusal, or one of
  // accept(2)'s for the listener (held, after what came before it).
  void accept_ended(int fd, watch& w, int err) {
    ring_accept& a = *w.ac;
    if (err == ECANCELED && a.stopping) return;
    if (err == ECONNABORTED || err == EPROTO || err == EINTR) return;
    if (err == EINVAL || err == EOPNOTSUPP) {
      a.refused = true;
    } else if (err == ECANCELED || err == EAGAIN || err == EBUSY) {
      a.fallback = true;
    } else {
      return a.push(-err);
    }
    if (w.armed) update(fd, w);
  }

  int hand_out_accepted(int fd, watch& w) {
    ring_accept& a = *w.ac;
    const int v = a.pop();
    if (!a.live && a.may_arm()) accept_idle_.push_back(fd);
    if (v < 0) {
      errno = -v;
      return -1;
    }
    // accept4() set its flags: the channel that adopts it need not.
    socket_ops::mark_fresh(v);
    return v;
  }

  // A made-up end of a listener's live request after a connection it
  // delivered (kept): cancelled by the ring (readiness until drained), an
  // accept(2) error for the listener, or a multishot end (armed again).
  // The real request is cancelled too, its last completion its own doing.
  void inject_accept(int fd, watch& w) {
    ring_accept& a = *w.ac;
    const ring_fault fault = faults_.next_completion();
    if (fault == ring_fault::none) return;
    stop_accept(fd, a);
    if (fault == ring_fault::cancelled) {
      a.fallback = true;
      if (w.armed) update(fd, w);
    }
    if (fault == ring_fault::failed) a.push(-EMFILE);
  }

  // --- sending

  // A change of room-to-write alone, while the poll leaves room to write out
  // (a send is going on), needs nothing of the kernel.
  bool writable_only_change(watch& w, ready_set want) const {
    if (!w.armed || !w.sending || (w.want ^ want) != kWritable) return false;
    w.want = want;
    return true;
  }

  void submit_send(int fd) {
    io_uring_sqe* sqe = entry();
    if (sqe == nullptr) {
      sends_.unsubmitted(fd);
      unsubmitted_.push_back(fd);
      return;
    }
    int fake = 0;
    const std::uint32_t serial = next_serial();
    const auto [bytes, size] = sends_.armed(fd, serial, 0);
    std::size_t len = size;
    switch (faults_.on() ? faults_.next_send() : send_fault::none) {
      case send_fault::none:
        break;
      case send_fault::short_send:
        len = size > 1 ? size / 2 : size;
        break;
      case send_fault::cancelled:
        fake = ECANCELED;
        break;
      case send_fault::failed:
        fake = ENOMEM;
        break;
    }
    if (fake != 0) {
      sends_.armed(fd, serial, fake);
      len = 0;
    }
    io_uring_prep_send(sqe, fd, bytes, len, MSG_NOSIGNAL);
    io_uring_sqe_set_data64(sqe, user_data(fd, serial) | kSendBit);
  }

  void resubmit_sends() {
    std::vector<int> waiting;
    waiting.swap(unsubmitted_);
    for (int fd : waiting) {
      if (sends_.in_flight(fd) && !sends_.submitted(fd)) submit_send(fd);
    }
    // By now the connections whose send ended have said what they want.
    std::vector<int> ended;
    ended.swap(send_ended_);
    for (int fd : ended) {
      watch* w = watched(fd);
      if (w == nullptr || sends_.in_flight(fd)) continue;
      w->sending = false;
      if (w->armed && poll_mask(*w) != w->mask) update(fd, *w);
    }
  }

  // A send's completion (or its cancel's failure); fired: nullptr when a
  // stop is waiting for it, and nothing is reported.
  void sent(const completion& c, std::vector<poll_event>* fired) {
    const int fd = fd_of(c.data);
    const std::uint32_t serial = serial_of(c.data);
    if (!sends_.current(fd, serial)) return;
    if ((c.data & kChangeBit) != 0) {
      // A cancel that met the send while the kernel was completing it.
      if (c.res == -EALREADY) cancel_send(fd);
      return;
    }
    if (sends_.completed(fd, c.res)) return submit_send(fd);
    send_ended_.push_back(fd);
    watch* w = watched(fd);
    if (w != nullptr && fired != nullptr) report(fd, *w, kWritable, *fired, false);
  }

  void cancel_send(int fd) {
    io_uring_sqe* sqe = entry();
    if (sqe == nullptr) return;
    const std::uint64_t request = user_data(fd, sends_.serial(fd)) | kSendBit;
    io_uring_prep_cancel64(sqe, request, 0);
    change(sqe, request | kChangeBit | kRemoveBit);
  }

  // Cancels fd's send and handles its completions, out of turn, up to its
  // last: what it did not send goes back with its outcome, and the kernel
  // reads none of its bytes after.
  void quiesce_send(int fd) {
    sends_.stopping(fd);
    if (!sends_.in_flight(fd)) return;
    const std::uint64_t request = user_data(fd, sends_.serial(fd)) | kSendBit;
    cancel_send(fd);
    handle_out_of_turn(request);
    for (int tries = 0; sends_.in_flight(fd) && tries < kStopTries; ++tries) {
      __kernel_timespec limit{0, kStopTryNs};
      io_uring_cqe* cqe = nullptr;
      io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, &limit, nullptr);
      collect();
      handle_out_of_turn(request);
    }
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
  // The descriptors the last wait's polls reported, re-checked by the next.
  std::vector<int> reported_;
  // The descriptors in the batch being reported.
  std::vector<int> batched_;
  // Descriptors holding received bytes (or an end) for a reader.
  std::vector<int> holding_;
  // Descriptors whose receive is to be armed at the next wait.
  std::vector<int> idle_;
  // Listeners whose accept request is to be armed at the next wait.
  std::vector<int> accept_idle_;
  // The kernel has accept requests (asked once).
  bool accepts_ = false;
  // Receive completions put off to the next wait, in order.
  std::vector<completion> deferred_;
  ring_buffers buffers_;
  // The loop's sends (send_asked()), and the descriptors whose send waits
  // for a submission entry, or ended and waits to give its poll back its
  // room-to-write.
  bool sends_on_ = false;
  ring_sends sends_;
  std::vector<int> unsubmitted_;
  std::vector<int> send_ended_;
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
