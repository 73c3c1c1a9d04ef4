// A producer that streams one response: its head, then an open file's bytes
// in large chunks read with pread(), so that a file of any size is sent
// without ever being held in memory. The channel asks for the next chunk only
// once the socket has taken most of the previous one.
#ifndef ASYNCHAT_EXAMPLES_HTTPD_FILE_PRODUCER_H_
#define ASYNCHAT_EXAMPLES_HTTPD_FILE_PRODUCER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "asynchat/asynchat.h"

namespace httpd {

class file_producer : public producer {
 public:
  // The most file bytes one more() reads.
  static constexpr std::size_t kChunkSize = 64 * 1024;

  // Sends head, then the first size bytes of fd. Takes ownership of fd.
  file_producer(std::string head, int fd, std::uint64_t size);
  ~file_producer() override;
  file_producer(const file_producer&) = delete;
  file_producer& operator=(const file_producer&) = delete;

  // The head together with the first chunk (one write for a small file),
  // then one chunk per call. Throws std::runtime_error if the file ends
  // before size bytes: the head already promised them, so the connection
  // must not carry on as if the response were complete (the event loop
  // reports the exception and closes the channel).
  std::string* more() override;

 private:
  std::string head_;
  int fd_;
  std::uint64_t offset_ = 0;
  const std::uint64_t size_;
};

}  // namespace httpd

#endif  // ASYNCHAT_EXAMPLES_HTTPD_FILE_PRODUCER_H_
