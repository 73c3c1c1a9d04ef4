// Test channels for driving async_chat by hand over a socketpair: one that
// exposes the protected buffers and queue, and one that records what the
// application saw as a readable string such as "C(GET x) F C(Ho)".
#ifndef ASYNCHAT_TESTS_CHAT_TEST_CHANNELS_H_
#define ASYNCHAT_TESTS_CHAT_TEST_CHANNELS_H_

#include <sys/ioctl.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <string>

#include "asynchat/asynchat.h"

namespace chat_test {

// Bytes as they read in an expectation: \r, \n and NUL escaped, other
// unprintable bytes as \xNN.
inline std::string show(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\0') {
      out += "\\0";
    } else if (c < 0x20 || c > 0x7e) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

// An async_chat whose protected state the test may read and set.
class inspectable_chat : public async_chat {
 public:
  using async_chat::async_chat;
  std::string& in_buffer() { return ac_in_buffer; }
  std::string& out_buffer() { return ac_out_buffer; }
  std::deque<producer*>& fifo() { return producer_fifo; }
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

// The bytes the kernel holds for reading on fd.
inline int bytes_waiting(int fd) {
  int n = 0;
  if (fd < 0 || ::ioctl(fd, FIONREAD, &n) != 0) return 0;
  return n;
}

// Calls handle_read() until the channel has taken in everything its socket
// holds: one call reads at most 512 bytes.
inline void read_everything(async_chat& ch) {
  do {
    ch.handle_read();
  } while (ch.has_buffered_input() || bytes_waiting(ch.get_fd()) > 0);
}

}  // namespace chat_test

// Producers whose life a test can follow, and payloads in which a lost,
// doubled or misplaced byte shows.

#include <stdexcept>
#include <utility>
#include <vector>

namespace chat_test {

// n bytes that include zero bytes and every other value; the pattern drifts
// every 251 bytes, so a block lost or repeated at any chunk size is noticed.
inline std::string pattern_bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return out;
}

// What a scripted_producer did. It lives in the test, so it can still be read
// after the channel has deleted the producer.
struct producer_tally {
  int more_calls = 0;
  // more() calls after it had returned an empty string; the channel must
  // never make one.
  int calls_after_dry = 0;
  int deletions = 0;
};

// Hands out the given chunks (each non-empty) in order, then empty strings,
// counting into a tally. Setting throw_next makes the next more() throw
// before it hands out anything.
class scripted_producer : public producer {
 public:
  scripted_producer(std::vector<std::string> chunks, producer_tally* tally)
      : chunks_(std::move(chunks)), tally_(tally) {}
  ~scripted_producer() override { ++tally_->deletions; }

  std::string* more() override {
    ++tally_->more_calls;
    if (dry_) ++tally_->calls_after_dry;
    if (throw_next) {
      throw_next = false;
      throw std::runtime_error("scripted_producer: more() failed");
    }
    if (next_ == chunks_.size()) {
      dry_ = true;
      return new std::string;
    }
    return new std::string(chunks_[next_++]);
  }

  bool throw_next = false;

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
  bool dry_ = false;
  producer_tally* tally_;
};

}  // namespace chat_test

#endif  // ASYNCHAT_TESTS_CHAT_TEST_CHANNELS_H_
