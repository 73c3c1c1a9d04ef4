// load_client: many concurrent connections to an example server on
// 127.0.0.1, each running one exchange (exchanges.h) whose every reply byte is
// checked, some of them ended by an injected fault. Single-threaded, epoll.
//
//   load_client --mode echo --port P --connections 10000 --hold --pid SERVER_PID
//   load_client --mode http --port P --root DIR --files a,b --faults 0.3
//
// --hold opens every connection and waits until each one has been answered
// once before letting them run, so that all of them are held by the server at
// the same moment (the figures printed then come from /proc/SERVER_PID).
// Faults, on a random share of the connections at a random byte of the
// request or of the reply: reset (SO_LINGER 0, the peer gets RST), vanish
// (plain close, reply bytes left unread) and stall (stop reading and writing
// until every other connection is done, then vanish).
//
// Prints "load_client: name=value" figures; exits 0 only if every connection
// without a fault got exactly the bytes it had to, and 2 when the deadline
// passed first.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "exchanges.h"

namespace {

using reliability::exchange;

struct options {
  std::string mode = "echo";
  int port = 0;
  int connections = 100;
  int concurrency = 0;  // 0: all at once
  int connect_batch = 256;
  bool hold = false;
  int lines = 16;
  int max_payload = 3000;
  std::string root;
  std::string files;
  int requests = 4;
  double faults = 0;
  unsigned long seed = 1;
  int pid = 0;
  int deadline_s = 60;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "load_client: %s (see the comment at the top of load_client.cpp)\n",
               why.c_str());
  std::exit(64);
}

options parse(int argc, char** argv) {
  options o;
  std::map<std::string, std::string> v;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--hold") {
      o.hold = true;
    } else if (arg.rfind("--", 0) == 0 && i + 1 < argc) {
      v[arg.substr(2)] = argv[++i];
    } else {
      usage("bad argument " + arg);
    }
  }
  auto num = [&](const char* name, auto& field) {
    if (auto it = v.find(name); it != v.end()) {
      std::istringstream in(it->second);
      if (!(in >> field)) usage(std::string("bad --") + name);
      v.erase(it);
    }
  };
  num("mode", o.mode);
  num("port", o.port);
  num("connections", o.connections);
  num("concurrency", o.concurrency);
  num("connect-batch", o.connect_batch);
  num("lines", o.lines);
  num("max-payload", o.max_payload);
  num("root", o.root);
  num("files", o.files);
  num("requests", o.requests);
  num("faults", o.faults);
  num("seed", o.seed);
  num("pid", o.pid);
  num("deadline", o.deadline_s);
  if (!v.empty()) usage("unknown option --" + v.begin()->first);
  if (o.concurrency <= 0) o.concurrency = o.connections;
  if (o.hold && o.concurrency != o.connections) usage("--hold needs every connection at once");
  return o;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) usage("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

reliability::file_table load_files(const options& o) {
  reliability::file_table files;
  std::istringstream names(o.files);
  for (std::string name; std::getline(names, name, ',');) {
    files[name] = read_file(o.root + "/" + name);
  }
  if (files.empty()) usage("--mode http needs --root and --files");
  return files;
}

// Figures about the server process, read while the connections are held.
std::string proc_status_field(int pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return line.substr(line.find_first_not_of(" \t", strlen(field)));
  }
  return "?";
}

int proc_fd_count(int pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
  ::closedir(dir);
  return n;
}

void raise_fd_limit(int needed) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < static_cast<rlim_t>(needed)) {
    usage("RLIMIT_NOFILE hard limit " + std::to_string(lim.rlim_max) + " is below " +
          std::to_string(needed));
  }
}

enum class fault_kind { none, reset, vanish, stall };

enum class phase { connecting, running, draining, stalled, done };

struct connection {
  int id = 0;
  int fd = -1;
  phase state = phase::connecting;
  std::unique_ptr<exchange> ex;
  std::size_t sent = 0;
  bool writing = false;  // EPOLLOUT is in the registered events
  bool opened = false;   // counted as answered once
  fault_kind fault = fault_kind::none;
  bool fault_on_send = false;
  std::size_t fault_at = 0;  // request bytes sent, or reply bytes verified
};

class load_client {
 public:
  explicit load_client(const options& o) : o_(o), rng_(o.seed) {
    if (o.mode == "http") {
      files_ = load_files(o);
    } else if (o.mode != "echo") {
      usage("--mode is echo or http");
    }
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    conns_.resize(o.connections);
  }

  int run() {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(o_.deadline_s);
    epoll_event events[256];
    while (finished_ + stalled_ < o_.connections) {
      open_more();
      if (o_.hold && !released_ && started_ == o_.connections && pending_ == 0) release_hold();
      if (std::chrono::steady_clock::now() > deadline) return report(start, true);
      const int n = ::epoll_wait(epfd_, events, 256, 100);
      for (int i = 0; i < n; ++i) on_event(conns_[events[i].data.u32], events[i].events);
    }
    close_stalled();
    return report(start, false);
  }

 private:
  void open_more() {
    while (started_ < o_.connections && open_ < o_.concurrency && pending_ < o_.connect_batch) {
      start(conns_[started_], started_);
      ++started_;
    }
  }

  void start(connection& c, int id) {
    c.id = id;
    c.ex = o_.mode == "echo" ? reliability::make_echo_exchange(id, o_.lines, o_.max_payload, rng_)
                             : reliability::make_http_exchange(files_, o_.requests, rng_);
    choose_fault(c);
    ++open_;
    ++pending_;
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return end(c, std::string("socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(o_.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
      return end(c, std::string("connect: ") + std::strerror(errno));
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;  // only errors come in before the connect completes
    ev.data.u32 = static_cast<uint32_t>(id);
    ::epoll_ctl(epfd_, EPOLL_CTL_ADD, c.fd, &ev);
    c.writing = true;
  }

  void choose_fault(connection& c) {
    std::uniform_real_distribution<double> share(0, 1);
    if (share(rng_) >= o_.faults) return;
    c.fault = static_cast<fault_kind>(1 + rng_() % 3);
    c.fault_on_send = rng_() % 2 == 0;
    const std::size_t span = c.fault_on_send ? c.ex->request().size() : c.ex->reply_size_hint();
    c.fault_at = span > 1 ? 1 + rng_() % (span - 1) : 1;
  }

  void on_event(connection& c, uint32_t events) {
    if (c.state == phase::connecting) {
      if (!finish_connect(c)) return;
    }
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) pump_in(c);
    if (c.state == phase::running && (events & EPOLLOUT) != 0) pump_out(c);
  }

  bool finish_connect(connection& c) {
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      end(c, std::string("connect: ") + std::strerror(err));
      return false;
    }
    c.state = phase::running;
    pump_out(c);
    return c.state == phase::running;
  }

  std::size_t send_limit(const connection& c) const {
    std::size_t limit = (o_.hold && !released_) ? c.ex->opening_size() : c.ex->request().size();
    if (c.fault != fault_kind::none && c.fault_on_send) limit = std::min(limit, c.fault_at);
    return limit;
  }

  void pump_out(connection& c) {
    const std::string& req = c.ex->request();
    const std::size_t limit = send_limit(c);
    while (c.sent < limit) {
      const ssize_t n = ::send(c.fd, req.data() + c.sent, limit - c.sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n < 0) return end(c, std::string("send: ") + std::strerror(errno));
      c.sent += static_cast<std::size_t>(n);
      bytes_sent_ += static_cast<std::size_t>(n);
    }
    if (c.fault != fault_kind::none && c.fault_on_send && c.sent >= c.fault_at) return inject(c);
    set_writing(c, c.sent < limit);
  }

  void pump_in(connection& c) {
    char buf[64 * 1024];
    // A few reads per event, so that one fast connection cannot starve the others.
    for (int turn = 0; turn < 8 && (c.state == phase::running || c.state == phase::draining);
         ++turn) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n < 0) return end(c, std::string("recv: ") + std::strerror(errno));
      if (n == 0) return on_eof(c);
      on_data(c, buf, static_cast<std::size_t>(n));
    }
  }

  void on_data(connection& c, const char* data, std::size_t n) {
    std::string why;
    const std::size_t before = c.ex->verified();
    if (!c.ex->receive(data, n, &why)) return end(c, why);
    bytes_verified_ += c.ex->verified() - before;
    if (!c.opened && c.ex->opened()) {
      c.opened = true;
      --pending_;
    }
    if (c.fault != fault_kind::none && !c.fault_on_send &&
        (c.ex->verified() >= c.fault_at || c.ex->complete())) {
      return inject(c);
    }
    if (c.state == phase::running && c.ex->complete()) {
      // Our end of stream asks the server to close; it must send nothing more.
      ::shutdown(c.fd, SHUT_WR);
      c.state = phase::draining;
    }
  }

  void on_eof(connection& c) {
    if (c.state == phase::draining) return end(c, "");
    end(c, "server closed the connection after " + std::to_string(c.ex->verified()) +
               " verified reply bytes");
  }

  void inject(connection& c) {
    ++faults_[static_cast<int>(c.fault)];
    if (c.fault == fault_kind::stall) {
      ::epoll_ctl(epfd_, EPOLL_CTL_DEL, c.fd, nullptr);
      c.state = phase::stalled;
      leave_open_set(c);
      ++stalled_;
      return;
    }
    if (c.fault == fault_kind::reset) {
      const linger abort{1, 0};
      ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    end(c, "");
  }

  void close_stalled() {
    for (connection& c : conns_) {
      if (c.state != phase::stalled) continue;
      ::close(c.fd);
      c.state = phase::done;
    }
  }

  // error empty: the connection ended as planned.
  void end(connection& c, const std::string& error) {
    if (!error.empty() && c.fault == fault_kind::none) {
      if (++failures_ <= 10) std::printf("load_client: connection %d: %s\n", c.id, error.c_str());
    }
    if (c.fd >= 0) ::close(c.fd);  // also drops it from the epoll set
    c.fd = -1;
    leave_open_set(c);
    c.state = phase::done;
    ++finished_;
  }

  void leave_open_set(connection& c) {
    --open_;
    if (!c.opened) --pending_;
    c.opened = true;
  }

  void set_writing(connection& c, bool on) {
    if (c.writing == on) return;
    c.writing = on;
    epoll_event ev{};
    ev.events = on ? EPOLLIN | EPOLLOUT : uint32_t{EPOLLIN};
    ev.data.u32 = static_cast<uint32_t>(c.id);
    ::epoll_ctl(epfd_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  void release_hold() {
    released_ = true;
    std::printf("load_client: held=%d\n", open_);
    if (o_.pid > 0) {
      std::printf("load_client: server_fds_held=%d\n", proc_fd_count(o_.pid));
      std::printf("load_client: server_rss_held=%s\n", proc_status_field(o_.pid, "VmRSS:").c_str());
    }
    std::fflush(stdout);
    for (connection& c : conns_) {
      if (c.state == phase::running) pump_out(c);
    }
  }

  int report(std::chrono::steady_clock::time_point start, bool timed_out) {
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("load_client: connections=%d finished=%d failures=%d\n", o_.connections, finished_,
                failures_);
    std::printf("load_client: bytes_sent=%zu bytes_verified=%zu\n", bytes_sent_, bytes_verified_);
    std::printf("load_client: faults reset=%d vanish=%d stall=%d\n", faults_[1], faults_[2],
                faults_[3]);
    std::printf("load_client: elapsed_s=%.2f\n", secs);
    if (timed_out) {
      int by_phase[5] = {0, 0, 0, 0, 0};
      for (const connection& c : conns_) ++by_phase[static_cast<int>(c.state)];
      std::printf(
          "load_client: deadline of %d s passed: %d not started, %d connecting, %d running, "
          "%d draining\n",
          o_.deadline_s, o_.connections - started_, by_phase[0] - (o_.connections - started_),
          by_phase[1], by_phase[2]);
      return 2;
    }
    return failures_ == 0 ? 0 : 1;
  }

  const options o_;
  std::mt19937_64 rng_;
  reliability::file_table files_;
  int epfd_ = -1;
  std::vector<connection> conns_;
  int started_ = 0;
  int open_ = 0;     // started and neither ended nor stalled
  int pending_ = 0;  // open and not yet answered once
  int finished_ = 0;
  int stalled_ = 0;
  int failures_ = 0;
  bool released_ = false;
  int faults_[4] = {0, 0, 0, 0};
  std::size_t bytes_sent_ = 0;
  std::size_t bytes_verified_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const options o = parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  // Stalled connections stay open beside the running ones until the end.
  raise_fd_limit(o.concurrency + static_cast<int>(o.connections * o.faults) + 64);
  return load_client(o).run();
}
