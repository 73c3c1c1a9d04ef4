#include "trace.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "asynchat/log_writer.h"
#include "check.h"

namespace {

FILE* stream_from_environment() {
  const char* value = std::getenv("ASYNCHAT_DEBUG");
  return (value != nullptr && value[0] != '\0') ? stderr : nullptr;
}

}  // namespace

// The library's own printer. srv_internal_dbgprintf is a weak alias of it, so
// that a program defining srv_internal_dbgprintf itself replaces it at link
// time instead of failing with a duplicate definition.
extern "C" void asynchat_default_dbgprintf(const char* fmt, ...) {
  FILE* stream = asynchat::detail::g_debug_stream.load(std::memory_order_relaxed);
  if (stream == nullptr) return;
  // Formatted first and written with one call, so that traces of several
  // threads do not interleave; each ends its own line, since some of the
  // channel's formats carry no line end.
  char small[512];
  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, fmt, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return;
  }
  std::string large;
  const char* text = small;
  if (static_cast<std::size_t>(n) >= sizeof small) {
    large.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(&large[0], large.size(), fmt, again);
    text = large.c_str();
  }
  va_end(again);
  const bool has_line_end = n > 0 && text[n - 1] == '\n';
  // Standard error goes through the library's writer, which never blocks
  // the loop on a reader that does not keep up.
  if (stream == stderr) {
    std::string line(text, static_cast<std::size_t>(n));
    if (!has_line_end) line += '\n';
    asynchat::standard_error().write(line, 1);
    return;
  }
  std::fprintf(stream, has_line_end ? "%s" : "%s\n", text);
}

void srv_internal_dbgprintf(const char* fmt, ...)
    __attribute__((weak, alias("asynchat_default_dbgprintf")));

namespace asynchat::detail {

namespace {

// A program's own srv_internal_dbgprintf wants the traces from the start.
bool replaced_by_program() {
  return reinterpret_cast<void*>(&srv_internal_dbgprintf) !=
         reinterpret_cast<void*>(&asynchat_default_dbgprintf);
}

FILE* initial_stream() {
  FILE* stream = stream_from_environment();
  return stream != nullptr || !replaced_by_program() ? stream : stderr;
}

}  // namespace

std::atomic<FILE*> g_debug_stream{initial_stream()};

void check_failed(const char* message, const char* file, int line) {
  std::fprintf(stderr, "asynchat: %s (%s:%d)\n", message, file, line);
  std::fflush(stderr);
  std::abort();
}

void misuse_at(const char* message, const void* caller) {
  Dl_info info{};
  std::string where = "an unknown place";
  if (caller != nullptr && ::dladdr(caller, &info) != 0 && info.dli_fname != nullptr) {
    const auto offset =
        reinterpret_cast<std::uintptr_t>(caller) - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%zx", static_cast<std::size_t>(offset));
    where = std::string(info.dli_fname) + "+" + hex;
    if (info.dli_sname != nullptr) {
      int status = 0;
      char* name = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
      where = std::string(status == 0 && name != nullptr ? name : info.dli_sname) + " in " + where;
      std::free(name);
    }
  }
  std::fprintf(stderr, "asynchat: %s; called from %s\n", message, where.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace asynchat::detail

FILE* asynchat::set_debug_stream(FILE* stream) {
  return detail::g_debug_stream.exchange(stream, std::memory_order_relaxed);
}
