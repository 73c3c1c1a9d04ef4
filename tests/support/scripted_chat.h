// Channels on an event loop whose reactions each test scripts: an async_chat
// framed at "\n" with a hook per callback, and a record of what it went
// through that outlives it, so that a test can read it after the loop has
// destroyed the channel.
#ifndef ASYNCHAT_TESTS_SUPPORT_SCRIPTED_CHAT_H_
#define ASYNCHAT_TESTS_SUPPORT_SCRIPTED_CHAT_H_

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "asynchat/asynchat.h"

namespace test_support {

// What a scripted channel went through, kept apart from the channel so that a
// test can still read it once the loop has destroyed the channel.
struct chat_record {
  // Callbacks as they happened: "K" connect, "L(text)" a line, "C" close,
  // "E(code)" error, "closed" a close() done by the script.
  std::string log;
  int readable_calls = 0;
  int writable_calls = 0;
  int reads = 0;
  int writes = 0;
  int closes = 0;
  int errors = 0;
  // Set when a callback ran after the script's close() or after an error.
  int calls_after_error = 0;
  bool connected_in_connect = false;
  bool errno_matched_code = true;
  bool destroyed = false;
  // Set while one of the channel's handlers runs, to catch a destruction from
  // inside it.
  int handler_depth = 0;
  bool destroyed_inside_handler = false;

  void note(const std::string& event) {
    if (!log.empty()) log += ' ';
    log += event;
  }
};

// An async_chat framed at "\n" whose reactions the test sets through the
// on_* hooks. close_in names a callback ("connect", "read", "line", "write",
// "close", "error") in which the channel closes itself before going on.
class scripted_chat : public async_chat {
 public:
  explicit scripted_chat(int fd = -1, std::shared_ptr<chat_record> rec = nullptr)
      : async_chat(fd), rec_(rec ? std::move(rec) : std::make_shared<chat_record>()) {
    set_terminator("\n");
  }
  ~scripted_chat() override {
    rec_->destroyed = true;
    if (rec_->handler_depth > 0) rec_->destroyed_inside_handler = true;
  }

  std::function<void(scripted_chat&)> on_connect;
  std::function<void(scripted_chat&, const std::string&)> on_line;
  std::function<void(scripted_chat&)> on_close;
  std::function<void(scripted_chat&, int)> on_error;
  std::string close_in;
  // While set, readable() answers false.
  bool paused = false;

  chat_record& record() { return *rec_; }
  std::shared_ptr<chat_record> shared_record() const { return rec_; }
  // Offers bytes to the socket at once, past the channel's queue.
  int send_direct(const std::string& data) {
    return dispatcher::send(data.data(), static_cast<unsigned int>(data.size()), 0);
  }

  bool readable() override {
    ++rec_->readable_calls;
    return !paused && async_chat::readable();
  }
  bool writable() override {
    ++rec_->writable_calls;
    return async_chat::writable();
  }
  void handle_connect() override {
    const handler_scope scope(rec_);
    rec_->note("K");
    rec_->connected_in_connect = is_connected();
    maybe_close("connect");
    if (on_connect) on_connect(*this);
  }
  void handle_read() override {
    const handler_scope scope(rec_);
    ++rec_->reads;
    maybe_close("read");
    async_chat::handle_read();
  }
  void handle_write() override {
    const handler_scope scope(rec_);
    ++rec_->writes;
    maybe_close("write");
    async_chat::handle_write();
  }
  void handle_close() override {
    const handler_scope scope(rec_);
    ++rec_->closes;
    rec_->note("C");
    maybe_close("close");
    if (on_close) on_close(*this);
  }
  void handle_error(int code) override {
    const handler_scope scope(rec_);
    ++rec_->errors;
    if (errno != code) rec_->errno_matched_code = false;
    rec_->note("E(" + std::to_string(code) + ")");
    maybe_close("error");
    if (on_error) on_error(*this, code);
  }
  void collect_incoming_data(const std::string& data) override { partial_ += data; }
  void found_terminator() override {
    std::string line;
    line.swap(partial_);
    rec_->note("L(" + line + ")");
    maybe_close("line");
    if (on_line) on_line(*this, line);
  }

 private:
  // Counts nesting instead of a flag: async_chat calls handle_close() from
  // inside handle_write() when it reaches a close request.
  class handler_scope {
   public:
    explicit handler_scope(std::shared_ptr<chat_record> rec) : rec_(std::move(rec)) {
      if (rec_->errors > 0) ++rec_->calls_after_error;
      ++rec_->handler_depth;
    }
    ~handler_scope() { --rec_->handler_depth; }
    handler_scope(const handler_scope&) = delete;
    handler_scope& operator=(const handler_scope&) = delete;

   private:
    std::shared_ptr<chat_record> rec_;
  };

  void maybe_close(const char* where) {
    if (close_in != where) return;
    close();
    // Touches the channel after close(): a channel destroyed inside its own
    // handler would show up here under AddressSanitizer.
    partial_ += "";
    rec_->note("closed");
  }

  std::shared_ptr<chat_record> rec_;
  std::string partial_;
};

// Makes every line come back prefixed, e.g. "ping" -> "echo:ping\n".
inline void echo_lines(scripted_chat& c, const std::string& prefix = "echo:") {
  c.on_line = [prefix](scripted_chat& self, const std::string& line) {
    self.send(prefix + line + "\n");
  };
}

}  // namespace test_support

#endif  // ASYNCHAT_TESTS_SUPPORT_SCRIPTED_CHAT_H_
