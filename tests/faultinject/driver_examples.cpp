// The process half of the fault driver: the echo and httpd examples run
// unchanged, each round in a fresh process with the shim preloaded and a new
// random schedule in ASYNCHAT_FAULTS, driven over loopback TCP by plain
// sockets in this process (which has no faults).
//
// echo: connections send lines of random bytes; each ends with QUIT (the
// server answers "bye" and closes through a null producer), by shutting down
// its sending side, or by closing once every echo is in.
// httpd: connections send up to six pipelined GETs of files from 0 bytes to
// 1 MiB, the last one sometimes with "Connection: close", then shut down
// their sending side.
//
// The oracle is the in-process one as far as it can be seen from outside:
// the bytes of every reply, no orderly end of stream before a reply is whole,
// descriptors back to the count before the round once lingering closes end,
// no spinning while idle, exit status 0 on SIGTERM and, in the sanitized
// build, no sanitizer report. What a child met is read from the shim's
// report file; a violation is attributed to a kind of fault only when the
// round injected that kind.
#include <fcntl.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver.h"
#include "driver_peer.h"

extern char** environ;

namespace driver {
namespace {

using faultinject::call;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string temp_path(const std::string& what) {
  char name[64];
  std::snprintf(name, sizeof name, "/tmp/faultinject-%s-XXXXXX", what.c_str());
  const int fd = ::mkstemp(name);
  if (fd >= 0) ::close(fd);
  return name;
}

// Faults a round injected, by call and kind, from the shim's report line
// ("recv: 12 calls, 3 EINTR; send: ...").
using fault_counts = std::map<std::string, std::map<std::string, std::uint64_t>>;
fault_counts parse_report(const std::string& text) {
  fault_counts out;
  std::istringstream items(text);
  std::string item;
  while (std::getline(items, item, ';')) {
    const std::size_t colon = item.find(':');
    if (colon == std::string::npos) continue;
    std::string name = item.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    std::istringstream parts(item.substr(colon + 1));
    std::string part;
    while (std::getline(parts, part, ',')) {
      std::istringstream words(part);
      std::uint64_t n = 0;
      std::string kind;
      if (words >> n >> kind && kind != "calls") out[name][kind] += n;
    }
  }
  return out;
}

bool injected(const fault_counts& f, const std::string& call_name, const std::string& kind) {
  const auto c = f.find(call_name);
  if (c == f.end()) return false;
  if (kind.empty()) return !c->second.empty();
  const auto k = c->second.find(kind);
  return k != c->second.end() && k->second > 0;
}

bool injected_local_failure(const fault_counts& f) {
  for (const char* c : {"recv", "send", "epoll_ctl", "writev", "write", "sendfile"}) {
    for (const char* k : {"ENOMEM", "ENOBUFS", "ENOSPC", "EBADF"}) {
      if (injected(f, c, k)) return true;
    }
  }
  return false;
}

// One example program under a schedule.
class child {
 public:
  child(const std::vector<std::string>& argv, const std::string& schedule,
        const std::string& preload)
      : out_(temp_path("out")), err_(temp_path("err")), report_(temp_path("report")) {
    std::vector<std::string> env;
    std::string asan = "verify_asan_link_order=0:detect_leaks=1";
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string var = *e;
      if (var.rfind("ASAN_OPTIONS=", 0) == 0) {
        asan.insert(0, var.substr(13) + ":");
      } else if (var.rfind("ASYNCHAT_FAULTS=", 0) != 0 && var.rfind("LD_PRELOAD=", 0) != 0) {
        env.push_back(var);
      }
    }
    env.push_back("ASAN_OPTIONS=" + asan);
    env.push_back("LD_PRELOAD=" + preload);
    env.push_back("ASYNCHAT_FAULTS=" + schedule + ";report=" + report_);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(out_.c_str(), O_WRONLY | O_TRUNC);
      const int err = ::open(err_.c_str(), O_WRONLY | O_TRUNC);
      ::dup2(out, 1);
      ::dup2(err, 2);
      // Nothing of the driver's but the standard streams: the count of the
      // child's descriptors is checked.
      ::close_range(3, ~0U, 0);
      std::vector<char*> args;
      args.reserve(argv.size() + 1);
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      std::vector<char*> vars;
      vars.reserve(env.size() + 1);
      for (const std::string& v : env) vars.push_back(const_cast<char*>(v.c_str()));
      vars.push_back(nullptr);
      ::execve(args[0], args.data(), vars.data());
      ::_exit(127);
    }
  }
  ~child() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (const std::string& p : {out_, err_, report_}) ::unlink(p.c_str());
  }
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for "listening on HOST:PORT"; 0 if it never came.
  std::uint16_t wait_listening() {
    const auto end = clock::now() + std::chrono::seconds(10);
    while (clock::now() < end) {
      const std::string out = read_file(out_);
      const std::size_t at = out.find("listening on ");
      const std::size_t nl = out.find('\n', at);
      if (at != std::string::npos && nl != std::string::npos) {
        return static_cast<std::uint16_t>(std::atoi(out.c_str() + out.rfind(':', nl) + 1));
      }
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) return 0;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return 0;
  }
  // SIGTERM and the exit status; -1 if it had to be killed.
  int stop() {
    if (status_ >= 0) return status_;
    ::kill(pid_, SIGTERM);
    const auto end = clock::now() + std::chrono::seconds(10);
    while (clock::now() < end) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) return status_;
      std::this_thread::sleep_for(milliseconds(5));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    status_ = -1;
    return -1;
  }
  std::string error_output() const { return read_file(err_); }
  std::string report() const { return read_file(report_); }

 private:
  std::string out_, err_, report_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// Drives peers to their end, or until the deadline.
bool drive(std::vector<peer_end>& peers, milliseconds limit) {
  const auto end = clock::now() + limit;
  for (;;) {
    bool all = true;
    for (peer_end& p : peers) {
      p.step();
      all = all && p.done();
    }
    if (all) return true;
    if (clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// A violation seen from outside, kept until the round's faults are known.
struct observed_violation {
  // "truncated", "corrupted", "not_found", "unavailable", "reset", "hang"
  std::string kind;
  std::string where;
  std::string detail;
};

// kernel_reset: the kernel reset connections for lack of memory during the
// round (see kernel_memory_resets()).
void file_violations(const std::vector<observed_violation>& seen, const fault_counts& faults,
                     bool kernel_reset, findings& found) {
  for (const observed_violation& v : seen) {
    std::string key = v.kind;
    if (v.kind == "truncated") {
      if (injected(faults, "pread", "ENOMEM")) {
        key = "exception_closes_cleanly";
      } else if (injected_local_failure(faults)) {
        key = "local_error_closes_cleanly";
      } else {
        key = "truncated_clean_end";
      }
    } else if (v.kind == "unavailable") {
      if (injected(faults, "openat2", "")) continue;
      key = "httpd_wrong_status";
    } else if (v.kind == "not_found") {
      key = injected(faults, "openat2", "") ? "httpd_open_error_is_404" : "httpd_wrong_status";
    } else if (v.kind == "reset") {
      bool any = false;
      for (const auto& c : faults) {
        for (const auto& k : c.second) any = any || (k.first != "short" && k.second > 0);
      }
      if (any || kernel_reset) continue;
      key = "reset_without_fault";
    } else if (v.kind == "corrupted") {
      key = "reply_corrupted";
    } else if (v.kind == "close_missed") {
      key = injected(faults, "send", "EAGAIN") ? "eof_close_missed_after_flush" : "exchange_hangs";
    } else if (v.kind == "leak") {
      // The descriptor of a connection that never closed.
      const bool stuck = std::any_of(seen.begin(), seen.end(), [](const observed_violation& o) {
        return o.kind == "close_missed" || o.kind == "hang";
      });
      key = stuck && injected(faults, "send", "EAGAIN") ? "eof_close_missed_after_flush"
                                                        : "descriptor_leak";
    } else {
      key = "exchange_hangs";
    }
    found.violation(key, v.where, v.detail);
  }
}

// --- echo

std::vector<peer_end> echo_peers(rng& r, std::uint16_t port) {
  std::vector<peer_end> peers(r.between(5, 30));
  for (std::size_t i = 0; i < peers.size(); ++i) {
    peer_end& p = peers[i];
    for (std::size_t k = r.between(1, 20); k > 0; --k) {
      const std::size_t len = r.chance(0.1) ? r.below(20000) : r.below(100);
      std::string line = "#" + std::to_string(i) + " ";
      for (std::size_t b = 0; b < len; ++b) {
        char c = static_cast<char>(r.below(256));
        if (c == '\n') c = '.';
        line += c;
      }
      p.to_send += line + "\n";
    }
    p.expected = p.to_send;  // echo answers every line as it came
    const std::size_t how = r.below(3);
    if (how == 0) {
      p.to_send += "QUIT\n";
      p.expected += "bye\n";
      p.half_close = r.chance(0.5);
    } else {
      p.half_close = how == 1;
    }
    p.write_chunk = r.chance(0.3) ? r.between(1, 64) : 16384;
    p.open(port, 0);
  }
  return peers;
}

// What the kernel holds for a peer socket: sent and not yet acknowledged,
// received and not yet read.
std::string queues(int fd) {
  int out = -1, in = -1;
  ::ioctl(fd, SIOCOUTQ, &out);
  ::ioctl(fd, SIOCINQ, &in);
  return "kernel queues: " + std::to_string(out) + " bytes unacknowledged, " + std::to_string(in) +
         " unread";
}

void check_echo(const std::vector<peer_end>& peers, std::vector<observed_violation>& seen,
                totals& sum) {
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const peer_end& p = peers[i];
    const std::string where = "echo connection " + std::to_string(i);
    sum.bytes_verified += p.received.size();
    if (p.expected.compare(0, p.received.size(), p.received) != 0) {
      seen.push_back({"corrupted", where, "echoed bytes differ from the lines sent"});
    } else if (p.eof && p.received.size() < p.expected.size()) {
      seen.push_back({"truncated", where,
                      "an orderly end of stream after " + std::to_string(p.received.size()) +
                          " of " + std::to_string(p.expected.size()) + " bytes"});
    }
    if (p.error != 0) seen.push_back({"reset", where, std::strerror(p.error)});
    if (!p.done()) {
      const bool whole = p.received == p.expected && p.sent == p.to_send.size();
      const bool quit =
          p.to_send.size() >= 5 && p.to_send.compare(p.to_send.size() - 5, 5, "QUIT\n") == 0;
      seen.push_back(
          {whole ? "close_missed" : "hang", where,
           "sent " + std::to_string(p.sent) + "/" + std::to_string(p.to_send.size()) +
               (quit ? " ending with QUIT" : "") +
               (p.half_close ? ", shut down its sending side" : "") +
               (p.write_failed ? std::string(", a send failed: ") + std::strerror(p.write_error)
                               : "") +
               ", " + queues(p.fd) + ", got " + std::to_string(p.received.size()) + "/" +
               std::to_string(p.expected.size()) +
               " bytes and no end of stream within the deadline"});
    }
  }
}

// --- httpd

struct site {
  std::string root;
  std::vector<std::pair<std::string, std::string>> files;  // name, contents
};

site make_site(rng& r) {
  site s;
  char dir[] = "/tmp/faultinject-www-XXXXXX";
  s.root = ::mkdtemp(dir);
  for (const std::size_t size : {0UL, 1UL, 700UL, 5000UL, 65536UL, 300001UL, 1048576UL}) {
    std::string body(size, '\0');
    for (char& c : body) c = static_cast<char>(r.below(256));
    const std::string name = "f" + std::to_string(size);
    std::ofstream(s.root + "/" + name, std::ios::binary) << body;
    s.files.emplace_back(name, body);
  }
  return s;
}

void remove_site(const site& s) {
  for (const auto& f : s.files) ::unlink((s.root + "/" + f.first).c_str());
  ::rmdir(s.root.c_str());
}

struct http_peer {
  peer_end end;
  std::vector<std::size_t> wanted;  // indexes into site::files
};

std::vector<http_peer> http_peers(rng& r, const site& s, std::uint16_t port) {
  std::vector<http_peer> peers(r.between(3, 16));
  for (http_peer& p : peers) {
    const std::size_t n = r.between(1, 6);
    const bool close_last = r.chance(0.5);
    for (std::size_t i = 0; i < n; ++i) {
      // Mostly small files, sometimes the large ones.
      const std::size_t f = r.chance(0.7) ? r.below(4) : r.below(s.files.size());
      p.wanted.push_back(f);
      p.end.to_send += "GET /" + s.files[f].first + " HTTP/1.1\r\nHost: x\r\n";
      if (i + 1 == n && close_last) p.end.to_send += "Connection: close\r\n";
      p.end.to_send += "\r\n";
    }
    p.end.half_close = true;
    p.end.write_chunk = r.chance(0.3) ? r.between(1, 32) : 16384;
    p.end.open(port, 0);
  }
  return peers;
}

void check_http(const site& s, std::vector<http_peer>& peers, std::vector<observed_violation>& seen,
                totals& sum) {
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const http_peer& p = peers[i];
    const std::string& got = p.end.received;
    const std::string where = "httpd connection " + std::to_string(i);
    std::size_t pos = 0;
    std::size_t whole = 0;
    bool bad = false;
    for (const std::size_t f : p.wanted) {
      const std::size_t head_end = got.find("\r\n\r\n", pos);
      if (head_end == std::string::npos) break;
      const std::string head = got.substr(pos, head_end - pos);
      if (head.rfind("HTTP/1.1 200 ", 0) != 0) {
        const bool missing =
            head.rfind("HTTP/1.1 404 ", 0) == 0 || head.rfind("HTTP/1.1 403 ", 0) == 0;
        // 503 and 500 are what an open that failed for want of descriptors or
        // memory, or for another reason, must give; judged with the faults.
        const bool unavailable =
            head.rfind("HTTP/1.1 503 ", 0) == 0 || head.rfind("HTTP/1.1 500 ", 0) == 0;
        seen.push_back({missing       ? "not_found"
                        : unavailable ? "unavailable"
                                      : "corrupted",
                        where,
                        "asked for /" + s.files[f].first + ", got \"" +
                            head.substr(0, head.find('\r')) + "\""});
        bad = true;
        break;
      }
      const std::size_t cl = head.find("Content-Length: ");
      const std::size_t length =
          cl == std::string::npos ? 0 : std::strtoull(head.c_str() + cl + 16, nullptr, 10);
      const std::string& body = s.files[f].second;
      const std::size_t body_at = head_end + 4;
      const std::size_t have = std::min(got.size() - body_at, length);
      if (length != body.size() || got.compare(body_at, have, body, 0, have) != 0) {
        seen.push_back({"corrupted", where, "the body of /" + s.files[f].first + " differs"});
        bad = true;
        break;
      }
      if (have < length) break;
      pos = body_at + length;
      ++whole;
      sum.bytes_verified += head.size() + 4 + length;
    }
    if (bad) continue;
    if (whole == p.wanted.size() && pos != got.size()) {
      seen.push_back({"corrupted", where, "bytes after the last response"});
    } else if (whole < p.wanted.size() && p.end.eof) {
      seen.push_back({"truncated", where,
                      "an orderly end of stream after " + std::to_string(whole) + " of " +
                          std::to_string(p.wanted.size()) + " responses (" +
                          std::to_string(got.size()) + " bytes)"});
    }
    if (p.end.error != 0) seen.push_back({"reset", where, std::strerror(p.end.error)});
    if (!p.end.done()) {
      const bool all = whole == p.wanted.size() && p.end.sent == p.end.to_send.size();
      seen.push_back({all ? "close_missed" : "hang", where,
                      std::to_string(whole) + " of " + std::to_string(p.wanted.size()) +
                          " responses and no end of stream within the deadline"});
    }
  }
}

// The calls the examples make, and which of their faults to draw from. The
// first epoll_ctl calls register the loop's eventfd and the listener: a
// fault there only stops the program from starting.
const std::vector<menu_item>& example_menu(bool http) {
  static const std::vector<menu_item> base = {
      {call::recv, {"EINTR", "EAGAIN", "short"}, {"ECONNRESET", "ENOMEM"}},
      {call::send, {"EINTR", "EAGAIN", "short"}, {"ECONNRESET", "EPIPE", "ENOMEM", "ENOBUFS"}},
      {call::epoll_wait, {"EINTR", "short"}, {}},
      {call::epoll_ctl, {}, {"ENOMEM", "ENOSPC"}, 3},
      {call::accept4, {"EINTR", "EAGAIN", "ECONNABORTED"}, {"EMFILE", "ENFILE", "ENOMEM"}},
  };
  static const std::vector<menu_item> with_files = [] {
    std::vector<menu_item> m = base;
    m.push_back({call::pread, {"EINTR", "short"}, {"ENOMEM"}});
    m.push_back({call::openat2, {}, {"EINTR", "EAGAIN", "EMFILE", "ENFILE", "ENOMEM"}});
    return m;
  }();
  return http ? with_files : base;
}

// CPU time per wall time of a child over a second with no connections.
double child_idle_fraction(pid_t pid) {
  const double cpu0 = process_cpu_seconds(pid);
  const auto wall0 = clock::now();
  std::this_thread::sleep_for(milliseconds(1000));
  const double wall = std::chrono::duration<double>(clock::now() - wall0).count();
  return (process_cpu_seconds(pid) - cpu0) / wall;
}

// Descriptors of a child once its lingering closes are done (they last at
// most the 5 s linger timeout): waits until at most target remain.
int settled_descriptors(pid_t pid, int target, std::chrono::seconds patience) {
  const auto end = clock::now() + patience;
  int n = open_descriptors(pid);
  while (n > target && clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(20));
    n = open_descriptors(pid);
  }
  return n;
}

// The count once it has stayed the same for a while (at most 2 s).
int stable_descriptors(pid_t pid) {
  const auto end = clock::now() + std::chrono::seconds(2);
  int last = open_descriptors(pid);
  for (int same = 0; same < 3 && clock::now() < end;) {
    std::this_thread::sleep_for(milliseconds(20));
    const int n = open_descriptors(pid);
    same = n == last ? same + 1 : 0;
    last = n;
  }
  return last;
}

// One exchange before the round's, retried a few times since it meets the
// round's faults too.
void warm_up(bool http, std::uint16_t port) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::vector<peer_end> ends(1);
    peer_end& p = ends[0];
    if (http) {
      p.to_send = "GET /f1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    } else {
      p.to_send = p.expected = "warm\n";
    }
    p.half_close = true;
    p.open(port, 0);
    drive(ends, milliseconds(5000));
    p.close();
    if (p.eof && !p.received.empty()) return;
  }
}

void add_report(const fault_counts& faults, totals& sum) {
  for (const auto& c : faults) {
    for (const auto& k : c.second) sum.add_injected(c.first, k.first, k.second);
  }
}

}  // namespace

void run_example_rounds(const options& opt, findings& found, totals& sum) {
  const budget time_left(opt.seconds);
  rng site_rng(mix(opt.seed) ^ 0x5175);
  const site www = make_site(site_rng);
  auto last_idle_check = clock::now() - std::chrono::hours(1);
  for (std::uint64_t round = opt.round < 0 ? 0 : static_cast<std::uint64_t>(opt.round);
       opt.round >= 0 ? round == static_cast<std::uint64_t>(opt.round) : time_left.left();
       ++round) {
    rng r(mix(opt.seed) ^ mix(round + 1));
    const bool http = round % 2 == 1;
    const std::string kind = http ? "httpd" : "echo";
    const std::string schedule = random_schedule(r, example_menu(http));
    std::string context = "examples round " + std::to_string(round);
    context += ", ";
    context += kind;
    context += ", schedule \"";
    context += schedule;
    context += "\"";
    found.set_context(context);
    if (opt.verbose)
      std::printf("round %llu %s %s\n", static_cast<unsigned long long>(round), kind.c_str(),
                  schedule.c_str());
    std::vector<std::string> argv =
        // No open-file cache: every descriptor left after a round is a leak.
        http ? std::vector<std::string>{opt.httpd,
                                        "--root",
                                        www.root,
                                        "--port",
                                        "0",
                                        "--quiet",
                                        "--open-file-cache",
                                        "0"}
             : std::vector<std::string>{opt.echo, "--port", "0"};
    // --verbose: the children trace every fault they meet.
    child server(argv, opt.verbose ? schedule + ";trace" : schedule, opt.preload);
    const std::uint16_t port = server.wait_listening();
    if (port == 0) {
      found.violation("example_start_failed", kind,
                      "no \"listening on\" line; stderr: " + server.error_output().substr(0, 300));
      continue;
    }
    // The descriptors of a server that has served once (httpd keeps its root
    // directory open from the first request on).
    warm_up(http, port);
    const int fds_before = stable_descriptors(server.pid());
    const std::uint64_t kernel_resets_before = kernel_memory_resets();
    std::vector<observed_violation> seen;
    std::size_t connections = 0;
    if (http) {
      std::vector<http_peer> peers = http_peers(r, www, port);
      const auto end = clock::now() + std::chrono::seconds(5);
      for (;;) {
        bool all = true;
        for (http_peer& p : peers) {
          p.end.step();
          all = all && p.end.done();
        }
        if (all || clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      check_http(www, peers, seen, sum);
      for (http_peer& p : peers) p.end.close();
      connections = peers.size();
    } else {
      std::vector<peer_end> peers = echo_peers(r, port);
      drive(peers, milliseconds(5000));
      check_echo(peers, seen, sum);
      for (peer_end& p : peers) p.close();
      connections = peers.size();
    }
    // A connection that never ended keeps its descriptor: no use waiting.
    const bool stuck = std::any_of(seen.begin(), seen.end(), [](const observed_violation& v) {
      return v.kind == "hang" || v.kind == "close_missed";
    });
    const int fds_after =
        settled_descriptors(server.pid(), fds_before, std::chrono::seconds(stuck ? 1 : 7));
    if (fds_after > fds_before) {
      seen.push_back({"leak", kind,
                      std::to_string(fds_before) + " descriptors after the warm-up, " +
                          std::to_string(fds_after) + " after the round"});
    }
    if (clock::now() - last_idle_check > std::chrono::seconds(4) || opt.round >= 0) {
      last_idle_check = clock::now();
      const double fraction = child_idle_fraction(server.pid());
      ++sum.idle_checks;
      if (fraction > kIdleCpuBound) {
        found.violation("idle_loop_spins", kind,
                        "CPU " + std::to_string(static_cast<int>(fraction * 100)) +
                            "% of wall time while idle");
      }
    }
    const int status = server.stop();
    const std::string errors = server.error_output();
    const fault_counts faults = parse_report(server.report());
    add_report(faults, sum);
    const bool kernel_reset = kernel_memory_resets() != kernel_resets_before;
    sum.rounds_with_kernel_resets += kernel_reset ? 1 : 0;
    file_violations(seen, faults, kernel_reset, found);
    if (opt.verbose && !seen.empty()) {
      std::printf("--- %s stderr (faults it met):\n%s--- end\n", kind.c_str(), errors.c_str());
    }
    if (status != 0) {
      found.violation(WIFSIGNALED(status) ? "example_crashed" : "example_exit_status", kind,
                      "status " + std::to_string(status) + "; stderr: " + errors.substr(0, 400));
    }
    for (const char* marker : {"Sanitizer", "runtime error:"}) {
      const std::size_t at = errors.find(marker);
      if (at != std::string::npos) {
        found.violation("sanitizer_report", kind, errors.substr(at > 200 ? at - 200 : 0, 1500));
        break;
      }
    }
    ++sum.exchanges[kind];
    ++sum.rounds;
    sum.connections += connections;
  }
  remove_site(www);
}

}  // namespace driver
