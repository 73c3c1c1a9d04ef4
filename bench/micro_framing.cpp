// Micro-benchmarks of the channel's two paths over a real socketpair:
//   framing: bytes written into the peer, then readable() and handle_read()
//            until drained (reported per input byte), for several line and
//            terminator sizes;
//   output:  queued chunks pulled through handle_write() (reported per chunk).
// Each runs with tracing off and on (to /dev/null), to show what the trace
// sites cost.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "asynchat/asynchat.h"
#include "asynchat/debug.h"
#include "asynchat/event_loop.h"

namespace {

class counting_channel : public async_chat {
 public:
  counting_channel(int fd, const std::string& term, bool in_place) : async_chat(fd) {
    set_terminator(term);
    set_in_place_framing(in_place);
  }
  void collect_incoming_data(const std::string& data) override { bytes += data.size(); }
  void found_terminator() override { ++lines; }
  void handle_close() override {}
  bool drained() { return !has_buffered_input(); }
  std::size_t bytes = 0;
  std::size_t lines = 0;
};

class sender_channel : public async_chat {
 public:
  explicit sender_channel(int fd) : async_chat(fd) {}
  void pump() { handle_write(); }
  void handle_close() override {}
};

struct socket_pair {
  int a = -1, b = -1;
  socket_pair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) == 0) {
      a = sv[0];
      b = sv[1];
    }
    const int size = 1 << 20;
    ::setsockopt(a, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(b, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  ~socket_pair() { ::close(b); }
};

// Tracing on sends the traces to /dev/null for the benchmark's duration.
class trace_scope {
 public:
  explicit trace_scope(bool on) : sink_(on ? std::fopen("/dev/null", "w") : nullptr) {
    previous_ = asynchat::set_debug_stream(sink_);
  }
  ~trace_scope() {
    asynchat::set_debug_stream(previous_);
    if (sink_ != nullptr) std::fclose(sink_);
  }

 private:
  FILE* sink_;
  FILE* previous_;
};

std::string make_stream(std::size_t line_length, const std::string& term, std::size_t total) {
  std::string line(line_length > term.size() ? line_length - term.size() : 1, 'a');
  line += term;
  std::string out;
  while (out.size() + line.size() <= total) out += line;
  return out;
}

// args: line length, terminator length, tracing on, in-place framing. The
// channel is registered with a loop (never run) so that recv() reads ahead,
// as it does in a server; its handlers are called by hand.
void BM_Framing(benchmark::State& state) {
  static const char* terms[] = {"", "\n", "\r\n", "", "\r\n\r\n"};
  const std::string term = terms[state.range(1)];
  const trace_scope tracing(state.range(2) != 0);
  socket_pair sp;
  asynchat::event_loop loop;
  counting_channel ch(sp.a, term, state.range(3) != 0);
  loop.add(&ch);
  const std::string stream = make_stream(static_cast<std::size_t>(state.range(0)), term, 60000);
  for (auto _ : state) {
    if (::write(sp.b, stream.data(), stream.size()) != static_cast<ssize_t>(stream.size())) {
      state.SkipWithError("short write");
      break;
    }
    // As the event loop does: readable() (the hottest trace site) before
    // every read.
    do {
      if (ch.readable()) ch.handle_read();
    } while (!ch.drained());
    ch.handle_read();  // takes the socket's "nothing more" answer
  }
  benchmark::DoNotOptimize(ch.lines);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  // Seconds per byte; Google Benchmark prints it with an SI prefix.
  state.counters["time/byte"] =
      benchmark::Counter(static_cast<double>(state.iterations() * stream.size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Framing)
    ->ArgNames({"line", "term", "trace", "in_place"})
    ->ArgsProduct({{8, 64, 512}, {1, 2, 4}, {0, 1}, {0, 1}});

// args: chunk length, tracing on
void BM_OutputPerChunk(benchmark::State& state) {
  const trace_scope tracing(state.range(1) != 0);
  socket_pair sp;
  sender_channel ch(sp.a);
  const std::string chunk(static_cast<std::size_t>(state.range(0)), 'x');
  char sink[1 << 16];
  std::size_t unread = 0;
  for (auto _ : state) {
    ch.send(chunk);
    while (ch.writable()) ch.pump();
    unread += chunk.size();
    if (unread >= sizeof sink / 2) {
      while (::read(sp.b, sink, sizeof sink) > 0) {
      }
      unread = 0;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OutputPerChunk)->ArgNames({"chunk", "trace"})->ArgsProduct({{16, 512}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
