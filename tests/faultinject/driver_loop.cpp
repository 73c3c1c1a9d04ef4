// The in-process half of the fault driver: the library's own channels in one
// event loop over loopback TCP, with the shim linked in and enabled on this
// thread, so that the loop's and the channels' system calls meet the faults.
// The test's ends of the connections are plain sockets driven between loop
// iterations with faults paused, so that whatever they see comes from the
// library.
//
// Exchanges, one per round under a fresh random schedule:
//   lines       many connections each send lines; every line is answered
//               with a reply produced in chunks of varying sizes; the peer
//               half-closes or closes once it has every reply
//   close_after the same, but the last line asks the server to close (a null
//               producer after the reply); some peers half-close at once,
//               some keep sending, some stop reading for a while
//   storm       ~200 connections made by the library's own connect() to its
//               own listener, in bursts, each a short exchange
//   timers      one-shot and repeating timers, some cancelled, beside a busy
//               connection, under interrupted and short epoll waits
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "asynchat/asynchat.h"
#include "asynchat/event_loop.h"
#include "driver.h"
#include "driver_peer.h"

namespace driver {
namespace {

using asynchat::event_loop;
using faultinject::call;
using std::chrono::milliseconds;

// --- counted objects: whatever a round creates must be gone at its end

long g_live_producers = 0;
long g_live_channels = 0;
long g_live_timer_tokens = 0;

// The bytes of reply `key`, the same on both ends.
std::string reply_body(std::uint64_t key, std::size_t size) {
  std::string out(size, '\0');
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (i % 8 == 0) word = mix(key ^ (i / 8));
    out[i] = static_cast<char>(word >> (i % 8 * 8));
  }
  return out;
}

std::uint64_t hash_line(const std::string& line, std::uint64_t salt) {
  std::uint64_t h = 1469598103934665603ULL ^ salt;
  for (const char c : line) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return mix(h);
}

// Hands out reply `key` in chunks of 1 byte to 64 KiB, drawn from the key.
class counting_producer : public producer {
 public:
  counting_producer(std::uint64_t key, std::size_t size)
      : body_(reply_body(key, size)), chunks_(key) {
    ++g_live_producers;
  }
  ~counting_producer() override { --g_live_producers; }
  counting_producer(const counting_producer&) = delete;
  counting_producer& operator=(const counting_producer&) = delete;
  std::string* more() override {
    const std::size_t limit =
        chunks_.chance(0.2) ? 1 + chunks_.below(16) : 1 + chunks_.below(65536);
    const std::size_t n = std::min(limit, body_.size() - pos_);
    auto* chunk = new std::string(body_, pos_, n);
    pos_ += n;
    return chunk;
  }

 private:
  std::string body_;
  std::size_t pos_ = 0;
  rng chunks_;
};

// The reply to one line, as the peer expects it: a head, the produced body,
// and a line end.
struct reply_shape {
  std::uint64_t key;
  std::size_t size;
};
reply_shape shape_of(const std::string& line, std::uint64_t salt, std::size_t max_reply) {
  const std::uint64_t key = hash_line(line, salt);
  const std::size_t bucket = key % 10;
  std::size_t size = 0;
  if (bucket < 5) {
    size = (key >> 8) % 1024;
  } else if (bucket < 9) {
    size = (key >> 8) % 32768;
  } else {
    size = (key >> 8) % (max_reply + 1);
  }
  return {key, std::min(size, max_reply)};
}
std::string reply_head(const std::string& line) {
  return "=" + std::to_string(line.size()) + ":";
}
std::string expected_reply(const std::string& line, std::uint64_t salt, std::size_t max_reply) {
  const reply_shape s = shape_of(line, salt, max_reply);
  return reply_head(line) + reply_body(s.key, s.size) + "\n";
}

// --- what happened on one connection, kept past the channel's life

struct conn_record {
  int id = -1;
  std::string app_received;  // bytes handed to the application, line ends included
  std::string app_sent;      // bytes the client application sent (storm)
  std::string expected;      // what the client application must receive (storm)
  int connects = 0;
  int closes = 0;
  int errors = 0;
  int calls_after_error = 0;
  std::vector<int> error_codes;
  std::vector<faultinject::event> injected;
  bool close_requested = false;
  // The kernel reset connections for lack of memory while this one lived.
  bool kernel_may_reset = false;
  // connect() failed at once: reported by its result, with no handler call.
  bool failed_at_once = false;
  bool destroyed = false;
  std::uint16_t peer_port = 0;  // the other end's port, to pair the two records
  std::uint16_t local_port = 0;
  // The channel while it exists.
  async_chat* live = nullptr;

  // The end of stream was reported, nothing is left to write, no error: the
  // loop should have closed this channel, yet its socket is open.
  bool close_missed() const {
    return live != nullptr && live->get_fd() >= 0 && closes > 0 && errors == 0 &&
           !live->has_pending_output() && !live->writable();
  }

  bool met_local_failure() const {
    return std::any_of(injected.begin(), injected.end(),
                       [](const faultinject::event& e) { return is_local_failure(e.error); });
  }
  bool met_any_failure() const {
    return kernel_may_reset ||
           std::any_of(injected.begin(), injected.end(),
                       [](const faultinject::event& e) { return e.error != faultinject::kShort; });
  }
  std::string injected_text() const {
    std::string out;
    for (const faultinject::event& e : injected) {
      if (!out.empty()) out += ",";
      out += std::string(faultinject::call_name(e.what)) + ":" +
             (e.error == faultinject::kShort ? "short" : std::strerror(e.error));
    }
    return out.empty() ? "none" : out;
  }
};
using record_ptr = std::shared_ptr<conn_record>;

// Which connection each injected fault hit: descriptors are mapped to records
// as connections are made; a fault met while a connect() is being started
// goes to that connection.
struct attribution {
  std::unordered_map<int, record_ptr> by_fd;
  record_ptr connecting;
  std::uint64_t faults = 0;

  static void observe(const faultinject::event& e, void* self) {
    auto* a = static_cast<attribution*>(self);
    ++a->faults;
    const auto it = a->by_fd.find(e.fd);
    if (it != a->by_fd.end()) {
      it->second->injected.push_back(e);
    } else if (a->connecting) {
      a->connecting->injected.push_back(e);
    }
  }
};

// The parameters of one round, drawn from its seed.
struct round_params {
  std::uint64_t salt = 0;
  std::size_t max_reply = std::size_t{256} * 1024;
  milliseconds linger{1000};
};

// A channel that records what it goes through into its conn_record.
class recording_channel : public async_chat {
 public:
  recording_channel(int fd, record_ptr rec) : async_chat(fd), rec_(std::move(rec)) {
    ++g_live_channels;
    rec_->live = this;
    set_terminator("\n");
  }
  ~recording_channel() override {
    rec_->live = nullptr;
    rec_->destroyed = true;
    --g_live_channels;
  }
  recording_channel(const recording_channel&) = delete;
  recording_channel& operator=(const recording_channel&) = delete;

  void collect_incoming_data(const std::string& data) override {
    note_call();
    rec_->app_received += data;
    line_ += data;
  }
  void found_terminator() override {
    note_call();
    rec_->app_received += '\n';
    std::string line;
    line.swap(line_);
    on_line(line);
  }
  void handle_connect() override {
    note_call();
    ++rec_->connects;
    on_connect();
  }
  void handle_close() override {
    note_call();
    ++rec_->closes;
  }
  void handle_error(int code) override {
    note_call();
    ++rec_->errors;
    rec_->error_codes.push_back(code);
  }

 protected:
  virtual void on_line(const std::string& line) = 0;
  virtual void on_connect() {}
  conn_record& rec() { return *rec_; }

 private:
  void note_call() {
    if (rec_->errors > 0) ++rec_->calls_after_error;
  }
  record_ptr rec_;
  std::string line_;
};

// The server side: every line is answered; "CLOSE" is answered and then the
// connection closed by a null producer; lines after it are ignored.
class server_channel : public recording_channel {
 public:
  server_channel(int fd, record_ptr rec, const round_params& p)
      : recording_channel(fd, std::move(rec)), params_(p) {}

 protected:
  void on_line(const std::string& line) override {
    if (closing_) return;
    const reply_shape s = shape_of(line, params_.salt, params_.max_reply);
    send(reply_head(line));
    send(new counting_producer(s.key, s.size));
    send("\n");
    if (line == "CLOSE") {
      closing_ = true;
      rec().close_requested = true;
      close_after_output();
    }
  }

 private:
  const round_params& params_;
  bool closing_ = false;
};

// Accepts into server channels owned by the loop.
class server_listener : public dispatcher {
 public:
  server_listener(event_loop& loop, attribution& who, const round_params& p)
      : loop_(loop), who_(who), params_(p) {}
  void handle_accept() override {
    for (int fd = accept(); fd >= 0; fd = accept()) {
      // A connection the ring accepted was made by no call the shim saw.
      faultinject::track_socket(fd);
      auto rec = std::make_shared<conn_record>();
      {
        const faultinject::paused quiet;
        rec->peer_port = port_of(fd, true);
        rec->local_port = port_of(fd, false);
      }
      records.push_back(rec);
      who_.by_fd[fd] = rec;
      loop_.add(std::make_unique<server_channel>(fd, rec, params_));
    }
  }
  void handle_error(int) override {}
  record_ptr by_peer_port(std::uint16_t port) const {
    for (const record_ptr& r : records) {
      if (r->peer_port == port) return r;
    }
    return nullptr;
  }
  std::vector<record_ptr> records;

 private:
  event_loop& loop_;
  attribution& who_;
  const round_params& params_;
};

std::string random_line(rng& r, std::size_t id, std::size_t index) {
  const std::size_t len = r.chance(0.1) ? r.below(3000) : r.below(80);
  std::string line = "#" + std::to_string(id) + "." + std::to_string(index) + " ";
  for (std::size_t i = 0; i < len; ++i) {
    char c = static_cast<char>(r.below(256));
    if (c == '\n') c = ' ';
    line += c;
  }
  return line;
}

// --- checks shared by the exchanges

// A server record against the peer it served: what reached the application
// is what the peer sent, and the callbacks are within their bounds.
void check_server_side(const conn_record& s, const std::string& peer_sent, bool peer_sent_all,
                       bool peer_ended_input, const std::string& where, findings& found) {
  if (peer_sent.compare(0, s.app_received.size(), s.app_received) != 0) {
    found.violation("input_corrupted", where,
                    "the application received bytes the peer did not send (" +
                        std::to_string(s.app_received.size()) + " bytes)");
  } else if (peer_sent_all && peer_ended_input && s.errors == 0 && !s.close_requested &&
             s.app_received.size() != peer_sent.size()) {
    found.violation("input_lost", where,
                    "the peer sent " + std::to_string(peer_sent.size()) +
                        " bytes and ended its stream, the application got " +
                        std::to_string(s.app_received.size()));
  }
  if (s.closes > 1) {
    found.violation("handle_close_twice", where,
                    "handle_close() ran " + std::to_string(s.closes) + " times" +
                        (s.close_requested ? " (after a close request)" : ""));
  }
  if (s.errors > 1) {
    found.violation(
        s.connects == 0 ? "connect_error_twice" : "handle_error_twice", where,
        "handle_error() ran " + std::to_string(s.errors) + " times; faults " + s.injected_text());
  }
  if (s.calls_after_error > 0) {
    found.violation("handler_after_error", where,
                    std::to_string(s.calls_after_error) + " callbacks after handle_error()");
  }
}

// The stream a peer received against what it had to receive. slow_reader:
// the peer did not read for longer than the linger timeout (it paused, or the
// whole test was held up that long).
void check_received(const std::string& received, const std::string& expected, bool clean_end,
                    bool failure_seen, const conn_record* server, bool slow_reader,
                    const std::string& where, findings& found) {
  if (expected.compare(0, received.size(), received) != 0) {
    std::size_t at = 0;
    while (at < received.size() && at < expected.size() && received[at] == expected[at]) ++at;
    found.violation("reply_corrupted", where,
                    "received bytes differ from the expected ones at byte " + std::to_string(at));
    return;
  }
  if (clean_end && received.size() < expected.size()) {
    std::string key = "truncated_clean_end";
    if (server != nullptr && server->met_local_failure()) {
      key = "local_error_closes_cleanly";
    } else if (slow_reader) {
      key = "linger_timeout_loses_output";
    }
    found.violation(
        key, where,
        "an orderly end of stream after " + std::to_string(received.size()) + " of " +
            std::to_string(expected.size()) +
            " bytes; server faults: " + (server != nullptr ? server->injected_text() : "?") +
            (server != nullptr ? "; server errors " + std::to_string(server->errors) : ""));
  }
  // A reader that paused longer than the linger timeout may rightly be reset:
  // the lingering close gives up on a peer that took nothing for a period,
  // when the kernel did not have room for the whole reply.
  if (failure_seen && !slow_reader && (server == nullptr || !server->met_any_failure())) {
    found.violation(
        "reset_without_fault", where,
        "the peer saw a failure after " + std::to_string(received.size()) + " of " +
            std::to_string(expected.size()) + " bytes although no fault hit the server's end" +
            (server == nullptr ? " (no server record)"
                               : "; server errors " + std::to_string(server->errors) + ", closes " +
                                     std::to_string(server->closes) +
                                     (server->close_requested ? ", close requested" : "")));
  }
}

// A channel still alive at a deadline, and the other end of its connection.
std::string live_state(const conn_record& c, const std::vector<record_ptr>& others) {
  std::string out;
  if (c.live != nullptr) {
    out += "fd " + std::to_string(c.live->get_fd()) +
           (c.live->is_connecting() ? ", connecting" : "") +
           (c.live->is_connected() ? ", connected" : "") + ", pending " +
           std::to_string(c.live->pending_output_size()) +
           (c.live->writable() ? ", has output queued" : "") +
           (c.live->at_eof() ? ", at end of stream" : "");
  }
  for (const record_ptr& o : others) {
    if (c.local_port == 0 || o->peer_port != c.local_port) continue;
    out += "; other end: got " + std::to_string(o->app_received.size()) + ", closes " +
           std::to_string(o->closes) + ", errors " + std::to_string(o->errors) +
           (o->destroyed ? ", destroyed" : ", alive") + ", faults " + o->injected_text();
  }
  return out;
}

// Leaks, after the loop of a round was destroyed.
void check_leaks(int fds_before, const std::string& where, findings& found,
                 const char* descriptor_key = "descriptor_leak") {
  if (g_live_producers != 0) {
    found.violation("producer_leak", where, std::to_string(g_live_producers) + " producers alive");
  }
  if (g_live_channels != 0) {
    found.violation("channel_leak", where, std::to_string(g_live_channels) + " channels alive");
  }
  if (g_live_timer_tokens != 0) {
    found.violation("timer_leak", where,
                    std::to_string(g_live_timer_tokens) + " timer callbacks never released");
  }
  const int fds_after = open_descriptors();
  if (fds_after != fds_before) {
    found.violation(descriptor_key, where,
                    std::to_string(fds_before) + " descriptors before, " +
                        std::to_string(fds_after) + " after");
  }
  g_live_producers = g_live_channels = g_live_timer_tokens = 0;
}

// Enables the shim on this thread with a schedule and an observer for a
// round, and takes them away again.
class faults_on {
 public:
  faults_on(const std::string& schedule, attribution* who) {
    faultinject::reset_counters();
    faultinject::schedule(schedule);
    faultinject::set_observer(who != nullptr ? &attribution::observe : nullptr, who);
    faultinject::enable_this_thread(true);
  }
  ~faults_on() {
    faultinject::enable_this_thread(false);
    faultinject::set_observer(nullptr, nullptr);
    faultinject::clear();
  }
  faults_on(const faults_on&) = delete;
  faults_on& operator=(const faults_on&) = delete;
};

void add_counters(totals& sum) {
  for (std::size_t c = 0; c < faultinject::kCalls; ++c) {
    const faultinject::counts n = faultinject::count(static_cast<call>(c));
    for (std::size_t k = 0; k < faultinject::kKinds; ++k) {
      if (n.injected[k] != 0) {
        sum.add_injected(faultinject::call_name(static_cast<call>(c)), faultinject::kind_name(k),
                         n.injected[k]);
      }
    }
  }
}

// Runs the loop until done() or the deadline, with the peers' turns between
// iterations (faults paused for them).
template <typename Done, typename Peers>
bool run_exchange(event_loop& loop, Done done, Peers peers, milliseconds limit) {
  const auto end = clock::now() + limit;
  while (!done()) {
    if (clock::now() >= end) return false;
    loop.run_once(1);
    const faultinject::paused quiet;
    peers();
  }
  return true;
}

// --- exchanges

const std::vector<menu_item>& connection_menu() {
  static const std::vector<menu_item> menu = {
      {call::recv, {"EINTR", "EAGAIN", "short"}, {"ECONNRESET", "ENOMEM"}},
      {call::send, {"EINTR", "EAGAIN", "short"}, {"ECONNRESET", "EPIPE", "ENOMEM", "ENOBUFS"}},
      {call::epoll_wait, {"EINTR", "short"}, {}},
      {call::epoll_ctl, {}, {"ENOMEM", "ENOSPC"}},
      {call::accept4,
       {"EINTR", "EAGAIN", "ECONNABORTED"},
       {"EMFILE", "ENFILE", "ENOBUFS", "ENOMEM"}},
  };
  return menu;
}

const std::vector<menu_item>& storm_menu() {
  static const std::vector<menu_item> menu = [] {
    std::vector<menu_item> m = connection_menu();
    m.push_back({call::socket, {}, {"EMFILE", "ENFILE", "ENOMEM", "ENOBUFS"}});
    m.push_back({call::connect, {"EINTR"}, {"EAGAIN", "ENOMEM", "ENOBUFS", "ECONNREFUSED"}});
    return m;
  }();
  return menu;
}

const std::vector<menu_item>& timer_menu() {
  static const std::vector<menu_item> menu = {
      {call::epoll_wait, {"EINTR", "short"}, {}},
      {call::recv, {"EINTR", "EAGAIN", "short"}, {}},
      {call::send, {"EINTR", "EAGAIN", "short"}, {}},
  };
  return menu;
}

// lines and close_after
void line_round(rng& r, bool close_after, const std::string& schedule, findings& found,
                totals& sum) {
  const std::string kind = close_after ? "close_after" : "lines";
  round_params params;
  params.salt = r.next();
  params.max_reply = r.chance(0.5) ? 64 * 1024 : 512 * 1024;
  const bool slow_round = close_after && r.chance(0.3);
  params.linger = slow_round ? milliseconds(150) : milliseconds(1000);
  const int fds_before = open_descriptors();
  const std::uint64_t kernel_resets_before = kernel_memory_resets();
  std::vector<peer_end> peers(r.between(4, 24));
  std::vector<record_ptr> servers;
  bool held_up = false;
  attribution who;
  {
    faults_on on(schedule, &who);
    event_loop loop;
    loop.set_linger_timeout(params.linger);
    server_listener listener(loop, who, params);
    if (!listener.listen("127.0.0.1", 0)) {
      // The listener's own socket met a fault; nothing to exchange.
      return;
    }
    loop.add(&listener);
    {
      const faultinject::paused quiet;
      for (std::size_t i = 0; i < peers.size(); ++i) {
        peer_end& p = peers[i];
        const std::size_t lines = r.between(1, 12);
        for (std::size_t k = 0; k < lines; ++k) {
          const std::string line = random_line(r, i, k);
          p.to_send += line + "\n";
          p.expected += expected_reply(line, params.salt, params.max_reply);
        }
        if (close_after) {
          p.to_send += "CLOSE\n";
          p.expected += expected_reply("CLOSE", params.salt, params.max_reply);
          // Lines after the close request are ignored by the server.
          if (r.chance(0.3)) p.to_send += random_line(r, i, 99) + "\n";
        }
        p.half_close = close_after ? r.chance(0.5) : r.chance(0.6);
        p.write_chunk = r.chance(0.3) ? r.between(1, 64) : 16384;
        const bool slow = slow_round && r.chance(0.5);
        if (slow) {
          p.read_pause = milliseconds(400);
          p.read_pause_until = clock::now() + p.read_pause;
        }
        p.open(listener.local_port(), slow ? 4096 : 0);
      }
    }
    // The longest the thread went without a peer turn. A machine so loaded
    // that it held the test up for a whole linger period kept every peer from
    // reading for that long: a linger may rightly end in a reset then.
    clock::duration longest_stall{};
    auto last_turn = clock::now();
    const bool finished = run_exchange(
        loop,
        [&] {
          return std::all_of(peers.begin(), peers.end(),
                             [](const peer_end& p) { return p.done(); });
        },
        [&] {
          const auto now = clock::now();
          longest_stall = std::max(longest_stall, now - last_turn);
          last_turn = now;
          for (peer_end& p : peers) p.step();
        },
        milliseconds(4000));
    held_up = longest_stall >= params.linger;
    if (!finished) {
      for (std::size_t i = 0; i < peers.size(); ++i) {
        const peer_end& p = peers[i];
        if (p.done()) continue;
        const record_ptr s = listener.by_peer_port(p.port);
        const bool close_missed = s != nullptr && s->close_missed();
        found.violation(
            close_missed ? "eof_close_missed_after_flush" : "exchange_hangs",
            kind + " connection " + std::to_string(i),
            "still waiting after 4 s: sent " + std::to_string(p.sent) + "/" +
                std::to_string(p.to_send.size()) + ", got " + std::to_string(p.received.size()) +
                "/" + std::to_string(p.expected.size()) + ", server " +
                (s ? "faults " + s->injected_text() + ", errors " + std::to_string(s->errors) +
                         ", closes " + std::to_string(s->closes) +
                         (s->destroyed ? ", destroyed" : ", alive")
                   : std::string("never accepted it")));
      }
    }
    {
      const faultinject::paused quiet;
      for (peer_end& p : peers) p.close();
    }
    // Closed server channels linger; let them finish within the timeout.
    run_exchange(
        loop,
        [&] {
          // A channel whose close was missed would be waited for in vain.
          return loop.lingering() == 0 &&
                 std::all_of(listener.records.begin(), listener.records.end(),
                             [](const record_ptr& s) { return s->destroyed || s->close_missed(); });
        },
        [] {}, params.linger + milliseconds(2000));
    loop.remove(&listener);
    listener.close();
    servers = listener.records;
  }
  const bool kernel_reset = kernel_memory_resets() != kernel_resets_before;
  sum.rounds_with_kernel_resets += kernel_reset ? 1 : 0;
  // Pair each peer with the server record of its connection.
  std::unordered_map<std::uint16_t, record_ptr> by_port;
  for (const record_ptr& s : servers) {
    s->kernel_may_reset = kernel_reset;
    by_port[s->peer_port] = s;
  }
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const peer_end& p = peers[i];
    const auto it = by_port.find(p.port);
    const conn_record* s = it == by_port.end() ? nullptr : it->second.get();
    const std::string where = kind + " connection " + std::to_string(i);
    check_received(p.received, p.expected, p.eof, p.error != 0, s,
                   held_up || p.read_pause > params.linger, where, found);
    if (s != nullptr) {
      check_server_side(*s, p.to_send, p.sent == p.to_send.size(), p.half_close || p.closed_by_us,
                        where, found);
      sum.bytes_verified += s->app_received.size();
    }
    sum.bytes_verified += p.received.size();
  }
  check_leaks(fds_before, kind, found);
  sum.connections += peers.size();
  add_counters(sum);
}

// The client side of a storm connection: sends its lines once connected and
// closes (null producer) once every reply is in.
class client_channel : public recording_channel {
 public:
  explicit client_channel(record_ptr rec) : recording_channel(-1, std::move(rec)) {}

 protected:
  void on_connect() override {
    const faultinject::paused quiet;
    rec().local_port = port_of(get_fd(), false);
    send(rec().app_sent);
  }
  void on_line(const std::string&) override {
    if (!closing_ && rec().app_received.size() >= rec().expected.size()) {
      closing_ = true;
      close_after_output();
    }
  }

 private:
  bool closing_ = false;
};

void storm_round(rng& r, const std::string& schedule, findings& found, totals& sum) {
  round_params params;
  params.salt = r.next();
  params.max_reply = 4096;
  params.linger = milliseconds(1000);
  const std::size_t clients = r.between(150, 250);
  const int fds_before = open_descriptors();
  std::vector<record_ptr> recs;
  attribution who;
  bool finished = false;
  {
    faults_on on(schedule, &who);
    event_loop loop;
    loop.set_linger_timeout(params.linger);
    server_listener listener(loop, who, params);
    if (!listener.listen("127.0.0.1", 0)) return;
    loop.add(&listener);
    const std::uint16_t port = listener.local_port();
    // A port bound without a listener: connects to it are refused by the
    // kernel, after connect() returned (the refusal comes through epoll).
    int refuser = -1;
    std::uint16_t refused_port = 0;
    {
      const faultinject::paused quiet;
      refuser = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Without the port, no connect is sent to a refusing one.
      if (::bind(refuser, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        refused_port = port_of(refuser, false);
      }
    }
    std::vector<bool> refused(clients);
    for (std::size_t i = 0; i < clients; ++i) {
      auto rec = std::make_shared<conn_record>();
      rec->id = static_cast<int>(i);
      refused[i] = r.chance(0.1) && refused_port != 0;
      recs.push_back(rec);
      if (refused[i]) continue;  // nothing to send, nothing to receive
      const std::size_t lines = r.between(1, 3);
      for (std::size_t k = 0; k < lines; ++k) {
        const std::string line = random_line(r, i, k);
        rec->app_sent += line + "\n";
        rec->expected += expected_reply(line, params.salt, params.max_reply);
      }
    }
    // Bursts of connects, started from timers so that some begin inside the
    // loop's iteration and some between.
    std::size_t started = 0;
    const auto start_some = [&] {
      for (std::size_t n = r.between(20, 60); n > 0 && started < recs.size(); --n) {
        const std::size_t i = started++;
        const record_ptr& rec = recs[i];
        auto* c = loop.add(std::make_unique<client_channel>(rec));
        who.connecting = rec;
        rec->failed_at_once = !c->connect("127.0.0.1", refused[i] ? refused_port : port);
        who.connecting = nullptr;
        if (c->get_fd() >= 0) who.by_fd[c->get_fd()] = rec;
      }
    };
    const event_loop::timer_id ticker = loop.call_every(milliseconds(2), start_some);
    finished = run_exchange(
        loop,
        [&] {
          return started == recs.size() &&
                 std::all_of(recs.begin(), recs.end(),
                             [](const record_ptr& c) { return c->destroyed; }) &&
                 std::all_of(listener.records.begin(), listener.records.end(),
                             [](const record_ptr& s) { return s->destroyed; });
        },
        [] {}, milliseconds(4000));
    loop.cancel(ticker);
    if (!finished) {
      std::unordered_map<std::uint16_t, record_ptr> clients_by_port;
      for (const record_ptr& c : recs) clients_by_port[c->local_port] = c;
      int shown = 0;
      for (const record_ptr& c : recs) {
        if (c->destroyed || ++shown > 4) continue;
        found.violation(
            c->close_missed() ? "eof_close_missed_after_flush" : "exchange_hangs",
            "storm client " + std::to_string(c->id),
            "unfinished after 4 s: connects " + std::to_string(c->connects) + ", errors " +
                std::to_string(c->errors) + ", closes " + std::to_string(c->closes) + ", got " +
                std::to_string(c->app_received.size()) + "/" + std::to_string(c->expected.size()) +
                ", faults " + c->injected_text() + "; " + live_state(*c, listener.records));
      }
      for (const record_ptr& s : listener.records) {
        if (s->destroyed) continue;
        const auto it = clients_by_port.find(s->peer_port);
        const bool client_gone = it != clients_by_port.end() && it->second->destroyed;
        found.violation(s->close_missed() ? "eof_close_missed_after_flush" : "exchange_hangs",
                        "storm server end",
                        "unfinished after 4 s: got " + std::to_string(s->app_received.size()) +
                            ", closes " + std::to_string(s->closes) + ", errors " +
                            std::to_string(s->errors) + ", faults " + s->injected_text() +
                            (client_gone ? "; its client is gone" : ""));
      }
    }
    run_exchange(
        loop, [&] { return loop.lingering() == 0; }, [] {}, milliseconds(3000));
    loop.remove(&listener);
    listener.close();
    ::close(refuser);
    for (std::size_t i = 0; i < recs.size(); ++i) {
      const conn_record& c = *recs[i];
      // Reported once: by handle_error(), or by connect()'s result alone.
      const bool reported_once = c.failed_at_once ? c.errors == 0 : c.errors == 1;
      if (refused[i] && (c.connects != 0 || !reported_once)) {
        found.violation(
            c.errors > 1 || (c.failed_at_once && c.errors > 0) ? "connect_error_twice"
                                                               : "refused_connect_misreported",
            "storm client " + std::to_string(c.id),
            "a refused connect gave " + std::to_string(c.connects) + " handle_connect() and " +
                std::to_string(c.errors) + " handle_error(); faults " + c.injected_text());
      }
    }
    for (const record_ptr& c : recs) {
      if (c->connects == 0 && c->errors == 0 && c->destroyed && !c->failed_at_once) {
        found.violation(
            "connect_never_reported", "storm client " + std::to_string(c->id),
            "destroyed without handle_connect() or handle_error(); faults " + c->injected_text());
      }
    }
    std::unordered_map<std::uint16_t, record_ptr> servers;
    for (const record_ptr& s : listener.records) servers[s->peer_port] = s;
    for (const record_ptr& c : recs) {
      const std::string where = "storm client " + std::to_string(c->id);
      const auto it = c->local_port != 0 ? servers.find(c->local_port) : servers.end();
      const conn_record* s = it == servers.end() ? nullptr : it->second.get();
      if (c->connects > 1) {
        found.violation("handle_connect_twice", where,
                        "handle_connect() ran " + std::to_string(c->connects) + " times");
      }
      // The client's own reading: a clean end is handle_close() without an
      // error; its own faults count as the server's for attribution.
      conn_record both = s != nullptr ? *s : conn_record();
      both.injected.insert(both.injected.end(), c->injected.begin(), c->injected.end());
      check_received(c->app_received, c->expected, c->closes > 0 && c->errors == 0, false, &both,
                     false, where, found);
      check_server_side(*c, c->expected, false, false, where, found);
      if (s != nullptr) {
        check_server_side(*s, c->app_sent, false, false, where + " (server end)", found);
        sum.bytes_verified += s->app_received.size();
      }
      sum.bytes_verified += c->app_received.size();
    }
  }
  check_leaks(fds_before, "storm", found);
  sum.connections += clients;
  add_counters(sum);
}

// Counted, so that a timer callback the loop never releases shows.
struct timer_token {
  timer_token() { ++g_live_timer_tokens; }
  ~timer_token() { --g_live_timer_tokens; }
  timer_token(const timer_token&) = delete;
  timer_token& operator=(const timer_token&) = delete;
};

void timer_round(rng& r, const std::string& schedule, findings& found, totals& sum) {
  struct one_shot {
    milliseconds delay{0};
    // The loop reads the clock inside call_after(): its deadline lies
    // between these two, however long the thread was held up around it.
    clock::time_point due_earliest;
    clock::time_point due_latest;
    event_loop::timer_id id = 0;
    int runs = 0;
    clock::time_point ran_at;
    bool cancelled = false;  // cancel() said it was still pending
    std::size_t order = 0;
  };
  const int fds_before = open_descriptors();
  std::vector<one_shot> shots(r.between(20, 60));
  std::size_t ran = 0;
  {
    faults_on on(schedule, nullptr);
    event_loop loop;
    // A busy connection beside the timers: a peer exchanging lines.
    round_params params;
    params.salt = r.next();
    params.max_reply = 8192;
    attribution who;
    server_listener listener(loop, who, params);
    if (!listener.listen("127.0.0.1", 0)) return;
    loop.add(&listener);
    peer_end peer;
    {
      const faultinject::paused quiet;
      for (std::size_t k = 0; k < 50; ++k) {
        const std::string line = random_line(r, 0, k);
        peer.to_send += line + "\n";
        peer.expected += expected_reply(line, params.salt, params.max_reply);
      }
      peer.half_close = true;
      peer.write_chunk = 64;
      peer.open(listener.local_port(), 0);
    }
    for (one_shot& s : shots) {
      s.delay = milliseconds(r.below(40));
      auto token = std::make_shared<timer_token>();
      s.due_earliest = clock::now() + s.delay;
      s.id = loop.call_after(s.delay, [&s, &ran, token] {
        ++s.runs;
        s.ran_at = clock::now();
        s.order = ++ran;
      });
      s.due_latest = clock::now() + s.delay;
    }
    // Some are cancelled from other timers, before or after they are due.
    for (std::size_t k = r.below(shots.size() / 4); k > 0; --k) {
      one_shot& victim = shots[r.below(shots.size())];
      loop.call_after(milliseconds(r.below(40)),
                      [&loop, &victim, token = std::make_shared<timer_token>()] {
                        if (victim.runs == 0 && loop.cancel(victim.id)) victim.cancelled = true;
                      });
    }
    // Repeating timers that cancel themselves after a few runs.
    struct repeating {
      event_loop::timer_id id = 0;
      int runs = 0;
      int stop_after = 0;
    };
    std::vector<repeating> reps(2);
    for (repeating& rep : reps) {
      rep.stop_after = static_cast<int>(r.between(2, 6));
      rep.id = loop.call_every(milliseconds(r.between(2, 8)),
                               [&loop, &rep, token = std::make_shared<timer_token>()] {
                                 if (++rep.runs == rep.stop_after) loop.cancel(rep.id);
                               });
    }
    // Never due while the loop lives: released with it.
    loop.call_after(milliseconds(60000), [token = std::make_shared<timer_token>()] {});
    const bool finished = run_exchange(
        loop,
        [&] {
          return peer.done() &&
                 std::all_of(shots.begin(), shots.end(),
                             [](const one_shot& s) { return s.runs > 0 || s.cancelled; }) &&
                 std::all_of(reps.begin(), reps.end(),
                             [](const repeating& rep) { return rep.runs >= rep.stop_after; });
        },
        [&] { peer.step(); }, milliseconds(10000));
    // A little longer: a cancelled repeating timer must not run again.
    const auto settle = clock::now() + milliseconds(20);
    while (clock::now() < settle) loop.run_once(1);
    if (!finished) {
      const std::size_t pending =
          static_cast<std::size_t>(std::count_if(shots.begin(), shots.end(), [](const one_shot& s) {
            return s.runs == 0 && !s.cancelled;
          }));
      if (pending > 0) {
        found.violation("timer_never_ran", "timers",
                        std::to_string(pending) + " one-shot timers never ran within 10 s");
      }
      if (!peer.done()) {
        const bool whole = peer.received == peer.expected && peer.sent == peer.to_send.size();
        found.violation(
            whole ? "eof_close_missed_after_flush" : "exchange_hangs", "timers bystander",
            "got " + std::to_string(peer.received.size()) + "/" +
                std::to_string(peer.expected.size()) + " bytes and no end of stream within 10 s");
      }
    }
    for (const repeating& rep : reps) {
      if (rep.runs != rep.stop_after) {
        found.violation("timer_ran_after_cancel", "timers",
                        "a repeating timer cancelled after " + std::to_string(rep.stop_after) +
                            " runs ran " + std::to_string(rep.runs) + " times");
      }
    }
    const faultinject::paused quiet;
    peer.close();
    check_received(peer.received, peer.expected, peer.eof, peer.error != 0, nullptr, false,
                   "timers bystander", found);
    sum.bytes_verified += peer.received.size();
    loop.remove(&listener);
    listener.close();
  }
  for (const one_shot& s : shots) {
    if (s.runs > 1 || (s.cancelled && s.runs != 0)) {
      found.violation("timer_ran_twice", "timers",
                      "a one-shot timer ran " + std::to_string(s.runs) + " times" +
                          (s.cancelled ? " after it was cancelled" : ""));
    }
    if (s.runs == 1 && s.ran_at < s.due_earliest) {
      found.violation("timer_early", "timers", "a one-shot timer ran before it was due");
    }
    // Only deadlines known apart are known in order: a thread held up
    // between two registrations moves the second one's deadline later.
    for (const one_shot& t : shots) {
      if (s.runs == 1 && t.runs == 1 && s.due_latest < t.due_earliest && s.order > t.order) {
        found.violation("timer_order", "timers", "a later timer ran before an earlier one");
      }
    }
  }
  check_leaks(fds_before, "timers", found);
  add_counters(sum);
}

// CPU time per wall time of this thread over about a second in which the
// loop has nothing to do but wait: a listener, an idle connection and a
// timer that stops it.
double idle_cpu_fraction(const std::string& schedule) {
  faults_on on(schedule, nullptr);
  event_loop loop;
  round_params params;
  attribution who;
  server_listener listener(loop, who, params);
  if (!listener.listen("127.0.0.1", 0)) return 0;
  loop.add(&listener);
  peer_end idle;
  {
    const faultinject::paused quiet;
    idle.open(listener.local_port(), 0);
  }
  const double cpu0 = thread_cpu_seconds();
  const auto wall0 = clock::now();
  loop.call_after(milliseconds(1000), [&loop] { loop.stop(); });
  // A guard in case stop() is lost: the loop is driven in slices. A wait
  // that fails for good ends the loop with an error: no spinning either.
  try {
    loop.run_once(10);  // accept it
    while (!loop.stopped() && clock::now() - wall0 < milliseconds(3000)) loop.run_once(-1);
  } catch (const std::system_error&) {
  }
  const double wall = std::chrono::duration<double>(clock::now() - wall0).count();
  const double cpu = thread_cpu_seconds() - cpu0;
  {
    const faultinject::paused quiet;
    idle.close();
  }
  loop.remove(&listener);
  listener.close();
  // A loop that gave up at once (the wait failed for good) spent its CPU in
  // well under the second: measure against the whole second, or a
  // millisecond of start-up work divided by microseconds reads as a spin.
  return cpu / std::max(wall, 1.0);
}

}  // namespace

void run_loop_rounds(const options& opt, findings& found, totals& sum) {
  const budget time_left(opt.seconds);
  const char* const kinds[] = {"lines", "close_after", "storm", "timers"};
  auto last_idle_check = clock::now() - std::chrono::hours(1);
  for (std::uint64_t round = opt.round < 0 ? 0 : static_cast<std::uint64_t>(opt.round);
       opt.round >= 0 ? round == static_cast<std::uint64_t>(opt.round) : time_left.left();
       ++round) {
    rng r(mix(opt.seed) ^ mix(round + 1));
    const std::string kind = kinds[round % 4];
    const std::vector<menu_item>& menu = kind == "storm"    ? storm_menu()
                                         : kind == "timers" ? timer_menu()
                                                            : connection_menu();
    const std::string schedule = random_schedule(r, menu);
    std::string context = "loop round " + std::to_string(round);
    context += ", ";
    context += kind;
    context += ", schedule \"";
    context += schedule;
    context += "\"";
    found.set_context(context);
    if (opt.verbose)
      std::printf("round %llu %s %s\n", static_cast<unsigned long long>(round), kind.c_str(),
                  schedule.c_str());
    const int fds_before = open_descriptors();
    try {
      if (kind == "lines" || kind == "close_after") {
        line_round(r, kind == "close_after", schedule, found, sum);
      } else if (kind == "storm") {
        storm_round(r, schedule, found, sum);
      } else {
        timer_round(r, schedule, found, sum);
      }
    } catch (const std::runtime_error& e) {
      // The loop's constructor refuses to start without its epoll and
      // eventfd registered, as documented; it must leave nothing behind.
      if (std::string(e.what()).rfind("event_loop:", 0) != 0) throw;
      ++sum.loops_refused;
      check_leaks(fds_before, kind + " (loop refused to start: " + e.what() + ")", found,
                  "loop_constructor_leaks_eventfd");
    }
    ++sum.exchanges[kind];
    ++sum.rounds;
    // Now and then, the same schedule over an idle loop.
    if (clock::now() - last_idle_check > std::chrono::seconds(4) || opt.round >= 0) {
      last_idle_check = clock::now();
      double fraction = 0;
      const int fds_before_idle = open_descriptors();
      try {
        fraction = idle_cpu_fraction(schedule);
        ++sum.idle_checks;
      } catch (const std::runtime_error& e) {
        if (std::string(e.what()).rfind("event_loop:", 0) != 0) throw;
        ++sum.loops_refused;
        check_leaks(fds_before_idle, std::string("idle loop (refused to start: ") + e.what() + ")",
                    found, "loop_constructor_leaks_eventfd");
      }
      if (fraction > kIdleCpuBound) {
        found.violation("idle_loop_spins", "idle loop",
                        "CPU " + std::to_string(static_cast<int>(fraction * 100)) +
                            "% of wall time while waiting");
      }
    }
  }
}

// --- probes: each known fault reproduced once, deterministically

namespace {

// A channel scripted by a probe.
class probe_channel : public async_chat {
 public:
  explicit probe_channel(int fd) : async_chat(fd) { set_terminator("\n"); }
  std::function<void(probe_channel&)> on_line;
  std::function<void(probe_channel&)> on_close;
  int closes = 0;
  int errors = 0;
  void collect_incoming_data(const std::string&) override {}
  void found_terminator() override {
    if (on_line) on_line(*this);
  }
  void handle_close() override {
    ++closes;
    if (on_close) on_close(*this);
  }
  void handle_error(int) override { ++errors; }
};

class probe_listener : public dispatcher {
 public:
  explicit probe_listener(event_loop& loop) : loop_(loop) {
    listen("127.0.0.1", 0);
    loop_.add(this);
  }
  std::function<void(probe_channel&)> setup;
  void handle_accept() override {
    for (int fd = accept(); fd >= 0; fd = accept()) {
      auto c = std::make_unique<probe_channel>(fd);
      if (setup) setup(*c);
      loop_.add(std::move(c));
    }
  }

 private:
  event_loop& loop_;
};

// Standard error sent to /dev/null for a while, for reports a probe causes on
// purpose.
class stderr_silenced {
 public:
  stderr_silenced() : saved_(::dup(2)) {
    std::fflush(stderr);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 2);
    ::close(null);
  }
  ~stderr_silenced() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  stderr_silenced(const stderr_silenced&) = delete;
  stderr_silenced& operator=(const stderr_silenced&) = delete;

 private:
  int saved_;
};

void report_probe(findings& found, const char* key, bool reproduced, const std::string& detail) {
  if (reproduced) {
    found.violation(key, "probe", detail);
  } else {
    std::printf("probe %s: not reproduced (%s)\n", key, detail.c_str());
  }
}

}  // namespace

void run_probes(const options&, findings& found) {
  found.set_context("probes");
  // handle_close twice: the peer sends a line and ends its stream while the
  // channel's answer and its close request are still queued; the end of
  // stream and the close request must make one handle_close() between them.
  // (A close request queued from handle_close() itself gets the second call
  // that carrying out a close request always makes.)
  {
    event_loop loop;
    probe_listener server(loop);
    int closes = 0;
    const std::string reply(256 << 10, 'r');
    server.setup = [&](probe_channel& c) {
      // A small send buffer keeps the answer queued in the channel while the
      // end of stream arrives, without megabytes to move.
      const int small = 4096;
      ::setsockopt(c.get_fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      c.on_line = [&reply](probe_channel& self) {
        self.send(reply);
        self.close_after_output();
      };
      c.on_close = [&closes](probe_channel&) { ++closes; };
    };
    peer_end peer;
    peer.to_send = "hello\n";
    peer.expected = reply;
    peer.half_close = true;
    peer.open(server.local_port(), 4096);
    const bool delivered = run_exchange(
        loop, [&] { return peer.done(); }, [&] { peer.step(); }, milliseconds(30000));
    peer.close();
    run_exchange(
        loop, [&] { return closes > 0; }, [] {}, milliseconds(2000));
    const std::string what =
        "peer sends \"hello\\n\" and shuts down its sending side while the 256 KiB answer "
        "and a null producer are queued; ";
    // The channel's answer to an end of stream is only known once the peer
    // has all of the reply: a peer that gave up reading ends the connection
    // with a reset instead.
    if (!delivered) {
      found.violation("exchange_hangs", "probe",
                      what + "the peer got " + std::to_string(peer.received.size()) +
                          " bytes and no end of stream within 30 s");
    } else {
      report_probe(found, "handle_close_twice", closes != 1,
                   what + "handle_close() ran " + std::to_string(closes) + " times");
    }
  }
  // Output lost at the linger timeout: a 200 KiB reply and a close request
  // for a peer with a small receive buffer that reads nothing for 400 ms. The
  // reply fits in the gathered output, so the channel reaches its close
  // request at once and lingers with bytes the socket has not taken.
  {
    event_loop loop;
    loop.set_linger_timeout(milliseconds(100));
    probe_listener server(loop);
    const std::string reply(std::size_t{200} * 1024, 'x');
    server.setup = [&](probe_channel& c) {
      // A small send buffer keeps the kernel from taking the whole reply.
      const int small = 4096;
      ::setsockopt(c.get_fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      c.on_line = [&reply](probe_channel& self) {
        self.send(reply);
        self.close_after_output();
      };
    };
    peer_end peer;
    peer.to_send = "go\n";
    peer.expected = reply;
    peer.read_pause = milliseconds(400);
    peer.read_pause_until = clock::now() + peer.read_pause;
    peer.open(server.local_port(), 4096);
    bool lingered = false;
    run_exchange(
        loop, [&] { return peer.done(); },
        [&] {
          lingered = lingered || loop.lingering() > 0;
          peer.step();
        },
        milliseconds(10000));
    peer.close();
    report_probe(found, "linger_timeout_loses_output",
                 peer.eof && peer.received.size() < reply.size(),
                 "linger timeout 100 ms; a 200 KiB reply then a null producer on a socket with a "
                 "4 KiB send buffer, for a peer with a 4 KiB receive buffer that reads nothing "
                 "for 400 ms: " +
                     std::string(lingered ? "the channel lingered; " : "") + "the peer got " +
                     std::to_string(peer.received.size()) + " bytes and then " +
                     (peer.eof          ? "an orderly end of stream"
                      : peer.error != 0 ? "a reset"
                                        : "nothing"));
  }
  // A read that fails while the connection lingers with bytes unsent (a local
  // ENOMEM as the peer's end of stream arrives): the linger gives up, and the
  // peer must see a reset, not an orderly end of stream after part of it.
  {
    event_loop loop;
    loop.set_linger_timeout(milliseconds(10000));
    probe_listener server(loop);
    // Small enough to be gathered whole, so that the channel reaches its
    // close request at once and lingers with most of the reply unsent.
    const std::string reply(std::size_t{48} * 1024, 'x');
    server.setup = [&](probe_channel& c) {
      const int small = 4096;
      ::setsockopt(c.get_fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      c.on_line = [&reply](probe_channel& self) {
        self.send(reply);
        self.close_after_output();
      };
    };
    peer_end peer;
    peer.to_send = "go\n";
    peer.expected = reply;
    // The peer reads nothing until the linger has ended.
    peer.read_pause_until = clock::now() + milliseconds(60000);
    peer.open(server.local_port(), 4096);
    {
      // Enabled before the accept, so that the server's socket is one the
      // faults may reach; nothing fails until the schedule changes.
      faults_on on("recv=ENOMEM@1000000", nullptr);
      run_exchange(
          loop, [&] { return loop.lingering() > 0 || peer.done(); }, [&] { peer.step(); },
          milliseconds(5000));
      faultinject::reset_counters();
      faultinject::schedule("recv=ENOMEM@1+");
      peer.half_close = true;
      run_exchange(
          loop, [&] { return loop.lingering() == 0 || peer.done(); }, [&] { peer.step(); },
          milliseconds(5000));
    }
    peer.read_pause_until = clock::now();
    run_exchange(
        loop, [&] { return peer.done(); }, [&] { peer.step(); }, milliseconds(5000));
    peer.close();
    report_probe(found, "linger_read_failure_closes_cleanly",
                 peer.eof && peer.received.size() < reply.size(),
                 "schedule \"recv=ENOMEM@1+\" once a 48 KiB reply and a null producer linger, "
                 "then the peer's end of stream: the peer got " +
                     std::to_string(peer.received.size()) + " bytes and then " +
                     (peer.eof          ? "an orderly end of stream"
                      : peer.error != 0 ? "a reset"
                                        : "nothing"));
  }
  // A local failure on the first send of a reply: the peer must not see an
  // orderly end of stream after nothing.
  {
    event_loop loop;
    probe_listener server(loop);
    server.setup = [&](probe_channel& c) {
      c.on_line = [](probe_channel& self) { self.send(std::string(100000, 'r')); };
    };
    peer_end peer;
    peer.to_send = "go\n";
    peer.expected = std::string(100000, 'r');
    peer.half_close = true;
    peer.open(server.local_port(), 0);
    {
      faults_on on("send=ENOBUFS@1", nullptr);
      run_exchange(
          loop, [&] { return peer.done(); }, [&] { peer.step(); }, milliseconds(5000));
    }
    peer.close();
    report_probe(found, "local_error_closes_cleanly",
                 peer.eof && peer.received.size() < peer.expected.size(),
                 "schedule \"send=ENOBUFS@1\": a 100,000-byte reply to one line; the peer got " +
                     std::to_string(peer.received.size()) + " bytes and then " +
                     (peer.eof ? "an orderly end of stream" : "a reset"));
  }
  // A reply written after the peer's end of stream whose first send meets
  // EAGAIN: it arrives, and the end of stream must follow.
  {
    event_loop loop;
    probe_listener server(loop);
    server.setup = [&](probe_channel& c) {
      c.on_close = [](probe_channel& self) { self.send("tail\n"); };
    };
    peer_end peer;
    peer.to_send = "abc";
    peer.expected = "tail\n";
    peer.half_close = true;
    peer.open(server.local_port(), 0);
    {
      faults_on on("send=EAGAIN@1", nullptr);
      run_exchange(
          loop, [&] { return peer.done(); }, [&] { peer.step(); }, milliseconds(2000));
    }
    peer.close();
    report_probe(found, "eof_close_missed_after_flush",
                 !peer.done() && peer.received == peer.expected,
                 "schedule \"send=EAGAIN@1\": the peer sends \"abc\" and shuts down its sending "
                 "side, handle_close() sends \"tail\\n\"; the peer got \"" +
                     peer.received.substr(0, 16) + "\" and " +
                     (peer.done() ? "then the end of stream" : "no end of stream within 2 s"));
  }
  // A producer that throws in the middle of a reply.
  {
    class failing_producer : public producer {
     public:
      std::string* more() override {
        if (handed_out_) throw std::runtime_error("the source of the reply failed");
        handed_out_ = true;
        return new std::string(1000, 'p');
      }

     private:
      bool handed_out_ = false;
    };
    event_loop loop;
    probe_listener server(loop);
    server.setup = [&](probe_channel& c) {
      c.on_line = [](probe_channel& self) { self.send(new failing_producer); };
    };
    peer_end peer;
    peer.to_send = "go\n";
    peer.expected = std::string(2000, 'p');  // more than the producer can give
    peer.half_close = true;
    peer.open(server.local_port(), 0);
    {
      const stderr_silenced quiet;  // the loop reports the exception there
      run_exchange(
          loop, [&] { return peer.done(); }, [&] { peer.step(); }, milliseconds(5000));
    }
    peer.close();
    report_probe(found, "exception_closes_cleanly", peer.eof,
                 "a producer hands out 1000 bytes and then throws: the peer got " +
                     std::to_string(peer.received.size()) + " bytes and then " +
                     (peer.eof          ? "an orderly end of stream"
                      : peer.error != 0 ? "a reset"
                                        : "nothing"));
  }
  // A connect whose socket epoll keeps refusing to take.
  {
    class connecting_probe : public async_chat {
     public:
      void handle_connect() override { ++connects; }
      void handle_error(int) override { ++errors; }
      int connects = 0;
      int errors = 0;
    };
    faults_on on("epoll_ctl=ENOMEM@2+", nullptr);  // the loop's eventfd goes in first
    event_loop loop;
    dispatcher server;
    server.listen("127.0.0.1", 0);
    connecting_probe client;
    loop.add(&client);
    client.connect("127.0.0.1", server.local_port());
    const double cpu0 = thread_cpu_seconds();
    const auto wall0 = clock::now();
    loop.call_after(milliseconds(500), [&loop] { loop.stop(); });
    while (!loop.stopped() && clock::now() - wall0 < milliseconds(2000)) loop.run_once(-1);
    const double fraction =
        (thread_cpu_seconds() - cpu0) / std::chrono::duration<double>(clock::now() - wall0).count();
    const std::uint64_t refused = faultinject::count(call::epoll_ctl).total_injected();
    report_probe(found, "connect_registration_failure_unreported",
                 client.connects == 0 && client.errors == 0,
                 "schedule \"epoll_ctl=ENOMEM@2+\": a connect whose socket epoll never takes got " +
                     std::to_string(client.connects) + " handle_connect() and " +
                     std::to_string(client.errors) +
                     " handle_error() in 0.5 s, while the loop "
                     "retried the registration " +
                     std::to_string(refused) + " times at " +
                     std::to_string(static_cast<int>(fraction * 100)) + "% CPU");
    loop.remove(&client);
  }
  // The loop's constructor failing to register its eventfd.
  {
    const int before = open_descriptors();
    std::string what = "nothing";
    {
      faults_on on("epoll_ctl=ENOMEM@1", nullptr);
      try {
        const event_loop loop;
      } catch (const std::runtime_error& e) {
        what = std::string("\"") + e.what() + "\"";
      }
    }
    const int after = open_descriptors();
    report_probe(found, "loop_constructor_leaks_eventfd", after > before,
                 "schedule \"epoll_ctl=ENOMEM@1\": event_loop() threw " + what + "; descriptors " +
                     std::to_string(before) + " before, " + std::to_string(after) + " after");
  }
  // A failing epoll_wait: the idle loop must not spin.
  {
    const double fraction = idle_cpu_fraction("epoll_wait=EBADF@1+");
    report_probe(found, "epoll_wait_error_spins", fraction > kIdleCpuBound,
                 "schedule \"epoll_wait=EBADF@1+\": an idle loop took " +
                     std::to_string(static_cast<int>(fraction * 100)) + "% CPU over a second");
  }
}

}  // namespace driver
