// The buffers the io_uring backend receives into: one provided-buffer ring
// (IORING_REGISTER_PBUF_RING) per ring, kCount buffers of kSize bytes in one
// mapping. The kernel takes a buffer from the ring for each receive that
// completes with bytes; when none is there the receive ends with -ENOBUFS
// and the socket falls back to readiness. The ring holds only as many
// buffers as receives are in flight, taken from a stack of free ones, most
// recently freed first: the same few buffers serve over and over, so pages
// are touched (and stay resident) only for as many buffers as were ever in
// use at once, not for the whole mapping. Internal; io_uring_poller.cpp
// only.
#ifndef ASYNCHAT_SRC_RING_BUFFERS_H_
#define ASYNCHAT_SRC_RING_BUFFERS_H_

#include <liburing.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace asynchat::detail {

class ring_buffers {
 public:
  // The per-loop bound: kCount x kSize bytes (16 MiB), whatever the number
  // of connections.
  static constexpr unsigned kCount = 4096;
  static constexpr std::size_t kSize = 4096;
  // The buffer group receives select from.
  static constexpr unsigned short kGroup = 0;

  ring_buffers() = default;
  ring_buffers(const ring_buffers&) = delete;
  ring_buffers& operator=(const ring_buffers&) = delete;
  ~ring_buffers() { unmap(); }

  // Registers the buffers with ring; false (nothing registered) when the
  // kernel has no provided-buffer rings.
  bool start(io_uring& ring) {
    const std::size_t ring_bytes = kCount * sizeof(io_uring_buf);
    void* head = ::mmap(nullptr, ring_bytes + kCount * kSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (head == MAP_FAILED) return false;
    map_ = head;
    ring_ = static_cast<io_uring_buf_ring*>(head);
    data_ = static_cast<char*>(head) + ring_bytes;
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<std::uintptr_t>(ring_);
    reg.ring_entries = kCount;
    reg.bgid = kGroup;
    if (io_uring_register_buf_ring(&ring, &reg, 0) != 0) {
      unmap();
      return false;
    }
    io_uring_buf_ring_init(ring_);
    free_.reserve(kCount);
    for (unsigned i = kCount; i > 0; --i) free_.push_back(static_cast<std::uint16_t>(i - 1));
    return true;
  }
  bool on() const { return ring_ != nullptr; }

  char* at(std::uint16_t id) const { return data_ + std::size_t{id} * kSize; }
  // A receive was armed: the ring gets a buffer for it, unless one that an
  // earlier receive left unused is still there.
  void receive_armed() {
    ++in_flight_;
    if (stocked_ >= in_flight_ || free_.empty()) return;
    io_uring_buf_ring_add(ring_, at(free_.back()), kSize, free_.back(),
                          io_uring_buf_ring_mask(kCount), 0);
    io_uring_buf_ring_advance(ring_, 1);
    free_.pop_back();
    ++stocked_;
  }
  // A receive ended; took_buffer: the kernel took one from the ring for it.
  void receive_ended(bool took_buffer) {
    if (in_flight_ > 0) --in_flight_;
    if (took_buffer && stocked_ > 0) --stocked_;
  }
  // Buffer id's bytes are taken: it is free again.
  void give_back(std::uint16_t id) { free_.push_back(id); }

 private:
  void unmap() {
    if (map_ != nullptr) ::munmap(map_, kCount * sizeof(io_uring_buf) + kCount * kSize);
    map_ = nullptr;
    ring_ = nullptr;
  }

  void* map_ = nullptr;
  io_uring_buf_ring* ring_ = nullptr;
  char* data_ = nullptr;
  // Free buffers, the most recently freed last.
  std::vector<std::uint16_t> free_;
  // Buffers in the ring, and receives in flight.
  unsigned stocked_ = 0;
  unsigned in_flight_ = 0;
};

}  // namespace asynchat::detail

#endif  // ASYNCHAT_SRC_RING_BUFFERS_H_
