// echo_channel: one client of the echo server. Every line the client sends
// comes back unchanged, ending the way the client ended it (LF or CRLF);
// "QUIT" answers "bye" and ends the connection.
//
// Header-only, so that a test can build the channel on one end of a
// socketpair and drive it without a listener. The loop that owns a channel
// destroys it after it closes.
#ifndef ASYNCHAT_EXAMPLES_ECHO_ECHO_CHANNEL_H_
#define ASYNCHAT_EXAMPLES_ECHO_ECHO_CHANNEL_H_

#include <chrono>
#include <cstddef>
#include <string>

#include "asynchat/asynchat.h"

class echo_channel : public async_chat {
 public:
  // Without a limit, a client that never sends a newline would make us buffer
  // its input for ever. A longer line is answered with an error and the
  // connection ends.
  static constexpr std::size_t max_line = 64 * 1024;
  // Replies waiting for a client that sends without reading: above the high
  // mark the channel reads no more of its input until the client has taken
  // them down to the low mark. So such a client costs at most about the high
  // mark, a line and one reply of user memory.
  static constexpr std::size_t high_water = 256 * 1024;
  static constexpr std::size_t low_water = 64 * 1024;

  // idle_timeout: how long a client may go without sending a whole line or
  // taking any of its replies; zero for ever.
  explicit echo_channel(int fd, std::chrono::milliseconds idle_timeout = {}) : async_chat(fd) {
    // "\n" ends LF and CRLF lines alike; found_terminator() strips the "\r".
    set_terminator("\n");
    output_limits limits;
    limits.high_water = high_water;
    limits.low_water = low_water;
    set_output_limits(limits);
    // A byte of a line is not progress: a client dribbling one byte a minute
    // would hold the connection for ever.
    if (idle_timeout.count() > 0)
      set_idle_timeout(idle_timeout, reported_progress | output_progress);
  }

  // Input arrives in pieces of any size (part of a line, a whole one, or
  // nothing at all), so the line is assembled here.
  void collect_incoming_data(const std::string& data) override {
    if (closing_) return;  // the client is going away; ignore what it still sends
    if (line_.size() + data.size() > max_line) return refuse_long_line();
    line_ += data;
  }

  // line_ now holds one complete line, without the "\n".
  void found_terminator() override {
    if (closing_) return;
    note_progress();
    std::string eol = "\n";
    if (!line_.empty() && line_.back() == '\r') {
      line_.pop_back();
      eol = "\r\n";
    }
    if (line_ == "QUIT") {
      send("bye" + eol);
      close_after_reply();
    } else {
      send(line_ + eol);
    }
    line_.clear();
  }

  // Called when the client ends its stream, and when our queued close is
  // carried out. A client that ended its stream in the middle of a line still
  // gets that part back; the loop writes it before it closes the socket.
  void handle_close() override {
    if (!closing_ && !line_.empty()) send(line_);
    closing_ = true;
    line_.clear();
  }

  // A client that resets its connection, or one that stayed idle too long,
  // is routine for a server, not worth a line on standard error; the loop
  // closes the socket after this returns.
  void handle_error(int /*code*/) override {}

 private:
  // Queued as output, a null producer means "close once everything queued
  // before me has been written". Naming it makes the intent readable.
  static constexpr producer* close_when_done = nullptr;

  void refuse_long_line() {
    send("error: line longer than " + std::to_string(max_line) + " bytes\n");
    close_after_reply();
  }

  // Replies queued before the close request are written first, so the client
  // receives them and then sees the connection end.
  void close_after_reply() {
    closing_ = true;
    line_.clear();
    send(close_when_done);
  }

  std::string line_;
  bool closing_ = false;
};

#endif  // ASYNCHAT_EXAMPLES_ECHO_ECHO_CHANNEL_H_
