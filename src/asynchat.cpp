// async_chat itself: the producers, the channel object and its readiness
// answers, the terminator, and handing the socket on.
#include "asynchat/asynchat.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <typeinfo>

#include "check.h"
#include "trace.h"

namespace asynchat {

const std::string async_chat::null_terminator;

// --- producers

simple_producer::simple_producer(const std::string& s) : data(s) {}

std::string* simple_producer::more() {
  const std::size_t chunk = 512;
  auto* out = new std::string(data, 0, std::min(chunk, data.size()));
  if (data.size() > chunk) {
    data.erase(0, chunk);
  } else {
    data.clear();
  }
  return out;
}

// --- the channel object

async_chat::async_chat() {
  set_backlog_probe(&async_chat::queued_bytes);
}

async_chat::async_chat(int fd) : dispatcher(fd) {
  set_backlog_probe(&async_chat::queued_bytes);
}

std::size_t async_chat::queued_bytes(const dispatcher& d) {
  const auto& self = static_cast<const async_chat&>(d);
  std::size_t total = self.ac_out_buffer.size();
  for (const producer* p : self.producer_fifo) {
    if (p == nullptr) continue;
    const std::size_t left = p->bytes_left();
    if (left != producer::kUnknown) total += left;
  }
  return total;
}

std::size_t async_chat::storage_held() const {
  const auto heap = [](const std::string& s) {
    return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
  };
  return heap(ac_in_buffer) + heap(ac_out_buffer) + heap(terminator) + producer_fifo.heap_bytes();
}

async_chat::~async_chat() {
  // Output queued and never written: closing the socket normally would end
  // the stream as if the reply were whole, so the connection is reset.
  const bool output_lost =
      !ac_out_buffer.empty() || std::any_of(producer_fifo.begin(), producer_fifo.end(),
                                            [](producer* p) { return p != nullptr; });
  if (output_lost && get_fd() >= 0) set_abort_on_close();
  // Queued producers belong to the channel; null entries are not producers.
  for (producer* p : producer_fifo) delete p;
}

bool async_chat::readable() {
  ASYNCHAT_TRACE("async_chat::readable() buffer.length(): %d",
                 static_cast<int>(ac_in_buffer.size()));
  return (connected || accepting) &&
         ac_in_buffer.size() < static_cast<std::size_t>(ac_in_buffer_size);
}

bool async_chat::writable() {
  return !ac_out_buffer.empty() || !producer_fifo.empty();
}

void async_chat::set_terminator(const std::string& t) {
  ASYNCHAT_CHECK_CHANNEL_THREAD(
      "async_chat::set_terminator() called from a thread other than its loop's");
  // A longer terminator could leave an overlap of 512 bytes or more buffered,
  // and a channel holding that much is never readable again.
  if (t.size() > static_cast<std::size_t>(ac_in_buffer_size)) {
    throw std::length_error("async_chat::set_terminator: terminator longer than 512 bytes");
  }
  terminator = t;
}

const std::string& async_chat::get_terminator() {
  return terminator;
}

void async_chat::collect_incoming_data(const std::string& /*data*/) {}

void async_chat::found_terminator() {}

// --- handing the socket on

// On a TLS connection the channel's buffers hold plaintext, which must not
// be mixed into the wire bytes handed over: they stay with the channel.
dispatcher::released_socket async_chat::release_socket() {
  ASYNCHAT_CHECK_CHANNEL_THREAD(
      "async_chat::release_socket() called from a thread other than its loop's");
  if (tls_started()) return dispatcher::release_socket();
  std::string input;
  input.swap(ac_in_buffer);
  released_socket out = dispatcher::release_socket();
  if (out.fd < 0) {
    ac_in_buffer.swap(input);
    return out;
  }
  out.unread.insert(0, input);
  out.unsent += ac_out_buffer;
  ac_out_buffer.clear();
  return out;
}

}  // namespace asynchat
