// Servers for the event-loop tests: a listener whose accepts the test
// scripts, a server that turns every connection into a scripted_chat, and a
// bystander connection that must keep working whatever happens to the others.
#ifndef ASYNCHAT_TESTS_SUPPORT_CHAT_SERVER_H_
#define ASYNCHAT_TESTS_SUPPORT_CHAT_SERVER_H_

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "asynchat/dispatcher.h"
#include "asynchat/event_loop.h"
#include "support/loop_runner.h"
#include "support/peer_socket.h"
#include "support/scripted_chat.h"

namespace test_support {

// A listener that hands every accepted descriptor to on_accept (which then
// owns it). close_in_accept makes it close itself after the first one.
class scripted_listener : public dispatcher {
 public:
  explicit scripted_listener(std::shared_ptr<chat_record> rec = nullptr)
      : rec_(rec ? std::move(rec) : std::make_shared<chat_record>()) {}
  ~scripted_listener() override {
    rec_->destroyed = true;
    if (rec_->handler_depth > 0) rec_->destroyed_inside_handler = true;
  }

  std::function<void(int)> on_accept;
  // Runs at the start of every handle_accept() call.
  std::function<void()> before_accept;
  bool close_in_accept = false;
  int accept_calls = 0;
  int accepted = 0;
  bool enabled = true;

  chat_record& record() { return *rec_; }
  std::shared_ptr<chat_record> shared_record() const { return rec_; }

  bool readable() override { return enabled && dispatcher::readable(); }
  void handle_accept() override {
    ++rec_->handler_depth;
    ++accept_calls;
    if (before_accept) before_accept();
    for (int fd; (fd = accept()) >= 0;) {
      ++accepted;
      if (on_accept) {
        on_accept(fd);
      } else {
        ::close(fd);
      }
      if (close_in_accept) {
        close();
        rec_->note("closed");
        break;
      }
    }
    --rec_->handler_depth;
  }

 private:
  std::shared_ptr<chat_record> rec_;
};

// A server on 127.0.0.1 (a free port) or a Unix path: every accepted
// connection becomes an owned scripted_chat set up by setup(), whose record is
// appended to records.
class chat_server {
 public:
  chat_server(asynchat::event_loop& loop, std::function<void(scripted_chat&)> setup)
      : loop_(loop), setup_(std::move(setup)) {
    listener.on_accept = [this](int fd) { adopt(fd); };
    loop_.add(&listener);
  }
  bool listen_tcp(const std::string& host = "127.0.0.1") { return listener.listen(host, 0); }
  bool listen_unix(const std::string& path) { return listener.listen_unix(path); }
  uint16_t port() const { return listener.local_port(); }

  // The channel of the most recent connection, or nullptr.
  scripted_chat* last() const { return channels_.empty() ? nullptr : channels_.back(); }
  // Waits until n connections were accepted.
  bool wait_for_connections(std::size_t n) {
    return run_until(loop_, [&] { return records.size() >= n; });
  }

  scripted_listener listener;
  std::vector<std::shared_ptr<chat_record>> records;

 private:
  void adopt(int fd) {
    auto channel = std::make_unique<scripted_chat>(fd);
    if (setup_) setup_(*channel);
    records.push_back(channel->shared_record());
    channels_.push_back(loop_.add(std::move(channel)));
  }

  asynchat::event_loop& loop_;
  std::function<void(scripted_chat&)> setup_;
  // Raw pointers into the loop's channels; use only while the record says the
  // channel is alive.
  std::vector<scripted_chat*> channels_;
};

// A connection of its own on the loop that must keep working whatever happens
// to the others.
struct bystander {
  explicit bystander(asynchat::event_loop& loop) {
    auto channel = std::make_unique<scripted_chat>(pair.channel);
    echo_lines(*channel);
    loop.add(std::move(channel));
  }
  bool still_served(asynchat::event_loop& loop) {
    pair.peer.take();
    return pair.peer.write_all(loop, "ping\n") && pair.peer.read_at_least(loop, 10) &&
           pair.peer.received == "echo:ping\n";
  }
  socket_pair pair;
};

}  // namespace test_support

#endif  // ASYNCHAT_TESTS_SUPPORT_CHAT_SERVER_H_
