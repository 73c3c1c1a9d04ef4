// A program that brings its own srv_internal_dbgprintf: it links (the
// library's default gives way instead of clashing) and receives the traces,
// formats as they are, from the start.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "asynchat/asynchat.h"
#include "asynchat/debug.h"
#include "support/capture.h"

namespace {
std::string g_traces;
}  // namespace

void srv_internal_dbgprintf(const char* fmt, ...) {
  char buf[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  g_traces += buf;
  g_traces += '|';
}

namespace {

TEST(DebugOverride, ProgramsOwnTraceFunctionReceivesTheChannelsTraces) {
  test_support::stderr_capture err;
  async_chat ch;
  ch.readable();
  ch.handle_write();
  srv_internal_dbgprintf("%d: sending %d bytes\n", 3, 9);
  // The formats are passed on exactly, with or without a line end.
  EXPECT_EQ("async_chat::readable() buffer.length(): 0|-1: handle_write|3: sending 9 bytes\n|",
            g_traces);
  EXPECT_EQ("", err.text());
}

}  // namespace
