// Command line of the load client.
#pragma once

#include <cstdint>
#include <string>

namespace loadgen {

struct Options {
  std::string mode;  // ping | ingest | egress | idle (only the idle connections)
  std::string host = "127.0.0.1";
  int port = 0;
  int conns = 1;
  int depth = 1;            // ping: requests in flight per connection
  double duration = 3.0;    // ping: seconds of load (0 = no time bound)
  uint64_t requests = 0;    // ping: total request budget (0 = no count bound)
  double mib = 1.0;         // ingest: MiB sent per connection
  bool sendfile = false;    // ingest: the kernel sends the lines from a file (sendfile(2))
  uint64_t blob = 1 << 20;  // egress: BLOB size per connection
  int idle = 0;             // extra idle connections held open during the run
  std::string http;         // idle: a path to GET (HTTP keep-alive) instead of a PING
  int threads = 1;          // client threads, each with its own loop and share of connections
  bool handshake = false;   // send "*1" first and skip its "-ERR"
  double timeout = 120.0;   // hard bound on the whole run
  int rss_pid = 0;          // server to sample VmRSS of, before and with the idle connections
  double settle = 0;        // --rss-pid: sample again after holding the idle connections this long
};

// Parses argv; on error prints usage to stderr and returns false.
bool parse_options(int argc, char** argv, Options* o);

}  // namespace loadgen
