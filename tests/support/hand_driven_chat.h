// Channels for driving async_chat by hand over a raw socket pair, without a
// loop: one that exposes the protected buffers and queue, and one that
// records what the application saw as a readable string such as
// "C(GET x) F C(Ho)".
#ifndef ASYNCHAT_TESTS_SUPPORT_HAND_DRIVEN_CHAT_H_
#define ASYNCHAT_TESTS_SUPPORT_HAND_DRIVEN_CHAT_H_

#include <deque>
#include <functional>
#include <string>

#include "asynchat/asynchat.h"
#include "support/bytes.h"
#include "support/socket_buffers.h"

namespace test_support {

// An async_chat whose protected state the test may read and set.
class inspectable_chat : public async_chat {
 public:
  using async_chat::async_chat;
  std::string& in_buffer() { return ac_in_buffer; }
  std::string& out_buffer() { return ac_out_buffer; }
  asynchat::producer_queue& fifo() { return producer_fifo; }
  void set_flags(bool is_connected, bool is_accepting) {
    connected = is_connected;
    accepting = is_accepting;
  }
  using async_chat::initiate_send;
  using async_chat::refill_buffer;
};

// Logs "C(<piece>)" per collect_incoming_data() and "F" per found_terminator(),
// then runs the optional hook, which may change the terminator or throw.
class recorder : public inspectable_chat {
 public:
  using inspectable_chat::inspectable_chat;

  std::function<void(const std::string&)> on_collect;
  std::function<void()> on_found;

  void collect_incoming_data(const std::string& data) override {
    note("C(" + show(data) + ")");
    if (on_collect) on_collect(data);
  }
  void found_terminator() override {
    note("F");
    if (on_found) on_found();
  }
  // The events since the last call, separated by spaces.
  std::string take_events() {
    std::string out;
    out.swap(events_);
    return out;
  }

 private:
  void note(const std::string& event) {
    if (!events_.empty()) events_ += ' ';
    events_ += event;
  }
  std::string events_;
};

// Calls handle_read() until the channel has taken in everything its socket
// holds: one call reads at most 512 bytes.
inline void read_everything(async_chat& ch) {
  do {
    ch.handle_read();
  } while (ch.has_buffered_input() || bytes_waiting(ch.get_fd()) > 0);
}

}  // namespace test_support

#endif  // ASYNCHAT_TESTS_SUPPORT_HAND_DRIVEN_CHAT_H_
