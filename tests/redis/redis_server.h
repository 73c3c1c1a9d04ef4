// A real redis-server for a test: started on a free loopback port, as a
// cache (no snapshots, no append-only file, its directory a temporary one),
// killed and started again on the same port when the test says so, and
// killed when the object goes.
#ifndef ASYNCHAT_TESTS_REDIS_REDIS_SERVER_H_
#define ASYNCHAT_TESTS_REDIS_REDIS_SERVER_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace test_redis {

// The full path of a program on PATH, or empty.
inline std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t from = 0; from <= dirs.size();) {
    std::size_t to = dirs.find(':', from);
    if (to == std::string::npos) to = dirs.size();
    const std::string candidate = dirs.substr(from, to - from) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    from = to + 1;
  }
  return "";
}

// A loopback port nobody listens on now.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Sends PING on a blocking connection and waits up to timeout for +PONG.
inline bool answers_ping(std::uint16_t port, std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::send(fd, "PING\r\n", 6, MSG_NOSIGNAL) == 6;
  if (ok) {
    pollfd p{fd, POLLIN, 0};
    char buf[16] = {};
    ok = ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && ::recv(fd, buf, 7, 0) == 7 &&
         std::strncmp(buf, "+PONG\r\n", 7) == 0;
  }
  ::close(fd);
  return ok;
}

class redis_server {
 public:
  static std::string binary() { return find_on_path("redis-server"); }

  redis_server() : port_(free_port()) {
    char pattern[] = "/tmp/asynchat-redis-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  ~redis_server() {
    kill();
    ::unlink((dir_ + "/redis.log").c_str());
    ::rmdir(dir_.c_str());
  }
  redis_server(const redis_server&) = delete;
  redis_server& operator=(const redis_server&) = delete;

  std::uint16_t port() const { return port_; }

  // Starts it on its port and waits until it answers; false if it did not
  // within a generous deadline. The first start moves to another port if
  // something took this one meanwhile; a restart keeps the port.
  bool start() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (start_once()) return started_ = true;
      if (started_) return false;
      port_ = free_port();
    }
    return false;
  }

  // Kills it at once (SIGKILL: no goodbye to its clients beyond what the
  // kernel does for a dead process) and reaps it.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  bool start_once() {
    const std::string port = std::to_string(port_);
    std::vector<std::string> args = {
        binary(),           "--port", port,    "--bind", "127.0.0.1",   "--save", "",
        "--appendonly",     "no",     "--dir", dir_,     "--daemonize", "no",     "--logfile",
        dir_ + "/redis.log"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      // A test that crashes must not leave its server behind: the server
      // dies with it. Its output goes to its log file, not to the test's.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (answers_ping(port_, std::chrono::milliseconds(500))) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill();
    return false;
  }

  std::uint16_t port_;
  std::string dir_;
  pid_t pid_ = -1;
  bool started_ = false;
};

}  // namespace test_redis

#endif  // ASYNCHAT_TESTS_REDIS_REDIS_SERVER_H_
