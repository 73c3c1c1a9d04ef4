// Debug tracing for asynchat.
//
// The channel writes a few fixed trace lines (readiness answers, sends, queue
// pops, close requests) through srv_internal_dbgprintf(), the surrounding
// server's printf-style trace function. The library brings a default one,
// which writes each trace to the current debug stream on a line of its own
// (some of the channel's formats carry no line end). A program that defines
// srv_internal_dbgprintf itself replaces the default (the library's
// definition is weak, and in a shared build the program's own comes first at
// run time), and then receives every trace.
//
// The switch: tracing is on while a debug stream is set. It is off by default;
// a non-empty ASYNCHAT_DEBUG environment variable at start-up turns it on to
// standard error, as does a program's own srv_internal_dbgprintf; and
// asynchat::set_debug_stream() redirects or silences it at any time. With
// tracing off a trace costs the library one predictable branch and no call
// (readable() traces on every call, on the loop's hottest path).
//
// Threads: the switch is atomic, so loops in several threads may trace at
// once; the default printer writes each trace with one call, so lines from
// different threads do not interleave.
#ifndef ASYNCHAT_DEBUG_H_
#define ASYNCHAT_DEBUG_H_

#include <cstdio>

#include "asynchat/export.h"

// Writes one printf-style trace. The default writes it to the current debug
// stream, if there is one, and ends the line if the format did not. Safe to
// call from any thread and from inside any callback. A program may define its
// own, with exactly this signature, to take the traces.
ASYNCHAT_EXPORT void srv_internal_dbgprintf(const char* fmt, ...)
    __attribute__((format(printf, 1, 2)));

namespace asynchat {

using ::srv_internal_dbgprintf;

// Sets where traces go; nullptr turns tracing off. Returns the previous stream.
// The library never closes the stream: the caller keeps ownership of it and
// must keep it open while it is set.
ASYNCHAT_EXPORT FILE* set_debug_stream(FILE* stream);

}  // namespace asynchat

#endif  // ASYNCHAT_DEBUG_H_
