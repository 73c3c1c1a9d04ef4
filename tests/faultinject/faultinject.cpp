// The schedule of the fault-injection shim: parsing, the per-call decision,
// counters and the table of tracked descriptors. Everything the interposed
// functions touch on their way is plain data or an atomic, with no lock and
// no allocation, so that a call made from a signal handler (the loop's
// eventfd write) passes through safely.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <atomic>

#include "faultinject.h"
#include "shim_core.h"

namespace faultinject {
namespace detail {
// Defined in interpose.cpp: writes to standard error past the shim.
void raw_write_stderr(const char* text, std::size_t len);
}  // namespace detail

namespace {

using detail::fd_kind;

// Indexed by the numeric value of a call, so the order must match that enum; kAllowed, rule_count
// and the counter arrays share the index. These names are also the keys a schedule uses, as in
// "recv=EINTR:0.1".
constexpr const char* kCallNames[kCalls] = {
    "recv",          "send",      "read",       "write",   "writev",     "pread",
    "sendfile",      "accept4",   "connect",    "socket",  "socketpair", "eventfd",
    "epoll_create1", "epoll_ctl", "epoll_wait", "openat2",
};

// The position of an entry in kKindTable is the kind number, which serves as bit position in
// kAllowed, column in g_injected and value of rule::kind. Inserting an entry is fine, but "short"
// has to stay at 0, because decide() tests for kind 0.
struct kind_entry {
  const char* name;
  int error;
};
// Index 0 is the short transfer; the rest are the errno values a schedule
// may name.
constexpr kind_entry kKindTable[kKinds] = {
    {"short", kShort},
    {"EINTR", EINTR},
    {"EAGAIN", EAGAIN},
    {"ENOMEM", ENOMEM},
    {"ENOBUFS", ENOBUFS},
    {"ECONNRESET", ECONNRESET},
    {"EPIPE", EPIPE},
    {"EMFILE", EMFILE},
    {"ENFILE", ENFILE},
    {"ECONNABORTED", ECONNABORTED},
    {"ECONNREFUSED", ECONNREFUSED},
    {"ENOSPC", ENOSPC},
    {"EBADF", EBADF},
};

// Compares strings by hand so that the masks below are computed at compile time. The loop stops at
// the first difference or at the end of a; the two characters are then equal only if both are the
// terminator, so a mere prefix does not match. A name absent from the table adds no bit to the
// mask.
constexpr unsigned bit(const char* name) {
  for (std::size_t i = 0; i < kKinds; ++i) {
    const char* a = kKindTable[i].name;
    const char* b = name;
    while (*a != '\0' && *a == *b) ++a, ++b;
    if (*a == *b) return 1U << i;
  }
  return 0;
}
constexpr unsigned kRead =
    bit("EINTR") | bit("EAGAIN") | bit("ENOMEM") | bit("ECONNRESET") | bit("short");
constexpr unsigned kWrite = kRead | bit("ENOBUFS") | bit("EPIPE");
constexpr unsigned kCreate = bit("EMFILE") | bit("ENFILE") | bit("ENOMEM");
// What each call may be given, by the table in faultinject.h.
constexpr unsigned kAllowed[kCalls] = {
    kRead,                                                                          // recv
    kWrite,                                                                         // send
    kRead,                                                                          // read
    kWrite,                                                                         // write
    kWrite,                                                                         // writev
    bit("EINTR") | bit("ENOMEM") | bit("short"),                                    // pread
    kWrite & ~bit("ENOBUFS"),                                                       // sendfile
    kCreate | bit("EINTR") | bit("EAGAIN") | bit("ENOBUFS") | bit("ECONNABORTED"),  // accept4
    bit("EINTR") | bit("EAGAIN") | bit("ENOMEM") | bit("ENOBUFS") | bit("ECONNREFUSED"),
    kCreate | bit("ENOBUFS"),                      // socket
    kCreate | bit("ENOBUFS"),                      // socketpair
    kCreate,                                       // eventfd
    kCreate,                                       // epoll_create1
    bit("ENOMEM") | bit("ENOSPC") | bit("EBADF"),  // epoll_ctl
    bit("EINTR") | bit("EBADF") | bit("short"),    // epoll_wait
    kCreate | bit("EINTR") | bit("EAGAIN"),        // openat2
};

constexpr std::size_t kMaxRules = 8;
constexpr std::size_t kTextSize = 1024;
constexpr std::size_t kPathSize = 256;
// Equals 131072. Descriptors at or above this read as fd_kind::none, so calls that need a tracked
// kind pass through untouched for them.
constexpr int kMaxTrackedFd = 1 << 17;

// One fault of one call. "EINTR@5" gives always, at 5, onward false: call 5 alone. "EINTR:0.5@5+"
// gives threshold 2^63, at 5, onward true: about half of the calls from the fifth on.
struct rule {
  std::uint8_t kind = 0;
  bool always = false;          // no probability, or probability 1
  std::uint64_t threshold = 0;  // fires when the draw is below
  std::uint64_t at = 0;         // 0: every call
  bool onward = false;
};

// Fixed arrays instead of strings and vectors, so that install() copies a plan by plain assignment
// and decide() reads it without touching the heap. Both text buffers hold a terminator, hence the
// >= in the length checks of parse_into().
struct plan {
  std::uint64_t seed = 0;
  bool trace = false;
  char report[kPathSize] = {};
  char text[kTextSize] = {};
  std::uint8_t rule_count[kCalls] = {};
  rule rules[kCalls][kMaxRules];
};

// Two plans: schedule() fills the one not in use and then switches.
plan g_plans[2];
std::atomic<int> g_current{0};
std::atomic<bool> g_default_on{false};
std::atomic<observer> g_observer{nullptr};
std::atomic<void*> g_observer_context{nullptr};

// Calls seen while injection was active, whether or not the plan has rules for them; cleared by
// reset_counters() only.
std::atomic<std::uint64_t> g_calls[kCalls];
// Call numbers that '@N' refers to. They advance only for calls that have rules, and restart with
// each installed plan, independently of g_calls.
std::atomic<std::uint64_t> g_numbers[kCalls];
std::atomic<std::uint64_t> g_injected[kCalls][kKinds];
std::atomic<std::uint8_t> g_fd_kinds[kMaxTrackedFd];

// Plain data without constructors, so that they are usable from the first
// interposed call on, before any initializer of this file has run.
__attribute__((tls_model("initial-exec"))) thread_local signed char t_enabled = -1;
// A depth, not a flag, so that pauses can nest: injection resumes when the outermost paused object
// is destroyed.
__attribute__((tls_model("initial-exec"))) thread_local int t_paused = 0;

const plan& current_plan() {
  return g_plans[g_current.load(std::memory_order_acquire)];
}

// The SplitMix64 step. Each operation in it can be undone, so different inputs give different
// outputs.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The result depends on nothing but these four values, so the same seed gives call number n the
// same decision in every run. The rule's position counts too: appending a rule keeps the draws of
// those before it, while reordering them changes the outcome.
std::uint64_t draw(std::uint64_t seed, std::size_t call_index, std::uint64_t n, std::size_t rule) {
  // Each input mixed in before the next: a rule index folded in after the
  // last mix would leave the draws of a call's rules correlated.
  return mix(mix(mix(mix(seed) ^ (call_index + 1)) ^ n) ^ (rule + 1));
}

// The exception type matters: configure_from_environment() catches exactly std::invalid_argument
// to turn a bad schedule into a message and exit status 2.
[[noreturn]] void refuse(const std::string& item, const std::string& why) {
  throw std::invalid_argument("fault schedule: \"" + item + "\": " + why);
}

// The digit check comes first because strtoull by itself would accept leading blanks and a sign,
// and would stop quietly at trailing text.
std::uint64_t parse_count(const std::string& item, const std::string& digits) {
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
    refuse(item, "expected a number, got \"" + digits + "\"");
  }
  errno = 0;
  const unsigned long long v = std::strtoull(digits.c_str(), nullptr, 10);
  if (errno == ERANGE) refuse(item, "number too large");
  return v;
}

// Splits one fault at its first ':' or '@'. For "short:0.2@5+" the name is "short", the
// probability "0.2", and the rest "@5+", which sets onward and at = 5. Without a probability the
// rule fires on each call that its '@' part selects.
rule parse_fault(std::size_t call_index, const std::string& item, const std::string& text) {
  const std::size_t cut = text.find_first_of(":@");
  if (cut == std::string::npos) refuse(item, "a fault needs ':P' or '@N': \"" + text + "\"");
  const std::string name = text.substr(0, cut);
  rule r;
  std::size_t kind = kKinds;
  for (std::size_t i = 0; i < kKinds; ++i) {
    if (name == kKindTable[i].name) kind = i;
  }
  if (kind == kKinds) refuse(item, "unknown fault \"" + name + "\"");
  if ((kAllowed[call_index] & (1U << kind)) == 0) {
    refuse(item, name + " is not a fault " + kCallNames[call_index] + " can meet");
  }
  r.kind = static_cast<std::uint8_t>(kind);
  std::string rest = text.substr(cut);
  r.always = true;
  if (rest[0] == ':') {
    const std::size_t at = rest.find('@');
    const std::string number = rest.substr(1, at == std::string::npos ? std::string::npos : at - 1);
    char* end = nullptr;
    const double p = std::strtod(number.c_str(), &end);
    // Written as a negated range test so that NaN, which strtod accepts and which fails both
    // comparisons, is refused as well.
    if (number.empty() || end != number.c_str() + number.size() || !(p >= 0.0 && p <= 1.0)) {
      refuse(item, "probability must be between 0 and 1: \"" + number + "\"");
    }
    const double scaled = p * 18446744073709551616.0;  // 2^64
    // The constant rounds to 2^64 as a double, so this holds for P = 1, where the conversion to 64
    // bits would overflow. P = 0.5 gives threshold 2^63; P = 0 gives 0, and no draw is below that.
    r.always = scaled >= 18446744073709551615.0;
    r.threshold = r.always ? 0 : static_cast<std::uint64_t>(scaled);
    rest = at == std::string::npos ? std::string() : rest.substr(at);
  }
  if (!rest.empty()) {
    if (rest[0] != '@') refuse(item, "unexpected \"" + rest + "\"");
    r.onward = rest.back() == '+';
    r.at = parse_count(item, rest.substr(1, rest.size() - 1 - (r.onward ? 1 : 0)));
    if (r.at == 0) refuse(item, "calls are counted from 1");
  }
  return r;
}

// Fills a plan from text such as "seed=7;recv=EINTR:0.5,short:0.2;read=ENOMEM@3". Empty items
// between semicolons are skipped, but an empty fault, as in "recv=" or after a trailing comma, is
// refused. A later seed replaces an earlier one, while a call named twice collects the rules of
// both items, in order.
void parse_into(const std::string& text, plan* out) {
  if (text.size() >= kTextSize) refuse(text.substr(0, 40) + "...", "schedule too long");
  std::memcpy(out->text, text.c_str(), text.size() + 1);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    if (item == "trace" || item == "trace=1") {
      out->trace = true;
      continue;
    }
    if (item == "trace=0") continue;
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos) refuse(item, "expected NAME=...");
    const std::string key = item.substr(0, eq);
    const std::string value = item.substr(eq + 1);
    if (key == "seed") {
      out->seed = parse_count(item, value);
      continue;
    }
    if (key == "report") {
      if (value.empty() || value.size() >= kPathSize) refuse(item, "bad report path");
      std::memcpy(out->report, value.c_str(), value.size() + 1);
      continue;
    }
    std::size_t c = kCalls;
    for (std::size_t i = 0; i < kCalls; ++i) {
      if (key == kCallNames[i]) c = i;
    }
    if (c == kCalls) refuse(item, "unknown call \"" + key + "\"");
    std::size_t from = 0;
    // The <= lets an empty value, or one ending in a comma, enter the loop once more and be
    // refused as an empty fault.
    while (from <= value.size()) {
      std::size_t comma = value.find(',', from);
      if (comma == std::string::npos) comma = value.size();
      const std::string fault = value.substr(from, comma - from);
      from = comma + 1;
      if (fault.empty()) refuse(item, "empty fault");
      // The message spells out the limit, so change it together with kMaxRules.
      if (out->rule_count[c] == kMaxRules) refuse(item, "more than 8 faults for one call");
      out->rules[c][out->rule_count[c]++] = parse_fault(c, item, fault);
    }
  }
}

// The release store comes last and pairs with the acquire load in current_plan(): a thread that
// sees the new index also sees the finished plan and the numbers set back to zero.
void install(const plan& p) {
  const int next = 1 - g_current.load(std::memory_order_relaxed);
  g_plans[next] = p;
  for (auto& n : g_numbers) n.store(0, std::memory_order_relaxed);
  g_current.store(next, std::memory_order_release);
}

// Records one injected fault: counter, then trace line, then observer. The longest possible line
// is about 80 characters, so the length snprintf returns stays within the buffer.
void note(call c, int fd, std::size_t kind, std::uint64_t n) {
  const auto ci = static_cast<std::size_t>(c);
  g_injected[ci][kind].fetch_add(1, std::memory_order_relaxed);
  if (current_plan().trace) {
    char line[160];
    const int len =
        std::snprintf(line, sizeof line, "faultinject: %s #%llu fd %d: %s\n", kCallNames[ci],
                      static_cast<unsigned long long>(n), fd, kKindTable[kind].name);
    if (len > 0) detail::raw_write_stderr(line, static_cast<std::size_t>(len));
  }
  const observer fn = g_observer.load(std::memory_order_acquire);
  if (fn != nullptr) {
    // System calls made by the observer must neither meet faults nor be counted, or an observer
    // could trigger itself again.
    const paused quiet;
    fn(event{c, fd, kKindTable[kind].error}, g_observer_context.load(std::memory_order_relaxed));
  }
}

// Appends, so several processes can share one report file. The path is taken from the plan in
// force at exit; after clear() it is empty and nothing is written.
void write_report() {
  const plan& p = current_plan();
  if (p.report[0] == '\0') return;
  const paused quiet;
  std::FILE* f = std::fopen(p.report, "a");
  if (f == nullptr) return;
  std::fprintf(f, "%s\n", summary().c_str());
  std::fclose(f);
}

// The LD_PRELOAD way in: a schedule in the environment enables every thread.
__attribute__((constructor)) void configure_from_environment() {
  const char* text = std::getenv("ASYNCHAT_FAULTS");
  if (text == nullptr || *text == '\0') return;
  try {
    schedule(text);
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "ASYNCHAT_FAULTS: %s\n", e.what());
    // Ends the process at once, without running exit handlers or destructors, so the program under
    // test never starts with a schedule it could not use.
    std::_Exit(2);
  }
  // Switched on only after the plan is installed.
  g_default_on.store(true, std::memory_order_relaxed);
  std::atexit(write_report);
}

}  // namespace

const char* call_name(call c) {
  return kCallNames[static_cast<std::size_t>(c)];
}

int kind_error(std::size_t kind) {
  return kKindTable[kind].error;
}

const char* kind_name(std::size_t kind) {
  return kKindTable[kind].name;
}

// Parses into a local plan first, so a refused schedule throws and leaves the one in force
// untouched.
void schedule(const std::string& text) {
  plan p;
  parse_into(text, &p);
  install(p);
}

// Installs an empty plan: no rules, no trace, no report path. The totals of count() remain.
void clear() {
  install(plan());
}

std::string current_schedule() {
  return current_plan().text;
}

void enable_this_thread(bool on) {
  t_enabled = on ? 1 : 0;
}

// Tells the setting alone and ignores pauses; detail::active() takes both into account.
bool enabled_on_this_thread() {
  return t_enabled < 0 ? g_default_on.load(std::memory_order_relaxed) : t_enabled == 1;
}

paused::paused() {
  ++t_paused;
}

paused::~paused() {
  --t_paused;
}

std::uint64_t counts::total_injected() const {
  std::uint64_t sum = 0;
  for (const std::uint64_t n : injected) sum += n;
  return sum;
}

// The counters are read one by one, so the figures may not belong to a single moment while other
// threads are still making calls.
counts count(call c) {
  const auto ci = static_cast<std::size_t>(c);
  counts out;
  out.calls = g_calls[ci].load(std::memory_order_relaxed);
  for (std::size_t k = 0; k < kKinds; ++k) {
    out.injected[k] = g_injected[ci][k].load(std::memory_order_relaxed);
  }
  return out;
}

std::uint64_t total_injected() {
  std::uint64_t sum = 0;
  for (std::size_t c = 0; c < kCalls; ++c) sum += count(static_cast<call>(c)).total_injected();
  return sum;
}

void reset_counters() {
  for (auto& n : g_calls) n.store(0, std::memory_order_relaxed);
  for (auto& row : g_injected) {
    for (auto& n : row) n.store(0, std::memory_order_relaxed);
  }
}

// Gives text such as "recv: 12 calls, 3 short, 1 EINTR; send: 4 calls", leaving out calls that
// were not counted.
std::string summary() {
  std::string out;
  for (std::size_t c = 0; c < kCalls; ++c) {
    const counts n = count(static_cast<call>(c));
    if (n.calls == 0) continue;
    if (!out.empty()) out += "; ";
    out += std::string(kCallNames[c]) + ": " + std::to_string(n.calls) + " calls";
    for (std::size_t k = 0; k < kKinds; ++k) {
      if (n.injected[k] != 0) {
        out += ", " + std::to_string(n.injected[k]) + " " + kKindTable[k].name;
      }
    }
  }
  return out.empty() ? "no eligible calls" : out;
}

bool tracked(int fd) {
  return detail::kind_of(fd) != fd_kind::none;
}

void track_socket(int fd) {
  detail::track(fd, fd_kind::socket);
}

// The context is stored before the function, whose release store pairs with the acquire load in
// note(), so a thread that sees the function also sees its context.
void set_observer(observer fn, void* context) {
  g_observer_context.store(context, std::memory_order_relaxed);
  g_observer.store(fn, std::memory_order_release);
}

namespace detail {

bool active() {
  if (t_paused > 0) return false;
  return t_enabled < 0 ? g_default_on.load(std::memory_order_relaxed) : t_enabled == 1;
}

// Does nothing while injection is off or paused, so descriptors a test opens for itself under a
// pause stay out of the faults.
void track(int fd, fd_kind kind) {
  if (fd < 0 || fd >= kMaxTrackedFd || !active()) return;
  g_fd_kinds[fd].store(static_cast<std::uint8_t>(kind), std::memory_order_relaxed);
}

// Unlike track(), works during a pause too: the kernel reuses descriptor numbers, and a stale kind
// would pass to the next file under that number.
void forget(int fd) {
  if (fd < 0 || fd >= kMaxTrackedFd) return;
  g_fd_kinds[fd].store(0, std::memory_order_relaxed);
}

fd_kind kind_of(int fd) {
  if (fd < 0 || fd >= kMaxTrackedFd) return fd_kind::none;
  return static_cast<fd_kind>(g_fd_kinds[fd].load(std::memory_order_relaxed));
}

// Decides the fate of one call; the first rule that fires wins and later ones are not tried. Calls
// on descriptors of another kind leave before being numbered, so they do not shift what '@N'
// means. A subject of -2 reports fd in the trace and to the observer; another value is reported in
// its place.
verdict decide(call c, int fd, fd_kind need, std::size_t asked, int subject) {
  verdict v;
  if (!active()) return v;
  if (need != fd_kind::none && kind_of(fd) != need) return v;
  const auto ci = static_cast<std::size_t>(c);
  g_calls[ci].fetch_add(1, std::memory_order_relaxed);
  const plan& p = current_plan();
  const std::size_t rules = p.rule_count[ci];
  if (rules == 0) return v;
  // One atomic step gives each call its own number, also when threads call at the same time.
  const std::uint64_t n = g_numbers[ci].fetch_add(1, std::memory_order_relaxed) + 1;
  for (std::size_t i = 0; i < rules; ++i) {
    const rule& r = p.rules[ci][i];
    if (r.at != 0 && (n < r.at || (!r.onward && n != r.at))) continue;
    const std::uint64_t h = draw(p.seed, ci, n, i);
    if (!r.always && h >= r.threshold) continue;
    if (r.kind == 0) {
      // A transfer of 0 or 1 cannot be cut short and still make progress, and the remainder below
      // would divide by zero for 1. The next rule gets its turn instead.
      if (asked <= 1) continue;
      const std::uint64_t h2 = mix(h);
      v.what = verdict::shorten;
      // Half of the short transfers are a single unit, the rest 1 to asked - 1. With asked = 10,
      // an even h2 gives 1 + (0 to 8), so the length is at least 1 and below what was asked.
      v.len = (h2 & 1) != 0 ? 1 : 1 + static_cast<std::size_t>((h2 >> 1) % (asked - 1));
    } else {
      v.what = verdict::fail;
      v.error = kKindTable[r.kind].error;
    }
    note(c, subject == -2 ? fd : subject, r.kind, n);
    return v;
  }
  return v;
}

}  // namespace detail
}  // namespace faultinject
