// Built against an installed asynchat: a program that defines its own
// srv_internal_dbgprintf. It must link (the library's default gives way) and
// receive the channel's traces from the start, from a static library as from
// a shared one. Prints what it received.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "asynchat/asynchat.h"
#include "asynchat/debug.h"

#ifdef CONSUMER_CPLUSPLUS
static_assert(__cplusplus >= CONSUMER_CPLUSPLUS, "the package's flags lowered the C++ standard");
#endif

namespace {
std::string g_traces;
}  // namespace

void srv_internal_dbgprintf(const char* fmt, ...) {
  char buf[256];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  g_traces += buf;
  g_traces += '|';
}

int main() {
  async_chat channel;
  channel.readable();  // traces on every call
  if (g_traces != "async_chat::readable() buffer.length(): 0|") {
    std::printf("the library's traces did not reach the program: [%s]\n", g_traces.c_str());
    return 1;
  }
  std::printf("asynchat consumer traces ok\n");
  return 0;
}
