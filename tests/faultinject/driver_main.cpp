// The fault driver's command line, its oracle bookkeeping and the table of
// known faults. See driver.h for what a run checks.
//
//   faultinject_driver loop     [--seconds S] [--seed N [--round R]] [--strict] [--verbose]
//   faultinject_driver examples --echo PATH --httpd PATH --preload SHIM.so [same options]
//
// A run lasts --seconds (default 12); ASYNCHAT_FAULT_HOURS=H runs H hours
// instead, for a long campaign. The seed (printed at the start; default: from
// the clock) and the round number of a failure replay that round alone.
// ASYNCHAT_FAULT_STRICT=1 (or --strict) makes known faults fail the run too,
// for checking a fix.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "driver.h"

namespace driver {

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t rng::next() {
  state_ += 0x9e3779b97f4a7c15ULL;
  return mix(state_);
}

// --- known faults

// Faults this driver found are fixed; each has a probe in run_probes() that
// fails again if it comes back. A fault found and not yet fixed goes here,
// with the key its violation reports, so that runs mark it XFAIL until then.
const std::vector<known_fault>& known_faults() {
  static const std::vector<known_fault> table = {};
  return table;
}

const known_fault* find_known(const std::string& key) {
  for (const known_fault& k : known_faults()) {
    if (key == k.key) return &k;
  }
  return nullptr;
}

// --- findings

void findings::violation(const std::string& key, const std::string& where,
                         const std::string& detail) {
  entry& e = by_key_[key];
  if (e.count++ == 0) {
    e.first_where = where;
    e.first_detail = detail;
    e.first_context = context_;
    std::printf("%s %s: %s: %s\n    (%s)\n", find_known(key) != nullptr ? "XFAIL" : "FAIL",
                key.c_str(), where.c_str(), detail.c_str(), context_.c_str());
    std::fflush(stdout);
  }
}

bool findings::any_unexpected() const {
  for (const auto& kv : by_key_) {
    if (find_known(kv.first) == nullptr) return true;
  }
  return false;
}

void findings::print(bool strict) const {
  if (by_key_.empty()) {
    std::printf("oracle: no violation\n");
    return;
  }
  std::printf("oracle violations by key:\n");
  for (const auto& kv : by_key_) {
    const known_fault* k = find_known(kv.first);
    const char* label = k == nullptr ? "UNEXPECTED" : (strict ? "KNOWN (strict: fails)" : "KNOWN");
    std::printf("  %-10s %s: %llu times\n", label, kv.first.c_str(),
                static_cast<unsigned long long>(kv.second.count));
    if (k != nullptr) std::printf("      %s: %s\n", k->where, k->what);
    std::printf("      first: %s: %s\n      in: %s\n", kv.second.first_where.c_str(),
                kv.second.first_detail.c_str(), kv.second.first_context.c_str());
  }
}

void totals::print() const {
  std::printf("rounds %llu; exchanges:", static_cast<unsigned long long>(rounds));
  for (const auto& kv : exchanges) {
    std::printf(" %s %llu", kv.first.c_str(), static_cast<unsigned long long>(kv.second));
  }
  std::printf(
      "; connections %llu; bytes verified %llu; idle checks %llu; loops refused %llu\n",
      static_cast<unsigned long long>(connections), static_cast<unsigned long long>(bytes_verified),
      static_cast<unsigned long long>(idle_checks), static_cast<unsigned long long>(loops_refused));
  if (rounds_with_kernel_resets > 0) {
    std::printf("rounds in which the kernel reset connections for lack of memory: %llu\n",
                static_cast<unsigned long long>(rounds_with_kernel_resets));
  }
  std::uint64_t all = 0;
  for (const auto& kv : injected) all += kv.second;
  std::printf("faults injected: %llu\n", static_cast<unsigned long long>(all));
  for (const auto& kv : injected) {
    std::printf("  %-24s %llu\n", kv.first.c_str(), static_cast<unsigned long long>(kv.second));
  }
}

// --- schedules

std::string random_schedule(rng& r, const std::vector<menu_item>& menu) {
  static const double kTransientRates[] = {0.01, 0.05, 0.2, 0.5};
  static const double kFatalRates[] = {0.0005, 0.002, 0.01};
  std::string out = "seed=" + std::to_string(r.below(1000000));
  for (const menu_item& item : menu) {
    if (!r.chance(0.6)) continue;
    std::string faults;
    const std::size_t n = r.between(1, 3);
    for (std::size_t i = 0; i < n; ++i) {
      const bool fatal = !item.fatal.empty() && (item.transient.empty() || r.chance(0.3));
      const char* kind = fatal ? r.pick(item.fatal) : r.pick(item.transient);
      char fault[96];
      if (fatal && r.chance(0.3)) {
        // One numbered call: a fault that is sure to be met once.
        std::snprintf(fault, sizeof fault, "%s@%zu", kind, item.first_call + r.below(200));
      } else {
        const double p = fatal ? kFatalRates[r.below(3)] : kTransientRates[r.below(4)];
        std::snprintf(fault, sizeof fault, "%s:%g", kind, p);
        if (item.first_call > 1) {
          std::snprintf(fault + std::strlen(fault), sizeof fault - std::strlen(fault), "@%u+",
                        item.first_call);
        }
      }
      if (!faults.empty()) faults += ',';
      faults += fault;
    }
    out += ";" + std::string(faultinject::call_name(item.what)) + "=" + faults;
  }
  return out;
}

bool is_local_failure(int error) {
  return error == ENOMEM || error == ENOBUFS || error == ENOSPC || error == EBADF ||
         error == EMFILE || error == ENFILE;
}

// --- /proc

std::uint64_t kernel_memory_resets() {
  // Two "TcpExt:" lines: the names, then the values in the same order.
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  while (std::getline(in, names)) {
    if (names.rfind("TcpExt:", 0) == 0 && std::getline(in, values)) break;
  }
  std::istringstream n(names), v(values);
  std::string name, value;
  while (n >> name && v >> value) {
    if (name == "TCPAbortOnMemory") return std::strtoull(value.c_str(), nullptr, 10);
  }
  return 0;
}

int open_descriptors(pid_t pid) {
  const std::string path = pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return pid == 0 ? n - 1 : n;  // our own count includes the directory being read
}

double thread_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses: state is
  // field 3, utime and stime fields 14 and 15.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace driver

namespace {

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "%s\nusage: faultinject_driver loop|examples [--seconds S] [--seed N [--round R]]\n"
               "           [--strict] [--verbose] [--echo PATH --httpd PATH --preload SHIM.so]\n",
               why);
  std::exit(2);
}

driver::options parse(int argc, char** argv) {
  driver::options opt;
  if (argc < 2) usage("missing mode");
  opt.mode = argv[1];
  if (opt.mode != "loop" && opt.mode != "examples") usage("mode must be loop or examples");
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value for " + arg).c_str());
      return argv[++i];
    };
    if (arg == "--seconds") {
      opt.seconds = std::atof(value().c_str());
    } else if (arg == "--seed") {
      opt.seed = std::strtoull(value().c_str(), nullptr, 10);
      opt.seed_given = true;
    } else if (arg == "--round") {
      opt.round = std::atol(value().c_str());
    } else if (arg == "--strict") {
      opt.strict = true;
    } else if (arg == "--verbose") {
      opt.verbose = true;
    } else if (arg == "--echo") {
      opt.echo = value();
    } else if (arg == "--httpd") {
      opt.httpd = value();
    } else if (arg == "--preload") {
      opt.preload = value();
    } else {
      usage(("unknown option " + arg).c_str());
    }
  }
  if (const char* hours = std::getenv("ASYNCHAT_FAULT_HOURS"))
    opt.seconds = std::atof(hours) * 3600;
  if (const char* seed = std::getenv("ASYNCHAT_FAULT_SEED"); seed != nullptr && !opt.seed_given) {
    opt.seed = std::strtoull(seed, nullptr, 10);
    opt.seed_given = true;
  }
  if (const char* strict = std::getenv("ASYNCHAT_FAULT_STRICT")) opt.strict = *strict == '1';
  if (!opt.seed_given) {
    opt.seed = driver::mix(static_cast<std::uint64_t>(std::time(nullptr)) ^
                           static_cast<std::uint64_t>(::getpid()) << 32) %
               1000000000;
  }
  if (opt.mode == "examples" && (opt.echo.empty() || opt.httpd.empty() || opt.preload.empty())) {
    usage("examples needs --echo, --httpd and --preload");
  }
  return opt;
}

}  // namespace

int main(int argc, char** argv) {
  const driver::options opt = parse(argc, argv);
  // The peers write with MSG_NOSIGNAL; this only keeps a stray write from
  // killing the driver instead of failing a check.
  std::signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  std::printf("faultinject driver %s: seed %llu, %.0f s (replay a round: --seed %llu --round R)\n",
              opt.mode.c_str(), static_cast<unsigned long long>(opt.seed), opt.seconds,
              static_cast<unsigned long long>(opt.seed));
  std::fflush(stdout);
  driver::findings found;
  driver::totals sum;
  const auto start = driver::clock::now();
  if (opt.mode == "loop") {
    if (opt.round < 0) driver::run_probes(opt, found);
    driver::run_loop_rounds(opt, found, sum);
  } else {
    driver::run_example_rounds(opt, found, sum);
  }
  const double elapsed = std::chrono::duration<double>(driver::clock::now() - start).count();
  std::printf("--- %s: %.1f s\n", opt.mode.c_str(), elapsed);
  sum.print();
  found.print(opt.strict);
  const bool failed = found.any_unexpected() || (opt.strict && found.any());
  std::printf("%s\n", failed ? "FAILED" : "passed (known faults are listed above, if any)");
  return failed ? 1 : 0;
}
