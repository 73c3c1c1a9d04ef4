// Debug tracing for asynchat.
//
// The channel writes a few fixed trace lines (readiness answers, sends, queue
// pops, close requests) through srv_internal_dbgprintf(), the surrounding
// server's printf-style trace function. The library brings a default one,
// which writes each trace to the current debug stream on a line of its own
// (some of the channel's formats carry no line end). A program that defines
// srv_internal_dbgprintf itself replaces the default at link time (the
// library's definition is weak), and then receives every trace.
//
// The switch: tracing is on while a debug stream is set. It is off by default;
// a non-empty ASYNCHAT_DEBUG environment variable at start-up turns it on to
// standard error, as does a program's own srv_internal_dbgprintf; and
// srv_set_debug_stream() redirects or silences it at any time.
//
// Cost: the library's own trace sites go through ASYNCHAT_TRACE, which tests
// the stream pointer inline, so a trace with tracing off is one predictable
// branch and no call. That matters because readable() traces on every call and
// sits on the event loop's hottest path.
//
// Threads: the stream pointer is atomic, so loops in several threads may trace
// at once; each trace is one fprintf() call on the stream, so lines from
// different threads do not interleave within a call.
#ifndef ASYNCHAT_DEBUG_H_
#define ASYNCHAT_DEBUG_H_

#include <atomic>
#include <cstdio>

// Writes one printf-style trace. The default writes it to the current debug
// stream, if there is one, and ends the line if the format did not. Safe to
// call from any thread and from inside any callback. A program may define its
// own, with exactly this signature, to take the traces.
void srv_internal_dbgprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Sets where traces go; nullptr turns tracing off. Returns the previous stream.
// The library never closes the stream: the caller keeps ownership of it and
// must keep it open while it is set.
FILE* srv_set_debug_stream(FILE* stream);

namespace asynchat_internal {
// The current trace stream; nullptr when tracing is off. Read through
// trace_enabled() only.
extern std::atomic<FILE*> g_debug_stream;

inline bool trace_enabled() {
  return __builtin_expect(g_debug_stream.load(std::memory_order_relaxed) != nullptr, 0);
}
}  // namespace asynchat_internal

// Traces only when tracing is on; the arguments are not evaluated otherwise.
// A build of the library with ASYNCHAT_NO_TRACE_CALLS defined has no trace
// sites at all; the benchmarks use one to show what the branch costs.
#ifdef ASYNCHAT_NO_TRACE_CALLS
#define ASYNCHAT_TRACE(...) \
  do {                      \
  } while (0)
#else
#define ASYNCHAT_TRACE(...)                                                        \
  do {                                                                             \
    if (::asynchat_internal::trace_enabled()) srv_internal_dbgprintf(__VA_ARGS__); \
  } while (0)
#endif

#endif  // ASYNCHAT_DEBUG_H_
