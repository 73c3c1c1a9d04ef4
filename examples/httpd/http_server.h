// The parts of the server around the connections: its configuration and the
// state that the connections of one event loop share. (The listeners are the
// library's; httpd.cpp gives them a factory that makes http_channels.)
//
// Threads: each worker thread has its own event loop and server_context;
// nothing here is shared between threads but the (constant) configuration.
#ifndef ASYNCHAT_EXAMPLES_HTTPD_HTTP_SERVER_H_
#define ASYNCHAT_EXAMPLES_HTTPD_HTTP_SERVER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "access_log.h"
#include "file_cache.h"

namespace asynchat {
class event_loop;
class tls_context;
}  // namespace asynchat

namespace httpd {

class http_channel;

// A request head as it arrives on one connection (see http_channel), from
// its first byte to the empty line that ends it.
struct head_under_way {
  // The lines so far with their line ends, then the start of the current
  // line; at most kMaxHead + 2 bytes (request.h).
  std::string text;
  // Where the current line starts in text.
  std::size_t line_start = 0;
  // Set by the first byte that is not part of an empty line (see
  // http_channel::expired()), when started is taken.
  bool begun = false;
  std::chrono::steady_clock::time_point started;
};

struct server_config {
  // The served directory, canonical (see canonical_root()).
  std::string root;
  // How long a connection may wait for a request, take to send one request
  // head, or make no progress taking a response; zero means for ever.
  std::chrono::milliseconds idle_timeout{15000};
  // The Cache-Control value of file responses (and of the answers that
  // depend only on the served tree): "no-cache" by default, so that a
  // browser revalidates every time, cheaply with a 304, and never shows a
  // stale file; "max-age=N" with --cache-max-age N.
  std::string cache_control = "no-cache";
  // No access log.
  bool quiet = false;
  // How many files each loop keeps open for reuse (see file_cache); 0: none.
  std::size_t open_file_cache = 1000;
};

// What the connections of one event loop share: the configuration, the
// access log, and the set of open connections that the idle sweep walks.
class server_context {
 public:
  explicit server_context(server_config config);
  server_context(const server_context&) = delete;
  server_context& operator=(const server_context&) = delete;

  // Starts the idle sweep and the access log's timer on loop. The loop's
  // timers and the channels it owns refer to this context: declare the
  // context before the loop, so that it is destroyed after it.
  void start(asynchat::event_loop& loop);

  const server_config& config() const { return config_; }
  access_log& log() { return log_; }
  file_cache& files() { return files_; }

  // Channels join when they are created and leave when they are destroyed.
  void enrol(http_channel* channel);
  void leave(http_channel* channel);

  // A head for a connection whose request begins: the one a connection gave
  // back last, emptied, with its room (so that heads of the usual size cost
  // no allocation), or a new one.
  std::unique_ptr<head_under_way> take_head();
  // A connection's head is done; the context keeps one for the next, so a
  // loop holds at most one head's room (kMaxHead + 2 bytes) beyond those
  // under way.
  void give_back(std::unique_ptr<head_under_way> head);

 private:
  void sweep();

  const server_config config_;
  access_log log_;
  file_cache files_;
  // The open connections, in no order: each channel keeps its index here
  // (http_channel::registry_index_), so that leaving is a swap with the last.
  // A pointer per connection; a hash set cost a node and a bucket each.
  std::vector<http_channel*> channels_;
  std::unique_ptr<head_under_way> spare_head_;
};

}  // namespace httpd

#endif  // ASYNCHAT_EXAMPLES_HTTPD_HTTP_SERVER_H_
