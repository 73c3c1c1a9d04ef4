// Payloads in which a lost, repeated or misplaced byte shows, and bytes
// written out the way an expectation reads them.
#ifndef ASYNCHAT_TESTS_SUPPORT_BYTES_H_
#define ASYNCHAT_TESTS_SUPPORT_BYTES_H_

#include <cstddef>
#include <cstdio>
#include <string>

namespace test_support {

// A string of n printable bytes, different at every position modulo a prime,
// so that a lost, repeated or reordered piece shows.
inline std::string pattern(std::size_t n, unsigned seed = 0) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + seed) % 23);
  return out;
}

// n bytes that include zero bytes and every other value; the pattern drifts
// every 251 bytes, so a block lost or repeated at any chunk size is noticed.
inline std::string pattern_bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return out;
}

// Bytes from..from+n of an endless stream in which byte i is i mod 251, for
// a stream written and checked in pieces.
inline std::string stream_slice(std::size_t from, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((from + i) % 251);
  return out;
}

// Bytes as they read in an expectation: \r, \n and NUL escaped, other
// unprintable bytes as \xNN.
inline std::string show(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\0') {
      out += "\\0";
    } else if (c < 0x20 || c > 0x7e) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace test_support

#endif  // ASYNCHAT_TESTS_SUPPORT_BYTES_H_
