// The seam between an event loop and the connections registered with it,
// both ways, and all of it:
//
//   - loop_member: what the loop calls on a connection, its loop handlers
//     (joined, leaving, a turn for an event, due, ...). The connection is
//     the one class that is a loop_member; it defines them in
//     connection.cpp. They are plain calls, not virtual: the loop has one
//     kind of member and this is its hot path.
//   - loop_port: what a connection asks of its loop, seven things: to know
//     that its socket changed, to watch its socket for what it wants, to ask
//     it again before the next wait (it is due), to take over a socket it
//     let go of (a lingering close), to lend it the read-ahead block, to
//     read and write its socket and to accept on it (through the poller, on
//     a backend that receives, sends or accepts).
//     Beside those it uses the loop's lower parts directly: the timers, the
//     post queue (for name lookups), the descriptors watched for its racing
//     connects, and the thread check.
//
// The rest of the loop (the registry's other side, the dispatch, the
// running) is loop_impl's, which derives from loop_port. Internal.
#ifndef ASYNCHAT_SRC_LOOP_PORT_H_
#define ASYNCHAT_SRC_LOOP_PORT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "linger.h"
#include "poller.h"
#include "post_queue.h"
#include "read_ahead.h"
#include "socket_ops.h"
#include "timer_queue.h"

namespace asynchat {
class event_loop;
}  // namespace asynchat

namespace asynchat::detail {

class loop_port;

class loop_member {
 public:
  loop_member(const loop_member&) = delete;
  loop_member& operator=(const loop_member&) = delete;

  // The loop it is registered with, or nullptr, and its slot there.
  loop_port* port() const { return port_; }
  std::uint32_t slot() const { return slot_; }

  // --- the loop's handlers

  // It joined port in slot (serial: the slot's, changed by every join and
  // leave); draining: the loop is shutting down.
  void joined(loop_port& port, std::uint32_t slot, std::uint64_t serial, bool draining);
  // It is leaving its loop: timers stop, a lookup is dropped, its bytes
  // leave the loop's read-ahead block and gathering ends with a last write.
  void leaving();
  // One turn: the handlers for events (none: only what is due), with output
  // gathered and written at the end. An exception from a handler is
  // reported and closes the connection (with a reset if output is queued).
  void turn(ready_set events);
  // On the loop's due list: does what needs no event (reports an end met
  // outside the handlers, writes output queued from elsewhere), then tells
  // the loop what to watch.
  void due();
  // On the loop's ready list: a turn for the input read ahead, if any is left.
  void serve_read_ahead();
  // An event for one of the attempts racing its own socket.
  void attempt_event(int fd, ready_set events);
  // The loop is shutting down: listeners and connects close now, the others
  // read no more and close once their output is written. At the deadline
  // (at_deadline) whatever is still open closes with a reset where output
  // is left.
  void shut_down(bool at_deadline);
  bool has_socket() const;
  // It has a socket, or a connect under way: an owned channel lives on.
  bool in_use() const;

 protected:
  loop_member() = default;
  ~loop_member() = default;

  // Where it is registered; written by joined() and leaving() only. The
  // slot last, so that a derived class's first small field takes the rest
  // of its word.
  loop_port* port_ = nullptr;
  std::uint64_t serial_ = 0;
  std::uint32_t slot_ = 0;
};

// A channel the loop owns, as the loop keeps it: a pointer and the function
// that destroys it, so that the loop destroys it at a safe point without
// knowing its type (event_loop::add() makes these).
using owned_channel = std::unique_ptr<void, void (*)(void*)>;

class loop_port {
 public:
  loop_port(const loop_port&) = delete;
  loop_port& operator=(const loop_port&) = delete;

  // --- register: the connection's socket changed (opened, replaced or
  // closed). The old socket leaves the poller, and events already fetched
  // for it are dropped.
  void socket_changed(std::uint32_t slot);

  // --- change interest: watch fd for want (nothing: leave the poller);
  // input_waiting: input already waits in user space, which the loop serves
  // without waiting (its ready list). Unchanged interest costs nothing.
  // False, with errno set, when the poller refused.
  bool set_interest(std::uint32_t slot, int fd, ready_set want, bool input_waiting) {
    slot_entry& s = slots_[slot];
    if (input_waiting && !s.ready) {
      s.ready = true;
      ready_.push_back(slot);
    }
    if (want == 0 || (want == kAccept && !accepts_)) {
      // Never leave a socket in the poller with an empty mask: hang-ups are
      // reported regardless of the mask and would wake the loop for ever.
      forget_socket(s);
      return true;
    }
    if (s.fd == fd && s.events == want) return true;
    return watch_socket(slot, fd, want);
  }
  // --- mark due: the loop asks the connection again before it next waits.
  void mark_due(std::uint32_t slot) {
    slot_entry& s = slots_[slot];
    if (s.due) return;
    s.due = true;
    due_.push_back(slot);
  }

  // --- start a linger: the connection let go of fd (-1 when it had none,
  // or keeps it open), to be closed as mode says; gracefully, the loop
  // writes pending and lingers until the peer ends (peer_done: it has). An
  // owned channel is destroyed at the end of the iteration.
  void release(std::uint32_t slot, int fd, close_mode mode, bool peer_done, std::string pending);

  // --- lease the read-ahead block.
  read_ahead& read_block() { return read_block_; }

  // --- read the socket: as recv(2) of up to room bytes would. On a poller
  // that receives (kReceive in the interest) its bytes come from the poller,
  // in order, and so do its end of stream and its error, once each.
  ssize_t read_socket(int fd, char* buf, std::size_t room) {
    return receives_ ? poller_->read(fd, buf, room) : socket_ops::read_some(fd, buf, room);
  }
  // --- accept on a listening socket: as socket_ops::accept_one() would; on a
  // poller that accepts (kAccept in the interest) the connections come
  // from the poller, in order.
  int accept_socket(int fd) { return accepts_ ? poller_->accept(fd) : socket_ops::accept_one(fd); }
  // Whether the poller receives for slot's socket now.
  bool receiving(std::uint32_t slot) const { return (slots_[slot].events & kReceive) != 0; }
  // The poller stops receiving for slot's socket before this returns (it
  // stays watched for the rest of its interest); the bytes it had received
  // are appended to out. An end of stream or error it met stays for the
  // next read_socket().
  void stop_receiving(std::uint32_t slot, std::string& out);

  // --- send on the socket through the poller, when it sends (ring sends):
  // it owns bytes until the kernel is done with them, one send per socket at
  // a time, and the send's end fires kWritable for the socket (see
  // poller::send(), poller::send_ended()).
  bool sends() const { return sends_; }
  void send_socket(int fd, std::string bytes) { poller_->send(fd, std::move(bytes)); }
  bool send_ended(int fd, bool stop, std::size_t* taken, int* error, std::string* unsent) {
    return poller_->send_ended(fd, stop, taken, error, unsent);
  }

  // --- the loop's lower parts.
  timer_queue& timers() { return timers_; }
  // For work done off the loop's thread: the queue stays valid, refusing,
  // after the loop is gone.
  const std::shared_ptr<post_queue>& posts() const { return posts_; }
  // Descriptors a connection watches besides its own socket (the other
  // attempts of a connect racing the first): their events go to
  // loop_member::attempt_event(). Returns 0, with errno set, when the poller
  // refused. The connection unwatches each before it closes it, and all of
  // them before it leaves the loop.
  std::uint64_t watch(loop_member& m, int fd, ready_set want);
  void unwatch(std::uint64_t id);
  // Debug builds: the loop's objects are used only from its thread; a call
  // from another aborts, naming caller (see ASYNCHAT_CHECK_THREAD).
  void check_thread(const char* message, const void* caller) const;
  event_loop& facade() const { return facade_; }
  // The loop is being destroyed: late results are dropped.
  bool destroying() const { return destroying_; }

  // The registry's other side: the member leaves the loop (its dispatcher
  // is destroyed, or removed). Calls loop_member::leaving().
  void detach(std::uint32_t slot);

 protected:
  loop_port(event_loop& facade, std::unique_ptr<poller> p, clock_fn now);
  ~loop_port();

  static constexpr std::uint32_t kGenMask = 0x7fffffffU;
  // Poller tags: a connection's socket is gen << 32 | slot (bit 63 never
  // set), a lingering socket has bit 63 (linger_set::kTagBit), a watched
  // descriptor both top bits.
  static constexpr std::uint64_t kWatchBits = std::uint64_t{3} << 62;

  struct slot_entry {
    loop_member* m = nullptr;
    // The dispatcher whose connection m is, when the loop owns it.
    owned_channel owned{nullptr, nullptr};
    // Changes when a connection joins or leaves the slot.
    std::uint64_t serial = 0;
    // Changes whenever the connection's socket opens or closes (a loop-wide
    // count), so that an event fetched for a socket closed earlier in the
    // batch is dropped.
    std::uint32_t gen = 0;
    // The descriptor the poller knows for it, and its interest.
    int fd = -1;
    ready_set events = 0;
    // On the list of connections to ask again / with read-ahead input.
    bool due = false;
    bool ready = false;
    // Set once an owned channel closed, until the end of the iteration.
    bool closed = false;
  };
  // The poller tag of slot index's current socket.
  std::uint64_t tag_of(std::uint32_t index) const {
    return (static_cast<std::uint64_t>(slots_[index].gen & kGenMask) << 32) | index;
  }
  std::uint32_t next_gen() { return ++gen_counter_ & kGenMask; }
  void forget_socket(slot_entry& s);
  bool watch_socket(std::uint32_t index, int fd, ready_set want);

  event_loop& facade_;
  std::unique_ptr<poller> poller_;
  // poller_->receives(), accepts() and sends(), asked once.
  bool receives_ = false;
  bool accepts_ = false;
  bool sends_ = false;
  timer_queue timers_;
  read_ahead read_block_;
  std::shared_ptr<post_queue> posts_;
  bool destroying_ = false;
  std::uint32_t gen_counter_ = 0;
  std::uint64_t serial_counter_ = 0;
  // The thread that uses the loop: the one that made it until it first runs,
  // then the one that runs it.
  std::thread::id thread_;
  bool ran_ = false;

  std::vector<slot_entry> slots_;
  std::vector<std::uint32_t> free_slots_;
  std::size_t live_ = 0;
  // Connections to ask again before the next wait.
  std::vector<std::uint32_t> due_;
  // Connections holding read-ahead input while readable: served without waiting.
  std::vector<std::uint32_t> ready_;
  // Owned channels closed during this iteration, destroyed at its end.
  std::vector<std::uint32_t> closed_;

  // Descriptors watched for connections (watch()), by id.
  struct watched {
    loop_member* m = nullptr;
    int fd = -1;
  };
  std::unordered_map<std::uint64_t, watched> watched_;
  std::uint64_t next_watch_ = 1;

  // Declared last: destroyed first, while the poller and timers still exist.
  linger_set lingers_;
};

}  // namespace asynchat::detail

#endif  // ASYNCHAT_SRC_LOOP_PORT_H_
