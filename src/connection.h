// connection: everything the library keeps for one dispatcher beyond the
// three fields the dispatcher shows its users (fd, accepting, connected),
// which it keeps current. It owns:
//
//   - the socket's state, one of conn_state, plus the error and the
//     "reported" bits that make each end reach the application once;
//   - the read-ahead lease (bytes read ahead of recv()) and the spill string
//     that keeps them when another connection needs the loop's block;
//   - the gathered output: bytes send() accepted inside the loop's handlers,
//     written once the handlers return;
//   - its registration with an event loop (slot, interest, list membership),
//     which only the loop writes;
//   - its TLS link, once TLS was started: the session sits between recv()
//     and send() above and the read-ahead and gathered output below, which
//     then carry wire bytes (see tls_link.h and connection_tls.cpp).
//
// The life of a socket, and who moves it on:
//
//   closed --listen()--> listening --close()--> closed
//   closed --connect()--> connecting --done--> open
//                             \--failed, no address left--> (error) --> closed
//
// While connecting, the socket may not exist yet (a name being looked up) and
// the dispatcher's own socket may be one of several attempts racing (see
// connect_attempt below).
//   open --peer ends stream--> peer_ended --output written, handle_close()--> closing
//   closing --nothing left to write--> closed (the socket lingers in the loop)
//   any --hard error--> handle_error(code) once --> closed
//
// A dispatcher has one connection for its whole life; a closed one can open a
// new socket while its last one still lingers in the loop. Internal.
#ifndef ASYNCHAT_SRC_CONNECTION_H_
#define ASYNCHAT_SRC_CONNECTION_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "asynchat/dispatcher.h"
#include "socket_ops.h"
#include "tls_link.h"

namespace asynchat::detail {

class loop_impl;
struct lookup_request;
struct read_ahead;

enum class conn_state : unsigned char {
  closed,      // no socket
  listening,   // accepting connections
  connecting,  // a non-blocking connect in progress
  open,        // connected
  peer_ended,  // the peer ended its stream; handle_close() waits for the output before it
  closing,     // handle_close() has run; closed once nothing is left to write
};

// How a socket leaves its dispatcher: closed now (not connected, or after a
// hard error), gracefully (deliver accepted output, then linger), or with a
// reset (accepted output can no longer be delivered).
enum class close_mode : unsigned char { now, graceful, reset };

class connection {
 public:
  connection(dispatcher& owner, int& fd, bool& accepting, bool& connected);
  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // The dispatcher's place in an event loop. Written only by loop_impl.
  struct registration {
    loop_impl* loop = nullptr;
    std::uint32_t slot = 0;
    // Changes whenever the socket opens or closes (a loop-wide count), so that
    // an event fetched for a socket closed earlier in the batch is dropped.
    std::uint32_t gen = 0;
    // The descriptor the poller knows, and its interest.
    int fd = -1;
    std::uint32_t events = 0;
    // On the loop's list of connections to ask again / with read-ahead input.
    bool dirty = false;
    bool ready = false;
    // The slot's serial, for timers that must find this connection again.
    std::uint64_t serial = 0;
  };
  registration reg;

  dispatcher& owner() const { return owner_; }
  // Debug builds: a dispatcher in a loop is used only from the loop's thread
  // (see ASYNCHAT_CHECK_THREAD in check.h).
  void check_thread(const char* message, const void* caller) const;
  conn_state state() const { return state_; }
  int error() const { return error_; }
  const std::string& error_text() const { return error_text_; }

  // --- socket life (connection_io.cpp)

  // Takes fd (closing the previous socket first) in the given state.
  void adopt(int fd, conn_state state);
  void close();
  void abort();
  dispatcher::released_socket release();
  void set_abort_on_close() { abort_on_close_ = true; }
  // Records why a listen() or connect() failed, for error_text().
  void set_error_text(std::string text) { error_text_ = std::move(text); }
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
  // The lookup's result has reached the loop's thread.
  void lookup_done();
  // An event for one of the attempts racing the dispatcher's own socket.
  void attempt_event(int fd, std::uint32_t events);
  // The dispatcher joined a loop / is leaving its loop: a lookup waiting for
  // a loop starts, or one running is dropped (to start again in the next
  // loop); attempts racing the dispatcher's own socket end.
  void joined_loop();
  void leaving_loop();

  // --- input and output (connection_io.cpp)

  int recv(char* buf, unsigned int len, int flags);
  int send(const char* buf, unsigned int len, int flags);
  // sendfile(2) (see dispatcher::send_file()).
  bool can_send_files() const;
  int send_file(int file_fd, std::uint64_t offset, std::size_t len);
  bool has_buffered_input() const;
  bool at_eof() const { return end_seen_ && !has_buffered_input(); }
  // Wire bytes: under TLS, records.
  bool has_pending_output() const { return out_pos_ < out_pending_.size(); }
  std::size_t pending_output_size() const { return out_pending_.size() - out_pos_; }
  std::uint64_t wire_bytes_written() const { return bytes_written_; }
  // The application's bytes: under TLS, the plaintext whose records the
  // kernel has taken, and the rest of what send() accepted.
  std::uint64_t app_bytes_written() const;
  std::size_t app_pending_output() const;
  // Moves unread read-ahead bytes into this connection's own spill string.
  void spill_read_ahead();
  // In-place reading (see dispatcher::read_in_place()).
  bool read_in_place(std::string_view* bytes);
  std::string_view peek_in_place() const;
  void consume_in_place(std::size_t n);

  // --- TLS (connection_tls.cpp)

  // Starts TLS on the current socket (see dispatcher::start_tls_within()).
  bool start_tls(const tls_context& context, const tls_options& options, std::string already_read,
                 bool defer_output);
  void switch_tls_output_after(std::size_t n);
  // The session once its handshake is done, else nullptr.
  const tls_session* established_tls() const;
  bool tls_started() const { return tls_ && tls_->session != nullptr; }
  // A client's connect or TLS handshake is still under way.
  bool connecting() const;

  // --- for the loop (connection.cpp)

  // The poller interest the connection wants now; *buffered_read is set when
  // it wants to read and input already waits in user space.
  std::uint32_t wanted_events(bool* buffered_read);
  bool accept_paused() const { return accept_paused_; }
  void resume_accepting() { accept_paused_ = false; }
  void pause_accepting() { accept_paused_ = true; }
  // What the loop must do for this connection even without an event: report
  // an end met outside the handlers, or write output queued from elsewhere.
  enum class work { none, report, write };
  work work_due();
  // Runs the handlers for one wakeup, with output gathering on. Exceptions
  // from the handlers pass to the caller, with gathering still on.
  void handle_events(std::uint32_t events);
  // After the handlers: ends gathering and writes what was gathered.
  void end_turn();
  // After an exception escaped the handlers: closes, with a reset when
  // output was still queued (it can no longer be completed).
  void fail_turn();
  // The dispatcher left its loop: its bytes leave the loop's read-ahead
  // block, and gathering ends with a last write.
  void left_loop();
  // The poller refused the socket.
  void record_error(int code);

  // --- bounds (connection_guards.cpp)

  void set_output_limits(const dispatcher::output_limits& limits);
  using backlog_probe = std::size_t (*)(const dispatcher&);
  void set_backlog_probe(backlog_probe probe) { backlog_probe_ = probe; }
  std::size_t output_backlog() const;
  void set_idle_timeout(std::chrono::milliseconds timeout, unsigned counts);
  void note_progress();
  // Joined a loop, or opened a socket: the timeouts start.
  void arm_guards();
  // Left its loop, or closed: the timeouts stop.
  void disarm_guards();
  // Bytes were queued by the channel (see dispatcher::note_output_queued()).
  void note_output_queued(std::size_t bytes);
  // While the backlog is above the high-water mark the connection reads
  // nothing (the loop asks this before every read). reading_held_in_turn()
  // answers the same between the units of one read (in-place framing),
  // counting the channel's queue again only when it may have passed the
  // mark.
  bool reading_held();
  bool reading_held_in_turn();
  // Checks the hard and soft limits; false once the connection failed.
  bool within_limits();
  // The loop is shutting down: it reads no more and closes once written.
  void drain();

 private:
  // connection.cpp: the handler sequence of one wakeup.
  bool same_socket(const loop_impl* loop, std::uint32_t gen) const;
  void finish_connect();
  void accept_turn();
  void read_turn();
  void write_turn();
  void after_io();
  void report_error();
  bool done_writing();
  void notify_loop();

  // connection_tls.cpp.
  class wire : public tls_wire {
   public:
    explicit wire(connection& c) : c_(c) {}
    long read(char* buf, std::size_t len) override;
    void write(const char* buf, std::size_t len) override;

   private:
    connection& c_;
  };
  bool tls_running() const;
  bool tls_input_frozen() const;
  bool tls_holds_output() const;
  void begin_tls_output();
  void tls_activate();
  void tls_turn();
  void tls_fail();
  int tls_recv(char* buf, unsigned int len, int flags);
  int tls_send(const char* buf, std::size_t len);
  void tls_mark(std::size_t plaintext);
  void tls_settle();
  void tls_close(bool notify);
  std::unique_ptr<tls_link> take_waiting_tls();

  // connection_io.cpp.
  void set_fields(int fd, bool accepting, bool connected);
  void reset_socket_state();
  bool connect_next();
  int fill_from_socket(char* buf, unsigned int len);
  // Reads up to a block's worth from the socket into the loop's read-ahead
  // block, which this connection then holds; the count, or 0 (nothing, the
  // end of stream or an error, each recorded).
  std::size_t fill_block();
  void note_empty_read(ssize_t n);
  bool wire_buffered() const;
  int plain_send(const char* buf, std::size_t len, int flags);
  int serve_buffered(char* buf, unsigned int len, bool consume);
  std::string take_buffered_input();
  void discard_wire_input();
  void release_read_ahead();
  int gather(const char* buf, std::size_t len);
  int write_now(const char* buf, std::size_t len);
  // Writes gathered output; true when none is left.
  bool flush();
  void record_eof();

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
    loop_impl* loop = nullptr;
    std::uint64_t fallback_timer = 0;

    void drop_lookup();
    void stop_racing();
  };

  // connection_connect.cpp.
  void request_lookup();
  bool start_racer();
  void promote_racer(std::size_t i);
  void arm_fallback();
  void fallback_due();
  void connect_failed_late(int code, std::string text);

  dispatcher& owner_;
  int& fd_;
  bool& accepting_;
  bool& connected_;

  conn_state state_ = conn_state::closed;
  int error_ = 0;
  bool error_reported_ = false;
  // The peer's end of stream was read (it reaches the application once the
  // bytes before it have been handed out).
  bool end_seen_ = false;
  bool accept_paused_ = false;
  bool accepted_one_ = false;
  // The listen queue was seen empty this turn: no need to call again.
  bool accept_queue_empty_ = false;
  bool last_read_full_ = false;
  // Set while the loop runs this connection's handlers: send() then gathers.
  bool gathering_ = false;
  // The socket refused bytes at the last write, and has not said since that
  // it has room (an event saying so): send() gathers nothing more, and the loop does not
  // try writes that would only fail again.
  bool out_blocked_ = false;
  // Output the application accepted cannot be completed: close() resets.
  bool abort_on_close_ = false;
  // The error was the library's own decision (a limit, a timeout) on a sound
  // socket with nothing to send: close() may end it gracefully.
  bool clean_failure_ = false;

  // Input read from the socket but not yet handed out: a view into the
  // loop's read-ahead block, or bytes moved out of it (spill_).
  read_ahead* borrowed_ = nullptr;
  std::string spill_;
  std::size_t spill_pos_ = 0;

  // Output accepted by send() and not yet taken by the socket.
  std::string out_pending_;
  std::size_t out_pos_ = 0;
  std::uint64_t bytes_accepted_ = 0;
  std::uint64_t bytes_written_ = 0;

  std::unique_ptr<connect_attempt> attempt_;
  std::string error_text_;

  std::unique_ptr<tls_link> tls_;
  wire wire_{*this};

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
  std::unique_ptr<guards> guards_;
  backlog_probe backlog_probe_ = nullptr;
  std::uint64_t bytes_read_ = 0;
  bool draining_ = false;

  void fail(int code, std::string why);
  std::size_t count_backlog();
  std::size_t backlog_bound() const;
  bool hold_reading_at(std::size_t backlog);
  void check_idle();
  void check_soft_limit();
};

}  // namespace asynchat::detail

#endif  // ASYNCHAT_SRC_CONNECTION_H_
