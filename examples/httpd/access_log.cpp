#include "access_log.h"

#include <chrono>
#include <cstdio>

#include "asynchat/event_loop.h"

namespace httpd {
namespace {

// How late a line may appear, and how much is gathered before it is written
// regardless.
constexpr std::chrono::milliseconds kFlushDelay{100};
constexpr std::size_t kFlushSize = std::size_t{32} * 1024;

void append_escaped(std::string* out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') {
      *out += "\\x";
      *out += kHex[u >> 4];
      *out += kHex[u & 15];
    } else {
      *out += c;
    }
  }
}

}  // namespace

void access_log::record(std::string_view peer, std::string_view request_line, int status,
                        std::uint64_t body_bytes) {
  if (quiet_) return;
  pending_ += peer;
  pending_ += " \"";
  append_escaped(&pending_, request_line);
  pending_ += "\" ";
  pending_ += std::to_string(status);
  pending_ += ' ';
  pending_ += std::to_string(body_bytes);
  pending_ += '\n';
  if (loop_ == nullptr || pending_.size() >= kFlushSize) {
    flush();
  } else {
    schedule_flush();
  }
}

void access_log::schedule_flush() {
  if (flush_scheduled_) return;
  flush_scheduled_ = true;
  loop_->call_after(kFlushDelay, [this] {
    flush_scheduled_ = false;
    flush();
  });
}

void access_log::flush() {
  if (pending_.empty()) return;
  flockfile(stdout);
  std::fwrite(pending_.data(), 1, pending_.size(), stdout);
  std::fflush(stdout);
  funlockfile(stdout);
  pending_.clear();
}

}  // namespace httpd
