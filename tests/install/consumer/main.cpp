// Built against an installed asynchat: a line channel on an event loop answers
// one request over a socketpair and then closes. Prints the reply it got.
// Built as C++20, with CONSUMER_CPLUSPLUS the standard the build asked for,
// so that flags from the package that lower it fail the build.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "asynchat/asynchat.h"
#include "asynchat/event_loop.h"

#ifdef CONSUMER_CPLUSPLUS
static_assert(__cplusplus >= CONSUMER_CPLUSPLUS, "the package's flags lowered the C++ standard");
#endif

namespace {

class upper_line : public async_chat {
 public:
  using async_chat::async_chat;
  void collect_incoming_data(const std::string& data) override { line_ += data; }
  void found_terminator() override {
    for (char& c : line_) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    send(line_ + "\r\n");
    send(nullptr);
  }
  void handle_close() override {}

 private:
  std::string line_;
};

// Reads the peer end until end of stream, giving up after a few seconds.
std::string read_reply(int fd) {
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace

int main() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 2;
  asynchat::event_loop loop;
  loop.add(std::make_unique<upper_line>(sv[0]))->set_terminator("\r\n");
  if (write(sv[1], "ping\r\n", 6) != 6) return 2;
  for (int i = 0; i < 500 && loop.size() > 0; ++i) loop.run_once(10);
  const std::string reply = read_reply(sv[1]);
  close(sv[1]);
  if (reply != "PING\r\n") {
    std::printf("unexpected reply: [%s]\n", reply.c_str());
    return 1;
  }
  std::printf("asynchat consumer ok\n");
  return 0;
}
