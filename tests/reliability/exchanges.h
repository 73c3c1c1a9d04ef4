// What one load-client connection sends and what it must get back, for the
// two protocols the reliability tests drive: echo lines and HTTP GETs.
//
// An exchange is generated up front from a seed, so every byte the server
// returns can be checked against what it must be: nothing lost, nothing
// reordered, nothing invented. It only judges bytes; the socket belongs to the
// load client (load_client.cpp).
#ifndef ASYNCHAT_TESTS_RELIABILITY_EXCHANGES_H_
#define ASYNCHAT_TESTS_RELIABILITY_EXCHANGES_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>

namespace reliability {

class exchange {
 public:
  virtual ~exchange() = default;
  // Every byte this connection sends, in order.
  const std::string& request() const { return request_; }
  // How much of request() goes out before the client lets the connections
  // run: the part that proves a connection is really being served.
  std::size_t opening_size() const { return opening_size_; }
  // Checks the next bytes from the server. False, with *why set, as soon as
  // they differ from what the server had to send.
  virtual bool receive(const char* data, std::size_t len, std::string* why) = 0;
  // The reply to the opening part has arrived in full.
  virtual bool opened() const = 0;
  // Every reply has arrived in full.
  virtual bool complete() const = 0;
  // Reply bytes checked so far.
  virtual std::size_t verified() const = 0;
  // About how many reply bytes to expect in all: where a fault injected "at a
  // random point of the reply" may fall.
  virtual std::size_t reply_size_hint() const = 0;

 protected:
  std::string request_;
  std::size_t opening_size_ = 0;
};

// Lines of random bytes (any value but '\n', NULs included), each carrying the
// connection and line number and a checksum of itself, ending in LF or CRLF.
// The echo server must return request() unchanged.
std::unique_ptr<exchange> make_echo_exchange(int conn_id, int lines, std::size_t max_payload,
                                             std::mt19937_64& rng);

// The files an HTTP exchange may ask for: URL path (without the leading '/')
// to content.
using file_table = std::map<std::string, std::string>;

// Pipelined HTTP/1.1 GETs for random files of the table, the last one with
// "Connection: close". Every response must be a 200 whose body is the file.
std::unique_ptr<exchange> make_http_exchange(const file_table& files, int requests,
                                             std::mt19937_64& rng);

// FNV-1a, 32 bits: the per-line checksum.
std::uint32_t fnv1a(const char* data, std::size_t len);

}  // namespace reliability

#endif  // ASYNCHAT_TESTS_RELIABILITY_EXCHANGES_H_
