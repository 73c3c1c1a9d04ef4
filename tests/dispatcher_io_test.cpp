// The dispatcher's socket operations against faults found in use: peeking,
// reading outside a loop, handing a socket on, connect and listen failures
// and the resolver's own words, every address of a name, and a poller that
// fails.
#include <gtest/gtest.h>

#include <netdb.h>
#include <poll.h>
#include <sys/stat.h>

#include <set>
#include <system_error>

#include "socket_ops.h"
#include "support/bytes.h"
#include "support/capture.h"
#include "support/chat_server.h"
#include "support/loop_runner.h"
#include "support/peer_socket.h"
#include "support/scripted_chat.h"
#include "support/socket_buffers.h"

namespace {

using asynchat::event_loop;
using namespace test_support;
namespace socket_ops = asynchat::detail::socket_ops;
using namespace std::chrono_literals;

// A dispatcher that reads with the flags a test chooses inside its handler.
// While paused it does not want to read.
class reader : public dispatcher {
 public:
  using dispatcher::dispatcher;
  std::function<void(reader&)> on_read;
  bool paused = false;
  bool readable() override { return !paused && dispatcher::readable(); }
  void handle_read() override {
    if (on_read) on_read(*this);
  }
  std::string read(unsigned int len, int flags = 0) {
    std::string buf(len, '\0');
    const int n = recv(&buf[0], len, flags);
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  }
};

TEST(DispatcherRecv, PeekLeavesReadAheadBytesForTheNextRecv) {
  event_loop loop;
  socket_pair pair;
  reader d(pair.channel);
  std::vector<std::string> got;
  d.on_read = [&](reader& self) {
    got.push_back(self.read(5));
    got.push_back(self.read(5, MSG_PEEK));
    got.push_back(self.read(64));
    self.on_read = nullptr;
  };
  loop.add(&d);
  pair.peer.write_some("hello world");
  ASSERT_TRUE(run_until(loop, [&] { return got.size() == 3; }));
  EXPECT_EQ((std::vector<std::string>{"hello", " worl", " world"}), got);
}

TEST(DispatcherRecv, OutsideALoopReadsOnlyWhatItIsAskedForSoPollStaysTrue) {
  socket_pair pair;
  reader d(pair.channel);
  pair.peer.write_some(std::string(100, 'x'));
  EXPECT_EQ(10u, d.read(10).size());
  EXPECT_FALSE(d.has_buffered_input());
  pollfd p{d.get_fd(), POLLIN, 0};
  EXPECT_EQ(1, ::poll(&p, 1, 0)) << "the other 90 bytes must still make the socket readable";
  EXPECT_EQ(10u, d.read(10, MSG_PEEK).size());
  EXPECT_EQ(90u, d.read(1000).size());
}

// Read ahead and not handed out, in the loop's block or moved to the
// connection's own store when another connection's read needed the block:
// after close() none of it comes out of recv().
TEST(DispatcherRecv, AfterCloseNothingIsServedFromTheReadAhead) {
  for (const bool displaced : {false, true}) {
    SCOPED_TRACE(displaced ? "moved out of the block by another read" : "in the loop's block");
    event_loop loop;
    socket_pair pair, other_pair;
    reader d(pair.channel);
    reader other(other_pair.channel);
    std::string first, other_got;
    d.on_read = [&](reader& self) {
      first = self.read(5);
      self.paused = true;
    };
    other.on_read = [&](reader& self) { other_got += self.read(64); };
    loop.add(&d);
    loop.add(&other);
    pair.peer.write_some("hello world");
    ASSERT_TRUE(run_until(loop, [&] { return !first.empty(); }));
    ASSERT_EQ("hello", first);
    ASSERT_TRUE(d.has_buffered_input());
    if (displaced) {
      other_pair.peer.write_some("x");
      ASSERT_TRUE(run_until(loop, [&] { return other_got == "x"; }));
      ASSERT_TRUE(d.has_buffered_input());
    }
    d.close();
    EXPECT_FALSE(d.has_buffered_input());
    EXPECT_EQ("", d.read(64, MSG_PEEK));
    EXPECT_EQ("", d.read(64));
  }
}

// --- handing a socket on

TEST(DispatcherRelease, HandsTheOpenSocketOverWithItsUnreadInput) {
  struct case_ {
    const char* name;
    bool inside_handler;
    std::string input;
    std::string unread;
  };
  const case_ cases[] = {
      // Read in one go with the switch line: what follows the switch point is
      // the new owner's, and the channel never sees it.
      {"from found_terminator()", true, "switch\nafter the switch", "after the switch"},
      {"from outside the loop", false, "switch\n", ""},
  };
  for (const case_& tc : cases) {
    SCOPED_TRACE(tc.name);
    event_loop loop;
    socket_pair pair;
    auto owned = std::make_unique<scripted_chat>(pair.channel);
    auto record = owned->shared_record();
    scripted_chat* c = loop.add(std::move(owned));
    dispatcher::released_socket taken;
    int fd_after = 0;
    c->on_line = [&](scripted_chat& self, const std::string&) {
      if (!tc.inside_handler) return;
      taken = self.release_socket();
      fd_after = self.get_fd();
    };
    pair.peer.write_some(tc.input);
    ASSERT_TRUE(run_until(loop, [&] { return !record->log.empty(); }));
    if (!tc.inside_handler) {
      taken = c->release_socket();
      fd_after = c->get_fd();
    }
    ASSERT_GE(taken.fd, 0);
    EXPECT_EQ(-1, fd_after);
    EXPECT_EQ("L(switch)", record->log);
    EXPECT_EQ(tc.unread, taken.unread);
    // The owned channel goes, without a handler and without closing or
    // shutting down the socket, which works on in both directions.
    ASSERT_TRUE(run_until(loop, [&] { return record->destroyed; }));
    EXPECT_EQ(0, record->closes);
    EXPECT_EQ(3, ::write(taken.fd, "new", 3));
    pair.peer.write_some("more");
    run_iterations(loop, 5);
    pair.peer.read_available();
    EXPECT_FALSE(pair.peer.ended());
    EXPECT_EQ("new", pair.peer.received);
    char buf[8] = {};
    EXPECT_EQ(4, ::read(taken.fd, buf, sizeof buf));
    ::close(taken.fd);
  }
}

// What follows the unit found_terminator() hands over in the same read:
// more than the channel's read of 512 bytes, so that part of it waits in
// ac_in_buffer and part in the read-ahead (or, displaced by another
// connection's read, in the connection's own store, partly read already).
TEST(DispatcherRelease, FromFoundTerminatorTheRestOfTheReadIsHandedOverInOrder) {
  struct case_ {
    const char* name;
    bool in_place;
    bool counted;    // the switch comes at the end of a counted unit
    bool displaced;  // the channel waits for a while after its first line
  };
  const case_ cases[] = {
      {"a line", false, false, false},
      {"a line, in-place framing", true, false, false},
      {"a counted unit", false, true, false},
      {"a counted unit, in-place framing", true, true, false},
      {"a line read from the connection's own store", false, false, true},
  };
  const std::string after = pattern(3000, 11);
  for (const case_& tc : cases) {
    SCOPED_TRACE(tc.name);
    event_loop loop;
    socket_pair pair, other_pair;
    auto owned = std::make_unique<scripted_chat>(pair.channel);
    owned->set_in_place_framing(tc.in_place);
    const auto record = owned->shared_record();
    scripted_chat* c = loop.add(std::move(owned));
    dispatcher::released_socket taken;
    c->on_line = [&](scripted_chat& self, const std::string& line) {
      if (line == "wait") {
        self.paused = true;
      } else if (line == "count") {
        self.expect_bytes(8);
      } else if (line == "switch" || line == "12345678") {
        taken = self.release_socket();
      }
    };
    // First, when displaced, a line long enough that its end comes in the
    // channel's next read, and so from the connection's own store.
    std::string input = tc.displaced ? "wait\n" + pattern(600, 3) + "\n" : "";
    input += tc.counted ? "count\n12345678" : "switch\n";
    input += after;
    pair.peer.write_some(input);
    if (tc.displaced) {
      ASSERT_TRUE(run_until(loop, [&] { return c->paused; }));
      scripted_chat other(other_pair.channel);
      loop.add(&other);
      other_pair.peer.write_some("x\n");
      ASSERT_TRUE(run_until(loop, [&] { return other.record().log == "L(x)"; }));
      c->paused = false;
      c->update_interest();
    }
    ASSERT_TRUE(run_until(loop, [&] { return taken.fd >= 0; }));
    EXPECT_EQ(after.size(), taken.unread.size());
    EXPECT_TRUE(after == taken.unread) << "the bytes after the unit, in order";
    EXPECT_EQ("", taken.unsent);
    ASSERT_TRUE(run_until(loop, [&] { return record->destroyed; }));
    ::close(taken.fd);
  }
}

TEST(DispatcherRelease, ReturnsUnsentOutputWhenTheSocketIsFull) {
  event_loop loop;
  socket_pair pair;
  shrink_send_buffer(pair.channel);
  scripted_chat c(pair.channel);
  std::size_t accepted = 0;
  dispatcher::released_socket taken;
  c.on_line = [&](scripted_chat& self, const std::string&) {
    // Small offers, gathered until the handler returns.
    const std::string piece(1000, 'b');
    for (int i = 0; i < 60; ++i) accepted += static_cast<std::size_t>(self.send_direct(piece));
    taken = self.release_socket();
  };
  loop.add(&c);
  pair.peer.write_some("go\n");
  ASSERT_TRUE(run_until(loop, [&] { return taken.fd >= 0; }));
  pair.peer.read_available();
  EXPECT_EQ(accepted, pair.peer.received.size() + taken.unsent.size());
  EXPECT_FALSE(taken.unsent.empty());
  ::close(taken.fd);
}

// --- connect and listen failures

// Installs a resolver for the life of the object.
class fake_resolver {
 public:
  explicit fake_resolver(socket_ops::resolver_fn fn)
      : previous_(socket_ops::replace_resolver(fn)) {}
  ~fake_resolver() { socket_ops::replace_resolver(previous_); }
  fake_resolver(const fake_resolver&) = delete;
  fake_resolver& operator=(const fake_resolver&) = delete;

 private:
  socket_ops::resolver_fn previous_;
};

// What the system resolver says about host, for comparing messages.
std::string resolver_text(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), "80", &hints, &res);
  if (rc == 0) {
    ::freeaddrinfo(res);
    return "";
  }
  return ::gai_strerror(rc);
}

// A name is looked up off the loop's thread, so connect() cannot know yet:
// the failure reaches handle_error() once, from the loop, with the resolver's
// words in error_text(). listen() still answers at once.
TEST(DispatcherConnect, UnresolvableHostsKeepTheResolversText) {
  for (const std::string host : {"nosuch.invalid", "999.1.1.1"}) {
    SCOPED_TRACE(host);
    const std::string text = resolver_text(host);
    ASSERT_FALSE(text.empty());
    event_loop loop;
    auto client = std::make_unique<scripted_chat>();
    const auto rec = client->shared_record();
    std::string error_text;
    client->on_error = [&](scripted_chat& self, int) { error_text = self.error_text(); };
    scripted_chat* c = loop.add(std::move(client));
    EXPECT_TRUE(c->connect(host, 80));
    EXPECT_TRUE(c->is_connecting());
    EXPECT_EQ(0, rec->errors);
    ASSERT_TRUE(run_until(loop, [&] { return rec->destroyed; }));
    EXPECT_EQ("E(" + std::to_string(ENXIO) + ")", rec->log);
    EXPECT_TRUE(rec->errno_matched_code);
    EXPECT_EQ(host + ": " + text, error_text);

    dispatcher listener;
    EXPECT_FALSE(listener.listen(host, 0));
    EXPECT_EQ(host + ": " + text, listener.error_text());
  }
}

// "dual.test" resolves to an address that refuses, then to one that listens;
// other names go to the system's resolver.
std::uint16_t g_refusing_port = 0;
socket_ops::lookup two_addresses(const std::string& host, std::uint16_t port, bool passive) {
  socket_ops::lookup out;
  if (host != "dual.test") {
    const socket_ops::resolver_fn system = socket_ops::replace_resolver(nullptr);
    out = socket_ops::resolve(host, port, passive);
    socket_ops::replace_resolver(system);
    return out;
  }
  for (const std::uint16_t p : {g_refusing_port, port}) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(p);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socket_ops::address a;
    a.set(&sin, sizeof sin);
    out.addresses.push_back(a);
  }
  return out;
}

TEST(DispatcherConnect, TriesEveryAddressOfANameInOrder) {
  // A port bound but not listening refuses connections.
  dispatcher bound;
  ASSERT_TRUE(bound.listen("127.0.0.1", 0));
  const int refusing = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  ASSERT_EQ(0, ::bind(refusing, reinterpret_cast<sockaddr*>(&sin), len));
  ::getsockname(refusing, reinterpret_cast<sockaddr*>(&sin), &len);
  g_refusing_port = ntohs(sin.sin_port);
  const fake_resolver fake(two_addresses);

  event_loop loop;
  chat_server server(loop, [](scripted_chat& c) { echo_lines(c); });
  ASSERT_TRUE(server.listen_tcp());
  auto client = std::make_unique<scripted_chat>();
  const auto rec = client->shared_record();
  client->on_connect = [](scripted_chat& self) { self.send("hi\n"); };
  scripted_chat* c = loop.add(std::move(client));
  ASSERT_TRUE(c->connect("dual.test", server.port()));
  ASSERT_TRUE(run_until(loop, [&] { return rec->log == "K L(echo:hi)"; })) << rec->log;
  EXPECT_EQ(0, rec->errors);

  // Both refusing: one error, with the last address's code, after both.
  auto second = std::make_unique<scripted_chat>();
  const auto rec2 = second->shared_record();
  scripted_chat* c2 = loop.add(std::move(second));
  ASSERT_TRUE(c2->connect("dual.test", g_refusing_port));
  ASSERT_TRUE(run_until(loop, [&] { return rec2->destroyed; }));
  EXPECT_EQ("E(" + std::to_string(ECONNREFUSED) + ")", rec2->log);
  ::close(refusing);
}

// --- the poller failing

// The process's descriptors of one kernel object kind (an epoll instance,
// an io_uring), found through /proc.
std::set<int> descriptors_of(const std::string& kind) {
  std::set<int> out;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64];
    char target[64] = {};
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    if (::readlink(link, target, sizeof target - 1) > 0 && std::string(target) == kind) {
      out.insert(fd);
    }
  }
  return out;
}

struct failing_wait_case {
  event_loop::backend_type backend;
  const char* kind;  // what the loop's descriptor is, in /proc
  const char* call;  // the call that fails
  int code;
};

TEST(LoopPoller, FailingWaitStopsTheLoopWithAnErrorInsteadOfSpinning) {
  std::vector<failing_wait_case> cases = {
      {event_loop::backend_type::epoll, "anon_inode:[eventpoll]", "epoll_wait", EINVAL}};
  try {
    event_loop::options o;
    o.backend = event_loop::backend_type::io_uring;
    event_loop probe(o);
    cases.push_back({event_loop::backend_type::io_uring, "anon_inode:[io_uring]",
                     "io_uring_submit_and_wait_timeout", EOPNOTSUPP});
  } catch (const std::exception&) {
    // No io_uring in this build or on this kernel.
  }
  for (const failing_wait_case& c : cases) {
    SCOPED_TRACE(c.call);
    const std::set<int> before = descriptors_of(c.kind);
    event_loop::options o;
    o.backend = c.backend;
    event_loop loop(o);
    int loop_fd = -1;
    for (const int fd : descriptors_of(c.kind)) {
      if (before.count(fd) == 0) loop_fd = fd;
    }
    ASSERT_GE(loop_fd, 0);
    // Puts something that is not the kernel object where the loop's was.
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(loop_fd, ::dup2(null, loop_fd));
    ::close(null);
    stderr_capture err;
    try {
      // An empty loop would return at once, never waiting.
      loop.run(event_loop::run_mode::until_stopped);
      ADD_FAILURE() << "run() returned normally";
    } catch (const std::system_error& e) {
      EXPECT_EQ(c.code, e.code().value()) << e.what();
    }
    EXPECT_NE(std::string::npos, err.text().find(c.call)) << err.text();
  }
}

}  // namespace
