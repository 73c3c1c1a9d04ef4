#include "asynchat/debug.h"

#include <cstdarg>
#include <cstdlib>

namespace {

FILE* stream_from_environment() {
  const char* value = std::getenv("ASYNCHAT_DEBUG");
  return (value != nullptr && value[0] != '\0') ? stderr : nullptr;
}

}  // namespace

namespace asynchat_internal {
std::atomic<FILE*> g_debug_stream{stream_from_environment()};
}  // namespace asynchat_internal

void srv_internal_dbgprintf(const char* fmt, ...) {
  FILE* stream = asynchat_internal::g_debug_stream.load(std::memory_order_relaxed);
  if (stream == nullptr) return;
  va_list args;
  va_start(args, fmt);
  std::vfprintf(stream, fmt, args);
  va_end(args);
}

FILE* srv_set_debug_stream(FILE* stream) {
  return asynchat_internal::g_debug_stream.exchange(stream, std::memory_order_relaxed);
}
