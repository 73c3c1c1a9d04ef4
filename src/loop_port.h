// loop_port: the part of an event loop a connection sees, and all of it. A
// connection registered with a loop holds a pointer to its port and its slot
// number, and asks the loop for exactly five things: to know that its socket
// changed, to watch its socket for what it wants, to ask it again before the
// next wait (it is due), to take over a socket it let go of (a lingering
// close), and to lend it the read-ahead block. Beside those it uses the
// loop's lower parts directly: the timers, the post queue (for name
// lookups), the descriptors watched for its racing connects, and the thread
// check. The rest of the loop (the registry's other side, the dispatch, the
// running) is loop_impl's, which derives from this. Internal.
#ifndef ASYNCHAT_SRC_LOOP_PORT_H_
#define ASYNCHAT_SRC_LOOP_PORT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "asynchat/dispatcher.h"
#include "conn_state.h"
#include "linger.h"
#include "poller.h"
#include "post_queue.h"
#include "read_ahead.h"
#include "timer_queue.h"

namespace asynchat {
class event_loop;
}  // namespace asynchat

namespace asynchat::detail {

class connection;

class loop_port {
 public:
  loop_port(const loop_port&) = delete;
  loop_port& operator=(const loop_port&) = delete;

  // --- register: the connection's socket changed (opened, replaced or
  // closed). The old socket leaves the poller, and events already fetched
  // for it are dropped.
  void socket_changed(std::uint32_t slot);

  // --- change interest: watch fd for want (nothing: leave the poller).
  // Unchanged interest costs nothing. False, with errno set, when the
  // poller refused.
  bool set_interest(std::uint32_t slot, int fd, ready_set want) {
    slot_entry& s = slots_[slot];
    if (want == 0) {
      // Never leave a socket in the poller with an empty mask: hang-ups are
      // reported regardless of the mask and would wake the loop for ever.
      forget_socket(s);
      return true;
    }
    if (s.fd == fd && s.events == want) return true;
    return watch_socket(slot, fd, want);
  }
  // Input already waits in user space: the loop serves it without waiting.
  void mark_ready(std::uint32_t slot) {
    slot_entry& s = slots_[slot];
    if (s.ready) return;
    s.ready = true;
    ready_.push_back(slot);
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

  // --- the loop's lower parts.
  timer_queue& timers() { return timers_; }
  // For work done off the loop's thread: the queue stays valid, refusing,
  // after the loop is gone.
  const std::shared_ptr<post_queue>& posts() const { return posts_; }
  // Descriptors a connection watches besides its own socket (the other
  // attempts of a connect racing the first): their events go to
  // connection::attempt_event(). Returns 0, with errno set, when the poller
  // refused. The connection unwatches each before it closes it, and all of
  // them before it leaves the loop.
  std::uint64_t watch(connection& c, int fd, ready_set want);
  void unwatch(std::uint64_t id);
  // Debug builds: the loop's objects are used only from its thread; a call
  // from another aborts, naming caller (see ASYNCHAT_CHECK_THREAD).
  void check_thread(const char* message, const void* caller) const;
  event_loop& facade() const { return facade_; }
  // The loop is being destroyed: late results are dropped.
  bool destroying() const { return destroying_; }

  // The registry's other side: the connection leaves the loop (its
  // dispatcher is destroyed, or removed). Calls connection::leaving().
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
    connection* c = nullptr;
    // The dispatcher whose connection c is, when the loop owns it.
    std::unique_ptr<dispatcher> owned;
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
    connection* c = nullptr;
    int fd = -1;
  };
  std::unordered_map<std::uint64_t, watched> watched_;
  std::uint64_t next_watch_ = 1;

  // Declared last: destroyed first, while the poller and timers still exist.
  linger_set lingers_;
};

}  // namespace asynchat::detail

#endif  // ASYNCHAT_SRC_LOOP_PORT_H_
