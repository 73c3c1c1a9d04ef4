// The dispatcher base (socket state, recv, send, close, the default handlers)
// and the async_chat object (readiness answers, terminator accessors, default
// callbacks), over real sockets and driven by hand.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/hand_driven_chat.h"
#include "support/raw_socket_pair.h"
#include "support/socket_buffers.h"

using test_support::inspectable_chat;

namespace {

// A connected TCP pair over 127.0.0.1: `accepted` for the code under test,
// `client` for the test's peer. Both ends are closed by whoever owns them.
struct tcp_pair {
  // The destructor leaves this end alone: it belongs to the dispatcher that adopts it.
  int accepted = -1;
  int client = -1;
  // Sets up both ends on one thread. The port is left at 0, so the kernel picks a free one and
  // getsockname() reads it back into addr for the connect.
  tcp_pair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("loopback listener failed");
    }
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Returns before anyone accepts, because the kernel completes the connection in the listener's
    // backlog. That is why connect and accept can follow each other without a second thread.
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("loopback connect failed");
    }
    accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    if (accepted < 0) throw std::runtime_error("loopback accept failed");
  }
  // Closes the client end with a reset instead of an orderly end of stream.
  void reset_client() {
    // Lingering switched on with a time of 0 makes close() drop the connection with a reset.
    const linger abort_on_close{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    ::close(client);
    // Keeps the destructor from closing the same number again, which might by then belong to
    // another descriptor.
    client = -1;
  }
  ~tcp_pair() {
    if (client >= 0) ::close(client);
  }
};

// Waits until fd has something to read (or an error or end to report).
bool wait_readable(int fd, int timeout_ms = 2000) {
  // A timeout of 0 only asks about the present state. Errors and hang-ups are reported by poll()
  // without being requested.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

// Answers for the number, not for the socket it once meant. Ask before opening anything else, as
// the kernel hands out the lowest free number again.
bool descriptor_is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// SIGPIPE at its default action, which kills the process, for one test.
class default_sigpipe {
 public:
  // Keeps the former action so that the destructor can put it back, even when an assertion leaves
  // the test early.
  default_sigpipe() { previous_ = ::signal(SIGPIPE, SIG_DFL); }
  ~default_sigpipe() { ::signal(SIGPIPE, previous_); }

 private:
  sighandler_t previous_;
};

// --- dispatcher: state and adoption

TEST(Dispatcher, DefaultConstructedHasNoSocket) {
  dispatcher d;
  EXPECT_EQ(-1, d.get_fd());
  EXPECT_FALSE(d.is_connected());
  EXPECT_FALSE(d.is_accepting());
  EXPECT_FALSE(d.is_connecting());
  char buf[16];
  // Without a socket both calls answer 0 rather than -1 and record no error, so callers need no
  // check of their own.
  EXPECT_EQ(0, d.recv(buf, sizeof buf, 0));
  EXPECT_EQ(0, d.send("x", 1, 0));
  EXPECT_FALSE(d.at_eof());
  EXPECT_EQ(0, d.socket_error());
  // Closing without a socket has to be harmless.
  d.close();
  EXPECT_EQ(-1, d.get_fd());
}

TEST(Dispatcher, AdoptedSocketIsConnectedNonBlockingAndCloseOnExec) {
  // The null function marks the constructor case: it tests false below, and the dispatcher is then
  // built from the descriptor directly.
  const std::vector<std::pair<const char*, std::function<void(dispatcher&, int)>>> ways = {
      {"constructor", nullptr},
      {"set_socket", [](dispatcher& d, int fd) { d.set_socket(fd); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.first);
    int sv[2];
    // Made without any flags, so the non-blocking and close-on-exec settings checked below can
    // only come from the dispatcher.
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));  // blocking, inheritable
    std::unique_ptr<dispatcher> d;
    if (way.second) {
      d = std::make_unique<dispatcher>();
      way.second(*d, sv[0]);
    } else {
      d = std::make_unique<dispatcher>(sv[0]);
    }
    EXPECT_EQ(sv[0], d->get_fd());
    EXPECT_TRUE(d->is_connected());
    EXPECT_FALSE(d->is_accepting());
    EXPECT_NE(0, ::fcntl(sv[0], F_GETFD) & FD_CLOEXEC);
    ::close(sv[1]);
    ASSERT_NE(0, ::fcntl(sv[0], F_GETFL) & O_NONBLOCK);
  }
}

// --- dispatcher: recv

TEST(Dispatcher, RecvReturnsBytesThenZeroWhenNothingWaits) {
  test_support::raw_socket_pair pair;
  dispatcher d(pair.ours);
  char buf[16];
  // Nothing has arrived yet. The result 0 also stands for end of stream and for errors, so
  // at_eof() and socket_error() are what tell the three apart.
  EXPECT_EQ(0, d.recv(buf, sizeof buf, 0));
  EXPECT_FALSE(d.at_eof());
  EXPECT_EQ(0, d.socket_error());
  pair.peer_write("hello");
  ASSERT_EQ(5, d.recv(buf, sizeof buf, 0));
  EXPECT_EQ("hello", std::string(buf, 5));
  EXPECT_EQ(0, d.recv(buf, sizeof buf, 0));
  EXPECT_FALSE(d.at_eof());
}

TEST(Dispatcher, EndOfStreamIsRecordedOnlyAfterTheLastByte) {
  test_support::raw_socket_pair pair;
  dispatcher d(pair.ours);
  pair.peer_write("abc");
  ::shutdown(pair.peer, SHUT_WR);
  // Two bytes of room for three bytes of data: the first call returns "ab", the second "c", and
  // only the third meets the end.
  char buf[2];
  ASSERT_EQ(2, d.recv(buf, sizeof buf, 0));
  EXPECT_EQ("ab", std::string(buf, 2));
  // The peer has already shut down its side, but "c" is still unread, so the end must not be
  // reported yet.
  EXPECT_FALSE(d.at_eof());
  ASSERT_EQ(1, d.recv(buf, sizeof buf, 0));
  EXPECT_EQ('c', buf[0]);
  EXPECT_EQ(0, d.recv(buf, sizeof buf, 0));
  EXPECT_TRUE(d.at_eof());
  EXPECT_EQ(0, d.socket_error());
  // Reading again after the end still gives 0.
  EXPECT_EQ(0, d.recv(buf, sizeof buf, 0));
}

TEST(Dispatcher, ResetByPeerIsRecordedAsSocketError) {
  tcp_pair tcp;
  dispatcher d(tcp.accepted);
  tcp.reset_client();
  // Waits for the reset to arrive; a recv() made too early would find nothing waiting and record
  // no error.
  ASSERT_TRUE(wait_readable(tcp.accepted));
  char buf[16];
  EXPECT_EQ(0, d.recv(buf, sizeof buf, 0));
  EXPECT_EQ(ECONNRESET, d.socket_error());
  // A reset is not an orderly end, so only the error is recorded.
  EXPECT_FALSE(d.at_eof());
  // Once the error is recorded, neither direction moves any more bytes.
  EXPECT_EQ(0, d.recv(buf, sizeof buf, 0));
  EXPECT_EQ(0, d.send("x", 1, 0));
}

// --- dispatcher: send

TEST(Dispatcher, SendReturnsCountAndZeroWhenTheSocketIsFull) {
  test_support::raw_socket_pair pair;
  dispatcher d(pair.ours);
  EXPECT_EQ(3, d.send("abc", 3, 0));
  // Reads the three bytes back to show that they reached the peer, not just that send() counted
  // them.
  EXPECT_EQ("abc", pair.peer_read_available());
  const std::string block(64 * 1024, 'x');
  int last = 1;
  // Sends until a call takes nothing; a partly accepted block still counts as progress. The cap of
  // 1000 blocks of 64 KiB, about 62 MiB, ends the loop if the socket never fills.
  for (int i = 0; i < 1000 && last > 0; ++i) {
    last = d.send(block.data(), static_cast<unsigned>(block.size()), 0);
    EXPECT_GE(last, 0);
  }
  EXPECT_EQ(0, last);
  // A full socket is a normal state, so it leaves no error behind.
  EXPECT_EQ(0, d.socket_error());
}

TEST(Dispatcher, SendToClosedPeerReportsErrorWithoutSigpipe) {
  // At its default action SIGPIPE would end the whole test program, so reaching the checks below
  // proves that send() did not raise it.
  default_sigpipe sigpipe_kills;
  test_support::raw_socket_pair pair;
  dispatcher d(pair.ours);
  ::close(pair.peer);
  // Marks the end as closed already.
  pair.peer = -1;
  EXPECT_EQ(0, d.send("abc", 3, 0));  // the process is still alive
  EXPECT_EQ(EPIPE, d.socket_error());
  EXPECT_EQ(0, d.send("abc", 3, 0));
}

TEST(Dispatcher, SendWhileNotConnectedAcceptsNothing) {
  test_support::raw_socket_pair pair;
  inspectable_chat ch(pair.ours);
  // The socket itself is open and working; only the flags say otherwise, so they must be what
  // stops the send.
  ch.set_flags(false, false);
  // Named in full because the channel's own send() overloads, which queue strings and producers,
  // hide the base's version.
  EXPECT_EQ(0, ch.dispatcher::send("abc", 3, 0));
  EXPECT_EQ("", pair.peer_read_available());
}

// --- dispatcher: close

TEST(Dispatcher, CloseReleasesTheSocketOnceAndClearsTheFlags) {
  test_support::raw_socket_pair pair;
  dispatcher d(pair.ours);
  d.close();
  EXPECT_EQ(-1, d.get_fd());
  EXPECT_FALSE(d.is_connected());
  EXPECT_FALSE(d.is_accepting());
  // Checked at once, before another descriptor could be given the same number.
  EXPECT_FALSE(descriptor_is_open(pair.ours));
  EXPECT_TRUE(pair.peer_sees_eof());
  // A second close must not touch the number just released.
  d.close();
  EXPECT_EQ(-1, d.get_fd());
}

TEST(Dispatcher, CloseOfAListenerClearsAccepting) {
  dispatcher d;
  // Port 0 lets the kernel choose a free port, which local_port() then reports.
  ASSERT_TRUE(d.listen("127.0.0.1", 0));
  EXPECT_TRUE(d.is_accepting());
  EXPECT_NE(0, d.local_port());
  // Kept here because get_fd() gives -1 after the close.
  const int fd = d.get_fd();
  d.close();
  EXPECT_FALSE(d.is_accepting());
  EXPECT_EQ(-1, d.get_fd());
  EXPECT_FALSE(descriptor_is_open(fd));
}

// --- the four default handlers

struct handler_case {
  // Used as the trace label. Each case pairs a call to one handler with the exact line it should
  // write.
  const char* name;
  std::function<void(dispatcher&)> call;
  // The line written for descriptor fd.
  std::function<std::string(int fd)> line;
};

const std::vector<handler_case> kHandlerCases = {
    {"connect", [](dispatcher& d) { d.handle_connect(); },
     [](int fd) { return std::to_string(fd) + ":unhandled connect\n"; }},
    {"close", [](dispatcher& d) { d.handle_close(); },
     [](int fd) { return std::to_string(fd) + ":unhandled close\n"; }},
    {"accept", [](dispatcher& d) { d.handle_accept(); },
     [](int fd) { return std::to_string(fd) + ":unhandled accept\n"; }},
    // The text is that of errno at the call, not of the code passed in.
    {"error",
     [](dispatcher& d) {
       // Two different values on purpose: the line has to show 42 as the code but the text for
       // ENOENT.
       errno = ENOENT;
       d.handle_error(42);
     },
     [](int fd) {
       return std::to_string(fd) + ":unhandled error:42 error: " + std::strerror(ENOENT) + "\n";
     }},
};

TEST(DefaultHandlers, WriteOneLineToStandardErrorAndChangeNothing) {
  for (const handler_case& c : kHandlerCases) {
    SCOPED_TRACE(c.name);
    test_support::raw_socket_pair pair;
    // The channel keeps the base's four defaults.
    dispatcher plain(pair.ours);
    // A duplicate gives the channel a descriptor number of its own on the same socket, so its line
    // can be told from that of the plain dispatcher.
    inspectable_chat chat(dup(pair.ours));
    dispatcher unattached;
    // The cast gives all three pointers one type for the list. The unattached dispatcher has
    // descriptor -1, so its line starts with "-1:".
    for (dispatcher* d : {&plain, static_cast<dispatcher*>(&chat), &unattached}) {
      const int fd = d->get_fd();
      const bool was_connected = d->is_connected();
      std::string text;
      {
        // Captured in a block of its own, so standard error is back to normal before the checks
        // report anything.
        test_support::stderr_capture err;
        c.call(*d);
        text = err.text();
      }
      EXPECT_EQ(c.line(fd), text);
      EXPECT_EQ(fd, d->get_fd());
      EXPECT_EQ(was_connected, d->is_connected());
    }
    EXPECT_TRUE(descriptor_is_open(pair.ours));
    // The peer got no bytes, so the handlers wrote to standard error only.
    EXPECT_EQ(0, test_support::bytes_waiting(pair.peer));
    EXPECT_FALSE(wait_readable(pair.peer, 0));  // no end of stream either
  }
}

// A standard error that nobody reads (a full pipe) must never block a
// handler: lines past the writer's bound are dropped and counted, and the
// count is reported once the reader catches up. Run in a child, whose
// descriptor 2 is the pipe, so that a blocked write shows as a child that
// never says it is done rather than as a hung test.
TEST(DefaultHandlers, AStandardErrorNobodyReadsNeverBlocksThem) {
  int err_pipe[2], done_pipe[2], go_pipe[2];
  ASSERT_EQ(0, ::pipe(err_pipe));
  ASSERT_EQ(0, ::pipe(done_pipe));
  ASSERT_EQ(0, ::pipe(go_pipe));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(err_pipe[1], 2);
    dispatcher d;
    // About 2 MB of lines: the pipe holds 64 KiB and the writer 1 MiB.
    for (int i = 0; i < 150000; ++i) d.handle_close();
    char c = 'd';
    static_cast<void>(::write(done_pipe[1], &c, 1));
    static_cast<void>(::read(go_pipe[0], &c, 1));
    d.handle_accept();
    static_cast<void>(::read(go_pipe[0], &c, 1));
    ::_exit(0);
  }
  ::close(err_pipe[1]);
  ::close(done_pipe[1]);
  ::close(go_pipe[0]);
  // The child gets through all of them with nobody reading.
  EXPECT_TRUE(wait_readable(done_pipe[0], 20000)) << "a default handler blocked on standard error";
  std::string text;
  // Reads until needle has arrived (or, with none, until 300 ms pass quietly).
  auto drain = [&](const char* needle) {
    char buf[65536];
    for (int quiet = 0; quiet < 100;) {
      if (needle != nullptr && text.find(needle) != std::string::npos) return;
      if (!wait_readable(err_pipe[0], needle != nullptr ? 100 : 300)) {
        if (needle == nullptr) return;
        ++quiet;
        continue;
      }
      const ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
      if (n <= 0) return;
      text.append(buf, static_cast<std::size_t>(n));
    }
  };
  drain(nullptr);
  EXPECT_NE(std::string::npos, text.find(":unhandled close\n"));
  char c = 'g';
  ASSERT_EQ(1, ::write(go_pipe[1], &c, 1));
  drain(":unhandled accept\n");
  ASSERT_EQ(1, ::write(go_pipe[1], &c, 1));
  ::close(go_pipe[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The count comes once the reader caught up, ahead of the next line.
  const std::size_t notice = text.find("lines dropped (standard error was not read in time)");
  EXPECT_NE(std::string::npos, notice);
  EXPECT_LT(notice, text.find(":unhandled accept\n"));
  ::close(err_pipe[0]);
  ::close(done_pipe[0]);
}

// --- async_chat: readiness answers

struct readable_case {
  bool connected;
  bool accepting;
  std::size_t buffered;
  bool readable;
};

TEST(AsyncChat, ReadableTracesEveryCallAndAnswersFromFlagsAndBuffer) {
  // A channel is readable if it is connected or accepting and holds fewer than 512 bytes: 511
  // still passes, 512 and 700 do not. Without either flag even an empty buffer does not help.
  const std::vector<readable_case> cases = {
      {true, false, 0, true},    {false, true, 0, true},     {true, true, 0, true},
      {false, false, 0, false},  {true, false, 511, true},   {true, false, 512, false},
      {false, true, 512, false}, {false, false, 511, false}, {true, false, 700, false},
  };
  for (const readable_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.connected) + std::to_string(c.accepting) + " " +
                 std::to_string(c.buffered));
    // Has no socket, so the answer can come only from the flags and the buffer.
    inspectable_chat ch;
    ch.set_flags(c.connected, c.accepting);
    ch.in_buffer().assign(c.buffered, 'x');
    test_support::trace_capture traces;
    EXPECT_EQ(c.readable, ch.readable());
    // Asked twice to show that every call writes its trace and that asking changes nothing.
    EXPECT_EQ(c.readable, ch.readable());
    // The default printer ends each trace's line; the format has no line end.
    const std::string one =
        "async_chat::readable() buffer.length(): " + std::to_string(c.buffered) + "\n";
    EXPECT_EQ(one + one, traces.text());
  }
}

struct writable_case {
  const char* name;
  // Puts the channel into the state to be tested, starting from a new one without a socket.
  std::function<void(inspectable_chat&)> arrange;
  bool writable;
};

TEST(AsyncChat, WritableCountsBufferedBytesAndQueueEntries) {
  const std::vector<writable_case> cases = {
      {"nothing queued", [](inspectable_chat&) {}, false},
      {"bytes in the output buffer", [](inspectable_chat& ch) { ch.out_buffer() = "x"; }, true},
      {"only a close request", [](inspectable_chat& ch) { ch.send(nullptr); }, true},
      {"queued string, not connected", [](inspectable_chat& ch) { ch.send("abc"); }, true},
      {"only an exhausted producer", [](inspectable_chat& ch) { ch.send(new simple_producer("")); },
       true},
  };
  for (const writable_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Never connected, so every true answer shows that writable() looks at waiting output and not
    // at the connection. Even a close request or an empty producer counts, since it has to be
    // taken off the queue.
    inspectable_chat ch;
    c.arrange(ch);
    test_support::trace_capture traces;
    EXPECT_EQ(c.writable, ch.writable());
    EXPECT_EQ("", traces.text());
  }
}

// --- async_chat: the terminator

TEST(AsyncChat, TerminatorStartsEmptyAndIsKeptByteForByte) {
  inspectable_chat ch;
  EXPECT_EQ(async_chat::null_terminator, ch.get_terminator());
  EXPECT_TRUE(ch.get_terminator().empty());
  // The length is given because a plain literal would end at the zero byte and leave just "a".
  const std::string with_zero("a\0b", 3);
  ch.set_terminator(with_zero);
  EXPECT_EQ(with_zero, ch.get_terminator());
  // Setting an empty terminator is allowed and takes the channel back to having none.
  ch.set_terminator("");
  EXPECT_EQ("", ch.get_terminator());
}

TEST(AsyncChat, TerminatorLongerThan512BytesIsRefused) {
  inspectable_chat ch;
  // 512 bytes is the longest terminator accepted; 513 throws.
  const std::string longest(512, 't');
  ch.set_terminator(longest);
  EXPECT_EQ(longest, ch.get_terminator());
  EXPECT_THROW(ch.set_terminator(std::string(513, 'u')), std::length_error);
  // The refused value must leave the earlier one whole, so a caller that catches the exception can
  // carry on.
  EXPECT_EQ(longest, ch.get_terminator());
  ch.set_terminator("\r\n");
  EXPECT_THROW(ch.set_terminator(std::string(4096, 'u')), std::length_error);
  EXPECT_EQ("\r\n", ch.get_terminator());
}

TEST(AsyncChat, SetTerminatorLeavesBufferedInputAlone) {
  inspectable_chat ch;
  // The input already holds the "b" about to become the terminator. Setting it must not scan,
  // deliver or drop anything until the next read.
  ch.in_buffer() = "ab\r";
  ch.set_terminator("b");
  EXPECT_EQ("ab\r", ch.in_buffer());
}

// --- async_chat: the default callbacks

TEST(AsyncChat, DefaultCallbacksDoNothing) {
  test_support::raw_socket_pair pair;
  inspectable_chat ch(pair.ours);
  ch.set_terminator("\r\n");
  test_support::trace_capture traces;
  std::string err_text;
  {
    test_support::stderr_capture err;
    ch.collect_incoming_data("abc");
    ch.found_terminator();
    // With "\r\n" as terminator, "ab" and "cd" are handed to the callbacks, which ignore them. The
    // last "\r" is held back, as it may be the first half of another terminator.
    pair.peer_write("ab\r\ncd\r");
    ch.handle_read();
    // Copied out before the block ends, because the capture goes away with it.
    err_text = err.text();
  }
  EXPECT_EQ("", err_text);
  EXPECT_EQ("", traces.text());  // the read handler writes no trace
  EXPECT_EQ("\r", ch.in_buffer());
  EXPECT_TRUE(ch.out_buffer().empty());
  EXPECT_TRUE(ch.fifo().empty());
  EXPECT_TRUE(ch.is_connected());
  // Reading alone must not make the channel send anything.
  EXPECT_EQ(0, test_support::bytes_waiting(pair.peer));
}

}  // namespace
