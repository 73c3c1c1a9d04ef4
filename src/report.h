// The library's own lines on standard error (unhandled events, exceptions a
// handler let through, a poller that failed), written through
// asynchat::standard_error() so that a standard error nobody reads never
// blocks a loop. Internal.
#ifndef ASYNCHAT_SRC_REPORT_H_
#define ASYNCHAT_SRC_REPORT_H_

#include <string>

namespace asynchat::detail {

// Writes one line (the line end is added) to standard error.
void report_line(const std::string& line);

}  // namespace asynchat::detail

#endif  // ASYNCHAT_SRC_REPORT_H_
