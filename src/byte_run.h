// byte_run: bytes on the heap with a read position, for the connection's
// buffers that are empty most of their life (the read-ahead lease's spill,
// the gathered output). It is one pointer, null whenever no byte is held:
// the storage goes back as soon as the last byte is consumed, so an idle
// connection pays eight bytes for each such buffer and no heap memory. The
// capacity and the read and write positions live in front of the bytes.
// Internal; used on one thread at a time.
#ifndef ASYNCHAT_SRC_BYTE_RUN_H_
#define ASYNCHAT_SRC_BYTE_RUN_H_

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace asynchat::detail {

class byte_run {
 public:
  byte_run() = default;
  ~byte_run() { release(); }
  byte_run(const byte_run&) = delete;
  byte_run& operator=(const byte_run&) = delete;

  bool empty() const { return run_ == nullptr; }
  std::size_t size() const { return run_ == nullptr ? 0 : run_->end - run_->pos; }
  // The unread bytes, size() of them; valid until the run next changes.
  const char* data() const { return run_ == nullptr ? nullptr : run_->bytes() + run_->pos; }
  std::string_view view() const { return {data(), size()}; }
  // The heap bytes held (capacity and header), for tests and accounting.
  std::size_t heap_bytes() const { return run_ == nullptr ? 0 : sizeof(header) + run_->capacity; }

  // Appends len bytes after the unread ones. Throws std::bad_alloc, leaving
  // the run as it was, when it cannot grow.
  void append(const char* buf, std::size_t len);
  // Puts the bytes in front of the unread ones; the same on failure.
  void prepend(std::string_view bytes);
  // Hands out the first n unread bytes (at most all of them); the storage
  // goes back with the last one.
  void consume(std::size_t n) {
    if (run_ == nullptr) return;
    run_->pos += std::min(n, run_->end - run_->pos);
    if (run_->pos == run_->end) release();
  }
  // Every unread byte, handed over; nothing is held after.
  std::string take();
  // Drops every byte and gives the storage back.
  void release();

 private:
  struct header {
    std::size_t capacity;
    std::size_t pos;
    std::size_t end;
    char* bytes() { return reinterpret_cast<char*>(this + 1); }
    const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
  };
  // A run of room for at least need bytes, holding the unread bytes of this
  // one at offset front (room left before them for a prepend).
  header* regrown(std::size_t need, std::size_t front) const;

  header* run_ = nullptr;
};

}  // namespace asynchat::detail

#endif  // ASYNCHAT_SRC_BYTE_RUN_H_
