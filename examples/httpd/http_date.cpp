#include "http_date.h"

#include <cstdint>
#include <cstdio>

namespace httpd {
namespace {

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The IMF-fixdate of t into buf (at least 30 bytes); returns its length.
int format_fixdate(std::time_t t, char* buf, std::size_t size) {
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr)
    return std::snprintf(buf, size, "Thu, 01 Jan 1970 00:00:00 GMT");
  return std::snprintf(buf, size, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                       tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                       tm.tm_sec);
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian), after
// Howard Hinnant's days_from_civil: no table, no time zone, no locale.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// A cursor over the date text; every reader returns false at the first byte
// that does not fit, and the cursor is then of no further use.
class reader {
 public:
  explicit reader(std::string_view s) : s_(s) {}

  bool at_end() const { return pos_ == s_.size(); }
  bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool literal(std::string_view text) {
    if (s_.substr(pos_, text.size()) != text) return false;
    pos_ += text.size();
    return true;
  }
  // Exactly count digits.
  bool digits(int count, int* value) {
    *value = 0;
    for (int i = 0; i < count; ++i, ++pos_) {
      if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return false;
      *value = *value * 10 + (s_[pos_] - '0');
    }
    return true;
  }
  // A day name: three letters, or a full name before a comma (RFC 850).
  bool day_name() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() &&
           ((s_[pos_] >= 'a' && s_[pos_] <= 'z') || (s_[pos_] >= 'A' && s_[pos_] <= 'Z'))) {
      ++pos_;
    }
    return pos_ - start >= 3 && pos_ - start <= 9;
  }
  // Jan..Dec as 1..12.
  bool month(int* value) {
    for (int m = 0; m < 12; ++m) {
      if (literal(kMonths[m])) {
        *value = m + 1;
        return true;
      }
    }
    return false;
  }
  // hh:mm:ss
  bool time_of_day(int* h, int* m, int* s) {
    return digits(2, h) && literal(":") && digits(2, m) && literal(":") && digits(2, s);
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string imf_fixdate(std::time_t t) {
  char buf[64];
  const int n = format_fixdate(t, buf, sizeof buf);
  return std::string(buf, static_cast<std::size_t>(n));
}

void append_imf_fixdate(std::string* out, std::time_t t) {
  char buf[64];
  const int n = format_fixdate(t, buf, sizeof buf);
  out->append(buf, static_cast<std::size_t>(n));
}

const std::string& http_now() {
  // Each worker thread answers thousands of requests a second; the date
  // changes once a second.
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    cached_second = now;
    cached = imf_fixdate(now);
  }
  return cached;
}

const std::string& clf_now() {
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    cached_second = now;
    std::tm tm{};
    char buf[64] = "[01/Jan/1970:00:00:00 +0000]";
    if (gmtime_r(&now, &tm) != nullptr) {
      std::snprintf(buf, sizeof buf, "[%02d/%s/%04d:%02d:%02d:%02d +0000]", tm.tm_mday,
                    kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    cached = buf;
  }
  return cached;
}

bool parse_http_date(std::string_view text, std::time_t* t) {
  reader r(text);
  int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (!r.day_name()) return false;
  if (r.literal(", ")) {
    if (!r.digits(2, &day)) return false;
    if (r.literal(" ")) {
      // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
      if (!r.month(&month) || !r.literal(" ") || !r.digits(4, &year)) return false;
    } else {
      // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT". A two-digit year is read
      // as the nearest one not in the far future: 70..99 as 19xx.
      if (!r.literal("-") || !r.month(&month) || !r.literal("-") || !r.digits(2, &year)) {
        return false;
      }
      year += year >= 70 ? 1900 : 2000;
    }
    if (!r.literal(" ") || !r.time_of_day(&hour, &minute, &second) || !r.literal(" GMT")) {
      return false;
    }
  } else {
    // asctime: "Sun Nov  6 08:49:37 1994", the day padded with a space.
    if (!r.literal(" ") || !r.month(&month) || !r.literal(" ")) return false;
    if (r.peek(' ')) {
      r.literal(" ");
      if (!r.digits(1, &day)) return false;
    } else if (!r.digits(2, &day)) {
      return false;
    }
    if (!r.literal(" ") || !r.time_of_day(&hour, &minute, &second) || !r.literal(" ") ||
        !r.digits(4, &year)) {
      return false;
    }
  }
  if (!r.at_end() || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
  const std::int64_t days =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const std::int64_t seconds = std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second;
  *t = static_cast<std::time_t>(days * 86400 + seconds);
  return true;
}

}  // namespace httpd
