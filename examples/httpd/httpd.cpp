// httpd: a static-file HTTP/1.1 server built on async_chat.
//
//   ./httpd --root examples/httpd/www --port 8080    then open http://127.0.0.1:8080/
//
// GET and HEAD, persistent connections and pipelining, files streamed in
// large chunks, one access-log line per request. It runs its event loops in
// an asynchat::worker_pool: with --workers N, N loops on N threads, each with
// its own listening socket on the same port (SO_REUSEPORT), and the kernel
// spreads connections over them. With --tls-cert and --tls-key it serves
// HTTPS too, on --tls-port, next to plain HTTP on --port (ALPN http/1.1; file
// bodies are sealed in records as they go, since a TLS connection cannot use
// sendfile()). On SIGINT or SIGTERM it stops accepting and lets the responses
// in flight finish for up to --drain seconds before it exits.
//
// The pieces: http_channel (one connection; http_channel.h), file_response
// (the answer for a file, opened when its turn comes), request.h (the head
// parser), conditional.h (validators and ranges), fs_path.h (mapping a URL
// onto the served directory), access_log.h (the access log,
// which never blocks a loop) and http_server.h (the configuration and what
// one loop's connections share). docs/httpd.md describes the HTTP behaviour.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "asynchat/event_loop.h"
#include "asynchat/log_writer.h"
#include "asynchat/tls.h"
#include "asynchat/workers.h"
#include "cli.h"
#include "fs_path.h"
#include "http_channel.h"
#include "http_server.h"

namespace {

const char kUsage[] =
    "usage: httpd --root DIR [--host ADDR] [--port N] [--workers N]\n"
    "             [--idle-timeout SECONDS] [--cache-max-age SECONDS] [--quiet]\n"
    "             [--open-file-cache N] [--drain SECONDS]\n"
    "             [--tls-cert FILE --tls-key FILE [--tls-port N]]\n"
    "  Serves the files under DIR over HTTP/1.1 (GET and HEAD), with ETag and\n"
    "  Last-Modified validators (304 Not Modified, 412 Precondition Failed) and\n"
    "  single byte ranges (206; a request for several ranges gets the whole\n"
    "  file, 200).\n"
    "  --root DIR               directory to serve (required)\n"
    "  --host ADDR              address to listen on (default 127.0.0.1)\n"
    "  --port N                 port to listen on (default 0: any free port)\n"
    "  --workers N              event loops, one thread each (default 1)\n"
    "  --idle-timeout SECONDS   close connections idle this long (default 15, 0: never)\n"
    "  --cache-max-age SECONDS  let browsers reuse files this long without asking\n"
    "                           (Cache-Control: max-age); default 0: they revalidate\n"
    "                           every time (Cache-Control: no-cache)\n"
    "  --open-file-cache N      files each worker keeps open for reuse (default 1000,\n"
    "                           0: none); a changed file is served as it was for at\n"
    "                           most a second\n"
    "  --drain SECONDS          on SIGINT or SIGTERM, let responses in flight finish\n"
    "                           for at most this long (default 10); a second signal,\n"
    "                           or the end of that time, resets the rest\n"
    "  --tls-cert FILE          also serve HTTPS, with this certificate chain (PEM)\n"
    "  --tls-key FILE           and its private key (PEM)\n"
    "  --tls-port N             port for HTTPS (default 0: any free port)\n"
    "  --quiet                  no access log on standard output (Combined Log Format;\n"
    "                           lines are dropped and counted, never waited for, when\n"
    "                           standard output is not read fast enough)\n"
    "  --help, --version        this text; the program's version\n";

httpd::server_config read_config(const cli::options& options) {
  httpd::server_config config;
  const std::string root = options.get("root", "");
  config.root = httpd::canonical_root(root);
  if (root.empty() || config.root.empty()) {
    std::fprintf(stderr, "httpd: --root must name a directory%s%s\n%s", root.empty() ? "" : ": ",
                 root.c_str(), kUsage);
    std::exit(2);
  }
  config.idle_timeout = std::chrono::seconds(options.number("idle-timeout", 15, 0, 86400));
  const long max_age = options.number("cache-max-age", 0, 0, 10L * 365 * 86400);
  config.cache_control = max_age == 0 ? "no-cache" : "max-age=" + std::to_string(max_age);
  config.quiet = options.flag("quiet");
  config.open_file_cache =
      static_cast<std::size_t>(options.number("open-file-cache", 1000, 0, 1000000));
  return config;
}

// The HTTPS context, from --tls-cert and --tls-key; nullptr without them.
std::unique_ptr<asynchat::tls_context> read_tls(const cli::options& options) {
  const std::string cert = options.get("tls-cert", "");
  const std::string key = options.get("tls-key", "");
  if (cert.empty() && key.empty()) return nullptr;
  if (cert.empty() || key.empty()) {
    std::fprintf(stderr, "httpd: --tls-cert and --tls-key go together\n%s", kUsage);
    std::exit(2);
  }
  asynchat::tls_config config;
  config.side = asynchat::tls_side::server;
  config.cert_file = cert;
  config.key_file = key;
  config.alpn = {"http/1.1"};
  try {
    return std::make_unique<asynchat::tls_context>(config);
  } catch (const asynchat::tls_error& e) {
    std::fprintf(stderr, "httpd: %s\n", e.what());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const cli::options options(argc, argv, "httpd", kUsage,
                             {"root", "workers", "idle-timeout", "cache-max-age", "tls-cert",
                              "tls-key", "tls-port", "open-file-cache", "drain"},
                             {"quiet"});
  const httpd::server_config config = read_config(options);
  // Shared by every worker's HTTPS connections; outlives the workers.
  const std::unique_ptr<asynchat::tls_context> tls = read_tls(options);
  const auto tls_port = static_cast<std::uint16_t>(options.number("tls-port", 0, 0, 65535));
  const auto count = static_cast<std::size_t>(options.number("workers", 1, 1, 256));
  const std::chrono::seconds drain(options.number("drain", 10, 0, 3600));
  // A reader of the access log that goes away must not kill the server.
  std::signal(SIGPIPE, SIG_IGN);

  {
    // Hears the first SIGINT or SIGTERM on the main thread, to say that the
    // server drains (the workers' loops hear it too, and drain), or the end of
    // a pool that stopped by itself. Declared before the pool, which stops it.
    asynchat::event_loop signals;
    std::atomic<bool> pool_ended{false};
    // What each worker's connections share. Declared before the pool, so that
    // the contexts outlive its loops: each worker destroys its loop, and the
    // connections still open in it, as it ends.
    std::vector<std::unique_ptr<httpd::server_context>> contexts;
    for (std::size_t i = 0; i < count; ++i) {
      contexts.push_back(std::make_unique<httpd::server_context>(config));
    }
    asynchat::worker_pool pool(count);
    for (std::size_t i = 0; i < count; ++i) contexts[i]->start(pool.loop(i));
    // The connections closed as a loop is destroyed hand their log lines over
    // at once rather than on a timer of that loop.
    pool.on_exit([&contexts, &signals, &pool_ended](std::size_t worker, asynchat::event_loop&) {
      contexts[worker]->log().attach(nullptr);
      pool_ended = true;
      signals.stop();
    });
    if (!pool.listen(options.host(), options.port(), [&contexts](int fd, std::size_t worker) {
          return std::make_unique<httpd::http_channel>(fd, *contexts[worker]);
        })) {
      std::fprintf(stderr, "httpd: cannot listen: %s\n", pool.error_text().c_str());
      return 1;
    }
    const std::uint16_t http_port = pool.port();
    if (tls &&
        !pool.listen(options.host(), tls_port, [&contexts, &tls](int fd, std::size_t worker) {
          auto channel = std::make_unique<httpd::http_channel>(fd, *contexts[worker]);
          if (!channel->start_tls(*tls)) {
            std::fprintf(stderr, "httpd: %s\n", channel->error_text().c_str());
            channel.reset();
          }
          return channel;
        })) {
      std::fprintf(stderr, "httpd: cannot listen: %s\n", pool.error_text().c_str());
      return 1;
    }
    // Before announcing: a SIGTERM sent as soon as we say "listening" must
    // already stop every loop instead of killing the process; the responses
    // in flight then get the drain time to finish.
    pool.stop_on_signals(drain);
    signals.stop_on_signals();
    cli::announce(options.host(), http_port);
    if (tls) cli::announce(options.host(), pool.port(), "https");
    pool.start();
    // Nothing is registered with it: it waits for the signal, or for stop().
    signals.run(asynchat::event_loop::run_mode::until_stopped);
    if (!pool_ended) cli::announce_drain("httpd", drain, "responses");
    pool.join();
  }
  // The workers have logged the requests still open as their loops went;
  // then the log writer gets a moment to write out what waits. A reader of
  // standard output that takes nothing must not keep the server from exiting.
  if (!config.quiet) httpd::stdout_log().finish(std::chrono::seconds(2));
  return 0;
}
