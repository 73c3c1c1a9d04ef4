// The fault-injection shim itself, over real sockets, files and epoll: every
// fault a schedule may name is produced by the call it names, short transfers
// lose and invent nothing, seeds and call numbers decide what fails, the
// counters add up, and nothing outside the program's own descriptors or
// enabled threads is touched.
#include <fcntl.h>
#include <linux/openat2.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "faultinject.h"

namespace {

using faultinject::call;

// Enables faults on this thread for the test's lifetime; on the way out the
// schedule is cleared and the thread disabled again.
class enabled_scope {
 public:
  enabled_scope() {
    faultinject::clear();
    faultinject::reset_counters();
    faultinject::enable_this_thread(true);
  }
  ~enabled_scope() {
    faultinject::clear();
    faultinject::enable_this_thread(false);
    faultinject::set_observer(nullptr, nullptr);
  }
  enabled_scope(const enabled_scope&) = delete;
  enabled_scope& operator=(const enabled_scope&) = delete;
};

// A file with known contents, opened through openat2 (so it is the
// program's own) while faults are enabled.
class temp_file {
 public:
  explicit temp_file(const std::string& contents) {
    char name[] = "/tmp/faultinject-test-XXXXXX";
    const int fd = ::mkstemp(name);
    path_ = name;
    if (fd >= 0) {
      const faultinject::paused quiet;
      EXPECT_EQ(static_cast<ssize_t>(contents.size()),
                ::write(fd, contents.data(), contents.size()));
      ::close(fd);
    }
  }
  ~temp_file() { ::unlink(path_.c_str()); }
  temp_file(const temp_file&) = delete;
  temp_file& operator=(const temp_file&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

long open_with_openat2(const std::string& path) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  return ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
}

// Every kind of descriptor a call can act on, created through the shim with
// faults enabled and no schedule: a socket pair with bytes waiting both ways,
// a TCP listener with a connection waiting, an unconnected TCP socket, an
// epoll descriptor watching the pair, and a file.
struct fixture {
  int pair[2] = {-1, -1};
  int listener = -1;
  sockaddr_in address{};
  int client = -1;  // connected to the listener, so one connection waits
  int unconnected = -1;
  int epfd = -1;
  long file = -1;
  temp_file contents{std::string(4096, 'f')};

  fixture() {
    EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    EXPECT_EQ(64, ::send(pair[0], std::string(64, 'a').data(), 64, 0));
    EXPECT_EQ(64, ::send(pair[1], std::string(64, 'b').data(), 64, 0));
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    EXPECT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
    EXPECT_EQ(0, ::listen(listener, 16));
    EXPECT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len));
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address));
    unconnected = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    epfd = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    EXPECT_EQ(0, ::epoll_ctl(epfd, EPOLL_CTL_ADD, pair[0], &ev));
    file = open_with_openat2(contents.path());
    EXPECT_GE(file, 0);
  }
  ~fixture() {
    for (const int fd :
         {pair[0], pair[1], listener, client, unconnected, epfd, static_cast<int>(file)}) {
      if (fd >= 0) ::close(fd);
    }
  }
  fixture(const fixture&) = delete;
  fixture& operator=(const fixture&) = delete;
};

// One call of each kind the shim can fail, made on the fixture. Returns the
// call's result; descriptors it creates are closed again.
long perform(call c, fixture& f) {
  char buf[256];
  const auto closing = [](long fd) {
    if (fd >= 0) ::close(static_cast<int>(fd));
    return fd;
  };
  switch (c) {
    case call::recv:
      return ::recv(f.pair[0], buf, sizeof buf, 0);
    case call::send:
      return ::send(f.pair[0], "x", 1, MSG_NOSIGNAL);
    case call::read:
      return ::read(f.pair[0], buf, sizeof buf);
    case call::write:
      return ::write(f.pair[0], "x", 1);
    case call::writev: {
      iovec iov[2] = {{const_cast<char*>("ab"), 2}, {const_cast<char*>("cd"), 2}};
      return ::writev(f.pair[0], iov, 2);
    }
    case call::pread:
      return ::pread(static_cast<int>(f.file), buf, sizeof buf, 0);
    case call::sendfile: {
      off_t offset = 0;
      return ::sendfile(f.pair[0], static_cast<int>(f.file), &offset, 16);
    }
    case call::accept4:
      return closing(::accept4(f.listener, nullptr, nullptr, SOCK_CLOEXEC));
    case call::connect:
      return ::connect(f.unconnected, reinterpret_cast<sockaddr*>(&f.address), sizeof f.address) ==
                         0 ||
                     errno == EINPROGRESS
                 ? 0
                 : -1;
    case call::socket:
      return closing(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    case call::socketpair: {
      int sv[2];
      const int rc = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
      if (rc == 0) closing(sv[0]), closing(sv[1]);
      return rc;
    }
    case call::eventfd:
      return closing(::eventfd(0, EFD_CLOEXEC));
    case call::epoll_create1:
      return closing(::epoll_create1(EPOLL_CLOEXEC));
    case call::epoll_ctl: {
      epoll_event ev{};
      ev.events = EPOLLIN;
      return ::epoll_ctl(f.epfd, EPOLL_CTL_ADD, f.pair[1], &ev);
    }
    case call::epoll_wait: {
      epoll_event events[8];
      return ::epoll_wait(f.epfd, events, 8, 0);
    }
    case call::openat2:
      return closing(open_with_openat2(f.contents.path()));
  }
  return 0;
}

TEST(FaultSchedule, EveryFaultACallMayBeGivenIsWhatThatCallThenReturns) {
  std::size_t pairs = 0;
  for (std::size_t c = 0; c < faultinject::kCalls; ++c) {
    const auto what = static_cast<call>(c);
    std::size_t allowed = 0;
    for (std::size_t k = 0; k < faultinject::kKinds; ++k) {
      const int error = faultinject::kind_error(k);
      if (error == faultinject::kShort) continue;  // short transfers have their own test
      const std::string text =
          std::string(faultinject::call_name(what)) + "=" + faultinject::kind_name(k) + "@1";
      SCOPED_TRACE(text);
      const enabled_scope on;
      fixture f;
      try {
        faultinject::schedule(text);
      } catch (const std::invalid_argument&) {
        continue;  // not a fault this call can meet
      }
      ++allowed;
      errno = 0;
      EXPECT_EQ(-1, perform(what, f));
      EXPECT_EQ(error, errno);
      EXPECT_EQ(1u, faultinject::count(what).injected[k]);
      EXPECT_EQ(1u, faultinject::total_injected());
      // Only the first call was to fail; the next goes through.
      EXPECT_NE(-1, perform(what, f)) << "errno " << errno;
    }
    EXPECT_GE(allowed, 1u) << faultinject::call_name(what);
    pairs += allowed;
  }
  EXPECT_GE(pairs, 50u);
}

TEST(FaultSchedule, MalformedOrMeaninglessSchedulesAreRefusedAndTheOldOneStays) {
  const char* const refused[] = {
      "recv",
      "recv=",
      "recv=EINTR",
      "recv=EFOO:0.1",
      "recv=EINTR:1.5",
      "recv=EINTR:-0.1",
      "recv=EINTR:x",
      "recv=EINTR@0",
      "recv=EINTR@3x",
      "recv=EINTR@",
      "nosuch=EINTR@1",
      "seed=x",
      "recv=EMFILE@1",
      "pread=ECONNRESET@1",
      "epoll_wait=EPIPE@1",
      "accept4=short:0.5",
      "recv=EINTR:0.1,",
      "recv=EINTR:0.1;;send=EPIPE",
  };
  const enabled_scope on;
  faultinject::schedule("seed=3;recv=EINTR@2");
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_THROW(faultinject::schedule(text), std::invalid_argument);
    EXPECT_EQ("seed=3;recv=EINTR@2", faultinject::current_schedule());
  }
  // Empty items are allowed; so are the switches.
  EXPECT_NO_THROW(faultinject::schedule(";seed=1;;trace=0;recv=EINTR:0.5@3+,short:1;"));
}

// Bytes written through one end arrive at the other only through calls that
// were shortened; every shortened call moved at least one byte and fewer than
// asked, and the stream is whole.
TEST(FaultShortTransfers, MoveAtLeastOneByteAndFewerThanAskedAndLoseNothing) {
  struct short_case {
    const char* schedule;
    bool vector;      // writev rather than send
    bool by_read;     // read rather than recv
    bool every_call;  // every write offering more than a byte is cut
  };
  const short_case cases[] = {
      {"send=short:1;recv=short:1", false, false, true},
      {"write=short:1;read=short:1", false, true, true},
      {"writev=short:1;recv=short:1", true, false, true},
      {"seed=5;write=short:0.5;read=short:0.5", false, true, false},
  };
  std::string data(20000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i * 7 % 23);
  for (const short_case& tc : cases) {
    SCOPED_TRACE(tc.schedule);
    const enabled_scope on;
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv));
    faultinject::schedule(tc.schedule);
    std::string got;
    std::size_t sent = 0;
    int calls = 0;
    while (got.size() < data.size() && ++calls < 200000) {
      const std::size_t offer = std::min<std::size_t>(data.size() - sent, 3000);
      if (offer > 0) {
        ssize_t n;
        if (tc.vector) {
          iovec iov[2] = {{&data[sent], offer / 2}, {&data[sent + offer / 2], offer - offer / 2}};
          n = ::writev(sv[0], iov, 2);
        } else {
          n = tc.by_read ? ::write(sv[0], data.data() + sent, offer)
                         : ::send(sv[0], data.data() + sent, offer, MSG_NOSIGNAL);
        }
        if (n > 0) {
          EXPECT_LE(static_cast<std::size_t>(n), offer);
          if (tc.every_call && offer > 1) {
            EXPECT_LT(static_cast<std::size_t>(n), offer);
          }
          sent += static_cast<std::size_t>(n);
        }
      }
      char buf[4096];
      const ssize_t r =
          tc.by_read ? ::read(sv[1], buf, sizeof buf) : ::recv(sv[1], buf, sizeof buf, 0);
      if (r > 0) got.append(buf, static_cast<std::size_t>(r));
    }
    EXPECT_EQ(data, got);
    const std::size_t shorts = faultinject::total_injected();
    EXPECT_GT(shorts, 10u);
    ::close(sv[0]);
    ::close(sv[1]);
  }
}

TEST(FaultShortTransfers, FileReadsSendfileAndEpollWaitAreCutToo) {
  const enabled_scope on;
  const std::string contents = std::string(3000, 'x') + std::string(3000, 'y');
  temp_file file(contents);
  const long fd = open_with_openat2(file.path());
  ASSERT_GE(fd, 0);
  faultinject::schedule("pread=short:1;sendfile=short:1;epoll_wait=short:1");
  std::string got(contents.size(), '\0');
  std::size_t have = 0;
  while (have < contents.size()) {
    const ssize_t n =
        ::pread(static_cast<int>(fd), &got[have], contents.size() - have, static_cast<off_t>(have));
    ASSERT_GT(n, 0);
    ASSERT_LT(static_cast<std::size_t>(n), contents.size() - have + (have + 1 == contents.size()));
    have += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(contents, got);

  int sv[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
  off_t offset = 0;
  const ssize_t moved = ::sendfile(sv[0], static_cast<int>(fd), &offset, 2000);
  EXPECT_GE(moved, 1);
  EXPECT_LT(moved, 2000);

  // Eight sockets ready, eight slots offered: a short wait reports fewer.
  const int epfd = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> ready;
  for (int i = 0; i < 4; ++i) {
    int p[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p));
    for (const int end : p) {
      epoll_event ev{};
      ev.events = EPOLLOUT;
      ASSERT_EQ(0, ::epoll_ctl(epfd, EPOLL_CTL_ADD, end, &ev));
      ready.push_back(end);
    }
  }
  epoll_event events[8];
  const int n = ::epoll_wait(epfd, events, 8, 0);
  EXPECT_GE(n, 1);
  EXPECT_LT(n, 8);
  faultinject::clear();
  EXPECT_EQ(8, ::epoll_wait(epfd, events, 8, 0));
  for (const int end : ready) ::close(end);
  ::close(epfd);
  ::close(sv[0]);
  ::close(sv[1]);
  ::close(static_cast<int>(fd));
}

// Which of n recv() calls failed, under a schedule, as a string of 0 and 1.
std::string failure_pattern(const std::string& schedule, int n) {
  const enabled_scope on;
  int sv[2];
  EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv));
  EXPECT_EQ(1, ::send(sv[1], "z", 1, 0));
  faultinject::schedule(schedule);
  std::string pattern;
  char c;
  for (int i = 0; i < n; ++i) {
    // MSG_PEEK leaves the byte for the next call.
    pattern += ::recv(sv[0], &c, 1, MSG_PEEK) < 0 ? '1' : '0';
  }
  ::close(sv[0]);
  ::close(sv[1]);
  return pattern;
}

TEST(FaultSchedule, RandomFaultsFollowTheSeedAndTheRate) {
  const std::string a = failure_pattern("seed=11;recv=EAGAIN:0.3", 400);
  EXPECT_EQ(a, failure_pattern("seed=11;recv=EAGAIN:0.3", 400));
  EXPECT_NE(a, failure_pattern("seed=12;recv=EAGAIN:0.3", 400));
  const auto failures = std::count(a.begin(), a.end(), '1');
  EXPECT_GT(failures, 400 * 0.15);
  EXPECT_LT(failures, 400 * 0.45);
  // Two faults of one call are drawn independently: half and half again
  // make three quarters, not all.
  const std::string two = failure_pattern("seed=11;recv=EAGAIN:0.5,EINTR:0.5", 400);
  const auto either = std::count(two.begin(), two.end(), '1');
  EXPECT_GT(either, 400 * 0.6);
  EXPECT_LT(either, 400 * 0.9);
  EXPECT_EQ(std::string(400, '0'), failure_pattern("recv=EAGAIN:0", 400));
  EXPECT_EQ(std::string(400, '1'), failure_pattern("recv=EAGAIN:1", 400));
}

TEST(FaultSchedule, CallNumbersPickTheNthCallOrEveryOneFromIt) {
  struct nth_case {
    const char* schedule;
    const char* pattern;
  };
  const nth_case cases[] = {
      {"recv=EINTR@3", "00100000"},          {"recv=EINTR@3+", "00111111"},
      {"recv=EINTR@1,EAGAIN@2", "11000000"}, {"recv=EINTR@6,EAGAIN@6", "00000100"},
      {"seed=4;recv=EINTR:0.5@5+", "0000"},  // only the window is checked below
  };
  for (const nth_case& tc : cases) {
    SCOPED_TRACE(tc.schedule);
    const std::string got = failure_pattern(tc.schedule, 8);
    EXPECT_EQ(tc.pattern, got.substr(0, std::string(tc.pattern).size()));
  }
  // The random window holds failures once it has opened.
  const std::string windowed = failure_pattern("seed=4;recv=EINTR:0.5@5+", 200);
  EXPECT_EQ("0000", windowed.substr(0, 4));
  EXPECT_NE(std::string::npos, windowed.find('1'));
}

TEST(FaultCounters, CountEligibleCallsAndInjectedFaultsByKind) {
  const enabled_scope on;
  int sv[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv));
  faultinject::reset_counters();
  faultinject::schedule("recv=EINTR@1,EAGAIN@2,short@3;send=EPIPE@2");
  ASSERT_EQ(4, ::send(sv[1], "abcd", 4, 0));
  char buf[8];
  EXPECT_EQ(-1, ::recv(sv[0], buf, sizeof buf, 0));
  EXPECT_EQ(-1, ::recv(sv[0], buf, sizeof buf, 0));
  EXPECT_GE(::recv(sv[0], buf, sizeof buf, 0), 1);
  ::recv(sv[0], buf, sizeof buf, 0);
  EXPECT_EQ(-1, ::send(sv[1], "e", 1, 0));
  const faultinject::counts r = faultinject::count(call::recv);
  EXPECT_EQ(4u, r.calls);
  EXPECT_EQ(3u, r.total_injected());
  EXPECT_EQ(2u, faultinject::count(call::send).calls);
  EXPECT_EQ(4u, faultinject::total_injected());
  EXPECT_EQ("recv: 4 calls, 1 short, 1 EINTR, 1 EAGAIN; send: 2 calls, 1 EPIPE",
            faultinject::summary());
  faultinject::reset_counters();
  EXPECT_EQ(0u, faultinject::total_injected());
  ::close(sv[0]);
  ::close(sv[1]);
}

// --- what is never touched

TEST(FaultEligibility, OnlyTheProgramsOwnDescriptorsOnEnabledThreadsAreFailed) {
  const enabled_scope on;
  int before[2];
  {
    // Made by a paused thread: not the program's own.
    const faultinject::paused quiet;
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, before));
  }
  int own[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, own));
  EXPECT_FALSE(faultinject::tracked(before[0]));
  EXPECT_TRUE(faultinject::tracked(own[0]));
  faultinject::schedule("send=EPIPE:1;write=EPIPE:1");
  EXPECT_EQ(1, ::send(before[0], "x", 1, 0));
  EXPECT_EQ(-1, ::send(own[0], "x", 1, 0));
  {
    const faultinject::paused quiet;
    EXPECT_EQ(1, ::send(own[0], "x", 1, 0));
  }
  // Another thread has faults off until it enables them.
  ssize_t other = 0;
  std::thread([&] { other = ::send(own[0], "x", 1, 0); }).join();
  EXPECT_EQ(1, other);

  // A closed number is forgotten: a pipe that reuses it is not the
  // program's own, and nor are the standard streams.
  const int reused = own[1];
  ::close(own[1]);
  EXPECT_FALSE(faultinject::tracked(reused));
  int p[2];
  ASSERT_EQ(0, ::pipe(p));
  EXPECT_FALSE(faultinject::tracked(p[0]) || faultinject::tracked(p[1]));
  EXPECT_EQ(1, ::write(p[1], "x", 1));
  EXPECT_FALSE(faultinject::tracked(1));
  EXPECT_FALSE(faultinject::tracked(2));
  // An eventfd is the program's own, yet its reads and writes never fail.
  const int efd = ::eventfd(0, EFD_CLOEXEC);
  EXPECT_TRUE(faultinject::tracked(efd));
  const std::uint64_t one = 1;
  EXPECT_EQ(8, ::write(efd, &one, sizeof one));
  for (const int fd : {before[0], before[1], own[0], p[0], p[1], efd}) ::close(fd);
}

// --- resets

TEST(FaultResets, AResetInjectedOnTcpIsSeenByThePeerAndKeepsFailing) {
  const enabled_scope on;
  fixture f;
  const int server = ::accept4(f.listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(server, 0);
  faultinject::schedule("send=ECONNRESET@1");
  EXPECT_EQ(-1, ::send(server, "x", 1, MSG_NOSIGNAL));
  EXPECT_EQ(ECONNRESET, errno);
  faultinject::clear();
  // The peer (untracked: created before any schedule, but on this thread, so
  // paused to be sure) sees the reset.
  const faultinject::paused quiet;
  const timeval deadline{5, 0};
  ::setsockopt(f.client, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
  char buf[8];
  EXPECT_EQ(-1, ::recv(f.client, buf, sizeof buf, 0));
  EXPECT_EQ(ECONNRESET, errno);
  EXPECT_EQ(-1, ::send(server, "y", 1, MSG_NOSIGNAL));
  ::close(server);
}

TEST(FaultResets, AResetInjectedOnAUnixSocketFailsOnlyThatCall) {
  const enabled_scope on;
  int sv[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
  faultinject::schedule("send=ECONNRESET@1");
  EXPECT_EQ(-1, ::send(sv[0], "x", 1, MSG_NOSIGNAL));
  EXPECT_EQ(1, ::send(sv[0], "y", 1, MSG_NOSIGNAL));
  char c = 0;
  EXPECT_EQ(1, ::recv(sv[1], &c, 1, 0));
  EXPECT_EQ('y', c);
  ::close(sv[0]);
  ::close(sv[1]);
}

// --- the observer

struct observed {
  std::vector<faultinject::event> events;
  static void note(const faultinject::event& e, void* self) {
    static_cast<observed*>(self)->events.push_back(e);
  }
};

TEST(FaultObserver, IsToldOfEachInjectedFaultWithItsDescriptor) {
  const enabled_scope on;
  int sv[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv));
  observed seen;
  faultinject::set_observer(&observed::note, &seen);
  const int epfd = ::epoll_create1(EPOLL_CLOEXEC);
  faultinject::schedule("recv=EAGAIN@2;socket=EMFILE@1;epoll_ctl=ENOSPC@1");
  char buf[4];
  ::recv(sv[0], buf, sizeof buf, 0);
  ::recv(sv[0], buf, sizeof buf, 0);
  EXPECT_EQ(-1, ::socket(AF_INET, SOCK_STREAM, 0));
  epoll_event ev{};
  ev.events = EPOLLIN;
  EXPECT_EQ(-1, ::epoll_ctl(epfd, EPOLL_CTL_ADD, sv[1], &ev));
  ASSERT_EQ(3u, seen.events.size());
  EXPECT_EQ(call::recv, seen.events[0].what);
  EXPECT_EQ(sv[0], seen.events[0].fd);
  EXPECT_EQ(EAGAIN, seen.events[0].error);
  EXPECT_EQ(call::socket, seen.events[1].what);
  EXPECT_EQ(-1, seen.events[1].fd);
  EXPECT_EQ(EMFILE, seen.events[1].error);
  // For epoll_ctl, the descriptor being registered, not the epoll one.
  EXPECT_EQ(call::epoll_ctl, seen.events[2].what);
  EXPECT_EQ(sv[1], seen.events[2].fd);
  ::close(epfd);
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace
