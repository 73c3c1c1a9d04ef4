// Connecting to a name: the lookup runs off the loop's thread, the addresses
// race in the manner of Happy Eyeballs (the next starts when one fails, or
// after the fallback delay when one never answers), lookup failures keep the
// resolver's words, and a dispatcher that gives up, leaves or dies while its
// lookup runs never sees the late result. Real sockets on 127.0.0.1 and ::1;
// names come from a table the test installs through the resolver seam, and
// the loop's timers follow a clock the test moves.
#include <gtest/gtest.h>
#include <poll.h>

#include <dirent.h>
#include <netdb.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "asynchat/asynchat.h"
#include "asynchat/event_loop.h"
#include "connection.h"
#include "resolver.h"
#include "socket_ops.h"
#include "support/bytes.h"
#include "support/capture.h"
#include "support/chat_server.h"
#include "support/loop_runner.h"
#include "support/peer_socket.h"
#include "support/producers.h"
#include "support/scripted_chat.h"
#include "support/socket_buffers.h"
#include "support/unix_path.h"

namespace {

using namespace test_support;
using asynchat::event_loop;
using namespace std::chrono_literals;
namespace socket_ops = asynchat::detail::socket_ops;
namespace resolver = asynchat::detail::resolver;

// --- a clock the test moves by hand

std::atomic<std::int64_t> g_now_ms{3600 * 1000};
std::chrono::steady_clock::time_point manual_now() {
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(g_now_ms.load()));
}
std::unique_ptr<event_loop> manual_loop() {
  event_loop::options options;
  options.clock = manual_now;
  return std::make_unique<event_loop>(options);
}

// --- names

// What a fake name resolves to.
struct name_entry {
  std::vector<socket_ops::address> addresses;
  int error = 0;      // a getaddrinfo code
  int sys_errno = 0;  // with EAI_SYSTEM
  bool gated = false;
};

// A table of names served through the resolver seam while it lives. Names
// marked gated block the resolver thread until open_gate(). Anything not in
// the table must be a literal (the listeners' own addresses).
class fake_names {
 public:
  fake_names() : previous_(socket_ops::replace_resolver(&fake_names::resolve)) {}
  ~fake_names() {
    open_gate();
    socket_ops::replace_resolver(previous_);
    const std::lock_guard<std::mutex> lock(mu());
    table().clear();
    calls().clear();
  }
  fake_names(const fake_names&) = delete;
  fake_names& operator=(const fake_names&) = delete;

  void set(const std::string& name, name_entry entry) {
    const std::lock_guard<std::mutex> lock(mu());
    table()[name] = std::move(entry);
  }
  void open_gate() {
    const std::lock_guard<std::mutex> lock(mu());
    gate_open() = true;
    cv().notify_all();
  }
  int calls_for(const std::string& name) {
    const std::lock_guard<std::mutex> lock(mu());
    return calls()[name];
  }
  // Waits until name has been asked for n times (the resolver thread is in
  // the lookup, possibly blocked at the gate).
  bool wait_calls(const std::string& name, int n) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (calls_for(name) < n) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

 private:
  static socket_ops::lookup resolve(const std::string& host, std::uint16_t port, bool) {
    socket_ops::lookup out;
    std::unique_lock<std::mutex> lock(mu());
    ++calls()[host];
    const auto it = table().find(host);
    if (it == table().end()) {
      socket_ops::address a;
      if (socket_ops::parse_literal(host, port, &a)) {
        out.addresses.push_back(a);
      } else {
        out.error = EAI_NONAME;
      }
      return out;
    }
    const name_entry entry = it->second;
    if (entry.gated) cv().wait(lock, [] { return gate_open(); });
    out.addresses = entry.addresses;
    out.error = entry.error;
    out.sys_errno = entry.sys_errno;
    return out;
  }
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& cv() {
    static std::condition_variable c;
    return c;
  }
  static std::map<std::string, name_entry>& table() {
    static std::map<std::string, name_entry> t;
    return t;
  }
  static std::map<std::string, int>& calls() {
    static std::map<std::string, int> c;
    return c;
  }
  static bool& gate_open() {
    static bool open = false;
    return open;
  }

  socket_ops::resolver_fn previous_;
};

// Waits until the resolver threads have finished n more lookups than before.
bool wait_lookups_finished(std::uint64_t before, std::uint64_t n = 1) {
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (resolver::finished() < before + n) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// --- loopback endpoints

const char* loopback(int family) {
  return family == AF_INET6 ? "::1" : "127.0.0.1";
}

bool has_ipv6_loopback() {
  const int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  socket_ops::address a;
  socket_ops::parse_literal("::1", 0, &a);
  const bool ok = ::bind(s, static_cast<const sockaddr*>(a.data()), a.size()) == 0;
  ::close(s);
  return ok;
}

socket_ops::address address_of(int family, std::uint16_t port) {
  socket_ops::address a;
  socket_ops::parse_literal(loopback(family), port, &a);
  return a;
}

std::uint16_t bound_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// A loopback port that refuses connections: bound, never listening.
class refusing_endpoint {
 public:
  explicit refusing_endpoint(int family) : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const socket_ops::address a = address_of(family, 0);
    ::bind(fd_, static_cast<const sockaddr*>(a.data()), a.size());
    address = address_of(family, bound_port(fd_));
  }
  ~refusing_endpoint() { ::close(fd_); }
  refusing_endpoint(const refusing_endpoint&) = delete;
  refusing_endpoint& operator=(const refusing_endpoint&) = delete;
  socket_ops::address address;

 private:
  int fd_;
};

// A loopback port whose connects never complete: a listener with a backlog
// of 0 that nobody accepts on, its queue filled by connects of its own. The
// kernel then drops every further SYN, so a connect stays in progress (the
// client retransmits, and is dropped again) until the listener goes.
class blackhole_endpoint {
 public:
  explicit blackhole_endpoint(int family)
      : listener_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const socket_ops::address any = address_of(family, 0);
    ::bind(listener_, static_cast<const sockaddr*>(any.data()), any.size());
    ::listen(listener_, 0);
    address = address_of(family, bound_port(listener_));
    // Fills the queue until a connect stays in progress for a while.
    for (int i = 0; i < 8 && !full_; ++i) {
      const int c = socket_ops::stream_socket(family);
      socket_ops::connect_to(c, address.data(), address.size());
      pollfd p{c, POLLOUT, 0};
      full_ = ::poll(&p, 1, 200) == 0;
      fillers_.push_back(c);
    }
  }
  ~blackhole_endpoint() {
    for (const int c : fillers_) ::close(c);
    ::close(listener_);
  }
  blackhole_endpoint(const blackhole_endpoint&) = delete;
  blackhole_endpoint& operator=(const blackhole_endpoint&) = delete;
  bool full() const { return full_; }
  socket_ops::address address;

 private:
  int listener_;
  std::vector<int> fillers_;
  bool full_ = false;
};

// Open sockets of this process.
int open_sockets() {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(dir)) {
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0 && S_ISSOCK(st.st_mode)) ++n;
  }
  ::closedir(dir);
  return n;
}

// A client that says "hi" once connected; the echo server answers.
std::unique_ptr<scripted_chat> greeting_client() {
  auto client = std::make_unique<scripted_chat>();
  client->on_connect = [](scripted_chat& self) { self.send("hi\n"); };
  return client;
}

// --- racing the addresses

TEST(ConnectByName, RacesTheAddressesAndTheFirstToConnectWins) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no ::1";
  enum class first_kind { refusing, blackhole };
  struct race_case {
    const char* name;
    first_kind first;
    int first_family;
    // Whether the second address may only start once the fallback delay has
    // passed (the first never answers) or starts as soon as the first fails.
    bool needs_fallback_delay;
  };
  const race_case cases[] = {
      {"IPv6 refuses, IPv4 is tried at once", first_kind::refusing, AF_INET6, false},
      {"IPv4 refuses, IPv6 is tried at once", first_kind::refusing, AF_INET, false},
      {"IPv6 never answers, IPv4 starts after the delay", first_kind::blackhole, AF_INET6, true},
      {"IPv4 never answers, IPv6 starts after the delay", first_kind::blackhole, AF_INET, true},
  };
  for (const race_case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int second_family = tc.first_family == AF_INET6 ? AF_INET : AF_INET6;
    std::unique_ptr<event_loop> loop = manual_loop();
    chat_server server(*loop, [](scripted_chat& c) { echo_lines(c); });
    ASSERT_TRUE(server.listen_tcp(loopback(second_family)));
    std::unique_ptr<refusing_endpoint> refusing;
    std::unique_ptr<blackhole_endpoint> blackhole;
    socket_ops::address first;
    if (tc.first == first_kind::refusing) {
      refusing = std::make_unique<refusing_endpoint>(tc.first_family);
      first = refusing->address;
    } else {
      blackhole = std::make_unique<blackhole_endpoint>(tc.first_family);
      ASSERT_TRUE(blackhole->full());
      first = blackhole->address;
    }
    fake_names names;
    names.set("dual.test", {{first, address_of(second_family, server.port())}});

    const int sockets_before = open_sockets();
    auto client = greeting_client();
    const auto rec = client->shared_record();
    scripted_chat* c = loop->add(std::move(client));
    ASSERT_TRUE(c->connect("dual.test", server.port()));
    EXPECT_TRUE(c->is_connecting());
    if (tc.needs_fallback_delay) {
      // With the clock standing still, the first attempt is all there is.
      run_until(
          *loop, [&] { return !server.records.empty(); }, 300ms);
      EXPECT_EQ("", rec->log);
      EXPECT_TRUE(server.records.empty());
      g_now_ms += asynchat::detail::connection::kFallbackDelay.count();
    }
    ASSERT_TRUE(run_until(*loop, [&] { return rec->log == "K L(echo:hi)"; })) << rec->log;
    EXPECT_EQ(0, rec->errors);
    EXPECT_EQ(1u, server.records.size());
    // The client's socket and the one the server accepted; the attempt that
    // lost is closed.
    EXPECT_EQ(sockets_before + 2, open_sockets());
  }
}

TEST(ConnectByName, WhenEveryAddressFailsOneErrorCarriesTheLastErrno) {
  refusing_endpoint refusing(AF_INET);
  const unix_path missing;
  socket_ops::address nowhere;
  ASSERT_TRUE(socket_ops::unix_address(missing.str(), &nowhere));
  struct failure_case {
    const char* name;
    std::vector<socket_ops::address> addresses;
    int code;
  };
  const failure_case cases[] = {
      {"refused, then no such socket file", {refusing.address, nowhere}, ENOENT},
      {"no such socket file, then refused", {nowhere, refusing.address}, ECONNREFUSED},
  };
  for (const failure_case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::unique_ptr<event_loop> loop = manual_loop();
    fake_names names;
    names.set("nowhere.test", {tc.addresses});
    auto client = std::make_unique<scripted_chat>();
    const auto rec = client->shared_record();
    std::string text;
    client->on_error = [&](scripted_chat& self, int) { text = self.error_text(); };
    ASSERT_TRUE(loop->add(std::move(client))->connect("nowhere.test", 7));
    ASSERT_TRUE(run_until(*loop, [&] { return rec->destroyed; }));
    EXPECT_EQ("E(" + std::to_string(tc.code) + ")", rec->log);
    EXPECT_TRUE(rec->errno_matched_code);
    EXPECT_EQ(std::string("nowhere.test:7: ") + std::strerror(tc.code), text);
  }
}

// --- lookups

TEST(ConnectByName, LookupFailuresReachHandleErrorWithTheResolversWords) {
  struct lookup_case {
    const char* name;
    int error;
    int sys_errno;
    int code;
    std::string text;
  };
  const lookup_case cases[] = {
      {"no such name", EAI_NONAME, 0, ENXIO, gai_strerror(EAI_NONAME)},
      {"name server not answering", EAI_AGAIN, 0, ENXIO, gai_strerror(EAI_AGAIN)},
      {"out of memory", EAI_MEMORY, 0, ENOMEM, gai_strerror(EAI_MEMORY)},
      {"a system error", EAI_SYSTEM, EMFILE, EMFILE, std::strerror(EMFILE)},
  };
  for (const lookup_case& tc : cases) {
    SCOPED_TRACE(tc.name);
    event_loop loop;
    fake_names names;
    names.set("bad.test", {{}, tc.error, tc.sys_errno});
    auto client = std::make_unique<scripted_chat>();
    const auto rec = client->shared_record();
    std::string text;
    bool connecting_in_handler = true;
    client->on_error = [&](scripted_chat& self, int) {
      text = self.error_text();
      connecting_in_handler = self.is_connecting();
    };
    scripted_chat* c = loop.add(std::move(client));
    ASSERT_TRUE(c->connect("bad.test", 80));
    EXPECT_TRUE(c->is_connecting());
    EXPECT_EQ(-1, c->get_fd());
    ASSERT_TRUE(run_until(loop, [&] { return rec->destroyed; }));
    EXPECT_EQ("E(" + std::to_string(tc.code) + ")", rec->log);
    EXPECT_TRUE(rec->errno_matched_code);
    EXPECT_EQ("bad.test: " + tc.text, text);
    EXPECT_FALSE(connecting_in_handler);
  }
}

TEST(ConnectByName, LiteralsConnectAtOnceWithoutAskingTheResolver) {
  fake_names names;
  event_loop loop;
  chat_server server(loop, [](scripted_chat& c) { echo_lines(c); });
  ASSERT_TRUE(server.listen_tcp());
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    if (std::string(host) == "::1" && !has_ipv6_loopback()) continue;
    auto client = greeting_client();
    const auto rec = client->shared_record();
    scripted_chat* c = loop.add(std::move(client));
    const int calls_before = names.calls_for(host);
    EXPECT_TRUE(c->connect(host, server.port()));
    // The socket exists as connect() returns: nothing was looked up.
    EXPECT_GE(c->get_fd(), 0);
    EXPECT_EQ(calls_before, names.calls_for(host));
    if (std::string(host) == "127.0.0.1") {
      EXPECT_TRUE(run_until(loop, [&] { return rec->log == "K L(echo:hi)"; })) << rec->log;
    }
    c->close();
  }
}

TEST(ConnectByName, ADispatcherOutsideALoopLooksTheNameUpOnceItJoinsOne) {
  fake_names names;
  event_loop loop;
  chat_server server(loop, [](scripted_chat& c) { echo_lines(c); });
  ASSERT_TRUE(server.listen_tcp());
  names.set("late.test", {{address_of(AF_INET, server.port())}});
  auto client = greeting_client();
  const auto rec = client->shared_record();
  ASSERT_TRUE(client->connect("late.test", server.port()));
  EXPECT_TRUE(client->is_connecting());
  EXPECT_EQ(0, names.calls_for("late.test"));
  loop.add(std::move(client));
  ASSERT_TRUE(run_until(loop, [&] { return rec->log == "K L(echo:hi)"; })) << rec->log;
  EXPECT_EQ(1, names.calls_for("late.test"));
}

// A channel that connects again from its own handle_error() (to a name whose
// lookup is then running) is not destroyed with the failed attempt.
TEST(ConnectByName, ReconnectingFromHandleErrorKeepsTheChannel) {
  fake_names names;
  event_loop loop;
  chat_server server(loop, [](scripted_chat& c) { echo_lines(c); });
  ASSERT_TRUE(server.listen_tcp());
  names.set("gone.test", {{}, EAI_NONAME});
  names.set("here.test", {{address_of(AF_INET, server.port())}});
  auto client = greeting_client();
  const auto rec = client->shared_record();
  client->on_error = [&](scripted_chat& self, int) { self.connect("here.test", server.port()); };
  ASSERT_TRUE(loop.add(std::move(client))->connect("gone.test", server.port()));
  const std::string want = "E(" + std::to_string(ENXIO) + ") K L(echo:hi)";
  ASSERT_TRUE(run_until(loop, [&] { return rec->log == want || rec->destroyed; })) << rec->log;
  EXPECT_FALSE(rec->destroyed);
  EXPECT_EQ(want, rec->log);
}

// While a lookup is blocked on the resolver thread, the dispatcher gives up
// on it in each way there is; the late result must then change nothing (and,
// under AddressSanitizer, touch nothing freed).
// One slow name holds up no other lookup: a hundred lookups that each wait
// on their name server all run at once, rather than a few at a time.
TEST(ConnectByName, SlowLookupsDoNotQueueBehindEachOther) {
  constexpr int kLookups = 100;
  fake_names names;
  event_loop loop;
  chat_server server(loop, [](scripted_chat& c) { echo_lines(c); });
  ASSERT_TRUE(server.listen_tcp());
  std::vector<std::shared_ptr<chat_record>> records;
  for (int i = 0; i < kLookups; ++i) {
    name_entry slow{{address_of(AF_INET, server.port())}};
    slow.gated = true;
    names.set("slow" + std::to_string(i) + ".test", slow);
    auto client = greeting_client();
    records.push_back(client->shared_record());
    scripted_chat* c = loop.add(std::move(client));
    ASSERT_TRUE(c->connect("slow" + std::to_string(i) + ".test", server.port()));
  }
  // Every lookup is in the resolver at the same time, waiting at the gate.
  for (int i = 0; i < kLookups; ++i) {
    ASSERT_TRUE(names.wait_calls("slow" + std::to_string(i) + ".test", 1)) << i;
  }
  names.open_gate();
  EXPECT_TRUE(run_until(loop, [&] {
    return std::all_of(records.begin(), records.end(),
                       [](const auto& r) { return r->log == "K L(echo:hi)"; });
  }));
}

TEST(ConnectByName, GivingUpDuringTheLookupDropsTheLateResult) {
  enum class give_up { close, destroy, connect_elsewhere, leave_for_another_loop, destroy_loop };
  struct cancel_case {
    const char* name;
    give_up how;
  };
  const cancel_case cases[] = {
      {"close()", give_up::close},
      {"the dispatcher destroyed", give_up::destroy},
      {"a connect to a literal instead", give_up::connect_elsewhere},
      {"removed, then added to another loop", give_up::leave_for_another_loop},
      {"the loop destroyed", give_up::destroy_loop},
  };
  for (const cancel_case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_names names;
    auto loop = std::make_unique<event_loop>();
    event_loop other;
    chat_server server(other, [](scripted_chat& c) { echo_lines(c); });
    ASSERT_TRUE(server.listen_tcp());
    name_entry slow{{address_of(AF_INET, server.port())}};
    slow.gated = true;
    names.set("slow.test", slow);

    auto client = greeting_client();
    const auto rec = client->shared_record();
    scripted_chat* c = client.get();
    loop->add(c);
    const std::uint64_t finished_before = resolver::finished();
    ASSERT_TRUE(c->connect("slow.test", server.port()));
    ASSERT_TRUE(names.wait_calls("slow.test", 1));
    EXPECT_TRUE(c->is_connecting());
    int lookups = 1;
    switch (tc.how) {
      case give_up::close:
        c->close();
        EXPECT_FALSE(c->is_connecting());
        break;
      case give_up::destroy:
        client.reset();
        break;
      case give_up::connect_elsewhere:
        ASSERT_TRUE(c->connect("127.0.0.1", server.port()));
        break;
      case give_up::leave_for_another_loop:
        ASSERT_TRUE(loop->remove(c));
        other.add(c);
        ASSERT_TRUE(names.wait_calls("slow.test", 2));
        lookups = 2;
        break;
      case give_up::destroy_loop:
        loop.reset();
        break;
    }
    names.open_gate();
    ASSERT_TRUE(wait_lookups_finished(finished_before, lookups));
    // Whatever the loops still have to run, the late result included.
    auto both = [&] {
      if (loop) loop->run_once(2);
      other.run_once(2);
    };
    switch (tc.how) {
      case give_up::connect_elsewhere:
        // Connected once, to the literal, by the loop it was in.
        for (int i = 0; i < 5000 && rec->log != "K L(echo:hi)"; ++i) both();
        EXPECT_EQ("K L(echo:hi)", rec->log);
        break;
      case give_up::leave_for_another_loop:
        // The lookup ran again for the new loop, which connects it.
        for (int i = 0; i < 5000 && rec->log != "K L(echo:hi)"; ++i) both();
        EXPECT_EQ("K L(echo:hi)", rec->log);
        other.remove(c);
        break;
      default:
        for (int i = 0; i < 20; ++i) both();
        EXPECT_EQ("", rec->log);
        break;
    }
    EXPECT_EQ(
        tc.how == give_up::connect_elsewhere || tc.how == give_up::leave_for_another_loop ? 1u : 0u,
        server.records.size());
    EXPECT_EQ(lookups, names.calls_for("slow.test"));
    if (client && client->loop() != nullptr) client->loop()->remove(client.get());
  }
}

}  // namespace
