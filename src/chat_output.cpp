// async_chat's output: the queue of producers and the write handler that
// pulls chunks from it into ac_out_buffer (or has the kernel send a file
// region) and offers them to the socket, and STARTTLS, whose output switch
// waits in that queue.
#include "asynchat/asynchat.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <typeinfo>

#include "asynchat/tls.h"
#include "check.h"
#include "trace.h"

namespace asynchat {

namespace {

// From this size on, a chunk handed to an empty output buffer is adopted
// rather than copied.
constexpr std::size_t kAdoptChunk = 4096;

// A refill takes at most this much of a queued string at a time.
constexpr std::size_t kStringChunk = 512;

void erase_front(std::string& buf, std::size_t count) {
  buf.erase(0, std::min(count, buf.size()));
}

// The storage of queued strings, which come and go once per send() of a
// string (a server answering pipelined requests queues thousands a second):
// each thread keeps up to kKept freed ones for its next send()s instead of
// handing every one back to the allocator. Trivially destructible, so that
// it outlives every other object of its thread; entries freed after the
// thread's cache was emptied go straight back to the allocator.
struct entry_cache {
  static constexpr std::size_t kKept = 64;
  struct free_entry {
    free_entry* next;
  };
  free_entry* head = nullptr;
  std::size_t count = 0;
  bool closed = false;
};
thread_local entry_cache t_entries;

// Empties this thread's cache when the thread ends.
struct entry_cache_closer {
  ~entry_cache_closer() {
    t_entries.closed = true;
    while (t_entries.head != nullptr) {
      entry_cache::free_entry* e = t_entries.head;
      t_entries.head = e->next;
      ::operator delete(e);
    }
    t_entries.count = 0;
  }
};

// Under AddressSanitizer every entry comes from the allocator, so that a use
// after free of one is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCacheEntries = false;
#else
constexpr bool kCacheEntries = true;
#endif

// This thread's cache; the closer is registered on first use, so that it
// runs when the thread ends.
entry_cache& entries() {
  thread_local entry_cache_closer closer;
  static_cast<void>(closer);
  return t_entries;
}

void* take_entry(std::size_t size) {
  if (!kCacheEntries) return ::operator new(size);
  entry_cache& cache = entries();
  if (cache.head == nullptr) return ::operator new(size);
  entry_cache::free_entry* e = cache.head;
  cache.head = e->next;
  --cache.count;
  return e;
}

void give_entry(void* p) {
  if (!kCacheEntries || t_entries.closed) return ::operator delete(p);
  entry_cache& cache = entries();
  if (cache.count == entry_cache::kKept) return ::operator delete(p);
  auto* e = static_cast<entry_cache::free_entry*>(p);
  e->next = cache.head;
  cache.head = e;
  ++cache.count;
}

// What send(const std::string&) queues: the copy handed out in chunks of at
// most 512 bytes, as a simple_producer would, but from a read position
// instead of moving the rest of the string to its front per chunk, so that a
// large string costs one copy rather than a move per chunk. No caller ever
// holds it, so no caller can see where the bytes handed out went.
class queued_string final : public producer {
 public:
  explicit queued_string(const std::string& s) : data_(s) {}
  // From the thread's cache of entries (final: every object is this size).
  static void* operator new(std::size_t size) { return take_entry(size); }
  static void operator delete(void* p) { give_entry(p); }
  std::string* more() override {
    const std::size_t n = std::min(kStringChunk, data_.size() - pos_);
    auto* out = new std::string(data_, pos_, n);
    pos_ += n;
    return out;
  }
  std::size_t bytes_left() const override { return data_.size() - pos_; }
  // The refill's fast path: the next chunk straight onto out, no chunk string.
  bool append_chunk(std::string& out) {
    if (pos_ == data_.size()) return false;
    const std::size_t n = std::min(kStringChunk, data_.size() - pos_);
    out.append(data_, pos_, n);
    pos_ += n;
    return true;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

}  // namespace

// Queued by start_tls() behind the output that still goes out in plaintext.
// refill_buffer() recognises it when it reaches the head of the queue:
// everything queued before it has then been accepted by dispatcher::send()
// except what waits in ac_out_buffer, and the output switches to TLS once
// that much more has been accepted. The marker itself does nothing; more()
// hands out nothing.
class async_chat::tls_switch final : public producer {
 public:
  std::string* more() override { return new std::string; }
  std::size_t bytes_left() const override { return 0; }
};

// --- the queue

void producer_queue::make_room() {
  if (head_ > 0) {
    std::copy(begin(), end(), data_);
    head_ = 0;
    return;
  }
  adopt_storage(grown_storage(0), 2 * capacity());
}

void producer_queue::make_room_in_front() {
  const std::size_t room = capacity();
  if (head_ + size_ < room) {
    std::copy_backward(begin(), end(), data_ + room);
    head_ = static_cast<std::uint32_t>(room - size_);
    return;
  }
  adopt_storage(grown_storage(2 * room - size_), 2 * room);
  head_ = static_cast<std::uint32_t>(2 * room - size_);
}

producer** producer_queue::grown_storage(std::size_t front) const {
  // The indexes are 32 bits wide: a queue that long cannot grow further.
  if (2 * capacity() > UINT32_MAX) throw std::bad_alloc();
  auto* bigger = new producer*[2 * capacity()];
  std::copy(begin(), end(), bigger + front);
  return bigger;
}

void producer_queue::adopt_storage(producer** storage, std::size_t capacity) {
  if (data_ != inline_) delete[] data_;
  data_ = storage;
  heap_capacity_ = capacity;
}

void producer_queue::release() {
  if (data_ == inline_) return;
  delete[] data_;
  data_ = inline_;
  // Assigning an entry makes the inline room the union's member again.
  inline_[0] = nullptr;
}

// --- queuing

// The loop is told before the entry is queued: if telling it fails, nothing
// was queued and the caller still owns what it offered.
void async_chat::send(const std::string& data) {
  ASYNCHAT_CHECK_CHANNEL_THREAD("async_chat::send() called from a thread other than its loop's");
  auto p = std::make_unique<queued_string>(data);
  update_interest();
  producer_fifo.push_back(p.get());
  static_cast<void>(p.release());  // the queue owns it now
  note_output_queued(data.size());
}

void async_chat::send(producer* p) {
  ASYNCHAT_CHECK_CHANNEL_THREAD("async_chat::send() called from a thread other than its loop's");
  update_interest();
  producer_fifo.push_back(p);
  const std::size_t left = p != nullptr ? p->bytes_left() : 0;
  note_output_queued(left != producer::kUnknown ? left : 0);
}

void async_chat::handle_write() {
  ASYNCHAT_TRACE("%d: handle_write", fd);
  initiate_send();
}

void async_chat::initiate_send() {
  if (ac_out_buffer.size() < static_cast<std::size_t>(ac_out_buffer_size)) refill_buffer();
  if (head_sends_directly_) {
    head_sends_directly_ = false;
    // The head is the producer that named the region or lent the bytes,
    // unless a derived class changed the queue since refill_buffer().
    producer* head = producer_fifo.empty() ? nullptr : producer_fifo.front();
    if (head == nullptr) return;
    return head_lends_ ? send_lent_bytes(*head) : send_file_region(*head);
  }
  if (!ac_out_buffer.empty() && connected) offer_output();
  // Everything queued is out: the channel may now stay idle for long, and
  // holds no output storage meanwhile.
  if (ac_out_buffer.empty() && producer_fifo.empty()) release_output_storage();
}

void async_chat::offer_output() {
  ASYNCHAT_TRACE("%d: sending %d bytes\n", fd, static_cast<int>(ac_out_buffer.size()));
  const int sent =
      dispatcher::send(ac_out_buffer.data(), static_cast<unsigned int>(ac_out_buffer.size()), 0);
  if (sent > 0) erase_front(ac_out_buffer, static_cast<std::size_t>(sent));
}

void async_chat::release_output_storage() {
  if (ac_out_buffer.capacity() > std::string().capacity()) std::string().swap(ac_out_buffer);
}

void async_chat::refill_buffer() {
  while (!producer_fifo.empty()) {
    producer* head = producer_fifo.front();
    ASYNCHAT_TRACE("popped producer %p\n", static_cast<void*>(head));
    if (head == nullptr) {
      if (!ac_out_buffer.empty()) return;
      ASYNCHAT_TRACE("%d: closing because of NULL in producer fifo\n", fd);
      producer_fifo.pop_front();
      handle_close();
      close();
      return;
    }
    // Strings move without a chunk string to carry them; these exact types
    // name no file region and lend nothing, so they are not asked.
    const std::type_info& kind = typeid(*head);
    if (kind == typeid(queued_string)) {
      if (static_cast<queued_string&>(*head).append_chunk(ac_out_buffer)) return;
    } else if (kind == typeid(simple_producer)) {
      if (refill_from_string(static_cast<simple_producer&>(*head))) return;
    } else if (kind == typeid(tls_switch)) {
      // Everything before the marker is accepted but what waits in the
      // buffer: the output turns to TLS after that much more.
      switch_tls_output_after(ac_out_buffer.size());
    } else if ((ac_out_buffer.empty() && sends_directly(*head)) || take_chunk(*head)) {
      return;
    }
    ASYNCHAT_TRACE("popping fifo\n");
    producer_fifo.pop_front();
    delete head;
  }
}

// The next bytes of a file go from the page cache to the socket when the
// connection can send files, and bytes the producer holds itself from where
// they lie: either way without a chunk. The buffer is empty.
bool async_chat::sends_directly(producer& head) {
  producer::file_region region;
  if (can_send_files() && head.file_region_next(&region) && region.length > 0) {
    region_fd_ = region.fd;
    region_offset_ = region.offset;
    region_length_ = region.length;
    head_sends_directly_ = true;
    head_lends_ = false;
    return true;
  }
  std::string_view lent;
  if (head.lend_next(&lent) && !lent.empty()) {
    head_sends_directly_ = true;
    head_lends_ = true;
    return true;
  }
  return false;
}

bool async_chat::take_chunk(producer& head) {
  std::unique_ptr<std::string> chunk(head.more());
  // A broken producer: the reply it was making cannot be completed, so the
  // channel fails (the loop reports this and closes the connection) rather
  // than send what follows as if the reply were whole.
  if (!chunk) throw std::logic_error("producer::more() returned nullptr");
  if (chunk->empty()) return false;
  // Taking over a large chunk's storage leaves the buffer exactly as
  // appending would, without copying the chunk a second time.
  if (ac_out_buffer.empty() && chunk->size() >= kAdoptChunk) {
    ac_out_buffer.swap(*chunk);
  } else {
    ac_out_buffer.append(*chunk);
  }
  return true;
}

void async_chat::send_file_region(producer& head) {
  const auto offer =
      static_cast<std::size_t>(std::min<std::uint64_t>(region_length_, std::uint64_t{1} << 30));
  ASYNCHAT_TRACE("%d: sending %d bytes\n", fd, static_cast<int>(offer));
  const int sent = dispatcher::send_file(region_fd_, region_offset_, offer);
  if (sent < 0) {
    // The file is shorter than the producer promised, or unreadable: the
    // reply cannot be completed, and must not look complete.
    throw std::runtime_error(std::string("sending a file: ") + std::strerror(errno));
  }
  if (sent > 0) head.file_region_sent(static_cast<std::uint64_t>(sent));
}

void async_chat::send_lent_bytes(producer& head) {
  std::string_view lent;
  if (!head.lend_next(&lent) || lent.empty()) return;
  const auto offer =
      static_cast<unsigned int>(std::min<std::size_t>(lent.size(), std::size_t{1} << 30));
  ASYNCHAT_TRACE("%d: sending %d bytes\n", fd, static_cast<int>(offer));
  const int sent = dispatcher::send(lent.data(), offer, 0);
  head.lent_taken(static_cast<std::size_t>(std::max(sent, 0)));
}

// What more() and the steps after it do for a producer that is exactly a
// simple_producer: the same bytes move into ac_out_buffer (at most 512, or
// none once it is dry), in the same order and with the same traces, but
// without allocating a chunk string to carry them. Returns false when dry.
bool async_chat::refill_from_string(simple_producer& p) {
  if (p.data.empty()) return false;
  const std::size_t chunk = std::min(p.data.size(), kStringChunk);
  ac_out_buffer.append(p.data, 0, chunk);
  p.data.erase(0, chunk);
  return true;
}

// --- STARTTLS: the input switches now, the output behind the queue

bool async_chat::start_tls(const tls_context& context) {
  return start_tls(context, tls_options{});
}

bool async_chat::start_tls(const tls_context& context, const tls_options& options) {
  ASYNCHAT_CHECK_CHANNEL_THREAD(
      "async_chat::start_tls() called from a thread other than its loop's");
  const bool queued = !ac_out_buffer.empty() || !producer_fifo.empty();
  const bool defer = queued && !is_connecting();
  auto marker = defer ? std::make_unique<tls_switch>() : nullptr;
  if (!start_tls_within(context, options, ac_in_buffer, defer)) return false;
  // The rest of the input is the session's now: the read handler's pass
  // ends here.
  ac_in_buffer.clear();
  if (marker) {
    update_interest();
    producer_fifo.push_back(marker.release());
  }
  return true;
}

}  // namespace asynchat
