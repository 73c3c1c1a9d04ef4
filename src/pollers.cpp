// The table of poller backends. The build lists them (ASYNCHAT_POLLERS in
// CMakeLists.txt, best first) and writes pollers.inc, one
// ASYNCHAT_POLLER(name) line each; every src/<name>_poller.cpp defines
// make_<name>_poller(). So a backend is one file and one word of the build.
#include <string>
#include <vector>

#include "poller.h"

namespace asynchat::detail {

#define ASYNCHAT_POLLER(name) std::unique_ptr<poller> make_##name##_poller();
#include "pollers.inc"
#undef ASYNCHAT_POLLER

namespace {

struct backend {
  const char* name;
  std::unique_ptr<poller> (*make)();
};

const backend kBackends[] = {
#define ASYNCHAT_POLLER(name) {#name, &make_##name##_poller},
#include "pollers.inc"
#undef ASYNCHAT_POLLER
};

}  // namespace

std::unique_ptr<poller> make_poller(const std::string& name) {
  for (const backend& b : kBackends) {
    if (name == b.name) return b.make();
  }
  return nullptr;
}

const std::vector<std::string>& backend_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const backend& b : kBackends) out.emplace_back(b.name);
    return out;
  }();
  return names;
}

}  // namespace asynchat::detail
