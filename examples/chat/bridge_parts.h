// The parts of the chat servers' bridge (room_bridge.h) that need no
// connection: the message one server publishes for the others, the check of
// each server's message numbers, and the bound on what the others may send.
//
// A message is one line of text, fields apart by single spaces:
//
//   chat1 INSTANCE NUMBER SERVER KIND NICK [TEXT]
//
// INSTANCE is 16 hex digits drawn when the server process starts: it tells
// a server its own messages, which Redis hands back to it like everyone
// else's, and apart from another process that has the same name. NUMBER
// counts that process's messages from 1, so that a receiver can tell
// (sequence_check) how many of them it missed, wherever they were lost.
// SERVER and NICK have a nickname's form (chat_room::valid_name()); KIND is
// say, join, left or dropped; TEXT, for say alone, is the line, at most
// chat_member::max_line bytes. Whatever came from Redis is checked against
// all of this before anything of it reaches a member, and its text is
// masked again (chat_member::printable()).
//
// Threads: none; each object is used by one thread at a time.
#ifndef ASYNCHAT_EXAMPLES_CHAT_BRIDGE_PARTS_H_
#define ASYNCHAT_EXAMPLES_CHAT_BRIDGE_PARTS_H_

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chat_room.h"

namespace chat_bridge {

enum class kind { say, join, left, dropped };

struct relay_message {
  std::string instance;
  std::uint64_t number = 0;
  std::string server;
  kind what = kind::say;
  std::string nick;
  std::string text;  // for kind::say
};

// The longest message accepted: the longest line and room for the rest.
constexpr std::size_t max_message = chat_member::max_line + 128;
constexpr std::size_t instance_digits = 16;

inline const char* kind_name(kind k) {
  switch (k) {
    case kind::say:
      return "say";
    case kind::join:
      return "join";
    case kind::left:
      return "left";
    case kind::dropped:
      return "dropped";
  }
  return "?";
}

inline std::string encode(const relay_message& m) {
  std::string out = "chat1 " + m.instance + " " + std::to_string(m.number) + " " + m.server + " " +
                    kind_name(m.what) + " " + m.nick;
  if (m.what == kind::say) out += " " + m.text;
  return out;
}

namespace detail {

inline bool is_instance(const std::string& s) {
  return s.size() == instance_digits && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A decimal number from 1 to 2^64 - 1, without a sign or leading zeros.
inline bool parse_number(const std::string& s, std::uint64_t* out) {
  if (s.empty() || s.size() > 20 || s[0] == '0') return false;
  std::uint64_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return false;
    n = n * 10 + digit;
  }
  *out = n;
  return true;
}

inline bool parse_kind(const std::string& s, kind* out) {
  for (const kind k : {kind::say, kind::join, kind::left, kind::dropped}) {
    if (s == kind_name(k)) {
      *out = k;
      return true;
    }
  }
  return false;
}

}  // namespace detail

// Reads payload into *out; returns why it is refused, or an empty string.
inline std::string parse(const std::string& payload, relay_message* out) {
  if (payload.size() > max_message) {
    return "longer than " + std::to_string(max_message) + " bytes";
  }
  // The six fields before the text; a field is never empty.
  std::vector<std::string> fields;
  std::size_t from = 0;
  while (fields.size() < 6) {
    const std::size_t space = payload.find(' ', from);
    fields.push_back(payload.substr(from, space - from));
    if (fields.back().empty()) return "an empty field";
    from = space == std::string::npos ? payload.size() + 1 : space + 1;
    if (space == std::string::npos) break;
  }
  if (fields[0] != "chat1") return "not a chat message";
  if (fields.size() < 6) return "too few fields";
  relay_message m;
  m.instance = fields[1];
  m.server = fields[3];
  m.nick = fields[5];
  if (!detail::is_instance(m.instance)) return "a bad instance";
  if (!detail::parse_number(fields[2], &m.number)) return "a bad number";
  if (!chat_room::valid_name(m.server)) return "a bad server name";
  if (!detail::parse_kind(fields[4], &m.what)) return "an unknown kind";
  if (!chat_room::valid_name(m.nick)) return "a bad nickname";
  const bool has_text = from <= payload.size();
  if (m.what != kind::say) {
    if (has_text) return "text after a " + fields[4];
    *out = std::move(m);
    return "";
  }
  if (!has_text || from == payload.size()) return "a line without text";
  if (payload.size() - from > chat_member::max_line) return "a line over the line bound";
  m.text = chat_member::printable(payload.substr(from));
  *out = std::move(m);
  return "";
}

// What a message's number says about the ones from the same process
// before it.
struct arrival {
  // False for a number at or below one already heard: a repeat, dropped.
  bool fresh;
  // The numbers skipped since the last one heard: messages that never got
  // here (0 for the first message heard from a process).
  std::uint64_t missed;
};

// The last number heard from each process, for at most max_processes of
// them: past that the one heard from longest ago is forgotten, so that
// made-up instances cannot grow it.
class sequence_check {
 public:
  explicit sequence_check(std::size_t max_processes)
      : max_(std::max<std::size_t>(max_processes, 1)) {}

  arrival note(const std::string& instance, std::uint64_t number) {
    const auto found = index_.find(instance);
    if (found == index_.end()) {
      if (index_.size() == max_) {
        index_.erase(recent_.back().first);
        recent_.pop_back();
      }
      recent_.emplace_front(instance, number);
      index_.emplace(instance, recent_.begin());
      return {true, 0};
    }
    recent_.splice(recent_.begin(), recent_, found->second);
    std::uint64_t& last = found->second->second;
    if (number <= last) return {false, 0};
    const std::uint64_t missed = number - last - 1;
    last = number;
    return {true, missed};
  }
  std::size_t processes() const { return index_.size(); }

 private:
  using entry = std::pair<std::string, std::uint64_t>;
  const std::size_t max_;
  // Most recently heard first.
  std::list<entry> recent_;
  std::unordered_map<std::string, std::list<entry>::iterator> index_;
};

// A rate with bursts: take() succeeds while what was taken stays within
// rate per second on average, with up to burst at once.
class rate_bound {
 public:
  using clock = std::chrono::steady_clock;

  rate_bound(double rate, double burst, clock::time_point now)
      : rate_(rate), burst_(burst), allowance_(burst), when_(now) {}

  // Takes cost if the allowance covers it; otherwise takes nothing.
  bool take(double cost, clock::time_point now) {
    const std::chrono::duration<double> elapsed = now - when_;
    if (elapsed.count() > 0) {
      allowance_ = std::min(burst_, allowance_ + elapsed.count() * rate_);
      when_ = now;
    }
    if (cost > allowance_) return false;
    allowance_ -= cost;
    return true;
  }

 private:
  const double rate_;
  const double burst_;
  double allowance_;
  clock::time_point when_;
};

}  // namespace chat_bridge

#endif  // ASYNCHAT_EXAMPLES_CHAT_BRIDGE_PARTS_H_
