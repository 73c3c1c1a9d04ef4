// The library's trace sites: ASYNCHAT_TRACE tests the switch inline, so that
// a trace with tracing off is one predictable branch, no call, and no
// evaluation of its arguments. A build with ASYNCHAT_NO_TRACE_CALLS defined
// has no trace sites at all (the benchmarks use one to show what the branch
// costs). Internal.
#ifndef ASYNCHAT_SRC_TRACE_H_
#define ASYNCHAT_SRC_TRACE_H_

#include <atomic>
#include <cstdio>

#include "asynchat/debug.h"

namespace asynchat::detail {

// The current trace stream; nullptr when tracing is off.
extern std::atomic<FILE*> g_debug_stream;

inline bool trace_enabled() {
  return __builtin_expect(g_debug_stream.load(std::memory_order_relaxed) != nullptr, 0);
}

}  // namespace asynchat::detail

#ifdef ASYNCHAT_NO_TRACE_CALLS
#define ASYNCHAT_TRACE(...) \
  do {                      \
  } while (0)
#else
#define ASYNCHAT_TRACE(...)                                                         \
  do {                                                                              \
    if (::asynchat::detail::trace_enabled()) ::srv_internal_dbgprintf(__VA_ARGS__); \
  } while (0)
#endif

#endif  // ASYNCHAT_SRC_TRACE_H_
