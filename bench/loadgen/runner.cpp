#include "runner.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "modes.hpp"
#include "net.hpp"

namespace loadgen {

namespace {

// VmRSS of a process in KiB from /proc/PID/status; -1 when it cannot be read.
long rss_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long kib = -1;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> kib;
      return kib;
    }
    status.ignore(1 << 20, '\n');
  }
  return -1;
}

// Holds every thread until all have opened their idle connections, so the
// timed window starts at one instant for all of them. The last to arrive
// runs on_all_arrived first (the server's RSS with every idle connection
// open and answered, before any load).
class StartGate {
 public:
  StartGate(int n, std::function<void()> on_all_arrived)
      : left_(n), on_all_arrived_(std::move(on_all_arrived)) {}
  double arrive(bool ready) {
    std::unique_lock<std::mutex> lock(m_);
    all_ready_ = all_ready_ && ready;
    if (--left_ == 0) {
      if (on_all_arrived_) on_all_arrived_();
      start_ = now_seconds();
      cv_.notify_all();
    }
    cv_.wait(lock, [this] { return left_ == 0; });
    return start_;
  }
  bool all_ready() {
    std::lock_guard<std::mutex> lock(m_);
    return all_ready_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int left_;
  std::function<void()> on_all_arrived_;
  bool all_ready_ = true;
  double start_ = 0;
};

struct Share {
  Options opts;
  Result result;
  double start = 0;
};

uint64_t part(uint64_t total, int i, int n) {
  return total / n + (static_cast<uint64_t>(i) < total % n ? 1 : 0);
}

// --mode idle: the idle connections, opened and checked before the gate, are
// the whole workload.
Result idle_only(const Options& o) {
  Result r;
  r.ok = true;
  r.amount = o.idle;
  r.end = now_seconds();
  return r;
}

Result run_mode(const Options& o, Loop& loop, double deadline) {
  if (o.mode == "idle") return idle_only(o);
  if (o.mode == "ping") return run_ping(o, loop, deadline);
  if (o.mode == "ingest") return run_ingest(o, loop, deadline);
  return run_egress(o, loop, deadline);
}

void worker(Share* s, StartGate* gate, double deadline) {
  std::unique_ptr<Loop> loop;
  Sessions idle;  // held open, and watched, until the workload is over
  bool ready = false;
  try {
    loop = std::make_unique<Loop>();
    ready = open_idle(s->opts, *loop, deadline, &idle, &s->result.error);
  } catch (const std::exception& e) {
    s->result.error = e.what();
  }
  s->start = gate->arrive(ready);  // arrive even on failure, or the others would wait forever
  if (!ready || !gate->all_ready()) {
    if (s->result.error.empty())
      s->result.error = "another thread failed to open its idle connections";
    return;
  }
  try {
    s->result = run_mode(s->opts, *loop, deadline);
  } catch (const std::exception& e) {
    s->result.ok = false;
    s->result.error = e.what();
  }
}

// Checks the descriptor budget up front: failing half-way through opening
// ten thousand sockets would say much less.
bool enough_descriptors(const Options& o, std::string* err) {
  long limit = raise_nofile_limit();
  long need = static_cast<long>(o.idle) + o.conns + 16 + 4L * o.threads;
  if (limit >= need) return true;
  *err = "RLIMIT_NOFILE is " + std::to_string(limit) + ", need " + std::to_string(need);
  return false;
}

int thread_count(const Options& o) {
  uint64_t n = std::min<uint64_t>(o.threads, o.mode == "idle" ? o.idle : o.conns);
  if (o.requests > 0) n = std::min<uint64_t>(n, o.requests);  // no thread may get an unbounded 0
  return static_cast<int>(std::max<uint64_t>(n, 1));
}

Summary combine(const std::vector<Share>& shares) {
  Summary sum;
  sum.ok = true;
  double end = 0;
  for (const Share& s : shares) {
    if (!s.result.ok && sum.ok) sum.error = s.result.error;
    sum.ok = sum.ok && s.result.ok;
    sum.amount += s.result.amount;
    end = std::max(end, s.result.end);
  }
  sum.threads = static_cast<int>(shares.size());
  sum.seconds = end > shares[0].start ? end - shares[0].start : 0;
  sum.value = sum.seconds > 0 ? sum.amount / sum.seconds : 0;
  return sum;
}

}  // namespace

Summary run_all(const Options& o) {
  Summary failed;
  if (!enough_descriptors(o, &failed.error)) return failed;
  int n = thread_count(o);
  double deadline = now_seconds() + o.timeout;
  std::vector<Share> shares(n);
  for (int i = 0; i < n; i++) {
    shares[i].opts = o;
    shares[i].opts.conns = static_cast<int>(part(o.conns, i, n));
    shares[i].opts.idle = static_cast<int>(part(o.idle, i, n));
    if (o.requests > 0) shares[i].opts.requests = part(o.requests, i, n);
  }
  long rss_base = o.rss_pid > 0 ? rss_kib(o.rss_pid) : -1;
  long rss_idle = -1, rss_settled = -1;
  std::function<void()> sample;
  if (o.rss_pid > 0) {
    sample = [&] {
      rss_idle = rss_kib(o.rss_pid);
      if (o.settle <= 0) return;
      std::this_thread::sleep_for(std::chrono::duration<double>(o.settle));
      rss_settled = rss_kib(o.rss_pid);
    };
  }
  StartGate gate(n, sample);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; i++) threads.emplace_back(worker, &shares[i], &gate, deadline);
  for (auto& t : threads) t.join();
  Summary sum = combine(shares);
  sum.rss_base_kib = rss_base;
  sum.rss_idle_kib = rss_idle;
  sum.rss_settled_kib = rss_settled;
  if (o.mode == "idle") sum.value = sum.amount;
  return sum;
}

}  // namespace loadgen
