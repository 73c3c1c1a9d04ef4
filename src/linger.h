// Lingering closes: a connected socket closed without an error is handed to
// the loop, which writes the output the channel had already accepted, shuts
// down the sending side, and reads and discards what the peer still sends
// until the peer ends its stream. Closing at once with unread input would
// make the kernel send a reset, which can destroy a reply still in flight.
//
// The timeout measures progress, not time since the close: a linger ends
// only after a whole period in which the peer took no byte (neither more of
// the pending bytes nor anything from the kernel's send queue). Giving up
// with accepted bytes still in user space resets the connection, so that the
// peer sees a failure instead of a reply cut short that ends like a whole
// one. Internal.
#ifndef ASYNCHAT_SRC_LINGER_H_
#define ASYNCHAT_SRC_LINGER_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "poller.h"
#include "timer_queue.h"

namespace asynchat::detail {

// How a socket leaves its dispatcher: closed now (not connected, or after a
// hard error), gracefully (deliver accepted output, then linger), or with a
// reset (accepted output can no longer be delivered).
enum class close_mode : unsigned char { now, graceful, reset };

class linger_set {
 public:
  // Poller tags of lingering sockets have this bit set.
  static constexpr std::uint64_t kTagBit = std::uint64_t{1} << 63;

  linger_set(poller& p, timer_queue& timers) : poller_(p), timers_(timers) {}
  // Closes what is left, resetting the connections whose bytes are unsent.
  ~linger_set();
  linger_set(const linger_set&) = delete;
  linger_set& operator=(const linger_set&) = delete;

  // Takes over fd with the bytes it still has to write. peer_done: the peer
  // has already ended its stream.
  void start(int fd, bool peer_done, std::string pending);
  // An event for a tag with kTagBit set.
  void on_event(std::uint64_t tag, ready_set events);

  void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }
  // For a loop shutting down: ends the lingers whose bytes have all been
  // taken by the peer (nothing left here or in the kernel's send queue).
  void close_delivered();
  // Ends every linger now, resetting those with bytes still unsent.
  void end_all();
  std::size_t size() const { return entries_.size(); }

 private:
  struct entry {
    int fd = -1;
    std::string pending;
    std::size_t pos = 0;
    std::uint64_t timer = 0;
    bool shut = false;
    bool peer_done = false;
    // What the peer had taken when the timeout was last armed.
    std::size_t pos_at_arm = 0;
    std::size_t kernel_unsent_at_arm = 0;
    bool unsent() const { return pos < pending.size(); }
  };

  static ready_set interest(const entry& e);
  static bool write_pending(entry& e);
  static std::size_t kernel_unsent(const entry& e);
  static void drain_input(entry& e, bool* failed);
  void arm_timeout(std::uint64_t id, entry& e);
  void timed_out(std::uint64_t id);
  void end(std::uint64_t id, bool reset);

  poller& poller_;
  timer_queue& timers_;
  std::unordered_map<std::uint64_t, entry> entries_;
  std::uint64_t next_id_ = 1;
  std::chrono::milliseconds timeout_{5000};
};

}  // namespace asynchat::detail

#endif  // ASYNCHAT_SRC_LINGER_H_
