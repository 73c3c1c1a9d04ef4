/*
 * Hands out a response head and then a file's bytes, one chunk per more() call, tracking progress
 * in offset_ until it reaches size_, after which more() returns an empty string.
 */
#include "file_producer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include <unistd.h>

namespace httpd {

file_producer::file_producer(std::string head, int fd, std::uint64_t size)
    : head_(std::move(head)), fd_(fd), size_(size) {}

file_producer::~file_producer() {
  if (fd_ >= 0) ::close(fd_);
}

std::string* file_producer::more() {
  auto chunk = std::make_unique<std::string>(std::move(head_));
  head_.clear();
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, size_ - offset_));
  std::size_t have = 0;
  chunk->resize(chunk->size() + want);
  char* dest = &(*chunk)[chunk->size() - want];
  while (have < want) {
    // pread() may deliver less than asked or be interrupted, so the loop resumes at have; offset_
    // moves only once the chunk is complete.
    const ssize_t n = ::pread(fd_, dest + have, want - have, static_cast<off_t>(offset_ + have));
    if (n > 0) {
      have += static_cast<std::size_t>(n);
    } else if (n == 0) {
      throw std::runtime_error("file shrank while being sent");
    } else if (errno != EINTR) {
      throw std::runtime_error(std::string("reading file: ") + std::strerror(errno));
    }
  }
  offset_ += want;
  return chunk.release();
}

}  // namespace httpd
