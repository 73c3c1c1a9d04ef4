// The buffers the io_uring backend receives into: one provided-buffer ring
// (IORING_REGISTER_PBUF_RING) per ring, up to kCount buffers of kSize bytes
// in one mapping. The kernel takes a buffer from the ring for each receive
// that completes with bytes; when none is there the receive ends with
// -ENOBUFS and the socket falls back to readiness.
//
// The ring holds as many buffers as receives are in flight (one each, so
// that a batch in which every connection's receive completes finds a buffer
// for each), taken from a stack of free ones, most recently freed first: the
// same buffers serve over and over, so pages are touched (and stay
// resident) only for as many buffers as were ever in use at once. The
// mapping is reserved, not committed: a loop with 50 connections touches
// about 50 buffers of its 64 MiB.
//
// Memory comes back two ways. Buffers that stay at the bottom of the free
// stack for kTrimEvery waits are given back to the kernel (MADV_DONTNEED).
// Buffers left in the ring by receives that ended without one (the peers
// went, the receives were cancelled) cannot be taken back while the kernel
// may select them; once no receive is in flight and kResetAt or more are
// left there, the ring is unregistered and registered again empty, and they
// go the same way. Internal; io_uring_poller.cpp only.
#ifndef ASYNCHAT_SRC_RING_BUFFERS_H_
#define ASYNCHAT_SRC_RING_BUFFERS_H_

#include <liburing.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace asynchat::detail {

class ring_buffers {
 public:
  // The per-loop bound: kCount x kSize bytes (64 MiB), whatever the number
  // of connections; a loop with more receives in flight than kCount has the
  // rest fall back to readiness. kCount is the kernel's limit on a
  // provided-buffer ring's size over two, and a power of two as it must be.
  static constexpr unsigned kCount = 16384;
  static constexpr std::size_t kSize = 4096;
  // The buffer group receives select from.
  static constexpr unsigned short kGroup = 0;
  // Buffers left in the ring with no receive in flight that are worth a
  // re-registration to give back (1 MiB).
  static constexpr unsigned kResetAt = 256;
  // Waits between two looks at the free stack's cold bottom.
  static constexpr unsigned kTrimEvery = 4096;

  ring_buffers() = default;
  ring_buffers(const ring_buffers&) = delete;
  ring_buffers& operator=(const ring_buffers&) = delete;
  ~ring_buffers() { unmap(); }

  // Registers the buffers with ring; false (nothing registered) when the
  // kernel has no provided-buffer rings.
  bool start(io_uring& ring) {
    void* head = ::mmap(nullptr, kMapBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (head == MAP_FAILED) return false;
    map_ = head;
    ring_ = static_cast<io_uring_buf_ring*>(head);
    data_ = static_cast<char*>(head) + kRingBytes;
    if (!register_ring(ring)) {
      unmap();
      return false;
    }
    in_ring_.assign(kCount, false);
    free_.reserve(kCount);
    for (unsigned i = kCount; i > 0; --i) free_.push_back(static_cast<std::uint16_t>(i - 1));
    cold_ = low_ = free_.size();
    return true;
  }
  bool on() const { return ring_ != nullptr; }

  char* at(std::uint16_t id) const { return data_ + std::size_t{id} * kSize; }
  // A receive was armed: the ring gets a buffer for it, unless one that an
  // earlier receive left unused is still there.
  void receive_armed() {
    ++in_flight_;
    if (stocked_ >= in_flight_ || free_.empty()) return;
    const std::uint16_t id = free_.back();
    io_uring_buf_ring_add(ring_, at(id), kSize, id, io_uring_buf_ring_mask(kCount), 0);
    io_uring_buf_ring_advance(ring_, 1);
    free_.pop_back();
    low_ = std::min(low_, free_.size());
    cold_ = std::min(cold_, free_.size());
    in_ring_[id] = true;
    ++stocked_;
  }
  // A receive's last completion, with its flags: whether (and which) buffer
  // the kernel took from the ring for it.
  void receive_ended(std::uint32_t flags) {
    if (in_flight_ > 0) --in_flight_;
    if ((flags & IORING_CQE_F_BUFFER) == 0) return;
    in_ring_[flags >> IORING_CQE_BUFFER_SHIFT] = false;
    if (stocked_ > 0) --stocked_;
  }
  // Buffer id's bytes are taken: it is free again.
  void give_back(std::uint16_t id) { free_.push_back(id); }

  // Before each wait: gives back what the loop no longer uses (see above).
  void tidy(io_uring& ring) {
    if (in_flight_ == 0 && stocked_ >= kResetAt) empty_ring(ring);
    if (++waits_ < kTrimEvery) return;
    waits_ = 0;
    trim_cold();
  }

  // For tests: buffers in the ring now.
  unsigned stocked() const { return stocked_; }

 private:
  static constexpr std::size_t kRingBytes = kCount * sizeof(io_uring_buf);
  static constexpr std::size_t kMapBytes = kRingBytes + kCount * kSize;

  bool register_ring(io_uring& ring) {
    io_uring_buf_ring_init(ring_);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<std::uintptr_t>(ring_);
    reg.ring_entries = kCount;
    reg.bgid = kGroup;
    return io_uring_register_buf_ring(&ring, &reg, 0) == 0;
  }

  // With no receive in flight nothing can select a buffer: the ring is
  // dropped and made again empty, and what it held is free (and cold).
  void empty_ring(io_uring& ring) {
    io_uring_unregister_buf_ring(&ring, kGroup);
    std::vector<std::uint16_t> left;
    for (unsigned id = 0; id < kCount; ++id) {
      if (!in_ring_[id]) continue;
      in_ring_[id] = false;
      left.push_back(static_cast<std::uint16_t>(id));
    }
    stocked_ = 0;
    release(left);
    // Below the hot part of the stack, already given back.
    free_.insert(free_.begin() + static_cast<std::ptrdiff_t>(cold_), left.begin(), left.end());
    cold_ += left.size();
    low_ = std::max(low_, cold_);
    // Refused (no memory): receives end with -ENOBUFS and fall back to
    // readiness, and each socket in time stops asking.
    register_ring(ring);
  }

  // The buffers at the bottom of the free stack that no receive took since
  // the last look are given back; the next look starts from what is left.
  void trim_cold() {
    if (low_ > cold_) {
      std::vector<std::uint16_t> cold(free_.begin() + static_cast<std::ptrdiff_t>(cold_),
                                      free_.begin() + static_cast<std::ptrdiff_t>(low_));
      release(cold);
      cold_ = low_;
    }
    low_ = free_.size();
  }

  // Gives the pages of ids back to the kernel, contiguous runs at a time.
  void release(std::vector<std::uint16_t> ids) const {
    std::sort(ids.begin(), ids.end());
    for (std::size_t i = 0; i < ids.size();) {
      std::size_t end = i + 1;
      while (end < ids.size() && ids[end] == ids[end - 1] + 1) ++end;
      ::madvise(at(ids[i]), (end - i) * kSize, MADV_DONTNEED);
      i = end;
    }
  }

  void unmap() {
    if (map_ != nullptr) ::munmap(map_, kMapBytes);
    map_ = nullptr;
    ring_ = nullptr;
  }

  void* map_ = nullptr;
  io_uring_buf_ring* ring_ = nullptr;
  char* data_ = nullptr;
  // Free buffers, the most recently freed last. Those below cold_ were
  // given back to the kernel and not touched since; none below low_ was
  // taken since the last trim.
  std::vector<std::uint16_t> free_;
  std::size_t cold_ = 0;
  std::size_t low_ = 0;
  // By buffer id: in the ring, not yet taken by the kernel.
  std::vector<bool> in_ring_;
  // Buffers in the ring, and receives in flight.
  unsigned stocked_ = 0;
  unsigned in_flight_ = 0;
  unsigned waits_ = 0;
};

}  // namespace asynchat::detail

#endif  // ASYNCHAT_SRC_RING_BUFFERS_H_
