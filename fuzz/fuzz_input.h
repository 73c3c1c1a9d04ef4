// Reads a fuzzer's input front to back as small integers and byte strings.
// Past the end everything reads as zero bytes, so every input is a valid
// script and seeds can be written by hand.
#ifndef ASYNCHAT_FUZZ_FUZZ_INPUT_H_
#define ASYNCHAT_FUZZ_FUZZ_INPUT_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

class fuzz_input {
 public:
  fuzz_input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }
  std::uint8_t u8() { return empty() ? 0 : data_[pos_++]; }
  // Little-endian.
  std::uint16_t u16() {
    const std::uint16_t lo = u8();
    return static_cast<std::uint16_t>(lo | (u8() << 8));
  }
  // At most n bytes: fewer when the input ends first.
  std::string bytes(std::size_t n) {
    const std::size_t take = std::min(n, size_ - std::min(pos_, size_));
    std::string out(reinterpret_cast<const char*>(data_) + pos_, take);
    pos_ += take;
    return out;
  }
  std::string rest() { return bytes(size_); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// A broken oracle is a finding: print what was expected and stop the run, so
// that libFuzzer saves the input that caused it.
#define FUZZ_CHECK(cond, ...)                            \
  do {                                                   \
    if (!(cond)) {                                       \
      std::fprintf(stderr, "check failed: %s: ", #cond); \
      std::fprintf(stderr, __VA_ARGS__);                 \
      std::fprintf(stderr, "\n");                        \
      std::abort();                                      \
    }                                                    \
  } while (0)

#endif  // ASYNCHAT_FUZZ_FUZZ_INPUT_H_
