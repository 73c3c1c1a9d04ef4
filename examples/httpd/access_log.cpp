#include "access_log.h"

#include <charconv>
#include <chrono>
#include <initializer_list>

#include <unistd.h>

#include "asynchat/event_loop.h"
#include "asynchat/log_writer.h"
#include "http_date.h"
#include "request.h"

namespace httpd {

asynchat::log_writer& stdout_log() {
  static auto* const writer = new asynchat::log_writer(
      STDOUT_FILENO,
      {"httpd: ", " access log lines dropped (standard output was not read in time)\n"});
  return *writer;
}
namespace {

// How late a line may appear, and how much is gathered before it is handed
// over regardless.
constexpr std::chrono::milliseconds kFlushDelay{100};
constexpr std::size_t kFlushSize = std::size_t{32} * 1024;

constexpr std::string_view kCut = "...";

bool needs_escape(unsigned char u) {
  return u < 0x20 || u >= 0x7f || u == '"' || u == '\\';
}

// Appends the parts, one after the other, as one field in quotes, escaped,
// using at most limit bytes between the quotes; a field that does not fit is
// cut at a whole character or escape and ends with "...". A field with no
// bytes is written as "-".
void append_quoted(std::string* out, std::initializer_list<std::string_view> parts,
                   std::size_t limit) {
  static const char kHex[] = "0123456789ABCDEF";
  std::size_t escaped = 0;
  for (const std::string_view part : parts) {
    for (const char c : part) escaped += needs_escape(static_cast<unsigned char>(c)) ? 4 : 1;
  }
  if (escaped == 0) {
    *out += "\"-\"";
    return;
  }
  // Without room for the whole field, keep room for the cut mark.
  const std::size_t room = escaped <= limit ? limit : limit - kCut.size();
  *out += '"';
  std::size_t used = 0;
  for (const std::string_view part : parts) {
    for (const char c : part) {
      const auto u = static_cast<unsigned char>(c);
      const bool escape = needs_escape(u);
      used += escape ? 4 : 1;
      if (used > room) break;
      if (escape) {
        *out += "\\x";
        *out += kHex[u >> 4];
        *out += kHex[u & 15];
      } else {
        *out += c;
      }
    }
  }
  if (escaped > limit) *out += kCut;
  *out += '"';
}

void append_number(std::string* out, std::uint64_t n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out->append(buf, r.ptr);
}

}  // namespace

void access_log::describe(const parse_result* request, request_fields* out) {
  std::string& text = out->text;
  text.clear();
  if (request == nullptr) {
    text = "\"-\"";
    out->split = text.size();
    text += " \"-\" \"-\"";
    return;
  }
  // The request line as it was sent: its parts are separated by single spaces.
  append_quoted(&text, {request->method, " ", request->target, " ", request->version},
                kMaxRequestField);
  out->split = text.size();
  const std::string* referer = request->find("Referer");
  const std::string* agent = request->find("User-Agent");
  text += ' ';
  append_quoted(&text, {referer != nullptr ? *referer : std::string_view()}, kMaxRefererField);
  text += ' ';
  append_quoted(&text, {agent != nullptr ? *agent : std::string_view()}, kMaxAgentField);
}

void access_log::record(std::string_view peer, const request_fields& fields, int status,
                        std::uint64_t body_bytes) {
  if (quiet_) return;
  const std::string_view text = fields.text;
  pending_ += peer;
  pending_ += " - - ";
  pending_ += clf_now();
  pending_ += ' ';
  pending_ += text.substr(0, fields.split);
  pending_ += ' ';
  append_number(&pending_, static_cast<std::uint64_t>(status));
  pending_ += ' ';
  append_number(&pending_, body_bytes);
  pending_ += text.substr(fields.split);
  pending_ += '\n';
  ++pending_lines_;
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
  stdout_log().write(pending_, pending_lines_);
  pending_.clear();
  pending_lines_ = 0;
}

}  // namespace httpd
