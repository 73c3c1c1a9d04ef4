// connection: everything the library keeps for one dispatcher beyond the
// three fields the dispatcher shows its users (fd, accepting, connected). It
// holds the state and makes the decisions; the parts it keeps are types of
// their own:
//
//   - conn_state: where the socket and its TLS are in their life, the error,
//     how the socket will end, and the dispatcher's three fields;
//   - read_ahead::lease: the bytes read ahead of recv(), in the loop's block
//     or spilled into the lease's own heap run (byte_run.h);
//   - gathered_output: bytes send() accepted inside the loop's handlers,
//     written once the handlers return;
//   - tls_link: the TLS session and its accounting, once TLS was started;
//     the session sits between recv() and send() above and the read-ahead
//     and gathered output below, which then carry wire bytes;
//   - connect_attempt and guards: a connect under way, and the bounds set.
//
// Two sides face out. The dispatcher calls the doors (the socket's life,
// input and output, TLS, bounds), each behind the thread check. The loop
// sees the connection as a loop_member (loop_port.h) and calls its loop
// handlers, which connection.cpp defines, and nothing else; the connection
// asks its loop only through loop_port. A dispatcher has one connection for
// its whole life; a closed one can open a new socket while its last one
// still lingers in the loop. Internal.
#ifndef ASYNCHAT_SRC_CONNECTION_H_
#define ASYNCHAT_SRC_CONNECTION_H_

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "asynchat/dispatcher.h"
#include "conn_state.h"
#include "gathered_output.h"
#include "loop_port.h"
#include "poller.h"
#include "read_ahead.h"
#include "socket_ops.h"
#include "tls_link.h"

namespace asynchat::detail {

struct lookup_request;

class connection : public loop_member {
 public:
  explicit connection(dispatcher& owner);
  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  dispatcher& owner() const { return state_.owner(); }
  const conn_state& state() const { return state_; }
  const std::string& error_text() const;
  // Debug builds: a dispatcher in a loop is used only from the loop's thread
  // (see ASYNCHAT_CHECK_THREAD in check.h).
  void check_thread(const char* message, const void* caller) const {
    if (port_ != nullptr) port_->check_thread(message, caller);
  }

  // --- the dispatcher's doors: socket life (connection_life.cpp)

  // Takes fd (closing the previous socket first) in phase p.
  void adopt(int fd, socket_phase p);
  void close();
  void abort();
  dispatcher::released_socket release();
  void set_abort_on_close() { state_.reset_on_close(); }
  // Records why a listen() or connect() failed, for error_text().
  void set_error_text(std::string text);
  int accept();
  // Connects to the addresses (IPv6 and IPv4 interleaved), starting the next
  // one whenever the last has failed or, in a loop, has not connected within
  // kFallbackDelay, until one connects; false, with errno set, when none
  // could even be started.
  bool start_connect(std::vector<socket_ops::address> addresses, std::string where);

  // --- connecting by name (connection_connect.cpp)

  // How long an attempt has before the next address is tried beside it.
  static constexpr std::chrono::milliseconds kFallbackDelay{250};
  // Connects to a name: it is looked up on a resolver thread, for the loop
  // the dispatcher is in (or, outside a loop, once it joins one), and its
  // addresses are then connected to as by start_connect().
  void start_lookup(std::string host, std::uint16_t port, std::string where);

  // --- input and output (connection_io.cpp)

  int recv(char* buf, unsigned int len, int flags);
  int send(const char* buf, unsigned int len, int flags);
  // sendfile(2) (see dispatcher::send_file()).
  bool can_send_files() const {
    return state_.has_socket() && state_.connected() && state_.error() == 0 && !tls_;
  }
  int send_file(int file_fd, std::uint64_t offset, std::size_t len);
  bool has_buffered_input() const {
    switch (state_.tls()) {
      case tls_phase::none:
      case tls_phase::handshaking:
        return !input_.empty();
      case tls_phase::established:
        return tls_->session->pending() > 0 || !input_.empty();
      case tls_phase::waiting:
      case tls_phase::ended:
        break;
    }
    return false;
  }
  bool at_eof() const { return state_.end_seen() && !has_buffered_input(); }
  // Wire bytes: under TLS, records. A send the loop's poller is making
  // counts as pending until it ends.
  bool has_pending_output() const { return !output_.empty() || sending_ > 0; }
  std::uint64_t wire_bytes_written() const { return wire_written_; }
  // The application's bytes: under TLS, the plaintext whose records the
  // kernel has taken, and the rest of what send() accepted.
  std::uint64_t app_bytes_written() const {
    return tls_ ? tls_->app_bytes_written(wire_written_) : wire_written_;
  }
  std::size_t app_pending_output() const {
    if (!tls_ || !tls_->output) return queued_output();
    return static_cast<std::size_t>(tls_->app_bytes_pending(wire_written_));
  }
  // In-place reading (see dispatcher::read_in_place()).
  bool read_in_place(std::string_view* bytes);
  // Under TLS the read-ahead holds the session's wire bytes: none of them is
  // ever plaintext to frame, so a channel that starts TLS from one of its
  // callbacks finds the view empty from then on and its pass ends there.
  std::string_view peek_in_place() const { return tls_ ? std::string_view() : input_.view(); }
  void consume_in_place(std::size_t n) {
    if (!tls_) input_.consume(n);
  }
  // The read-ahead that in-place reading walks (dispatcher::in_place_walk):
  // null under TLS, whose read-ahead is the session's.
  read_ahead::lease* plain_input() { return tls_ ? nullptr : &input_; }

  // --- TLS (connection_tls.cpp)

  // Starts TLS on the current socket (see dispatcher::start_tls_within()).
  bool start_tls(const tls_context& context, const tls_options& options,
                 std::string_view already_read, bool defer_output);
  void switch_tls_output_after(std::size_t n);
  // The session once its handshake is done, else nullptr.
  const tls_session* established_tls() const {
    return state_.tls() == tls_phase::established ? tls_->session.get() : nullptr;
  }
  bool tls_started() const { return tls_ && tls_->session != nullptr; }

  // --- bounds (connection_guards.cpp)

  void set_output_limits(const dispatcher::output_limits& limits);
  using backlog_probe = std::size_t (*)(const dispatcher&);
  void set_backlog_probe(backlog_probe probe) { backlog_probe_ = probe; }
  std::size_t output_backlog() const;
  void set_idle_timeout(std::chrono::milliseconds timeout, unsigned counts);
  void note_progress();
  // Bytes were queued by the channel (see dispatcher::note_output_queued()).
  void note_output_queued(std::size_t bytes);
  // While the backlog is above the high-water mark the connection reads
  // nothing (reading_held(), asked before every read). This answers the
  // same between the units of one read (in-place framing), counting the
  // channel's queue again only when it may have passed the mark.
  bool reading_held_in_turn();

  // --- the loop it is in

  event_loop* loop() const { return port_ != nullptr ? &port_->facade() : nullptr; }
  // Asks the loop to ask again before it next waits (dispatcher::update_interest()).
  void update_interest() { mark_due(); }
  // Leaves the loop, if in one: the dispatcher is being destroyed.
  void leave_loop();

 private:
  // The loop's handlers (loop_member's, defined in connection.cpp) are this
  // class's own code, written where the rest of it is.
  friend class loop_member;

  // What a handler must leave as it found for the turn to go on: the same
  // membership and the same socket.
  struct turn_mark {
    std::uint64_t member;
    std::uint32_t socket;
  };
  turn_mark mark() const { return {serial_, state_.socket_serial()}; }
  bool still(turn_mark m) const {
    return serial_ == m.member && state_.socket_serial() == m.socket;
  }
  void mark_due() {
    if (port_ != nullptr) port_->mark_due(slot_);
  }

  // connection.cpp: the handler sequence of one turn.
  template <typename Step>
  void guarded_turn(Step step);
  void run_handlers(ready_set events);
  void report_exception(std::uint64_t member, int fd, const char* what);
  void end_turn();
  void fail_turn();
  enum class work { none, report, write };
  work work_due();
  ready_set wanted_events(bool* buffered_read);
  void refresh_interest();
  void finish_connect();
  void accept_turn();
  void read_turn();
  void write_turn();
  void after_io();
  void report_error();
  bool done_writing() {
    return !has_pending_output() && !(state_.connected() && owner().writable());
  }

  // connection_life.cpp.
  void begin_socket(int fd, socket_phase p, bool keep_tls);
  void end_socket();
  bool connect_next();
  void record_error(int code);
  void record_eof();
  void pause_accepting();
  void stop_accept_pause();

  // connection_io.cpp.
  int fill_from_socket(char* buf, unsigned int len);
  // Reads up to a block's worth from the socket into the loop's read-ahead
  // block, which this connection's lease then holds; the count, or 0
  // (nothing, the end of stream or an error, each recorded).
  std::size_t fill_block();
  void note_empty_read(ssize_t n);
  // Ends the loop's receiving for this socket (see loop_port::stop_receiving()).
  void stop_receiving();
  int serve_buffered(char* buf, unsigned int len, bool consume) {
    // One call never reports more than an int can hold.
    const std::size_t most = std::min<std::size_t>(len, static_cast<std::size_t>(INT_MAX));
    return static_cast<int>(input_.copy_out(buf, most, consume));
  }
  int plain_send(const char* buf, std::size_t len, int flags);
  int gather(const char* buf, std::size_t len);
  int write_now(const char* buf, std::size_t len);
  // Writes gathered output; true when none is left (a send of the loop's
  // still going on counts as left).
  bool flush();
  // The same with send(2), after ending a send of the loop's.
  bool flush_now();

  // Ring sends (connection_ring_send.cpp): in a loop whose poller sends,
  // the plaintext output gathered in a turn goes through it, one send at a
  // time, whose bytes the poller owns until the send ends; what send()
  // accepts meanwhile gathers behind it, within kGatherLimit together with
  // it. A send outside the handlers with nothing before it still goes with
  // send(2), at once.
  bool ring_sends() const { return port_ != nullptr && port_->sends() && !tls_; }
  bool ring_flush();
  void start_ring_send(std::string bytes);
  // Takes the end of the send going on, if it ended: its bytes are counted
  // as written, its error recorded (record: false leaves that to the
  // caller) and returned, and (stop: it is ended first) what it did not send
  // put back in front of the gathered output.
  int settle_send(bool stop, bool record = true);
  // Output held in user space: gathered, and in the loop's send.
  std::size_t queued_output() const { return output_.size() + sending_; }

  // connection_tls.cpp.
  class wire final : public tls_wire {
   public:
    explicit wire(connection& c) : c_(c) {}
    long read(char* buf, std::size_t len) override;
    void write(const char* buf, std::size_t len) override;

   private:
    connection& c_;
  };
  // Output queued for TLS waits for the handshake.
  bool tls_holds_output() const {
    return tls_ && tls_->output && state_.tls() != tls_phase::established;
  }
  void begin_tls_output();
  void tls_activate();
  void tls_turn();
  void tls_fail();
  int tls_recv(char* buf, unsigned int len, int flags);
  int tls_send(const char* buf, std::size_t len);
  void tls_close(bool notify);
  // The TLS link with the wire its session reads and writes through: the
  // wire is needed only once TLS is started, so it lives here rather than in
  // every connection.
  struct tls_parts : tls_link {
    explicit tls_parts(connection& c) : session_wire(c) {}
    wire session_wire;
  };
  std::unique_ptr<tls_parts> take_waiting_tls();

  // A connect under way: the name while it is looked up, then the addresses
  // still to try, and the attempts started beside the dispatcher's own
  // socket (which is always the oldest still running). Destroying it (by
  // close(), a new socket, or the connect's end) drops the lookup, closes
  // the other attempts and cancels the fallback timer.
  struct connect_attempt {
    connect_attempt() = default;
    ~connect_attempt();
    connect_attempt(const connect_attempt&) = delete;
    connect_attempt& operator=(const connect_attempt&) = delete;

    std::vector<socket_ops::address> addresses;
    std::size_t next = 0;
    std::string where;
    // The errno of the attempt that failed last.
    int last_error = 0;

    std::string host;
    std::uint16_t port = 0;
    // A lookup is due as soon as the dispatcher is in a loop.
    bool lookup_wanted = false;
    std::shared_ptr<lookup_request> lookup;

    struct racer {
      int fd = -1;
      std::uint64_t watch = 0;
    };
    // Newest last.
    std::vector<racer> racers;
    // Where the racers are watched and the fallback timer runs.
    loop_port* loop = nullptr;
    std::uint64_t fallback_timer = 0;

    void drop_lookup();
    void stop_racing();
  };

  // connection_connect.cpp.
  static void lookup_arrived(lookup_request& req);
  void lookup_done();
  void request_lookup();
  void joined_loop();
  void leaving_loop();
  bool start_racer();
  void promote_racer(std::size_t i);
  void arm_fallback();
  void fallback_due();
  void connect_failed_late(int code, std::string text);

  // The bounds set on this connection; allocated only when one is set.
  struct guards {
    dispatcher::output_limits limits;
    bool reading_held = false;
    // The channel's own backlog at the last count, plus what it queued since.
    std::size_t own_bound = 0;
    std::uint64_t soft_timer = 0;

    std::chrono::milliseconds idle_timeout{0};
    unsigned idle_counts = 0;
    std::uint64_t idle_timer = 0;
    // When progress was last seen, and the counters at the last check.
    std::chrono::steady_clock::time_point idle_since{};
    std::uint64_t read_at_check = 0;
    std::uint64_t written_at_check = 0;
  };

  // connection_guards.cpp.
  // Joined a loop, or opened a socket: the timeouts start.
  void arm_guards();
  // Left its loop, or closed: the timeouts stop.
  void disarm_guards();
  bool reading_held();
  // Checks the hard and soft limits; false once the connection failed.
  bool within_limits();
  void fail(int code, std::string why);
  std::size_t count_backlog();
  std::size_t backlog_bound() const;
  bool hold_reading_at(std::size_t backlog);
  void check_idle();
  void arm_idle_check(std::chrono::milliseconds after);
  void check_soft_limit();

  // The last socket read filled all the room it was given: more may wait.
  // First, so that it takes the room loop_member leaves at its end.
  bool last_read_full_ = false;
  // The channel has read this socket through recv() or read_in_place(): from
  // then on the loop's poller may read it ahead (kReceive). A channel that
  // reads its descriptor itself never did, and keeps plain readiness. Beside
  // last_read_full_, in the same spare room.
  bool reads_through_library_ = false;
  conn_state state_;

  // Input read from the socket and not yet handed out.
  read_ahead::lease input_;
  // Output accepted by send() and not yet taken by the socket.
  gathered_output output_;
  // Bytes of the socket's own stream: read from it, and taken by the kernel
  // (under TLS both are records).
  std::uint64_t wire_read_ = 0;
  std::uint64_t wire_written_ = 0;
  // The bytes of the send the loop's poller is making for this socket (0:
  // none); counted in wire_written_ once it ends.
  std::size_t sending_ = 0;
  // Application bytes send() accepted on this socket (plaintext under TLS).
  std::uint64_t app_accepted_ = 0;

  // What only some connections need, allocated the first time it is set, so
  // that an idle connection of a server carries a pointer for it: the text
  // of the last error (error_text()), for a listener its accepting, and for
  // a client the connect under way.
  struct accepting {
    // Paused (out of descriptors, or the poller refused it) until
    // resume_timer runs.
    std::uint64_t resume_timer = 0;
    bool paused = false;
    // What this turn's last handle_accept() did.
    bool took_one = false;
    bool queue_empty = false;
  };
  struct rare_parts {
    std::string error_text;
    accepting accept;
    std::unique_ptr<connect_attempt> attempt;
  };
  rare_parts& rare();
  connect_attempt* attempt() const { return rare_ ? rare_->attempt.get() : nullptr; }
  void drop_attempt() {
    if (rare_) rare_->attempt.reset();
  }
  bool accept_paused() const { return rare_ && rare_->accept.paused; }
  std::unique_ptr<rare_parts> rare_;

  std::unique_ptr<tls_parts> tls_;

  std::unique_ptr<guards> guards_;
  backlog_probe backlog_probe_ = nullptr;
};

// The connection a loop_member is: the loop's handlers, defined with the
// connection's code, serve the connection they belong to.
inline connection& self_of(loop_member& m) {
  return static_cast<connection&>(m);
}
inline const connection& self_of(const loop_member& m) {
  return static_cast<const connection&>(m);
}

}  // namespace asynchat::detail

#endif  // ASYNCHAT_SRC_CONNECTION_H_
