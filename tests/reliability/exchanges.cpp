/*
 * Builds the bytes one load-test connection sends and judges what comes back, for an echo server
 * and for an HTTP file server. The constructors draw from the caller's random generator and fix
 * the whole request up front. After that, receive() takes the reply in pieces of whatever size the
 * socket gave, in order, and keeps its place between calls. The echo side compares the reply with
 * its own request; the HTTP side switches between head and body for each pipelined GET.
 */
#include "exchanges.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace reliability {

std::uint32_t fnv1a(const char* data, std::size_t len) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < len; ++i) {
    // Without the cast, a byte of 0x80 or more could be sign-extended and disturb the upper 24
    // bits of h too.
    h ^= static_cast<unsigned char>(data[i]);
    h *= 16777619u;
  }
  return h;
}

namespace {

std::string hex8(std::uint32_t v) {
  // Eight digits and the NUL. Zero padding keeps the width fixed (0x2a gives "0000002a"), which
  // line_checks() relies on when it counts back from the line end.
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

// "<body>:<checksum of body>" and the line end.
std::string checked_line(const std::string& body, bool crlf) {
  return body + ":" + hex8(fnv1a(body.data(), body.size())) + (crlf ? "\r\n" : "\n");
}

// Mostly short payloads, now and then one that spans several 512-byte reads.
std::string random_payload(std::size_t max_payload, std::mt19937_64& rng) {
  const bool long_one = rng() % 8 == 0;
  // The + 1 makes the upper bound reachable: 0 to 64 bytes as a rule, 0 to max_payload for about
  // one line in eight.
  const std::size_t len = rng() % ((long_one ? max_payload : 64) + 1);
  std::string s(len, '\0');
  for (char& c : s) {
    c = static_cast<char>(rng() % 256);
    // A newline in the payload would end the line before its checksum. A '\r' may stay, because
    // the checksum stands between it and the line end.
    if (c == '\n') c = '\0';
  }
  return s;
}

// One string is both what is sent and what is expected back. Between calls, everything before pos_
// has been matched, and line_start_ is where the current line begins.
class echo_exchange : public exchange {
 public:
  echo_exchange(int conn_id, int lines, std::size_t max_payload, std::mt19937_64& rng) {
    const std::string tag = std::to_string(conn_id) + ":";
    // A short first line: its echo shows the connection is being served.
    request_ = checked_line(tag + "0:", false);
    opening_size_ = request_.size();
    for (int k = 1; k < lines; ++k) {
      request_ += checked_line(tag + std::to_string(k) + ":" + random_payload(max_payload, rng),
                               rng() % 2 == 0);
    }
  }

  bool receive(const char* data, std::size_t len, std::string* why) override {
    // Clamped so that the comparison stays inside request_. Surplus bytes are reported only after
    // it, so a wrong byte is named first.
    const std::size_t expected = std::min(len, request_.size() - pos_);
    for (std::size_t i = 0; i < expected; ++i) {
      if (data[i] != request_[pos_ + i]) return mismatch(pos_ + i, data[i], why);
    }
    if (expected < len) {
      *why = "echo returned more bytes than were sent";
      return false;
    }
    const std::size_t end = pos_ + len;
    for (; pos_ < end; ++pos_) {
      // line_checks() takes pos_ as the index of the '\n', hence the advance byte by byte.
      if (request_[pos_] == '\n' && !line_checks(why)) return false;
    }
    return true;
  }
  bool opened() const override { return pos_ >= opening_size_; }
  bool complete() const override { return pos_ == request_.size(); }
  std::size_t verified() const override { return pos_; }
  std::size_t reply_size_hint() const override { return request_.size(); }

 private:
  bool mismatch(std::size_t at, char got, std::string* why) const {
    char buf[128];
    std::snprintf(buf, sizeof buf, "echo byte %zu: expected 0x%02x, got 0x%02x", at,
                  static_cast<unsigned char>(request_[at]), static_cast<unsigned char>(got));
    *why = buf;
    return false;
  }
  // The line that ends at pos_ carries the checksum of its body.
  bool line_checks(std::string* why) {
    std::size_t stop = pos_;
    if (stop > line_start_ && request_[stop - 1] == '\r') --stop;
    const std::size_t len = stop - line_start_;
    // The nine bytes are ':' and eight digits. For connection 0 the first line is "0:0:" plus
    // these: stop is 13, the colon is at 4, and the body is the 4 bytes before it.
    bool ok = len >= 9 && request_[stop - 9] == ':';
    if (ok) {
      const std::string sum = hex8(fnv1a(request_.data() + line_start_, len - 9));
      ok = request_.compare(stop - 8, 8, sum) == 0;
    }
    if (!ok) *why = "echoed line at byte " + std::to_string(line_start_) + " fails its checksum";
    line_start_ = pos_ + 1;
    return ok;
  }

  std::size_t pos_ = 0;
  std::size_t line_start_ = 0;
};

// Reads one response after another: a head up to the blank line, then exactly
// Content-Length bytes that must equal the requested file.
class http_exchange : public exchange {
 public:
  // bodies_ keeps pointers into files, so the table must outlive the exchange with its entries
  // unchanged. It must not be empty, since its size is the divisor below.
  http_exchange(const file_table& files, int requests, std::mt19937_64& rng) {
    std::vector<const file_table::value_type*> all;
    for (const auto& f : files) all.push_back(&f);
    for (int i = 0; i < requests; ++i) {
      const auto* file = all[rng() % all.size()];
      request_ += "GET /" + file->first + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      if (i + 1 == requests) request_ += "Connection: close\r\n";
      request_ += "\r\n";
      // Taken after the blank line, so the opening part is a complete GET the server can answer.
      if (i == 0) opening_size_ = request_.size();
      bodies_.push_back(&file->second);
      body_bytes_ += file->second.size();
    }
  }

  bool receive(const char* data, std::size_t len, std::string* why) override {
    // The helpers report failure by filling why, so text left in it would read as an error.
    why->clear();
    while (len > 0) {
      // Checked on each pass, because one piece may end the last response and carry more; the
      // helpers index bodies_ without a check.
      if (index_ == bodies_.size()) {
        *why = "bytes after the last response";
        return false;
      }
      const std::size_t used = in_body_ ? take_body(data, len, why) : take_head(data, len, why);
      if (!why->empty()) return false;
      data += used;
      len -= used;
      verified_ += used;
    }
    return true;
  }
  bool opened() const override { return index_ >= 1; }
  bool complete() const override { return index_ == bodies_.size(); }
  std::size_t verified() const override { return verified_; }
  std::size_t reply_size_hint() const override { return body_bytes_; }

 private:
  static constexpr std::size_t kMaxHead = 16 * 1024;

  std::size_t take_head(const char* data, std::size_t len, std::string* why) {
    const std::size_t old = head_.size();
    head_.append(data, std::min(len, kMaxHead));
    // The blank line may be split between pieces, so the search backs up three bytes. With 100
    // bytes held, ending in "\r\n\r", and "\n" arriving, it starts at 97, finds end = 97 and
    // returns 101 - 100 = 1 byte used.
    const std::size_t end = head_.find("\r\n\r\n", old >= 3 ? old - 3 : 0);
    if (end == std::string::npos) {
      if (head_.size() > kMaxHead) *why = "response head larger than 16 KiB";
      return len;
    }
    // Cuts off body bytes that came in with the head; the return value leaves them out too, so
    // take_body() gets them next.
    head_.resize(end + 4);
    if (!check_head(why)) return 0;
    in_body_ = true;
    body_pos_ = 0;
    // An empty body brings no bytes to trigger take_body(), so a last response of this kind would
    // otherwise never count as complete.
    if (bodies_[index_]->empty()) next_response();
    return end + 4 - old;
  }

  std::size_t take_body(const char* data, std::size_t len, std::string* why) {
    const std::string& body = *bodies_[index_];
    // Stops at the end of this body; what follows belongs to the next head.
    const std::size_t n = std::min(len, body.size() - body_pos_);
    if (std::memcmp(data, body.data() + body_pos_, n) != 0) {
      *why = "response " + std::to_string(index_) + " body differs from the file near byte " +
             std::to_string(body_pos_);
      return 0;
    }
    body_pos_ += n;
    if (body_pos_ == body.size()) next_response();
    return n;
  }

  bool check_head(std::string* why) {
    const std::string first_line = head_.substr(0, head_.find("\r\n"));
    if (first_line.rfind("HTTP/1.1 200 ", 0) != 0) {
      *why = "response " + std::to_string(index_) + ": " + first_line;
      return false;
    }
    const long length = content_length();
    // The -1 for an absent field equals no file size, so that case fails here as well.
    if (length != static_cast<long>(bodies_[index_]->size())) {
      *why = "response " + std::to_string(index_) + ": Content-Length " + std::to_string(length) +
             " for a file of " + std::to_string(bodies_[index_]->size()) + " bytes";
      return false;
    }
    return true;
  }

  // The Content-Length field of head_, or -1.
  long content_length() const {
    // Starting at the first CRLF skips the status line. The CRLF that ends head_ stops the loop,
    // as nothing follows it.
    for (std::size_t at = head_.find("\r\n"); at + 2 < head_.size();
         at = head_.find("\r\n", at + 2)) {
      const char* line = head_.c_str() + at + 2;
      if (strncasecmp(line, "content-length:", 15) == 0) return std::strtol(line + 15, nullptr, 10);
    }
    return -1;
  }

  void next_response() {
    ++index_;
    in_body_ = false;
    head_.clear();
  }

  std::vector<const std::string*> bodies_;
  std::size_t index_ = 0;
  std::string head_;
  bool in_body_ = false;
  std::size_t body_pos_ = 0;
  std::size_t verified_ = 0;
  // Bodies only, whereas verified_ counts head bytes too and so ends up larger.
  std::size_t body_bytes_ = 0;
};

}  // namespace

std::unique_ptr<exchange> make_echo_exchange(int conn_id, int lines, std::size_t max_payload,
                                             std::mt19937_64& rng) {
  return std::make_unique<echo_exchange>(conn_id, lines, max_payload, rng);
}

std::unique_ptr<exchange> make_http_exchange(const file_table& files, int requests,
                                             std::mt19937_64& rng) {
  return std::make_unique<http_exchange>(files, requests, rng);
}

}  // namespace reliability
