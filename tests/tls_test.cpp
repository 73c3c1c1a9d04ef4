// TLS over real sockets: the library's channels as server and client, and a
// TLS peer of the test's own (tls_util::raw_peer) where the stream must be
// cut at chosen bytes or the peer must misbehave. The certificates are made
// when the program starts (tls_util::test_pki).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "asynchat/asynchat.h"
#include "asynchat/event_loop.h"
#include "asynchat/tls.h"
#include "support/bytes.h"
#include "support/chat_server.h"
#include "support/loop_runner.h"
#include "support/peer_socket.h"
#include "support/producers.h"
#include "support/scripted_chat.h"
#include "support/socket_buffers.h"
#include "tls_util.h"

namespace {

using asynchat::event_loop;
using asynchat::tls_config;
using asynchat::tls_context;
using asynchat::tls_options;
using asynchat::tls_version;
using test_support::chat_record;
using test_support::chat_server;
using test_support::milliseconds;
using test_support::run_until;
using test_support::scripted_chat;
using tls_util::raw_peer;
using tls_util::test_pki;

// Leaves every other option at its default, so the hostname check stays on and the name given here
// is the one the server's certificate must match.
tls_options name(const std::string& server_name) {
  tls_options o;
  o.server_name = server_name;
  return o;
}

// A connected Unix-domain pair, both ends for channels.
struct unix_pair {
  // Both stay -1 when socketpair() fails. There is no destructor, because the descriptors are
  // meant to be handed to channels; a descriptor that no channel takes stays open.
  int a = -1, b = -1;
  unix_pair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
      a = sv[0];
      b = sv[1];
    }
  }
};

// Keeps what a channel's error said, for the cases that check the reason.
void keep_error_text(scripted_chat& c, std::string* text) {
  // The text is copied inside the handler, since the loop may destroy the channel soon afterwards.
  // The string behind the pointer has to outlive the handler, and any on_error set before is
  // replaced.
  c.on_error = [text](scripted_chat& self, int) { *text = self.error_text(); };
}

// A server channel and a client channel of the library on one socket pair,
// both in loop; the client starts TLS with options.
struct channel_pair {
  // Both ends start TLS before they join the loop, so no event can reach them while they still
  // speak plaintext. The records are taken before the channels are moved into the loop. The error
  // handlers hold the addresses of server_error and client_error, so this object must stay where
  // it was built while the channels can still fail.
  channel_pair(event_loop& loop, const tls_context& server_ctx, const tls_context& client_ctx,
               const tls_options& options) {
    const unix_pair pair;
    auto s = std::make_unique<scripted_chat>(pair.a);
    auto c = std::make_unique<scripted_chat>(pair.b);
    server_started = s->start_tls(server_ctx);
    client_started = c->start_tls(client_ctx, options);
    keep_error_text(*s, &server_error);
    keep_error_text(*c, &client_error);
    server_rec = s->shared_record();
    client_rec = c->shared_record();
    server = loop.add(std::move(s));
    client = loop.add(std::move(c));
  }
  // The constructor records what start_tls() returned and leaves the judgement to the test, which
  // can then stop with an ASSERT that a constructor cannot use.
  bool server_started = false;
  bool client_started = false;
  // The loop owns the channels, so these pointers are good only until the matching record says
  // destroyed.
  scripted_chat* server = nullptr;
  scripted_chat* client = nullptr;
  // Shared with the channels so that the logs can still be read after the loop has destroyed them.
  std::shared_ptr<chat_record> server_rec, client_rec;
  std::string server_error, client_error;
};

// --- a whole exchange over loopback TCP

struct version_case {
  // The name labels the failure trace, while protocol is the string that tls_protocol() must
  // report for the version.
  const char* name;
  tls_version version;
  const char* protocol;
};

// Both sides present a certificate here, and each reads the other's subject. The client sends two
// lines on connecting and asks to close after the second echo, so the test covers handshake, data
// and orderly close in one run.
TEST(TlsEcho, LinesComeBackOverLoopbackTcpInEachVersion) {
  const test_pki& pki = test_pki::get();
  for (const version_case& v : {version_case{"1.2", tls_version::tls1_2, "TLSv1.2"},
                                version_case{"1.3", tls_version::tls1_3, "TLSv1.3"}}) {
    SCOPED_TRACE(v.name);
    tls_config server_cfg = tls_util::server_config();
    // With the minimum equal to the maximum the server accepts a single version. The client's
    // range is left as configured, so the negotiated protocol shows that the server's setting took
    // effect.
    server_cfg.min_version = server_cfg.max_version = v.version;
    server_cfg.require_client_cert = true;
    server_cfg.ca_file = pki.ca.cert_file;
    server_cfg.alpn = {"echo/1"};
    const tls_context server_ctx(server_cfg);
    tls_config client_cfg = tls_util::client_config();
    client_cfg.cert_file = pki.client.cert_file;
    client_cfg.key_file = pki.client.key_file;
    client_cfg.alpn = {"echo/1"};
    const tls_context client_ctx(client_cfg);

    event_loop loop;
    std::string seen_subject, seen_sni;
    chat_server server(loop, [&](scripted_chat& c) {
      EXPECT_TRUE(c.start_tls(server_ctx)) << c.error_text();
      c.on_line = [&](scripted_chat& self, const std::string& line) {
        // Read while a line is being handled, when the handshake is known to be over and the
        // channel still exists.
        seen_subject = self.tls_peer_subject();
        seen_sni = self.tls_server_name();
        self.send("echo:" + line + "\n");
      };
    });
    ASSERT_TRUE(server.listen_tcp());

    auto channel = std::make_unique<scripted_chat>();
    std::string alpn, subject, protocol;
    // Stays false unless on_connect runs with the session already set up, so the later check
    // covers both that the callback came and that it came after the handshake.
    bool established_in_connect = false;
    channel->on_connect = [&](scripted_chat& self) {
      established_in_connect = self.tls_established();
      alpn = self.tls_alpn();
      subject = self.tls_peer_subject();
      protocol = self.tls_protocol();
      self.send("one\n");
      self.send("two\n");
    };
    channel->on_line = [](scripted_chat& self, const std::string& line) {
      // A null producer queues a close request behind the pending output. Waiting for the second
      // echo means that both replies are in before the client ends the stream.
      if (line == "echo:two") self.send(static_cast<asynchat::producer*>(nullptr));
    };
    const std::shared_ptr<chat_record> rec = channel->shared_record();
    scripted_chat* client = loop.add(std::move(channel));
    ASSERT_TRUE(client->connect("127.0.0.1", server.port()));
    // TLS is requested while the TCP connect is still under way. From here until the handshake
    // completes the channel must count as connecting, which the next two checks pin down;
    // on_connect then comes once, after the handshake.
    ASSERT_TRUE(client->start_tls(client_ctx, name("localhost"))) << client->error_text();
    EXPECT_TRUE(client->is_connecting());
    EXPECT_FALSE(client->is_connected());

    // The records list is tested for being empty before its first entry is read, because the
    // client may make progress before the server has accepted anything. Waiting for lingering() to
    // reach zero also covers closes that the loop is still finishing.
    ASSERT_TRUE(run_until(loop, [&] {
      return rec->destroyed && !server.records.empty() && server.records[0]->destroyed &&
             loop.lingering() == 0;
    }));
    // In these logs K stands for the connect, L(...) for a line, E(...) for an error with its code
    // and C for the close. Comparing the whole string checks order and count together.
    EXPECT_EQ(rec->log, "K L(echo:one) L(echo:two) C");
    EXPECT_TRUE(rec->connected_in_connect);
    EXPECT_TRUE(established_in_connect);
    EXPECT_EQ(alpn, "echo/1");
    EXPECT_EQ(protocol, v.protocol);
    EXPECT_EQ(subject, "CN=localhost,O=asynchat tests");
    EXPECT_EQ(seen_subject, "CN=client,O=asynchat tests");
    EXPECT_EQ(seen_sni, "localhost");
    // The client's close_notify is the server's end of stream, not an error.
    EXPECT_EQ(server.records[0]->log, "L(one) L(two) C");
  }
}

// --- counting what the kernel took

// Under TLS bytes_written() counts a record's plaintext once the kernel took
// the whole record; wire_bytes_written() counts the records' bytes as they
// go, which is what moves while a slow peer reads a large record a little
// at a time. An application that measures a download's progress needs the
// latter (httpd's idle sweep once used the former and cut slow readers).
TEST(TlsAccounting, WireBytesMoveAsASlowPeerReadsWhereThePlaintextCountWaitsForRecords) {
  const tls_context ctx(tls_util::server_config());
  SSL_CTX* raw = tls_util::raw_context(false);
  event_loop loop;
  std::unique_ptr<raw_peer> peer;
  auto owned = std::make_unique<scripted_chat>(tls_util::socket_pair_for(&peer, raw, true));
  test_support::shrink_send_buffer(owned->get_fd());
  const std::string body(256 * 1024, 'b');
  owned->on_line = [&body](scripted_chat& self, const std::string&) {
    self.send(new test_support::slice_producer(body));
  };
  ASSERT_TRUE(owned->start_tls(ctx));
  scripted_chat* server = loop.add(std::move(owned));
  peer->send("go\n");
  ASSERT_TRUE(run_until(loop, [&] {
    peer->pump();
    return server->wire_bytes_written() > 16 * 1024;
  }));
  peer->max_read = 512;
  int wire_moved_alone = 0;
  ASSERT_TRUE(run_until(loop, [&] {
    const std::uint64_t wire = server->wire_bytes_written();
    const std::uint64_t plain = server->bytes_written();
    peer->pump();
    test_support::run_iterations(loop, 2);
    if (server->wire_bytes_written() > wire && server->bytes_written() == plain) ++wire_moved_alone;
    return peer->received.size() == body.size();
  }));
  EXPECT_GT(wire_moved_alone, 0);
  EXPECT_EQ(server->bytes_written(), body.size());
  EXPECT_GT(server->wire_bytes_written(), body.size());
  peer.reset();
  SSL_CTX_free(raw);
}

// --- a client connecting by name

// The documented way for a client: connect() to a name, then start_tls()
// at once, while the name is still being looked up and no socket exists.
// error_text() keeps nothing of an earlier refusal once a start succeeds.
TEST(TlsClient, StartsTlsRightAfterConnectingToAName) {
  const tls_context server_ctx(tls_util::server_config());
  const tls_context client_ctx(tls_util::client_config());
  event_loop loop;
  chat_server server(loop, [&](scripted_chat& c) {
    EXPECT_TRUE(c.start_tls(server_ctx)) << c.error_text();
    echo_lines(c);
  });
  ASSERT_TRUE(server.listen_tcp());
  auto channel = std::make_unique<scripted_chat>();
  channel->on_connect = [](scripted_chat& self) { self.send("one\n"); };
  channel->on_line = [](scripted_chat& self, const std::string&) { self.close_after_output(); };
  const std::shared_ptr<chat_record> rec = channel->shared_record();
  scripted_chat* client = loop.add(std::move(channel));
  ASSERT_TRUE(client->connect("localhost", server.port()));
  // Refused for want of a name to check, then started with one.
  EXPECT_FALSE(client->start_tls(client_ctx));
  EXPECT_NE(client->error_text(), "");
  ASSERT_TRUE(client->start_tls(client_ctx, name("localhost"))) << client->error_text();
  EXPECT_EQ(client->error_text(), "");
  EXPECT_TRUE(client->is_connecting());
  ASSERT_TRUE(run_until(loop, [&] { return rec->destroyed; }));
  EXPECT_EQ(rec->log, "K L(echo:one) C");
}

// A TLS client whose server speaks plaintext (answers with a banner, or says
// nothing and closes) is told that, not that a stream ended early.
TEST(TlsClient, APlaintextServerIsReportedAsNotSpeakingTls) {
  const tls_context client_ctx(tls_util::client_config());
  for (const char* banner : {"220 plain.example ESMTP\r\n", ""}) {
    SCOPED_TRACE(*banner != '\0' ? "banner" : "silent close");
    event_loop loop;
    test_support::scripted_listener plain;
    plain.on_accept = [banner](int fd) {
      if (*banner != '\0') static_cast<void>(::send(fd, banner, std::strlen(banner), 0));
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    };
    ASSERT_TRUE(plain.listen("127.0.0.1", 0));
    loop.add(&plain);
    auto channel = std::make_unique<scripted_chat>();
    std::string why;
    keep_error_text(*channel, &why);
    const std::shared_ptr<chat_record> rec = channel->shared_record();
    scripted_chat* client = loop.add(std::move(channel));
    ASSERT_TRUE(client->connect("127.0.0.1", plain.local_port()));
    ASSERT_TRUE(client->start_tls(client_ctx, name("localhost")));
    ASSERT_TRUE(run_until(loop, [&] { return rec->destroyed; }));
    EXPECT_EQ(rec->errors, 1);
    EXPECT_NE(why.find("did not speak TLS"), std::string::npos) << why;
  }
}

// --- handing the socket on

// Reaches the buffers that hold plaintext under TLS.
class buffered_chat : public scripted_chat {
 public:
  using scripted_chat::scripted_chat;
  std::string& input() { return ac_in_buffer; }
  std::string& output() { return ac_out_buffer; }
};

// Under TLS only wire bytes leave with the socket: the plaintext the channel
// holds (a held-back start of a terminator, output not yet sealed) stays in
// its buffers and is never put in front of, or behind, the records.
TEST(TlsRelease, HandsOverWireBytesOnlyAndTheChannelKeepsItsPlaintext) {
  const tls_context ctx(tls_util::server_config());
  SSL_CTX* raw = tls_util::raw_context(false);
  event_loop loop;
  std::unique_ptr<raw_peer> peer;
  auto owned = std::make_unique<buffered_chat>(tls_util::socket_pair_for(&peer, raw, true));
  buffered_chat* channel = owned.get();
  channel->set_terminator("\r\n");
  ASSERT_TRUE(channel->start_tls(ctx));
  const std::shared_ptr<chat_record> rec = channel->shared_record();
  loop.add(std::move(owned));
  peer->send("line\r\nab\r");
  ASSERT_TRUE(run_until(loop, [&] {
    peer->pump();
    return rec->log == "L(line)" && channel->input() == "\r";
  }));
  channel->output() = "PLAINTEXT-OUT";
  const asynchat::dispatcher::released_socket out = channel->release_socket();
  ASSERT_GE(out.fd, 0);
  EXPECT_EQ(out.unread, "");
  EXPECT_EQ(out.unsent.find("PLAINTEXT"), std::string::npos);
  EXPECT_EQ(channel->input(), "\r");
  EXPECT_EQ(channel->output(), "PLAINTEXT-OUT");
  channel->output().clear();
  ::close(out.fd);
  peer.reset();
  SSL_CTX_free(raw);
}

// --- every split of the stream

struct exchange_result {
  // What one exchange looked like from both ends. Runs are compared field by field, except for
  // peer_wire_bytes, which sets the range of cuts to try.
  std::string channel_log;
  std::string peer_received;
  bool peer_saw_close_notify = false;
  // Counts encrypted bytes, handshake included, and so is far larger than the few plaintext bytes
  // the peer sends.
  std::size_t peer_wire_bytes = 0;
  bool finished = false;
};

// The library's server echoes a line to a test client, which then sends its
// close_notify; the client's writes are cut as asked.
exchange_result server_exchange(const tls_context& ctx, std::size_t cut_at, std::size_t max_write) {
  // False gives the raw peer a client's context; client_exchange() passes true to get a server's.
  SSL_CTX* raw = tls_util::raw_context(false);
  event_loop loop;
  std::unique_ptr<raw_peer> peer;
  auto channel = std::make_unique<scripted_chat>(tls_util::socket_pair_for(&peer, raw, true));
  test_support::echo_lines(*channel);
  EXPECT_TRUE(channel->start_tls(ctx));
  // Taken before the move, as the channel pointer is empty after loop.add().
  const std::shared_ptr<chat_record> rec = channel->shared_record();
  loop.add(std::move(channel));
  // The cut and the write size are set before the first pump(), so they apply from the first
  // handshake byte on.
  peer->cut_at = cut_at;
  peer->max_write = max_write;
  peer->send("ping\n");
  exchange_result r;
  // The raw peer is not part of the loop. Its bytes move when the condition calls pump(), so the
  // condition has to do work as well as test for the end.
  r.finished = run_until(
      loop,
      [&] {
        peer->pump();
        if (peer->received == "echo:ping\n") peer->close_notify();
        // Both ends must be done: the channel destroyed, and the peer either told by a
        // close_notify or cut off. Accepting ended() lets a broken run finish and be reported
        // through the result instead of running into the time limit.
        return rec->destroyed && (peer->got_close_notify || peer->ended());
      },
      milliseconds{5000}, 1);
  r.channel_log = rec->log;
  r.peer_received = peer->received;
  r.peer_saw_close_notify = peer->got_close_notify;
  r.peer_wire_bytes = peer->wire_sent();
  // Everything needed has been copied into the result by now. An OpenSSL session holds its own
  // reference to its context, so SSL_CTX_free() gives up just the reference that raw_context()
  // returned.
  peer.reset();
  SSL_CTX_free(raw);
  return r;
}

// The library's client sends a line to a test server, which echoes it and
// ends with its close_notify; the server's writes are cut as asked.
exchange_result client_exchange(const tls_context& ctx, std::size_t cut_at, std::size_t max_write) {
  SSL_CTX* raw = tls_util::raw_context(true);
  event_loop loop;
  std::unique_ptr<raw_peer> peer;
  auto channel = std::make_unique<scripted_chat>(tls_util::socket_pair_for(&peer, raw, false));
  // Sending from on_connect puts the line after the handshake; the server peer has nothing to
  // answer until it arrives.
  channel->on_connect = [](scripted_chat& self) { self.send("ping\n"); };
  EXPECT_TRUE(channel->start_tls(ctx, name("localhost")));
  const std::shared_ptr<chat_record> rec = channel->shared_record();
  loop.add(std::move(channel));
  peer->cut_at = cut_at;
  peer->max_write = max_write;
  bool answered = false;
  exchange_result r;
  r.finished = run_until(
      loop,
      [&] {
        peer->pump();
        // The received text still equals the ping on later passes, so the flag keeps the reply and
        // the close_notify from being sent a second time.
        if (!answered && peer->received == "ping\n") {
          answered = true;
          peer->send("echo:ping\n");
          peer->close_notify();
        }
        return rec->destroyed && (peer->got_close_notify || peer->ended());
      },
      milliseconds{5000}, 1);
  r.channel_log = rec->log;
  r.peer_received = peer->received;
  r.peer_saw_close_notify = peer->got_close_notify;
  r.peer_wire_bytes = peer->wire_sent();
  peer.reset();
  SSL_CTX_free(raw);
  return r;
}

// Lets one loop drive both directions. The function takes the cut offset and the largest write,
// and server selects which of the two library contexts goes with it.
struct split_side {
  const char* name;
  exchange_result (*run)(const tls_context&, std::size_t, std::size_t);
  bool server;
  const char* expected_log;
  const char* expected_peer_received;
};

// The client's log begins with K because its handshake ends in a connect callback. A server
// channel on an accepted socket logs no such entry, so its log starts with the line.
const split_side kSplitSides[] = {
    {"library server", server_exchange, true, "L(ping) C", "echo:ping\n"},
    {"library client", client_exchange, false, "K L(echo:ping) C", "ping\n"},
};

// An uncut run is made first and checked against the table; each cut run is then compared with it.
// This way a cut that falls inside a record header, a handshake message or the close_notify must
// leave no visible trace.
TEST(TlsSplits, EveryCutOfThePeersStreamGivesTheSameExchange) {
  const tls_context server_ctx(tls_util::server_config());
  const tls_context client_ctx(tls_util::client_config());
  for (const split_side& side : kSplitSides) {
    SCOPED_TRACE(side.name);
    const tls_context& ctx = side.server ? server_ctx : client_ctx;
    // A cut at 0 and a limit of SIZE_MAX leave the peer's writes whole.
    const exchange_result whole = side.run(ctx, 0, SIZE_MAX);
    ASSERT_TRUE(whole.finished);
    ASSERT_EQ(whole.channel_log, side.expected_log);
    ASSERT_EQ(whole.peer_received, side.expected_peer_received);
    ASSERT_TRUE(whole.peer_saw_close_notify);
    // Guards the loop below against passing without testing anything, which it would do if the
    // byte count came back as 0 or 1.
    ASSERT_GT(whole.peer_wire_bytes, 100U);
    int failures = 0;
    // A cut after the last byte would split nothing, so the range ends one short: a stream of 1000
    // bytes gives cuts 1 to 999, each with a fresh handshake. After five failures the side is
    // given up, to keep the report readable.
    for (std::size_t cut = 1; cut < whole.peer_wire_bytes && failures < 5; ++cut) {
      const exchange_result r = side.run(ctx, cut, SIZE_MAX);
      const bool same = r.finished && r.channel_log == whole.channel_log &&
                        r.peer_received == whole.peer_received && r.peer_saw_close_notify;
      if (!same) ++failures;
      EXPECT_TRUE(same) << "cut after byte " << cut << ": " << r.channel_log << " / "
                        << r.peer_received;
    }
  }
}

TEST(TlsSplits, APeerWritingOneByteAtATimeGivesTheSameExchange) {
  const tls_context server_ctx(tls_util::server_config());
  const tls_context client_ctx(tls_util::client_config());
  for (const split_side& side : kSplitSides) {
    SCOPED_TRACE(side.name);
    // No single cut this time, but a limit of one byte per write, so every record reaches the
    // channel in as many pieces as it has bytes.
    const exchange_result r = side.run(side.server ? server_ctx : client_ctx, 0, 1);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.channel_log, side.expected_log);
    EXPECT_EQ(r.peer_received, side.expected_peer_received);
    EXPECT_TRUE(r.peer_saw_close_notify);
  }
}

// --- bulk

// Echoes whatever arrives, unframed; reading stops while a MiB waits.
class stream_echo : public async_chat {
 public:
  // The limit is 1048576 bytes. Without it a client that sends faster than it reads could make the
  // echo queue grow towards the full size of the transfer.
  explicit stream_echo(int fd) : async_chat(fd) {
    output_limits limits;
    limits.high_water = 1 << 20;
    set_output_limits(limits);
  }
  // Data is sent back as it arrives, whatever its boundaries, so only the order and the content of
  // the bytes can be compared at the far end.
  void collect_incoming_data(const std::string& data) override { send(data); }
  void handle_close() override { close(); }
};

// Sends data once connected and keeps what comes back; closes once it all
// came back.
class bulk_client : public async_chat {
 public:
  // The data is kept as a member because its size is needed later to tell when the echo is
  // complete.
  explicit bulk_client(std::string data) : data_(std::move(data)) {}
  void handle_connect() override {
    ++connects;
    send(new test_support::slice_producer(data_));
  }
  void collect_incoming_data(const std::string& data) override {
    received += data;
    max_backlog = std::max(max_backlog, output_backlog());
    // Pieces may end anywhere, so the total is what counts. With 24 MiB sent, the close request is
    // queued when received reaches 25165824 bytes; asking earlier would end the stream with echoes
    // still on the way.
    if (received.size() == data_.size()) send(static_cast<asynchat::producer*>(nullptr));
  }
  void handle_close() override { ++closes; }
  // Errors are counted apart from closes, so that a transfer cut short by a failure cannot pass
  // for an orderly end.
  void handle_error(int code) override {
    errors += 1;
    last_error = code;
  }
  std::string received;
  std::size_t max_backlog = 0;
  int connects = 0, closes = 0, errors = 0, last_error = 0;

 private:
  std::string data_;
};

TEST(TlsBulk, TensOfMebibytesGoBothWaysByteExact) {
  const tls_context server_ctx(tls_util::server_config());
  const tls_context client_ctx(tls_util::client_config());
  event_loop loop;
  test_support::scripted_listener listener;
  listener.on_accept = [&](int fd) {
    // TLS is started before the loop can see the channel, so the first bytes from the client are
    // taken as its handshake.
    auto echo = std::make_unique<stream_echo>(fd);
    EXPECT_TRUE(echo->start_tls(server_ctx));
    loop.add(std::move(echo));
  };
  loop.add(&listener);
  ASSERT_TRUE(listener.listen("127.0.0.1", 0));
  // The size is 24 times the echo's high-water mark, which makes it hard for the transfer to fit
  // in buffers and pass without flow control.
  const std::string data = test_support::pattern(24U << 20, 5);
  bulk_client client(data);
  // The client lives on the stack and the loop is given its address, so its counters can be read
  // directly after the run.
  loop.add(&client);
  ASSERT_TRUE(client.connect("127.0.0.1", listener.local_port()));
  ASSERT_TRUE(client.start_tls(client_ctx, name("127.0.0.1")));
  // An error ends the wait as well as a close, so a failure is reported at once and not after the
  // two minutes allowed here.
  ASSERT_TRUE(run_until(
      loop, [&] { return client.closes > 0 || client.errors > 0; }, milliseconds{120000}));
  EXPECT_EQ(client.errors, 0) << client.error_text();
  EXPECT_EQ(client.connects, 1);
  // The size is asserted first, and the content is compared inside EXPECT_TRUE, so a mismatch does
  // not print 24 MiB of data.
  ASSERT_EQ(client.received.size(), data.size());
  EXPECT_TRUE(client.received == data);
  // Counted in plaintext, though the wire carried records.
  EXPECT_EQ(client.bytes_written(), data.size());
}

// Offers a large buffer in large pieces and notes the most it ever held.
class bulk_sender : public dispatcher {
 public:
  bulk_sender(int fd, std::string data) : dispatcher(fd), data_(std::move(data)) {}
  // Turns false once everything has been offered and accepted, which stops further write events
  // for this sender's own data.
  bool writable() override { return pos_ < data_.size(); }
  // Offers at most 1 MiB per call and moves on by the count that send() accepted, so a partial
  // write is continued from the right byte. For 8 MiB of data that means at least eight calls. The
  // backlog is sampled right after each send, when it is at its largest.
  void handle_write() override {
    const std::size_t piece = std::min<std::size_t>(data_.size() - pos_, 1 << 20);
    pos_ += static_cast<std::size_t>(send(data_.data() + pos_, static_cast<unsigned>(piece), 0));
    max_backlog = std::max(max_backlog, output_backlog());
  }
  // No input is expected to matter here. It is read and dropped so that the sender does not stay
  // readable with bytes nobody takes.
  void handle_read() override {
    char sink[4096];
    recv(sink, sizeof sink, 0);
  }
  void handle_close() override { close(); }
  std::size_t sent() const { return pos_; }
  std::size_t max_backlog = 0;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

TEST(TlsBulk, CiphertextWaitingForTheSocketStaysWithinTheGatherLimit) {
  const tls_context ctx(tls_util::server_config());
  SSL_CTX* raw = tls_util::raw_context(false);
  event_loop loop;
  std::unique_ptr<raw_peer> peer;
  const std::string data = test_support::pattern(8U << 20, 3);
  bulk_sender sender(tls_util::socket_pair_for(&peer, raw, true), data);
  ASSERT_TRUE(sender.start_tls(ctx));
  loop.add(&sender);
  // The receiving peer reads when it is pumped, so the sender meets a socket that is often full,
  // which is what makes ciphertext pile up.
  ASSERT_TRUE(run_until(loop, [&] {
    peer->pump();
    return peer->received.size() >= data.size() || peer->ended();
  }));
  EXPECT_TRUE(peer->received == data);
  // Shows that output really had to wait at some point; without a backlog the upper bound on the
  // next line would hold for no good reason.
  EXPECT_GT(sender.max_backlog, 0U);
  EXPECT_LE(sender.max_backlog, dispatcher::kGatherLimit + 1024);
  // Equal to the plaintext size although more bytes went over the wire, since records add headers
  // and authentication tags.
  EXPECT_EQ(sender.bytes_written(), data.size());
  EXPECT_EQ(sender.pending_output_size(), 0U);
  // The sender is declared after the loop and is therefore destroyed before it. Removing it first
  // keeps the loop from holding a pointer to a dead object.
  loop.remove(&sender);
  peer.reset();
  SSL_CTX_free(raw);
}

// --- handshakes that fail

struct failure_case {
  // One way for a handshake to fail, with the settings that cause it and a fragment that each
  // side's error text must contain. Fragments are used because the full text holds more than the
  // reason.
  const char* name;
  bool rogue_server;         // the server's certificate comes from another CA
  const char* server_name;   // what the client asks for
  bool require_client_cert;  // without the client having one
  // Only these two ends of the version ranges are set. A server minimum of 1.3 with a client
  // maximum of 1.2 leaves no overlap, while 1.2 and 1.3 leave both versions open.
  tls_version server_min, client_max;
  const char* client_reason;  // in the client's error_text()
  const char* server_reason;  // in the server's error_text()
  bool client_connects;       // TLS 1.3: the client finishes before the server checks it
};

// The side that finds the problem reports the cause, and the other side reports the alert it was
// sent. For the first two rows the client finds it, for the last two the server does.
const failure_case kFailures[] = {
    {"wrong hostname", false, "wrong.example", false, tls_version::tls1_2, tls_version::tls1_3,
     "hostname mismatch", "alert", false},
    {"untrusted CA", true, "localhost", false, tls_version::tls1_2, tls_version::tls1_3,
     "unable to get local issuer certificate", "alert", false},
    {"client certificate required", false, "localhost", true, tls_version::tls1_2,
     tls_version::tls1_3, "certificate required", "peer did not return a certificate", true},
    {"no common version", false, "localhost", false, tls_version::tls1_3, tls_version::tls1_2,
     "protocol version", "unsupported protocol", false},
};

TEST(TlsFailures, AFailedHandshakeReachesHandleErrorOnceOnEachSide) {
  const test_pki& pki = test_pki::get();
  for (const failure_case& f : kFailures) {
    SCOPED_TRACE(f.name);
    // The rogue certificate is chosen for the server alone; the client's trust settings are the
    // same in every row, so that choice is what makes the chain fail.
    tls_config server_cfg = tls_util::server_config(f.rogue_server ? pki.rogue_server : pki.server);
    server_cfg.min_version = f.server_min;
    server_cfg.require_client_cert = f.require_client_cert;
    server_cfg.ca_file = pki.ca.cert_file;
    tls_config client_cfg = tls_util::client_config();
    client_cfg.max_version = f.client_max;
    const tls_context server_ctx(server_cfg), client_ctx(client_cfg);
    event_loop loop;
    channel_pair p(loop, server_ctx, client_ctx, name(f.server_name));
    ASSERT_TRUE(p.server_started && p.client_started);
    // Waits for both channels to be gone before looking at anything, so that a late second
    // callback would already be in the logs and counters.
    ASSERT_TRUE(
        run_until(loop, [&] { return p.server_rec->destroyed && p.client_rec->destroyed; }));
    // On Linux EPROTO is 71, so the client's log is "E(71)" in three rows. In the row that
    // requires a client certificate it is "K E(71)", because a TLS 1.3 client finishes its
    // handshake before the server's refusal arrives.
    EXPECT_EQ(p.client_rec->log,
              std::string(f.client_connects ? "K " : "") + "E(" + std::to_string(EPROTO) + ")");
    EXPECT_EQ(p.server_rec->log, "E(" + std::to_string(EPROTO) + ")");
    EXPECT_NE(p.client_error.find(f.client_reason), std::string::npos) << p.client_error;
    EXPECT_NE(p.server_error.find(f.server_reason), std::string::npos) << p.server_error;
    // Counts callbacks made after the error was reported; the channel must fall silent once
    // handle_error() has run.
    EXPECT_EQ(p.client_rec->calls_after_error, 0);
    EXPECT_EQ(p.server_rec->calls_after_error, 0);
  }
}

// A client's handshake is part of its connect: the channel is not connected
// while it runs. One that fails with output queued must still end with a
// reset, so that the server does not take the end for an orderly one.
TEST(TlsFailures, AClientWhoseHandshakeFailsWithOutputQueuedResetsTheServer) {
  const tls_context client_ctx(tls_util::client_config());
  SSL_CTX* raw = tls_util::raw_context(true);
  dispatcher listener;
  ASSERT_TRUE(listener.listen("127.0.0.1", 0));
  event_loop loop;
  auto channel = std::make_unique<scripted_chat>();
  const std::shared_ptr<chat_record> rec = channel->shared_record();
  std::string why;
  keep_error_text(*channel, &why);
  scripted_chat* client = loop.add(std::move(channel));
  client->send("queued before the handshake\n");
  ASSERT_TRUE(client->connect("127.0.0.1", listener.local_port()));
  ASSERT_TRUE(client->start_tls(client_ctx, name("wrong.example")));
  int accepted = -1;
  ASSERT_TRUE(run_until(loop, [&] { return (accepted = listener.accept()) >= 0; }));
  raw_peer server(raw, false, test_support::peer_socket(accepted));
  ASSERT_TRUE(run_until(loop, [&] {
    server.pump();
    return server.socket().ended();
  }));
  EXPECT_EQ(ECONNRESET, server.socket().error()) << "the stream ended in order";
  EXPECT_TRUE(rec->destroyed);
  EXPECT_EQ(rec->log, "E(" + std::to_string(EPROTO) + ")");
  EXPECT_NE(why.find("hostname mismatch"), std::string::npos) << why;
  SSL_CTX_free(raw);
}

TEST(TlsFailures, APlaintextClientFailsTheHandshake) {
  const tls_context ctx(tls_util::server_config());
  event_loop loop;
  test_support::socket_pair pair;
  auto channel = std::make_unique<scripted_chat>(pair.channel);
  std::string why;
  keep_error_text(*channel, &why);
  ASSERT_TRUE(channel->start_tls(ctx));
  const std::shared_ptr<chat_record> rec = channel->shared_record();
  loop.add(std::move(channel));
  // A TLS server expects a record header, and the letters of an HTTP request are not one. OpenSSL
  // recognises the method and names it in its error, which the last check looks for.
  ASSERT_TRUE(pair.peer.write_all(loop, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(run_until(loop, [&] { return rec->destroyed; }));
  EXPECT_EQ(rec->log, "E(" + std::to_string(EPROTO) + ")");
  EXPECT_NE(why.find("http request"), std::string::npos) << why;
}

TEST(TlsFailures, StartTlsRefusesWhatCannotWork) {
  const tls_context server_ctx(tls_util::server_config());
  const tls_context client_ctx(tls_util::client_config());
  test_support::socket_pair pair;
  scripted_chat channel(pair.channel);
  // A client that checks names must be given one.
  EXPECT_FALSE(channel.start_tls(client_ctx));
  EXPECT_NE(channel.error_text().find("server_name"), std::string::npos);
  // The same channel is used after the refusal above, so this also checks that a refused call
  // leaves it able to start TLS later.
  EXPECT_TRUE(channel.start_tls(server_ctx));
  // TLS is now pending on this channel, and a second start has to be refused, not layered on or
  // restarted.
  EXPECT_FALSE(channel.start_tls(server_ctx));
  EXPECT_NE(channel.error_text().find("already"), std::string::npos);
  // Built without a descriptor and not connecting, so there is no stream on which a handshake
  // could run.
  scripted_chat unconnected;
  EXPECT_FALSE(unconnected.start_tls(server_ctx));
  EXPECT_THROW(tls_context(tls_config{}), asynchat::tls_error);
  tls_config missing = tls_util::server_config();
  missing.cert_file = test_pki::get().dir + "/nothing.pem";
  // Written as a try block since the message matters too: it has to name the file that could not
  // be loaded.
  try {
    const tls_context bad(missing);
    ADD_FAILURE() << "a missing certificate file made a context";
  } catch (const asynchat::tls_error& e) {
    EXPECT_NE(std::string(e.what()).find("nothing.pem"), std::string::npos) << e.what();
  }
}

// A context that cannot be made says which file, and what is wrong with it,
// in words a user can act on: not the "system lib" of a library in between.
TEST(TlsFailures, ContextErrorsNameTheFileAndWhatIsWrongWithIt) {
  const std::string dir = test_pki::get().dir;
  const std::string garbage = dir + "/garbage.pem";
  FILE* f = std::fopen(garbage.c_str(), "w");
  ASSERT_NE(nullptr, f);
  std::fputs("not a certificate\n", f);
  std::fclose(f);
  const struct {
    const char* name;
    void (*spoil)(tls_config&, const std::string& dir, const std::string& garbage);
    std::string want;  // in what(), or all of it after "tls_context: " when exact
    bool exact;
  } cases[] = {
      {"a certificate file that does not exist",
       [](tls_config& c, const std::string& d, const std::string&) { c.cert_file = d + "/no.pem"; },
       dir + "/no.pem: No such file or directory", true},
      {"a key file that does not exist",
       [](tls_config& c, const std::string& d, const std::string&) { c.key_file = d + "/no.key"; },
       dir + "/no.key: No such file or directory", true},
      {"a CA file that does not exist",
       [](tls_config& c, const std::string& d, const std::string&) {
         c = tls_util::client_config();
         c.ca_file = d + "/no-ca.pem";
       },
       dir + "/no-ca.pem: No such file or directory", true},
      {"a certificate file that holds no certificate",
       [](tls_config& c, const std::string&, const std::string& g) { c.cert_file = g; },
       garbage + ": no start line (Expecting: ", false},
      {"a key that is not the certificate's",
       [](tls_config& c, const std::string&, const std::string&) {
         c.key_file = test_pki::get().client.key_file;
       },
       test_pki::get().client.key_file + ": key values mismatch", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tls_config config = tls_util::server_config();
    c.spoil(config, dir, garbage);
    try {
      const tls_context bad(config);
      ADD_FAILURE() << "the context was made";
    } catch (const asynchat::tls_error& e) {
      const std::string what = e.what();
      if (c.exact) {
        EXPECT_EQ("tls_context: " + c.want, what);
      } else {
        EXPECT_NE(std::string::npos, what.find(c.want)) << what;
      }
      EXPECT_EQ(std::string::npos, what.find(" lib")) << what;
      EXPECT_EQ(std::string::npos, what.find("error:")) << what;
    }
  }
  ::unlink(garbage.c_str());
}

// --- the end of the stream

struct ending_case {
  const char* name;
  bool close_notify;  // else the test peer only shuts its socket down
  // Bytes follow the close_notify on a socket the peer keeps open: the
  // stream ended at the close_notify, and the bytes behind it must not keep
  // the channel readable (which once made the loop call handle_read()
  // millions of times a second on them).
  bool bytes_after;
  // Null for the truncated case, whose expected log contains an errno value and is put together in
  // the test.
  const char* log;
};

TEST(TlsEnd, CloseNotifyEndsTheStreamAndASocketEndWithoutItIsAnError) {
  const tls_context ctx(tls_util::server_config());
  const std::string aborted = "E(" + std::to_string(ECONNABORTED) + ")";
  for (const ending_case& e : {ending_case{"close_notify", true, false, "L(a) C"},
                               ending_case{"close_notify, then bytes", true, true, "L(a) C"},
                               ending_case{"truncated", false, false, nullptr}}) {
    for (const bool in_place : {false, true}) {
      SCOPED_TRACE(std::string(e.name) + (in_place ? ", in place" : ""));
      SSL_CTX* raw = tls_util::raw_context(false);
      event_loop loop;
      std::unique_ptr<raw_peer> peer;
      auto channel = std::make_unique<scripted_chat>(tls_util::socket_pair_for(&peer, raw, true));
      channel->set_in_place_framing(in_place);
      std::string why;
      keep_error_text(*channel, &why);
      ASSERT_TRUE(channel->start_tls(ctx));
      const std::shared_ptr<chat_record> rec = channel->shared_record();
      loop.add(std::move(channel));
      peer->send("a\n");
      ASSERT_TRUE(run_until(loop, [&] {
        peer->pump();
        return rec->log == "L(a)";
      }));
      const int reads_before = rec->reads;
      if (e.close_notify) {
        peer->close_notify();
        peer->pump();
        // In the same segment as the close_notify when the channel reads it.
        if (e.bytes_after) peer->socket().write_some(std::string(3000, 'x'));
      } else {
        peer->socket().shutdown_write();
      }
      ASSERT_TRUE(run_until(loop, [&] {
        peer->pump();
        return rec->destroyed;
      }));
      EXPECT_EQ(rec->log, e.log != nullptr ? std::string(e.log) : "L(a) " + aborted);
      EXPECT_LE(rec->reads - reads_before, 4);
      if (!e.close_notify) {
        EXPECT_NE(why.find("close_notify"), std::string::npos) << why;
      }
      peer.reset();
      SSL_CTX_free(raw);
    }
  }
}

struct closing_case {
  // Names the row in failure traces; the callback below is a plain function pointer, so the
  // lambdas in the table must not capture anything.
  const char* name;
  // How the channel ends after queueing its reply.
  void (*end)(scripted_chat&);
  bool close_notify;
};

const closing_case kClosings[] = {
    {"close request queued",
     [](scripted_chat& c) {
       // The close request travels in the queue behind the reply, so the order of these two calls
       // is the order on the wire.
       c.send("reply\n");
       c.send(static_cast<asynchat::producer*>(nullptr));
     },
     true},
    {"close() right after a large send",
     [](scripted_chat& c) {
       // This makes 60006 bytes, and send_direct() must accept all of them in one call. The
       // close() follows at once, while encrypted output may still be waiting, so it has to
       // deliver that output before the close_notify.
       const std::string big = std::string(60000, 'x') + "reply\n";
       EXPECT_EQ(c.send_direct(big), static_cast<int>(big.size()));
       c.close();
     },
     true},
    {"abort_connection()",
     [](scripted_chat& c) {
       // The reply is queued and the connection dropped in the same callback. Whether the reply
       // gets out is not checked; what is required is that no close_notify does.
       c.send("reply\n");
       c.abort_connection();
     },
     false},
};

TEST(TlsEnd, CloseSendsCloseNotifyAfterTheAcceptedOutput) {
  const tls_context ctx(tls_util::server_config());
  for (const closing_case& k : kClosings) {
    SCOPED_TRACE(k.name);
    SSL_CTX* raw = tls_util::raw_context(false);
    event_loop loop;
    std::unique_ptr<raw_peer> peer;
    auto channel = std::make_unique<scripted_chat>(tls_util::socket_pair_for(&peer, raw, true));
    channel->on_line = [&k](scripted_chat& self, const std::string&) { k.end(self); };
    ASSERT_TRUE(channel->start_tls(ctx));
    loop.add(std::move(channel));
    peer->send("go\n");
    // Waits for the end of the socket itself and not for the close_notify, because the abort case
    // has none to wait for.
    ASSERT_TRUE(run_until(loop, [&] {
      peer->pump();
      return peer->ended();
    }));
    EXPECT_EQ(peer->got_close_notify, k.close_notify);
    // Everything accepted came before the close_notify.
    if (k.close_notify) {
      EXPECT_GE(peer->received.size(), 6U);
      // Compares just the last six bytes, the length of the reply's final line, so that one check
      // fits both the short reply and the one of 60006 bytes.
      EXPECT_EQ(peer->received.substr(peer->received.size() - 6), "reply\n");
    }
    peer.reset();
    SSL_CTX_free(raw);
  }
}

// --- ALPN and SNI

struct alpn_case {
  const char* name;
  std::vector<std::string> client;
  // Empty when nothing was agreed. The connection must still come up in that case, as the test
  // waits for a line on it.
  const char* chosen;
};

// Each row differs in the client's list alone. When the client offers http/1.1 and then h2, both
// are shared, and h2 is chosen because it comes first in the server's list.
TEST(TlsNegotiation, AlpnPicksTheServersFirstCommonProtocol) {
  tls_config server_cfg = tls_util::server_config();
  server_cfg.alpn = {"h2", "http/1.1"};
  const tls_context server_ctx(server_cfg);
  for (const alpn_case& a :
       {alpn_case{"one in common", {"http/1.1"}, "http/1.1"},
        alpn_case{"server's order wins", {"http/1.1", "h2"}, "h2"},
        alpn_case{"none in common", {"spdy/1"}, ""}, alpn_case{"client offers none", {}, ""}}) {
    SCOPED_TRACE(a.name);
    tls_config client_cfg = tls_util::client_config();
    client_cfg.alpn = a.client;
    const tls_context client_ctx(client_cfg);
    event_loop loop;
    channel_pair p(loop, server_ctx, client_ctx, name("localhost"));
    std::string server_alpn;
    p.server->on_line = [&](scripted_chat& self, const std::string&) {
      server_alpn = self.tls_alpn();
    };
    // Starts with a value no row expects, so an empty result shows that the callback ran and found
    // no protocol.
    std::string client_alpn = "unset";
    p.client->on_connect = [&](scripted_chat& self) {
      client_alpn = self.tls_alpn();
      self.send("hi\n");
    };
    // A line can reach the server only after its handshake, so by then the client's callback has
    // run too.
    ASSERT_TRUE(run_until(loop, [&] { return p.server_rec->log == "L(hi)"; }));
    EXPECT_EQ(client_alpn, a.chosen);
    EXPECT_EQ(server_alpn, a.chosen);
  }
}

// Pairs the options given to the client with the name the server must see, which is empty where
// the client sends none.
struct sni_case {
  const char* name;
  tls_options options;
  const char* server_sees;
};

TEST(TlsNegotiation, TheClientSendsItsServerNameUnlessItIsAnAddress) {
  const tls_context server_ctx(tls_util::server_config());
  const tls_context client_ctx(tls_util::client_config());
  // With the check switched off start_tls() accepts options without a name, which it would
  // otherwise refuse.
  tls_options unchecked;
  unchecked.check_hostname = false;
  for (const sni_case& c : {sni_case{"host name", name("localhost"), "localhost"},
                            sni_case{"IP address", name("127.0.0.1"), ""},
                            sni_case{"no name, no check", unchecked, ""}}) {
    SCOPED_TRACE(c.name);
    event_loop loop;
    channel_pair p(loop, server_ctx, client_ctx, c.options);
    ASSERT_TRUE(p.client_started) << p.client->error_text();
    // Keeps the two rows that expect an empty name from passing when the handler did not run.
    std::string seen = "unset";
    p.server->on_line = [&](scripted_chat& self, const std::string&) {
      seen = self.tls_server_name();
    };
    p.client->on_connect = [](scripted_chat& self) { self.send("hi\n"); };
    ASSERT_TRUE(run_until(loop, [&] { return p.server_rec->log == "L(hi)"; }))
        << p.client_rec->log << " " << p.client_error;
    EXPECT_EQ(seen, c.server_sees);
  }
}

// --- renegotiation

TEST(TlsNegotiation, ARenegotiationRequestEndsTheConnectionWithoutTouchingTheData) {
  const tls_context ctx(tls_util::server_config());
  // The peer is held to TLS 1.2 because TLS 1.3 has no renegotiation to ask for.
  SSL_CTX* raw = tls_util::raw_context(false, TLS1_2_VERSION);
  event_loop loop;
  std::unique_ptr<raw_peer> peer;
  auto channel = std::make_unique<scripted_chat>(tls_util::socket_pair_for(&peer, raw, true));
  test_support::echo_lines(*channel);
  std::string why;
  keep_error_text(*channel, &why);
  ASSERT_TRUE(channel->start_tls(ctx));
  const std::shared_ptr<chat_record> rec = channel->shared_record();
  loop.add(std::move(channel));
  peer->send("before\n");
  // The request needs a finished handshake, and the echo proves there is one in both directions.
  ASSERT_TRUE(run_until(loop, [&] {
    peer->pump();
    return peer->received == "echo:before\n";
  }));
  ASSERT_STREQ(SSL_get_version(peer->ssl()), "TLSv1.2");
  // This call schedules the renegotiation and sends nothing itself. The exchange starts with the
  // session's next input or output, which the queued line and the pumping below bring about.
  ASSERT_EQ(SSL_renegotiate(peer->ssl()), 1);
  peer->send("after\n");
  ASSERT_TRUE(run_until(loop, [&] {
    peer->pump();
    return rec->destroyed && peer->ended();
  }));
  // OpenSSL answers the request with a no_renegotiation alert, which the
  // asking side takes as fatal: both ends fail, and nothing sent after the
  // request reaches the channel.
  EXPECT_TRUE(peer->failed);
  EXPECT_NE(peer->failure.find("no renegotiation"), std::string::npos) << peer->failure;
  // The second line is missing from the log, and the peer's received text below has no echo of it
  // either.
  EXPECT_EQ(rec->log, "L(before) E(" + std::to_string(EPROTO) + ")");
  EXPECT_EQ(peer->received, "echo:before\n");
  peer.reset();
  SSL_CTX_free(raw);
}

// --- plaintext held inside the session

TEST(TlsInput, DecryptedBytesHeldByTheSessionAreServedWithoutASocketEvent) {
  const tls_context ctx(tls_util::server_config());
  SSL_CTX* raw = tls_util::raw_context(false);
  event_loop loop;
  std::unique_ptr<raw_peer> peer;
  auto channel = std::make_unique<scripted_chat>(tls_util::socket_pair_for(&peer, raw, true));
  // Lines are counted instead of logged, because the test compares how far the channel got before
  // and after the pause.
  int lines = 0;
  bool resumed = false;
  channel->on_line = [&](scripted_chat& self, const std::string&) {
    // After the first read the channel reads nothing for a while: the rest
    // of the record stays decrypted inside the session.
    ++lines;
    // Once resumed is set the handler no longer pauses, so the remaining lines are read without a
    // further stop.
    if (!resumed) self.paused = true;
  };
  ASSERT_TRUE(channel->start_tls(ctx));
  scripted_chat* server = loop.add(std::move(channel));
  std::string batch;
  // The batch comes to 1690 bytes: ten lines of 7, ninety of 8 and a hundred of 9. That is well
  // below the 16384 bytes a TLS record can hold.
  for (int i = 0; i < 200; ++i) batch += "line " + std::to_string(i) + "\n";
  peer->send(batch);  // one record, several of the channel's reads
  ASSERT_TRUE(run_until(loop, [&] {
    peer->pump();
    return lines > 0;
  }));
  // Gives the loop twenty chances to read on in spite of the pause. The count taken next must be
  // below 200, or there would be nothing left to serve from the session.
  test_support::run_iterations(loop, 20);
  const int first_read = lines;
  ASSERT_LT(first_read, 200);
  ASSERT_TRUE(server->has_buffered_input());
  resumed = true;
  server->paused = false;
  // The flag was changed from outside the channel's callbacks, so the channel is told to work out
  // its interest again.
  server->update_interest();
  // The peer is silent from here on: only the loop's own list can serve it.
  ASSERT_TRUE(run_until(loop, [&] { return lines == 200; }));
  peer.reset();
  SSL_CTX_free(raw);
}

// --- STARTTLS

// A line server that says "220 go ahead" to STARTTLS and then switches, sends
// "welcome" once it has (encrypted), answers QUIT with "221 bye" and a close,
// and echoes the rest. blob_bytes of plaintext go out ahead of the 220, and
// reply_direct writes the 220 past the queue (dispatcher::send()).
void starttls_server(scripted_chat& c, const tls_context& ctx, std::size_t blob_bytes = 0,
                     bool reply_direct = false) {
  // The context is captured by reference and has to outlive the channel, while the two settings
  // are copied.
  c.on_line = [&ctx, blob_bytes, reply_direct](scripted_chat& self, const std::string& line) {
    if (line == "STARTTLS") {
      // The order of the calls is the order on the wire: plaintext first, then the 220, then the
      // switch. start_tls() may be called with megabytes still queued, and these must leave
      // unencrypted.
      if (blob_bytes > 0) self.send(std::string(blob_bytes, 'b') + "\n");
      if (reply_direct) {
        self.send_direct("220 go ahead\n");
      } else {
        self.send("220 go ahead\n");
      }
      EXPECT_TRUE(self.start_tls(ctx)) << self.error_text();
      // Queued straight after start_tls(), long before the handshake is over, so the channel has
      // to hold it back and send it encrypted.
      self.send("welcome\n");
    } else if (line == "QUIT") {
      self.send("221 bye\n");
      self.send(static_cast<asynchat::producer*>(nullptr));
    } else {
      self.send("echo:" + line + "\n");
    }
  };
}

// How the server channel frames the STARTTLS command: by its terminator in
// ac_in_buffer, by its terminator where the loop read it ahead, or as a
// counted unit of its 9 bytes; or in place with one call per piece
// (collect_piece(), whose default makes the usual two). In every mode the bytes read behind the
// command are the session's once it switched, never a plaintext command.
enum class command_framing { buffer, in_place, counted, pieces };
struct framing_case {
  const char* name;
  command_framing framing;
};
const framing_case kCommandFramings[] = {{"buffer passes", command_framing::buffer},
                                         {"in place", command_framing::in_place},
                                         {"counted", command_framing::counted},
                                         {"in place, one call per piece", command_framing::pieces}};

// The command as the channel's log shows it: a counted unit keeps its "\n".
std::string logged_command(command_framing f) {
  return f == command_framing::counted ? "L(STARTTLS\n)" : "L(STARTTLS)";
}

// Applies f to a channel set up by starttls_server(). In counted mode the
// unit right after the "hello" line (or the first unit, with no hello) is
// the 9-byte command; its "\n" is stripped before the server's script sees it.
void frame_commands(scripted_chat& c, command_framing f, bool hello_first) {
  if (f == command_framing::in_place || f == command_framing::pieces) {
    c.set_in_place_framing(true);
  }
  c.set_piece_callback(f == command_framing::pieces);
  if (f != command_framing::counted) return;
  if (!hello_first) c.expect_bytes(9);
  c.on_line = [inner = c.on_line](scripted_chat& self, const std::string& line) {
    const bool counted = !line.empty() && line.back() == '\n';
    inner(self, counted ? line.substr(0, line.size() - 1) : line);
    if (line == "hello") self.expect_bytes(9);
  };
}

struct starttls_case {
  const char* name;
  std::size_t blob_bytes;
  bool reply_direct;
  bool pipeline_client_hello;  // the client does not wait for the 220
  // A ClientHello of over a KiB (a long ALPN list): pipelined, it is more
  // than the channel's one read of 512 bytes holds, so the rest of it waits
  // in the read-ahead when STARTTLS is found.
  bool long_client_hello = false;
};

// ALPN protocol names enough to make a ClientHello longer than a KiB, in the
// wire format (a length byte before each); the server knows none of them.
std::vector<unsigned char> long_alpn_list() {
  std::vector<unsigned char> out;
  for (int i = 0; i < 40; ++i) {
    const std::string proto = "x-unknown-protocol-" + std::to_string(100 + i);
    out.push_back(static_cast<unsigned char>(proto.size()));
    out.insert(out.end(), proto.begin(), proto.end());
  }
  return out;
}

TEST(StartTls, TheServerSwitchesAfterItsReplyAndEverythingAfterIsEncrypted) {
  const tls_context ctx(tls_util::server_config());
  for (const starttls_case& s :
       {starttls_case{"queued reply", 0, false, false},
        starttls_case{"a MiB of plaintext ahead of the reply", 1 << 20, false, false},
        starttls_case{"reply written past the queue", 0, true, false},
        starttls_case{"ClientHello pipelined behind STARTTLS", 0, false, true},
        starttls_case{"pipelined, reply past the queue", 0, true, true},
        starttls_case{"a ClientHello longer than a read, pipelined", 0, false, true, true}}) {
    for (const framing_case& f : kCommandFramings) {
      SCOPED_TRACE(std::string(s.name) + ", " + f.name);
      SSL_CTX* raw = tls_util::raw_context(false);
      event_loop loop;
      std::unique_ptr<raw_peer> peer;
      auto channel = std::make_unique<scripted_chat>(tls_util::socket_pair_for(&peer, raw, true));
      starttls_server(*channel, ctx, s.blob_bytes, s.reply_direct);
      // A reply written past the queue would overtake an echo still queued
      // before it, so those cases send no line ahead of STARTTLS.
      const std::string before = s.reply_direct ? "" : "hello\n";
      frame_commands(*channel, f.framing, !before.empty());
      const std::shared_ptr<chat_record> rec = channel->shared_record();
      loop.add(std::move(channel));
      const std::string plain_answer =
          (s.reply_direct ? "" : "echo:hello\n") +
          (s.blob_bytes > 0 ? std::string(s.blob_bytes, 'b') + "\n" : "") + "220 go ahead\n";
      peer->send_plain_first(before + "STARTTLS\n");
      peer->expect_plain = plain_answer.size();
      peer->hold_handshake = !s.pipeline_client_hello;
      if (s.long_client_hello) {
        const std::vector<unsigned char> alpn = long_alpn_list();
        ASSERT_EQ(
            0, SSL_set_alpn_protos(peer->ssl(), alpn.data(), static_cast<unsigned>(alpn.size())));
      }
      peer->send("secret\n");
      ASSERT_TRUE(run_until(loop, [&] {
        peer->pump();
        if (peer->plain_received.size() == plain_answer.size()) peer->hold_handshake = false;
        return peer->received == "welcome\necho:secret\n" || peer->ended();
      })) << rec->log;
      EXPECT_TRUE(peer->plain_received == plain_answer);
      EXPECT_EQ(peer->received, "welcome\necho:secret\n");
      peer->send("QUIT\n");
      ASSERT_TRUE(run_until(loop, [&] {
        peer->pump();
        return peer->ended();
      }));
      EXPECT_EQ(peer->received, "welcome\necho:secret\n221 bye\n");
      EXPECT_TRUE(peer->got_close_notify);
      EXPECT_EQ(rec->log, std::string(s.reply_direct ? "" : "L(hello) ") +
                              logged_command(f.framing) + " L(secret) L(QUIT) C");
      peer.reset();
      SSL_CTX_free(raw);
    }
  }
}

TEST(StartTls, CommandsPipelinedBehindStartTlsAreTlsInputAndNeverRun) {
  const tls_context ctx(tls_util::server_config());
  // Some of it waits in the channel's input buffer, the rest in the
  // dispatcher's read-ahead.
  std::string injected = "STARTTLS\nRCPT TO:<victim>\n";
  for (int i = 0; i < 200; ++i) injected += "QUIT\n";
  for (const framing_case& f : kCommandFramings) {
    SCOPED_TRACE(f.name);
    SSL_CTX* raw = tls_util::raw_context(false);
    event_loop loop;
    std::unique_ptr<raw_peer> peer;
    auto channel = std::make_unique<scripted_chat>(tls_util::socket_pair_for(&peer, raw, true));
    starttls_server(*channel, ctx);
    frame_commands(*channel, f.framing, false);
    const std::shared_ptr<chat_record> rec = channel->shared_record();
    loop.add(std::move(channel));
    peer->send_plain_first(injected);
    peer->expect_plain = std::string::npos;
    peer->hold_handshake = true;
    ASSERT_TRUE(run_until(loop, [&] {
      peer->pump();
      return rec->destroyed && peer->ended();
    }));
    EXPECT_EQ(rec->log, logged_command(f.framing) + " E(" + std::to_string(EPROTO) + ")");
    EXPECT_EQ(peer->plain_received, "220 go ahead\n");
    peer.reset();
    SSL_CTX_free(raw);
  }
}

TEST(StartTls, AClientChannelSwitchesOnTheServersGoAhead) {
  const tls_context server_ctx(tls_util::server_config());
  const tls_context client_ctx(tls_util::client_config());
  event_loop loop;
  const unix_pair pair;
  auto server = std::make_unique<scripted_chat>(pair.a);
  starttls_server(*server, server_ctx);
  const std::shared_ptr<chat_record> server_rec = server->shared_record();
  loop.add(std::move(server));
  auto client = std::make_unique<scripted_chat>(pair.b);
  std::string peer_subject;
  // The switch is made inside the line handler, on the server's go-ahead. From then on the channel
  // no longer counts as connected, and on_connect reports the end of the handshake as it would
  // after a fresh connect.
  client->on_line = [&](scripted_chat& self, const std::string& line) {
    if (line == "220 go ahead") {
      EXPECT_TRUE(self.start_tls(client_ctx, name("localhost"))) << self.error_text();
      EXPECT_FALSE(self.is_connected());
    } else if (line == "echo:secret") {
      self.send("QUIT\n");
    }
  };
  client->on_connect = [&](scripted_chat& self) {
    peer_subject = self.tls_peer_subject();
    self.send("secret\n");
  };
  // Queued before the channel joins the loop and before TLS is started, so it goes out as
  // plaintext.
  client->send("STARTTLS\n");
  const std::shared_ptr<chat_record> client_rec = client->shared_record();
  loop.add(std::move(client));
  ASSERT_TRUE(run_until(loop, [&] { return client_rec->destroyed && server_rec->destroyed; }));
  // K comes after the first line here, as the connect callback belongs to the handshake. The
  // welcome precedes the echo because the server queued it while switching.
  EXPECT_EQ(client_rec->log, "L(220 go ahead) K L(welcome) L(echo:secret) L(221 bye) C");
  EXPECT_EQ(server_rec->log, "L(STARTTLS) L(secret) L(QUIT) C");
  EXPECT_EQ(peer_subject, "CN=localhost,O=asynchat tests");
}

// Names a file region, and hands out the same bytes through more(): over TLS
// the bytes must be encrypted, so the channel takes them as chunks.
class file_lines_producer : public producer {
 public:
  // Borrows the descriptor and does not close it; the test closes it after the run.
  file_lines_producer(int fd, std::uint64_t size) : fd_(fd), end_(size) {}
  // Describes all that is left and does not advance. Progress is made by file_region_sent() or by
  // more(), which share at_, so the two ways of sending stay in step.
  bool file_region_next(file_region* next) override {
    if (at_ == end_) return false;
    *next = file_region{fd_, at_, end_ - at_};
    return true;
  }
  // Would be called if the region went out directly from the file. The flag lets the test prove
  // that this did not happen.
  void file_region_sent(std::uint64_t bytes) override {
    at_ += bytes;
    regions_sent = true;
  }
  // Returns a new string of up to 16384 bytes, and an empty one at the end or when the read fails.
  // The test's 208890 bytes give twelve full chunks, one of 12282 and then the empty one.
  std::string* more() override {
    auto* chunk = new std::string(std::min<std::uint64_t>(end_ - at_, 16384), '\0');
    // Reads at an explicit offset, since writing the file left the descriptor's own position at
    // its end, where a plain read() would find nothing.
    const ssize_t n = ::pread(fd_, &(*chunk)[0], chunk->size(), static_cast<off_t>(at_));
    chunk->resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    at_ += chunk->size();
    return chunk;
  }
  // Static because the test reads it after handing the producer over, when the object may already
  // be gone.
  static bool regions_sent;

 private:
  int fd_;
  std::uint64_t at_ = 0;
  std::uint64_t end_;
};
bool file_lines_producer::regions_sent = false;

TEST(TlsFiles, AFileRegionGoesOutEncryptedAsChunks) {
  const tls_context server_ctx(tls_util::server_config());
  const tls_context client_ctx(tls_util::client_config());
  std::string body;
  for (int i = 0; i < 20000; ++i) body += "line " + std::to_string(i) + "\n";
  char path[] = "/tmp/asynchat-tls-file-XXXXXX";
  const int fd = ::mkstemp(path);
  // The whole body must go in with one write, as the producer is later told that the file is
  // body.size() bytes long.
  ASSERT_EQ(static_cast<ssize_t>(body.size()), ::write(fd, body.data(), body.size()));
  ::unlink(path);
  event_loop loop;
  channel_pair p(loop, server_ctx, client_ctx, name("localhost"));
  ASSERT_TRUE(p.server_started && p.client_started);
  p.server->on_line = [&](scripted_chat& self, const std::string&) {
    // Under TLS the kernel cannot send file bytes as they are, so the channel must say no here and
    // fall back on more().
    EXPECT_FALSE(self.can_send_files());
    self.send(new file_lines_producer(fd, body.size()));
  };
  p.client->on_connect = [](scripted_chat& self) { self.send("get\n"); };
  // The last line of the file marks the end of the transfer. An error stops the wait too, and is
  // then reported with its text.
  ASSERT_TRUE(run_until(loop, [&] {
    return p.client_rec->log.find("L(line 19999)") != std::string::npos || p.client_rec->errors > 0;
  }));
  EXPECT_EQ(0, p.client_rec->errors) << p.client_error;
  EXPECT_FALSE(file_lines_producer::regions_sent);
  // Checks the start of the file as well; with the last line found above, both ends of the body
  // are known to have come through decrypted.
  EXPECT_NE(std::string::npos, p.client_rec->log.find("L(line 0) L(line 1) L(line 2)"));
  ::close(fd);
}

}  // namespace
