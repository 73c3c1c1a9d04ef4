// dispatcher: the base class of every channel. It owns one non-blocking socket,
// knows whether that socket is listening or connected, performs the socket's
// receive, send and close, and receives the event loop's notifications through
// eight virtual handlers.
//
// Ownership: a dispatcher owns its descriptor from the moment it adopts or
// creates it until close() or release_socket(). Destroying a dispatcher whose
// socket is still open releases the descriptor (it is never leaked) but calls
// no handler.
//
// Threads: a dispatcher belongs to the thread of the event loop it was added to
// (or to the thread that uses it, when it is driven by hand, as in tests). It is
// never used from two threads. Debug builds check this at every call an
// application makes (here, in async_chat and in event_loop) once the loop has
// run: a call from another thread aborts with a message naming the call and
// the place it came from (function and object file with its offset, for
// addr2line). Use event_loop::post() to reach a loop from another thread.
//
// Errors: recv() and send() never report errors as negative numbers. End of
// stream and hard socket errors are recorded in the base (at_eof(),
// socket_error()); the event loop turns them into handle_close() and
// handle_error(code) after the handler that met them returns.
//
// Names: the class lives in namespace asynchat and is also reachable as
// ::dispatcher; define ASYNCHAT_NO_GLOBAL_NAMES before including any asynchat
// header to keep the global namespace free of it (and of async_chat, producer
// and simple_producer).
#ifndef ASYNCHAT_DISPATCHER_H_
#define ASYNCHAT_DISPATCHER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "asynchat/export.h"

namespace asynchat {

class event_loop;
class tls_context;
struct tls_options;
namespace detail {
class connection;
class conn_state;
}  // namespace detail

// Options for dispatcher::listen().
struct listen_options {
  int backlog = 1024;
  // SO_REUSEPORT: several sockets, e.g. one per worker loop, share one port and
  // the kernel spreads new connections over them.
  bool reuse_port = false;
};

class ASYNCHAT_EXPORT dispatcher {
 public:
  // The most bytes send() gathers inside the loop's handlers (see send()).
  static constexpr std::size_t kGatherLimit = std::size_t{64} * 1024;

  // No socket: fd is -1, accepting and connected are false.
  dispatcher();
  // Adopts a connected socket (an accepted one, or one end of a socketpair):
  // sets fd and connected, and makes the socket non-blocking and close-on-exec.
  explicit dispatcher(int fd);

  dispatcher(const dispatcher&) = delete;
  dispatcher& operator=(const dispatcher&) = delete;

  // --- Readiness questions, asked by the event loop after every event of this
  // channel and after send() or close() marked it for asking again.

  // True when the channel wants read events (or, while listening, accept
  // events). The base answers connected || accepting.
  virtual bool readable();
  // True when the channel wants write events. The base answers false.
  virtual bool writable();

  // --- Event handlers, called by the event loop from its thread. The four
  // defaults below write one line to standard error and change nothing.

  // A non-blocking connect() completed; connected is already set. A TLS
  // client gets it once its handshake is done and the server verified.
  // Default: "<fd>:unhandled connect".
  virtual void handle_connect();
  // The socket has data. The base's version does nothing.
  virtual void handle_read();
  // The socket can take data. The base's version does nothing.
  virtual void handle_write();
  // The peer ended the stream (called once, after every buffered byte was
  // read and the output queued before the end was written), or, in
  // async_chat, a queued close request is being carried out.
  // Default: "<fd>:unhandled close". It does not close the socket.
  virtual void handle_close();
  // A listening socket has connections waiting; call accept() until it returns
  // -1. Default: "<fd>:unhandled accept".
  virtual void handle_accept();
  // A socket error, code being the errno value (errno is also set to it); the
  // loop closes the socket once this returns.
  // Default: "<fd>:unhandled error:<code> error: <strerror(errno)>".
  virtual void handle_error(int code);

  // Releases the socket if it is still open and leaves the event loop. Calls
  // no handler. Destroy a dispatcher only on its loop's thread, and not from
  // inside one of its own handlers (close() it there; an owning loop destroys
  // it at a safe point).
  virtual ~dispatcher();

  // --- Socket operations.

  // Reads at most len bytes into buf. Returns the count (> 0), or 0 when
  // nothing was read: no data yet, end of stream, an error, or no socket.
  // While registered with an event loop, one large socket read serves several
  // calls (the read-ahead); otherwise each call reads from the socket exactly
  // what it asks for, so a descriptor polled by other means stays readable
  // while bytes wait. MSG_PEEK leaves the bytes for the next call.
  int recv(char* buf, unsigned int len, int flags);
  // Offers len bytes. Returns the count accepted (0 when none), never a
  // negative number and never more than INT_MAX: a longer offer is taken in
  // parts. Accepted bytes reach the peer, or the connection fails and the
  // peer sees that (over TCP, a reset); never a stream cut short that ends
  // like a whole one. Never raises SIGPIPE. Inside the loop's handlers small
  // offers are gathered (at most kGatherLimit bytes) and written once the
  // handler returns; once the socket has refused bytes, nothing more is
  // accepted until they are written, so a peer that does not read holds its
  // output in the channel's own queue, not here.
  int send(const char* buf, unsigned int len, int flags);
  // Closes the socket: fd becomes -1 and accepting and connected false.
  // Idempotent, and safe from inside any handler of this dispatcher. Under an
  // event loop, a connected socket is closed gracefully: output already
  // accepted is flushed, the sending side shut down, and late input from the
  // peer discarded, so that the peer receives the whole reply instead of a
  // reset. The loop gives up on a peer that takes no byte for a whole linger
  // timeout (event_loop::set_linger_timeout); if accepted bytes are still
  // unsent then, it resets the connection. A Unix-domain socket has no reset:
  // its peer then sees an end of stream after the bytes it took, so protocols
  // over Unix sockets that must tell a whole reply from a cut one frame their
  // replies (a length or a terminator).
  void close();
  // Closes the socket at once with a reset (over TCP; an end of stream over
  // Unix sockets): for a connection whose output can no longer be completed.
  // Output not yet taken by the socket is dropped. Idempotent.
  void abort_connection();

  // What release_socket() hands over.
  struct released_socket {
    // The descriptor, now the caller's to close; -1 if there was none.
    int fd = -1;
    // Bytes read from the socket that recv() had not handed out yet.
    std::string unread;
    // Bytes accepted by send() that the socket had not taken yet.
    std::string unsent;
  };
  // Takes the descriptor out of this dispatcher without closing it or
  // shutting anything down, e.g. to pass it to another owner, process or loop
  // after a protocol switch, or because it was dup()ed. The descriptor leaves
  // the event loop at once; the dispatcher is then as after close() (an owned
  // one is destroyed at the end of the iteration) but no handler is called.
  // Accepted output is written if the socket takes it now; what it did not
  // take is returned in unsent, and buffered input in unread. Safe from
  // inside this dispatcher's handlers.
  released_socket release_socket();

  // Offers len bytes of an open file from offset, which the kernel sends from
  // the page cache (sendfile(2)) without copying them through user space.
  // Output gathered before goes first. Returns the count the socket took (0
  // when none, or after a socket error, which is recorded as for send()), or
  // -1 with errno set when the file could not be sent: ENODATA when it ends
  // before offset + len, EOPNOTSUPP on a TLS connection, whose bytes must be
  // encrypted (can_send_files() tells beforehand). Never more than INT_MAX.
  // The file descriptor stays the caller's.
  int send_file(int file_fd, std::uint64_t offset, std::size_t len);
  bool can_send_files() const;

  // In-place reading, for readers that frame input where it lies instead of
  // copying it out with recv() (async_chat's in-place framing uses it).
  // read_in_place() gives the bytes read ahead and not handed out yet, reading
  // from the socket first when none are (as recv() would, into the loop's
  // read-ahead); the view is empty when nothing could be read. It returns
  // false, reading nothing, when there is no plaintext read-ahead to lend:
  // the dispatcher is not registered with a loop, or TLS was started (the
  // bytes read ahead are then the session's: from start_tls() on,
  // peek_in_place() is empty and consume_in_place() does nothing, so bytes
  // read before the switch are never framed as plaintext after it). The view
  // stays valid until consume_in_place(), close() or any other socket
  // operation; peek_in_place() gives it again, without reading.
  bool read_in_place(std::string_view* bytes);
  std::string_view peek_in_place() const;
  // Marks the first n bytes of the view as handed out (at most all of them).
  void consume_in_place(std::size_t n);

  // A walk over the bytes read ahead, for a reader that frames many units of
  // one read where they lie (async_chat's in-place framing): bytes() and
  // hand_out(n) answer as peek_in_place() and consume_in_place(n) do, but
  // while the bytes stay where the loop read them they are handed out by
  // moving a position the walk keeps hold of, without going through the
  // connection for every unit. bytes() is always exactly what
  // peek_in_place() would give, whatever a callback did between two steps:
  // consumed or read bytes, closed the socket, started TLS, handed the
  // socket on, or had another connection read into the loop's block (the
  // walk then takes the bytes up again from where they are now). Start one
  // after read_in_place() returned true, on the stack of one handler; the
  // dispatcher must outlive it. Used on the dispatcher's thread only.
  class ASYNCHAT_EXPORT in_place_walk {
   public:
    explicit in_place_walk(dispatcher& d) : conn_(*d.conn_) {}
    std::string_view bytes();
    void hand_out(std::size_t n);

    // For a reader's tightest loop: while holds() is true (ask again after
    // anything that may have touched the input, such as a callback), the
    // bytes are [next(), end()) and hand_out_to(p) hands out those before p,
    // which must lie short of end(): the last bytes go through hand_out(),
    // which lets the loop's block go.
    bool holds() const;
    const char* next() const { return base_ + *position_; }
    const char* end() const { return base_ + end_; }
    void hand_out_to(const char* p) { *position_ = static_cast<std::size_t>(p - base_); }

   private:
    // Where the bytes lie, taken again whenever the block's turn moved on
    // (the block let go by the one holding it); position_
    // is null while they are not in the block, and every step then asks the
    // connection.
    void retake();

    detail::connection& conn_;
    std::size_t* position_ = nullptr;
    const char* base_ = nullptr;
    std::size_t end_ = 0;
    const std::uint32_t* turn_word_ = nullptr;
    std::uint32_t turn_ = 0;
  };

  // Adopts a connected socket, like the constructor (the previous one, if any,
  // is closed first).
  void set_socket(int fd);

  // Creates a TCP socket bound to host:port (IPv4 or IPv6 literal, or a name,
  // whose addresses are tried in the resolver's order until one binds; port
  // 0 picks a free port) and listens on it, with SO_REUSEADDR. Sets
  // accepting. Returns false and leaves errno set on failure (ENXIO for a
  // name that did not resolve); error_text() then says why. A name is looked
  // up on the calling thread, as a server does once before it serves.
  bool listen(const std::string& host, uint16_t port, const listen_options& options = {});
  // Listens on a Unix-domain socket at path (an existing socket file there is
  // replaced). Returns false and leaves errno set on failure.
  bool listen_unix(const std::string& path, int backlog = 1024);
  // Accepts one pending connection: returns its descriptor (non-blocking,
  // close-on-exec), or -1 when none is pending (errno EAGAIN) or accept(2)
  // failed (errno says why; a connection aborted while queued is passed
  // over). Out of descriptors, it pauses accepting for a moment instead of
  // spinning and returns -1 with EMFILE or ENFILE, once per try. On a loop
  // whose backend accepts ahead (io_uring), the connections come from it,
  // in the order they arrived.
  int accept();
  // Starts a non-blocking connect to host:port or to a Unix-domain path. The
  // loop calls handle_connect() once it completes.
  //
  // An IPv4 or IPv6 literal is connected to at once. A name is never looked
  // up on the loop's thread: connect() returns true and the lookup runs on
  // one of the library's resolver threads (getaddrinfo(), so /etc/hosts,
  // nsswitch.conf and the system's resolver settings apply); a dispatcher
  // outside a loop starts it once it is added to one. Meanwhile the
  // dispatcher is connecting (is_connecting()) with no socket yet
  // (get_fd() is -1). A lookup that fails goes to handle_error() from the
  // loop: ENXIO for a name that does not exist (ENOMEM, or the system's
  // errno, where the resolver said so), error_text() giving the host and the
  // resolver's words ("nosuch.invalid: Name or service not known"). close(),
  // another connect, or destroying the dispatcher or its loop drops a lookup
  // still running, and its late result changes nothing; a dispatcher that
  // leaves its loop (remove()) looks the name up again in the next.
  //
  // The name's addresses are tried in the manner of Happy Eyeballs (RFC
  // 8305): IPv6 and IPv4 in turn, starting with the family the resolver put
  // first; the next attempt starts as soon as one fails, or after 250 ms
  // beside one that has not answered; the first to connect becomes this
  // dispatcher's socket and the others are closed. Once every address has
  // failed, handle_error() is called once with the errno of the last
  // failure, then close(); error_text() names host:port and that error.
  //
  // An immediate failure (nothing could be started: a literal refused at
  // once, a Unix path too long) is reported only by the result: false, with
  // errno set and error_text() saying why; no handler is called.
  bool connect(const std::string& host, uint16_t port);
  bool connect_unix(const std::string& path);
  // Why the last listen(), listen_unix(), connect() or connect_unix() failed,
  // at once or later: the host and the resolver's text for a name that did
  // not resolve ("nosuch.invalid: Name or service not known"), else the
  // host and port as given, a name or an address, and the system's text
  // ("localhost:7002: Connection refused"). Empty when nothing failed. Also why a
  // connection failed by a bound (output limits, idle timeout) or in TLS
  // (OpenSSL's reason).
  const std::string& error_text() const;
  // The local port of the socket (the bound port of a listener), 0 if none.
  uint16_t local_port() const;
  // Sets TCP_NODELAY on the socket; false if that failed.
  bool set_nodelay(bool on);

  // --- Bounds on what a peer can make this connection cost. All are off by
  // default; they only read the connection's state and decide when it reads,
  // and when it has failed.

  // The output a connection may hold in user space (see output_backlog()).
  struct output_limits {
    // Reading stops while the backlog is above high_water and resumes once it
    // is at or below low_water (taken as high_water if larger or 0): a peer
    // that sends without reading cannot make the server queue replies
    // without end. 0: no mark.
    std::size_t high_water = 0;
    std::size_t low_water = 0;
    // Past hard_limit, or above soft_limit for longer than soft_time, the
    // connection fails: handle_error(ENOBUFS), with error_text() naming the
    // limit, then a reset, since the queued output will never be delivered.
    // The hard limit is checked the moment output is queued (async_chat's
    // send(), this class's send()) and after each event; the soft limit
    // after each event. Inside a handler the failure is reported once the
    // handler returns, and async_chat delivers no further input meanwhile,
    // so the backlog passes the hard limit by at most what the callback
    // that passed it queued. 0: no limit.
    std::size_t hard_limit = 0;
    std::size_t soft_limit = 0;
    std::chrono::milliseconds soft_time{0};
  };
  void set_output_limits(const output_limits& limits);
  // Bytes accepted for this connection and not yet handed to the kernel: the
  // gathered output and, in async_chat, its output buffer and what its
  // producers still hold (as far as each can tell: producer::bytes_left()).
  // A producer that grows after it was queued (one the application keeps
  // appending to) is counted from the loop's next look at the connection,
  // which update_interest() asks for.
  std::size_t output_backlog() const;
  // True while the connection reads nothing because its output backlog went
  // above high_water and has not yet come down to low_water, or because the
  // loop is draining it (event_loop::shutdown()). A class that frames input
  // already read (async_chat's in-place framing) hands out no further unit
  // while this is true.
  bool input_held();

  // What counts as progress for set_idle_timeout(); combine with |.
  enum progress_kind : unsigned {
    input_progress = 1,     // a byte read from the peer
    output_progress = 2,    // a byte the peer took
    reported_progress = 4,  // a note_progress() call
  };
  // Fails the connection once timeout passes without progress, as counts
  // defines it: handle_error(ETIMEDOUT), then close (a reset if output is
  // still queued). Input progress alone can be fed for ever (a blank line
  // now and then); an application that reports its own progress, a whole
  // request say, cannot be fooled that way. Output progress is seen at the
  // timeout's checks, so it ends such a connection between one and two
  // timeouts after the peer took its last byte. The clock starts now, and
  // again with each new socket. Zero turns the timeout off. Works while the
  // dispatcher is registered with a loop.
  void set_idle_timeout(std::chrono::milliseconds timeout,
                        unsigned counts = reported_progress | output_progress);
  // Reports progress for the idle timeout. Cheap: one clock read.
  void note_progress();

  // --- State, for the event loop and for applications.

  int get_fd() const { return fd; }
  bool is_connected() const { return connected; }
  bool is_accepting() const { return accepting; }
  bool is_connecting() const;
  // The peer ended its stream and every byte before the end was read.
  bool at_eof() const;
  // The errno of a hard socket error met by recv(), send() or connect(), or 0.
  int socket_error() const;
  // Bytes read from the socket that recv() has not handed out yet (under
  // TLS: plaintext held by the session, or records not yet opened).
  bool has_buffered_input() const;
  // Bytes accepted by send() that the socket has not taken yet (under TLS,
  // the records: see asynchat/tls.h for what the counts below count then).
  bool has_pending_output() const;
  std::size_t pending_output_size() const;
  // Bytes the kernel has taken from this dispatcher on its current socket
  // (what a server logs as "bytes sent"; under TLS the plaintext whose
  // records it has taken); starts at 0 with each new socket.
  std::uint64_t bytes_written() const;
  // Bytes of the socket's own stream the kernel has taken: the same as
  // bytes_written() in plaintext, the records (ciphertext) under TLS. A
  // record's plaintext counts in bytes_written() only once the whole record
  // is taken, so this is the count that moves byte by byte as a slow peer
  // reads: measure a peer's progress with it.
  std::uint64_t wire_bytes_written() const;
  // The loop this dispatcher was added to, or nullptr.
  event_loop* loop() const;

  // --- TLS (see asynchat/tls.h, which documents these).

  bool start_tls(const tls_context& context);
  bool start_tls(const tls_context& context, const tls_options& options);
  bool tls_started() const;
  bool tls_established() const;
  std::string tls_alpn() const;
  std::string tls_peer_subject() const;
  std::string tls_server_name() const;
  std::string tls_protocol() const;

  // Asks the loop to ask readable() and writable() again before it next waits.
  // send() and close() do this themselves; call it after changing, from outside
  // this channel's own handlers, any other state that those answers depend on.
  void update_interest();

 protected:
  // For classes that queue output of their own, like async_chat: how many
  // bytes they hold beyond the gathered output, for output_backlog().
  void set_backlog_probe(std::size_t (*probe)(const dispatcher&));
  // For the same classes: bytes were just queued (0 when their count is not
  // known), so that the hard output limit is checked at the moment it is
  // passed. Cheap: the probe runs only when the limit may have been passed.
  void note_output_queued(std::size_t bytes);
  // For the entry points of derived library classes: in debug builds a call
  // from a thread other than the loop's aborts with what and the calling
  // place (caller, the return address of the entry point). Release builds
  // do not call it.
  void check_loop_thread(const char* what, const void* caller) const;

  // Makes the next close() reset the connection: the channel holds output it
  // accepted that will now never be written (it is being destroyed with its
  // queue not empty, say).
  void set_abort_on_close();

  // For classes that buffer input or queue output of their own, like
  // async_chat: starts TLS with already_read (input they had taken from
  // recv() but not used) put back in front of the TLS input, and, with
  // defer_output, plaintext output going on until switch_tls_output_after()
  // says where the switch is.
  bool start_tls_within(const tls_context& context, const tls_options& options,
                        std::string already_read, bool defer_output);
  // The output switches to TLS once send() has accepted n more bytes.
  void switch_tls_output_after(std::size_t n);

  // The socket descriptor, -1 when there is none.
  int fd;
  // Listening for connections.
  bool accepting;
  // Connected: the channel sends only while this is set.
  bool connected;

 private:
  // event_loop::add() and remove() hand the loop this dispatcher's
  // connection, and read nothing else here.
  friend class event_loop;
  // The connection's state keeps fd, accepting and connected current.
  friend class detail::conn_state;

  // Created with the dispatcher, which keeps it for its whole life.
  std::unique_ptr<detail::connection> conn_;
};

}  // namespace asynchat

#ifndef ASYNCHAT_NO_GLOBAL_NAMES
using asynchat::dispatcher;
#endif

#endif  // ASYNCHAT_DISPATCHER_H_
