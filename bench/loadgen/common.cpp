/*
 * Opens connections one by one and has the loop start each; the caller's vector owns the sessions,
 * while the loop and raw() hold plain pointers. On a failed connect, the sessions already opened
 * stay in *out.
 */
#include <cerrno>
#include <cstring>

#include "modes.hpp"
#include "net.hpp"

namespace loadgen {

bool open_sessions(const Options& o, int n, const SessionFactory& make, Loop& loop, Sessions* out,
                   std::string* err) {
  for (int i = 0; i < n; i++) {
    int fd = connect_to(o.host, o.port);
    if (fd < 0) {
      *err = "connect " + o.host + ":" + std::to_string(o.port) + ": " + std::strerror(errno);
      return false;
    }
    out->push_back(make(fd));
    loop.add(out->back().get());
  }
  return true;
}

std::vector<Session*> raw(const Sessions& s) {
  std::vector<Session*> v;
  v.reserve(s.size());
  for (const auto& p : s) v.push_back(p.get());
  return v;
}

}  // namespace loadgen
