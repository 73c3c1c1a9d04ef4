// Small socket and clock helpers for the load client.
#pragma once

#include <string>

namespace loadgen {

// Connects to host:port (blocking: on loopback this takes microseconds and
// keeps connection set-up simple), then makes the socket non-blocking with
// TCP_NODELAY. Returns the fd, or -1 with errno set.
int connect_to(const std::string& host, int port);

// Lifts the soft RLIMIT_NOFILE to the hard limit and returns the new soft limit.
long raise_nofile_limit();

// Monotonic seconds.
double now_seconds();

}  // namespace loadgen
