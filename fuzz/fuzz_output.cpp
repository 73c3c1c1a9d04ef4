// Fuzzes the output queue: a script of send() calls (strings, the empty one
// included, producers handing out chunks of varying sizes, null close
// requests) interleaved with write events, against a socket with a small send
// buffer whose peer drains it by varying amounts.
//
// Oracles:
//  - The peer receives exactly the bytes queued before the first null entry,
//    in order, then the end of the stream; without a null entry, everything
//    queued, and the end of the stream only once the channel is destroyed.
//  - handle_close() runs once when the null entry is reached, never otherwise.
//  - Every producer is deleted exactly once: by the channel after more()
//    returned an empty string, or by the channel's destructor while still
//    queued. more() is never called again after it returned an empty string,
//    and no write event pulls more than one chunk.
//  - ac_out_buffer never holds more than 511 bytes plus the largest chunk.
//  - With the socket drained, the channel never stalls: each write event makes
//    progress until the queue is empty or the connection is closed.
//  - Under the input's fault schedule (interrupted, refused and one-byte sends)
//    all of the above still holds; a hard error comes only from a scheduled
//    EPIPE, and after it the peer has received the beginning of what was
//    queued and receives nothing more,
//    handle_close() runs at most once, and every producer is still deleted
//    exactly once.
//
// Input layout (fuzz_input: past the end everything reads as zero):
//   fault block  fuzz_faults.h: faults on send(), fatal EPIPE
//   u8           send buffer: 0 keeps the default, else SO_SNDBUF = v * 64
//   then ops, u8 each, until the input ends (op % 6):
//     0 u16 n            send() a string of n % 2048 bytes
//     1 u16 n, u8 k,     send() a producer of n % 16384 bytes handing out
//       k % 4 + 1 u16    chunks of 1 + v % 4096 bytes, the sizes used in turn
//     2                  send(nullptr)
//     3                  a write event, if the channel is open and writable
//     4 u16 n            the peer reads up to n % 8192 bytes
//     5                  send() the empty string
//   The bytes sent are a running count, so misordering or loss shows.
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "asynchat/asynchat.h"
#include "fuzz_faults.h"
#include "fuzz_input.h"
#include "fuzz_socket.h"

namespace {

// What happened to the producers of one run.
struct producer_log {
  std::size_t created = 0;
  std::set<const producer*> live;
  bool channel_destroying = false;
  // Non-empty chunks handed out during the current write event.
  int chunks_this_event = 0;
  std::size_t largest_chunk = 512;  // simple_producer's
};

class scripted_producer : public producer {
 public:
  scripted_producer(std::string data, std::vector<std::size_t> chunk_sizes, producer_log& log)
      : data_(std::move(data)), chunk_sizes_(std::move(chunk_sizes)), log_(log) {
    ++log_.created;
    log_.live.insert(this);
    for (const std::size_t c : chunk_sizes_) log_.largest_chunk = std::max(log_.largest_chunk, c);
  }
  ~scripted_producer() override {
    FUZZ_CHECK(log_.live.erase(this) == 1, "a producer was deleted twice");
    FUZZ_CHECK(exhausted_ || log_.channel_destroying,
               "a producer was deleted before it ran dry, with the channel alive");
  }

  std::string* more() override {
    FUZZ_CHECK(!exhausted_, "more() was called again after it returned an empty string");
    const std::size_t n =
        std::min(chunk_sizes_[turn_++ % chunk_sizes_.size()], data_.size() - pos_);
    auto* chunk = new std::string(data_, pos_, n);
    pos_ += n;
    if (chunk->empty()) {
      exhausted_ = true;
    } else {
      ++log_.chunks_this_event;
    }
    return chunk;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::vector<std::size_t> chunk_sizes_;
  std::size_t turn_ = 0;
  bool exhausted_ = false;
  producer_log& log_;
};

class output_channel : public async_chat {
 public:
  output_channel(int fd, producer_log& log) : async_chat(fd), log_(log) {}
  ~output_channel() override { log_.channel_destroying = true; }

  void handle_close() override { ++closes; }

  // One write event, as the loop would deliver it.
  void write_event() {
    log_.chunks_this_event = 0;
    handle_write();
    FUZZ_CHECK(log_.chunks_this_event <= 1, "one write event pulled %d chunks",
               log_.chunks_this_event);
    FUZZ_CHECK(ac_out_buffer.size() <= 511 + log_.largest_chunk, "%zu bytes in the output buffer",
               ac_out_buffer.size());
  }

  std::size_t queued_entries() const { return producer_fifo.size(); }
  std::size_t buffered() const { return ac_out_buffer.size(); }

  int closes = 0;

 private:
  producer_log& log_;
};

// One run: the script, then write events with the peer drained until the
// queue is empty or the connection closed, then the channel's destruction.
class output_run {
 public:
  output_run(fuzz_input& in, bool fatal_scheduled) : in_(in), fatal_scheduled_(fatal_scheduled) {
    const std::uint8_t sndbuf = in_.u8();
    if (sndbuf != 0) {
      const int size = sndbuf * 64;
      ::setsockopt(sockets_.ours, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    channel_ = std::make_unique<output_channel>(sockets_.ours, log_);
  }
  output_run(const output_run&) = delete;
  output_run& operator=(const output_run&) = delete;

  void run() {
    while (!in_.empty()) step(in_.u8() % 6);
    finish();
    if (channel_->socket_error() != 0) return after_hard_error();
    const bool ended = !(close_requested_ ? drain_to_end() : drain(SIZE_MAX));
    FUZZ_CHECK(received_ == expected_, "the peer got %zu bytes, %zu expected", received_.size(),
               expected_.size());
    FUZZ_CHECK(ended == close_requested_, "end of stream %s", ended ? "too early" : "missing");
    FUZZ_CHECK(channel_->closes == (close_requested_ ? 1 : 0), "handle_close() ran %d times",
               channel_->closes);
    channel_.reset();
    FUZZ_CHECK(log_.live.empty(), "%zu producers were never deleted", log_.live.size());
    FUZZ_CHECK(!drain_to_end(), "no end of stream after the channel was destroyed");
    FUZZ_CHECK(received_ == expected_, "bytes arrived after the end");
  }

 private:
  void step(int op) {
    switch (op) {
      case 0:
        queue_string(in_.u16() % 2048);
        break;
      case 1:
        queue_producer();
        break;
      case 2:
        close_requested_ = true;
        channel_->close_after_output();
        break;
      case 3:
        // As the loop does: only an open, writable channel gets the event.
        if (channel_->get_fd() >= 0 && channel_->writable()) channel_->write_event();
        break;
      case 4:
        drain(in_.u16() % 8192);
        break;
      default:
        channel_->send(std::string());
        break;
    }
  }

  // The next n bytes of the running count.
  std::string next_bytes(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(counter_++ % 251);
    if (!close_requested_) expected_ += out;
    return out;
  }

  void queue_string(std::size_t n) { channel_->send(next_bytes(n)); }

  void queue_producer() {
    const std::size_t n = in_.u16() % 16384;
    std::vector<std::size_t> sizes(in_.u8() % 4 + 1);
    for (std::size_t& s : sizes) s = 1 + in_.u16() % 4096;
    channel_->send(new scripted_producer(next_bytes(n), sizes, log_));
  }

  // Reads at most limit bytes; false once the stream has ended.
  bool drain(std::size_t limit) { return sockets_.peer_read(limit, &received_); }
  // Reads everything, waiting a little for an end of stream that is due.
  bool drain_to_end() { return sockets_.peer_read_to_end(&received_); }

  // After a hard error: a beginning of the queued bytes arrived, and nothing
  // more does, whatever the channel is asked to do.
  void after_hard_error() {
    FUZZ_CHECK(fatal_scheduled_, "a hard error (errno %d) without a fatal fault scheduled",
               channel_->socket_error());
    drain(SIZE_MAX);
    FUZZ_CHECK(expected_.compare(0, received_.size(), received_) == 0,
               "the %zu bytes received before a hard error are not what was queued",
               received_.size());
    const std::size_t before = received_.size();
    for (int i = 0; i < 4 && channel_->get_fd() >= 0 && channel_->writable(); ++i) {
      channel_->write_event();
    }
    const bool ended = !(channel_->get_fd() < 0 ? drain_to_end() : drain(SIZE_MAX));
    FUZZ_CHECK(received_.size() == before, "%zu bytes were written after a hard error",
               received_.size() - before);
    FUZZ_CHECK(channel_->closes <= (close_requested_ ? 1 : 0), "handle_close() ran %d times",
               channel_->closes);
    FUZZ_CHECK(ended == (channel_->get_fd() < 0), "end of stream %s",
               ended ? "with the socket open" : "missing after close()");
    channel_.reset();
    FUZZ_CHECK(log_.live.empty(), "%zu producers were never deleted", log_.live.size());
  }

  // Write events with the peer kept empty. Every event must take bytes, pull
  // a chunk, drop a dry producer or carry out the close; the bound allows one
  // event per entry and per queued byte, and then some.
  void finish() {
    std::size_t budget = 64 + 2 * (channel_->queued_entries() + counter_);
    while (channel_->get_fd() >= 0 && channel_->writable() && channel_->socket_error() == 0) {
      FUZZ_CHECK(budget-- > 0, "stalled: %zu entries and %zu bytes still queued",
                 channel_->queued_entries(), channel_->buffered());
      drain(SIZE_MAX);
      channel_->write_event();
    }
    FUZZ_CHECK(channel_->get_fd() < 0 || !close_requested_ || channel_->socket_error() != 0,
               "the close request was not carried out");
  }

  fuzz_input& in_;
  bool fatal_scheduled_;
  fuzz_socket_pair sockets_;
  producer_log log_;
  std::unique_ptr<output_channel> channel_;
  std::size_t counter_ = 0;
  bool close_requested_ = false;
  std::string expected_;
  std::string received_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_input in(data, size);
  const fuzz_faults faults(fuzz_fault_schedule(in, "send", "EPIPE"));
  output_run run(in, faults.fatal());
  run.run();
  return 0;
}
