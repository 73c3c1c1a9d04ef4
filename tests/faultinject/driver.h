// The fault driver: runs exchanges under random fault schedules and checks
// one oracle on all of them.
//
//  - in-process (driver_loop.cpp): the library's own channels over loopback
//    TCP in one loop, the shim linked in;
//  - processes (driver_examples.cpp): the echo and httpd examples, unchanged,
//    with the shim preloaded.
//
// The oracle: every byte that reached an application is what its peer sent,
// in order; every byte a channel queued before a close request reaches the
// peer, or the peer sees a failure (a reset or an error), never a short
// stream that ends cleanly; each connection meets handle_error at most once
// and handle_close at most once; no descriptor, producer, channel or memory is
// left behind; an idle loop does not spin.
//
// A violation is filed under a key. Keys of faults already known (in the
// library or an example) are listed in known_faults(): they are reported as
// expected failures, with what they are and where, and do not fail the run
// (unless --strict); any other key fails it.
#ifndef ASYNCHAT_TESTS_FAULTINJECT_DRIVER_H_
#define ASYNCHAT_TESTS_FAULTINJECT_DRIVER_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "faultinject.h"

namespace driver {

using clock = std::chrono::steady_clock;

struct options {
  std::string mode;  // "loop" or "examples"
  double seconds = 12;
  std::uint64_t seed = 0;
  bool seed_given = false;
  // Replays one round of a seed (from a failure report); -1: all.
  long round = -1;
  bool strict = false;
  bool verbose = false;
  // For the examples.
  std::string echo;
  std::string httpd;
  std::string preload;
};

// The driver's own random choices, derived from the run's seed and the
// round number, so that one round can be replayed alone.
class rng {
 public:
  explicit rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
  std::size_t between(std::size_t lo, std::size_t hi) { return lo + below(hi - lo + 1); }
  bool chance(double p) { return static_cast<double>(next() >> 11) * 0x1.0p-53 < p; }
  template <typename T>
  const T& pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }

 private:
  std::uint64_t state_;
};
std::uint64_t mix(std::uint64_t x);

// A fault known before this driver ran or found by it, by its key.
struct known_fault {
  const char* key;
  const char* where;
  const char* what;
};
const std::vector<known_fault>& known_faults();
const known_fault* find_known(const std::string& key);

// Every violation of the run, grouped by key.
class findings {
 public:
  void violation(const std::string& key, const std::string& where, const std::string& detail);
  // The round being run, printed with the first violation of each key so that
  // it can be replayed.
  void set_context(const std::string& context) { context_ = context; }
  bool any_unexpected() const;
  bool any() const { return !by_key_.empty(); }
  void print(bool strict) const;

 private:
  struct entry {
    std::uint64_t count = 0;
    std::string first_where;
    std::string first_detail;
    std::string first_context;
  };
  std::map<std::string, entry> by_key_;
  std::string context_;
};

// Figures of a run.
struct totals {
  std::uint64_t rounds = 0;
  std::map<std::string, std::uint64_t> exchanges;  // by kind
  std::uint64_t connections = 0;
  std::uint64_t bytes_verified = 0;
  std::uint64_t idle_checks = 0;
  // In-process rounds whose event_loop refused to start under the schedule.
  std::uint64_t loops_refused = 0;
  // Rounds during which the kernel reset connections for lack of memory.
  std::uint64_t rounds_with_kernel_resets = 0;
  // Faults injected, by call and kind, over the whole run.
  std::map<std::string, std::uint64_t> injected;
  void add_injected(const std::string& call, const std::string& kind, std::uint64_t n) {
    injected[call + " " + kind] += n;
  }
  void print() const;
};

// The calls a family of exchanges may fail, and how: a random schedule is
// drawn from such a menu for every round.
struct menu_item {
  faultinject::call what;
  std::vector<const char*> transient;  // kinds the peer survives (EINTR, EAGAIN, short)
  std::vector<const char*> fatal;      // kinds that end a connection or an accept
  // Calls numbered below this are left alone (a program's start-up).
  unsigned first_call = 1;
};
std::string random_schedule(rng& r, const std::vector<menu_item>& menu);

// Errors that end a connection although the peer did nothing: the local
// resource failures. (A reset injected on TCP is made real by the shim, so
// the peer sees it.)
bool is_local_failure(int error);

// Connections the kernel has reset since boot because TCP memory ran short or
// too many closed sockets still held unsent bytes (TcpExt TCPAbortOnMemory).
// A socket the library closed with its last bytes in the kernel's queue is
// then reset, which its peer rightly sees as a failure. The count is the
// host's: a round during which it moved cannot tell those resets from the
// library's, so a reset in it is not held against the library.
std::uint64_t kernel_memory_resets();

// Descriptors open in this process or another, from /proc.
int open_descriptors(pid_t pid = 0);
// CPU time (user + system) of this thread, or of process pid, in seconds.
double thread_cpu_seconds();
double process_cpu_seconds(pid_t pid);

// The loudest the idle loop may be: CPU time per wall time while it waits.
constexpr double kIdleCpuBound = 0.30;

// The two halves, each running rounds until the deadline.
void run_loop_rounds(const options& opt, findings& found, totals& sum);
void run_example_rounds(const options& opt, findings& found, totals& sum);

// The deterministic reproductions of the known faults (driver_loop.cpp).
void run_probes(const options& opt, findings& found);

// Whether the run may start another round.
class budget {
 public:
  explicit budget(double seconds)
      : end_(clock::now() +
             std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds))) {}
  bool left() const { return clock::now() < end_; }
  double seconds_left() const { return std::chrono::duration<double>(end_ - clock::now()).count(); }

 private:
  clock::time_point end_;
};

}  // namespace driver

#endif  // ASYNCHAT_TESTS_FAULTINJECT_DRIVER_H_
