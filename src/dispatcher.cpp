// dispatcher: the default handlers, and the socket operations, which its
// connection carries out.
#include "asynchat/dispatcher.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "asynchat/tls.h"
#include "check.h"
#include "connection.h"
#include "report.h"
#include "socket_ops.h"

namespace asynchat {

using detail::socket_phase;

// Holds the user-facing side of a channel: each dispatcher owns one detail::connection, built with
// a reference back to it, and passes most calls straight on. Calls that change the socket mostly
// check first that they run on the loop's thread, while many plain queries do not. listen(),
// connect() and adopting a descriptor are the ways in; when one of the first two fails at once, it
// returns false with errno set and a readable reason in error_text(). in_place_walk lets a caller
// step through buffered input without asking the connection at each step. A new dispatcher has no
// descriptor and neither flag set.
dispatcher::dispatcher()
    : fd(-1),
      accepting(false),
      connected(false),
      conn_(std::make_unique<detail::connection>(*this)) {}

// Delegating first means conn_ exists before it is asked to adopt the descriptor. The object also
// counts as constructed from then on, so an exception out of adopt() would still run the
// destructor.
dispatcher::dispatcher(int fd_in) : dispatcher() {
  conn_->adopt(fd_in, socket_phase::open);
}

// The derived part is already gone when this runs, so a virtual handler called from here reaches
// this class's version, not an override. Closing comes before leaving the loop, and leaving
// happens whether or not a socket was in use.
dispatcher::~dispatcher() {
  // A connect whose name is still being looked up has no socket yet.
  if (conn_->in_use()) conn_->close();
  conn_->leave_loop();
}

// --- default handlers

bool dispatcher::readable() {
  // With neither flag set the answer is false, so a fresh dispatcher asks for no input.
  return connected || accepting;
}

bool dispatcher::writable() {
  return false;
}

void dispatcher::handle_connect() {
  detail::report_line(std::to_string(fd) + ":unhandled connect");
}

void dispatcher::handle_read() {}

void dispatcher::handle_write() {}

void dispatcher::handle_close() {
  detail::report_line(std::to_string(fd) + ":unhandled close");
}

void dispatcher::handle_accept() {
  detail::report_line(std::to_string(fd) + ":unhandled accept");
}

void dispatcher::handle_error(int code) {
  // Read before the strings below are built, because their allocations may change errno. The text
  // describes errno, while the number printed is the code argument.
  const char* text = std::strerror(errno);
  detail::report_line(std::to_string(fd) + ":unhandled error:" + std::to_string(code) +
                      " error: " + text);
}

// --- socket operations

int dispatcher::recv(char* buf, unsigned int len, int flags) {
  ASYNCHAT_CHECK_THREAD(*conn_, "dispatcher::recv() called from a thread other than its loop's");
  return conn_->recv(buf, len, flags);
}

// While the loop runs this connection's handlers, bytes are gathered instead of written, so a byte
// accepted here need not have reached the socket yet.
int dispatcher::send(const char* buf, unsigned int len, int flags) {
  ASYNCHAT_CHECK_THREAD(*conn_, "dispatcher::send() called from a thread other than its loop's");
  return conn_->send(buf, len, flags);
}

void dispatcher::close() {
  ASYNCHAT_CHECK_THREAD(*conn_, "dispatcher::close() called from a thread other than its loop's");
  conn_->close();
}

bool dispatcher::can_send_files() const {
  return conn_->can_send_files();
}

int dispatcher::send_file(int file_fd, std::uint64_t offset, std::size_t len) {
  ASYNCHAT_CHECK_THREAD(*conn_,
                        "dispatcher::send_file() called from a thread other than its loop's");
  return conn_->send_file(file_fd, offset, len);
}

bool dispatcher::read_in_place(std::string_view* bytes) {
  ASYNCHAT_CHECK_THREAD(*conn_,
                        "dispatcher::read_in_place() called from a thread other than its loop's");
  return conn_->read_in_place(bytes);
}

std::string_view dispatcher::peek_in_place() const {
  return conn_->peek_in_place();
}

void dispatcher::consume_in_place(std::size_t n) {
  ASYNCHAT_CHECK_THREAD(
      *conn_, "dispatcher::consume_in_place() called from a thread other than its loop's");
  conn_->consume_in_place(n);
}

// The walk checks its hold on the block before every step: the turn is the
// block's own count, so a callback that did anything to the bytes' place
// between two steps (read, consumed them all, closed, handed the socket on,
// had another connection read) is seen before the position is trusted
// again. The block is the loop's, and outlives every handler of the loop.
bool dispatcher::in_place_walk::holds() const {
  // The null test has to come first: retake() sets turn_word_ together with position_, so the word
  // is not read before there is one. If retake() copied a turn of 7 and a callback has since moved
  // the word to 8, the walk no longer holds.
  return position_ != nullptr && conn_.plain_input() != nullptr && *turn_word_ == turn_;
}

// Takes a fresh hold on the block, or leaves the walk without one. position_ is cleared before the
// two early returns, so after either of them bytes() and hand_out() fall back to the connection.
// turn_word_ points at the live count while turn_ is a copy of it, and holds() detects change by
// comparing the two.
void dispatcher::in_place_walk::retake() {
  detail::read_ahead::lease* input = conn_.plain_input();
  position_ = nullptr;
  if (input == nullptr) return;
  detail::read_ahead::lease::place where{};
  if (!input->in_block(&where)) return;
  position_ = where.position;
  base_ = where.base;
  end_ = where.end;
  turn_word_ = where.turn;
  turn_ = *where.turn;
}

// An undisturbed walk costs only the checks in holds(); the place is looked up again only after
// the hold is lost. The view starts at the current position, so bytes already handed out are not
// shown again.
std::string_view dispatcher::in_place_walk::bytes() {
  if (!holds()) retake();
  if (position_ == nullptr) return conn_.peek_in_place();
  return std::string_view(base_ + *position_, end_ - *position_);
}

// The last bytes go through the read-ahead itself, which lets the block go.
void dispatcher::in_place_walk::hand_out(std::size_t n) {
  // Strictly less, so that this path leaves at least one byte in the block. With *position_ at 10
  // and end_ at 50, handing out 39 moves the shared position to 49, while handing out 40 goes to
  // the connection.
  if (holds() && n < end_ - *position_) {
    *position_ += n;
    return;
  }
  // A walk that has lost its hold ends up here too, so a stale position is never advanced.
  conn_.consume_in_place(n);
}

void dispatcher::abort_connection() {
  ASYNCHAT_CHECK_THREAD(
      *conn_, "dispatcher::abort_connection() called from a thread other than its loop's");
  conn_->abort();
}

dispatcher::released_socket dispatcher::release_socket() {
  ASYNCHAT_CHECK_THREAD(*conn_,
                        "dispatcher::release_socket() called from a thread other than its loop's");
  return conn_->release();
}

void dispatcher::set_socket(int new_fd) {
  ASYNCHAT_CHECK_THREAD(*conn_,
                        "dispatcher::set_socket() called from a thread other than its loop's");
  conn_->adopt(new_fd, socket_phase::open);
}

void dispatcher::set_abort_on_close() {
  conn_->set_abort_on_close();
}

bool dispatcher::listen(const std::string& host, uint16_t port, const listen_options& options) {
  ASYNCHAT_CHECK_THREAD(*conn_, "dispatcher::listen() called from a thread other than its loop's");
  std::string why;
  const int s =
      detail::socket_ops::tcp_listener(host, port, options.backlog, options.reuse_port, &why);
  if (s < 0) {
    // Saved because storing the text may allocate and disturb errno, which is put back for the
    // caller to read after the false.
    const int code = errno;
    conn_->set_error_text(why);
    errno = code;
    return false;
  }
  // Clears the reason left by an earlier failure, so that error_text() does not contradict this
  // success.
  conn_->set_error_text({});
  conn_->adopt(s, socket_phase::listening);
  return true;
}

bool dispatcher::listen_unix(const std::string& path, int backlog) {
  ASYNCHAT_CHECK_THREAD(*conn_,
                        "dispatcher::listen_unix() called from a thread other than its loop's");
  const int s = detail::socket_ops::unix_listener(path, backlog);
  if (s < 0) {
    const int code = errno;
    // unix_listener() hands back only errno, so the text is composed here from the path and the
    // system's message, in the form "/run/app.sock: Address already in use".
    conn_->set_error_text(path + ": " + std::strerror(code));
    errno = code;
    return false;
  }
  conn_->set_error_text({});
  conn_->adopt(s, socket_phase::listening);
  return true;
}

int dispatcher::accept() {
  ASYNCHAT_CHECK_THREAD(*conn_, "dispatcher::accept() called from a thread other than its loop's");
  return conn_->accept();
}

namespace {

// An immediate connect failure leaves no socket behind (an owning loop then
// destroys the channel) and is reported by the result alone.
bool connect_failed(detail::connection& c, std::string text, int code) {
  // The socket is closed first and errno is set last, since closing and storing the text can both
  // change it. The text arrives by value, already composed by the caller before the close.
  c.close();
  c.set_error_text(std::move(text));
  errno = code;
  return false;
}

}  // namespace

// True means only that the attempt is under way. A literal address starts connecting at once and
// can fail right here with false; a host name returns true before it is known whether the name
// exists.
bool dispatcher::connect(const std::string& host, uint16_t port) {
  ASYNCHAT_CHECK_THREAD(*conn_, "dispatcher::connect() called from a thread other than its loop's");
  std::string where = detail::socket_ops::host_port(host, port);
  conn_->set_error_text({});
  detail::socket_ops::address literal;
  if (!detail::socket_ops::parse_literal(host, port, &literal)) {
    // A name: looked up off the loop's thread; the loop reports the outcome.
    conn_->start_lookup(host, port, std::move(where));
    return true;
  }
  // where is passed without being moved, unlike in the lookup branch, because the failure text
  // below still needs it.
  if (conn_->start_connect({literal}, where)) return true;
  const int code = errno;
  return connect_failed(*conn_, where + ": " + std::strerror(code), code);
}

// There is no name to look up, so a path that makes no valid address and a connect refused at once
// both end in connect_failed(). Only a started attempt clears the old error text.
bool dispatcher::connect_unix(const std::string& path) {
  ASYNCHAT_CHECK_THREAD(*conn_,
                        "dispatcher::connect_unix() called from a thread other than its loop's");
  detail::socket_ops::address addr;
  if (!detail::socket_ops::unix_address(path, &addr)) {
    const int code = errno;
    return connect_failed(*conn_, path + ": " + std::strerror(code), code);
  }
  if (conn_->start_connect({addr}, path)) {
    conn_->set_error_text({});
    return true;
  }
  const int code = errno;
  return connect_failed(*conn_, path + ": " + std::strerror(code), code);
}

void dispatcher::set_output_limits(const output_limits& limits) {
  ASYNCHAT_CHECK_THREAD(
      *conn_, "dispatcher::set_output_limits() called from a thread other than its loop's");
  conn_->set_output_limits(limits);
}

std::size_t dispatcher::output_backlog() const {
  return conn_->output_backlog();
}

void dispatcher::set_idle_timeout(std::chrono::milliseconds timeout, unsigned counts) {
  ASYNCHAT_CHECK_THREAD(
      *conn_, "dispatcher::set_idle_timeout() called from a thread other than its loop's");
  conn_->set_idle_timeout(timeout, counts);
}

void dispatcher::note_progress() {
  ASYNCHAT_CHECK_THREAD(*conn_,
                        "dispatcher::note_progress() called from a thread other than its loop's");
  conn_->note_progress();
}

// The probe is a plain function pointer, so it cannot capture anything and works from the
// dispatcher it is handed.
void dispatcher::set_backlog_probe(std::size_t (*probe)(const dispatcher&)) {
  conn_->set_backlog_probe(probe);
}

void dispatcher::check_loop_thread(const char* what, const void* caller) const {
  conn_->check_thread(what, caller);
}

void dispatcher::note_output_queued(std::size_t bytes) {
  conn_->note_output_queued(bytes);
}

bool dispatcher::input_held() {
  return conn_->reading_held_in_turn();
}

// This is a reference to the connection's own string, so a later connect() or listen() can change
// what it shows. Copy it to keep it.
const std::string& dispatcher::error_text() const {
  return conn_->error_text();
}

// Asks the descriptor itself, not the connection, so the answer follows whatever fd holds at the
// time.
uint16_t dispatcher::local_port() const {
  return detail::socket_ops::local_port(fd);
}

bool dispatcher::set_nodelay(bool on) {
  return detail::socket_ops::set_nodelay(fd, on);
}

// --- state

bool dispatcher::is_connecting() const {
  return conn_->state().connecting();
}

bool dispatcher::at_eof() const {
  return conn_->at_eof();
}

int dispatcher::socket_error() const {
  return conn_->state().error();
}

bool dispatcher::has_buffered_input() const {
  return conn_->has_buffered_input();
}

bool dispatcher::has_pending_output() const {
  return conn_->has_pending_output();
}

std::size_t dispatcher::pending_output_size() const {
  return conn_->app_pending_output();
}

// Counts the application's bytes. wire_bytes_written() counts those on the wire, and the two part
// ways once TLS wraps the output in records.
std::uint64_t dispatcher::bytes_written() const {
  return conn_->app_bytes_written();
}

std::uint64_t dispatcher::wire_bytes_written() const {
  return conn_->wire_bytes_written();
}

event_loop* dispatcher::loop() const {
  return conn_->loop();
}

void dispatcher::update_interest() {
  ASYNCHAT_CHECK_THREAD(*conn_,
                        "dispatcher::update_interest() called from a thread other than its loop's");
  conn_->update_interest();
}

// --- TLS

bool dispatcher::start_tls(const tls_context& context) {
  ASYNCHAT_CHECK_THREAD(*conn_,
                        "dispatcher::start_tls() called from a thread other than its loop's");
  return conn_->start_tls(context, tls_options{}, {}, false);
}

bool dispatcher::start_tls(const tls_context& context, const tls_options& options) {
  ASYNCHAT_CHECK_THREAD(*conn_,
                        "dispatcher::start_tls() called from a thread other than its loop's");
  return conn_->start_tls(context, options, {}, false);
}

// already_read carries input that was taken off the socket before the switch and is moved into the
// connection. The two start_tls() overloads pass nothing for it and do not defer output.
bool dispatcher::start_tls_within(const tls_context& context, const tls_options& options,
                                  std::string already_read, bool defer_output) {
  return conn_->start_tls(context, options, std::move(already_read), defer_output);
}

void dispatcher::switch_tls_output_after(std::size_t n) {
  conn_->switch_tls_output_after(n);
}

bool dispatcher::tls_started() const {
  return conn_->tls_started();
}

// Asks something other than tls_started(): the answer is true only when established_tls() yields a
// session, the same test the four accessors below make before they read from it.
bool dispatcher::tls_established() const {
  return conn_->established_tls() != nullptr;
}

// An empty result can simply mean there is no established session; a caller that must tell the
// cases apart asks tls_established().
std::string dispatcher::tls_alpn() const {
  const detail::tls_session* s = conn_->established_tls();
  return s != nullptr ? s->alpn() : std::string();
}

std::string dispatcher::tls_peer_subject() const {
  const detail::tls_session* s = conn_->established_tls();
  return s != nullptr ? s->peer_subject() : std::string();
}

std::string dispatcher::tls_server_name() const {
  const detail::tls_session* s = conn_->established_tls();
  return s != nullptr ? s->server_name() : std::string();
}

std::string dispatcher::tls_protocol() const {
  const detail::tls_session* s = conn_->established_tls();
  return s != nullptr ? s->protocol() : std::string();
}

}  // namespace asynchat
