// Idle connections: proven alive with one PING, then held silent. Any byte
// or EOF afterwards means the server dropped or confused them: a failure.
#include "modes.hpp"

namespace loadgen {

namespace {

class IdleSession : public Session {
 public:
  using Session::Session;
  void start() override {
    queue("PING\r\n");
    flush();
  }
  bool settled() const override { return answered_ || closed(); }

 private:
  void on_line(std::string_view line) override {
    if (answered_ || line != "+PONG") return fail("idle connection got an unexpected line");
    answered_ = true;
  }
  void on_eof() override { fail("server closed an idle connection"); }
  bool answered_ = false;
};

}  // namespace

bool open_idle(const Options& o, Loop& loop, double deadline, Sessions* held, std::string* err) {
  // Batches bound the connects in flight so the server's accept queue never
  // overflows into one-second SYN retransmits.
  constexpr int kBatch = 1000;
  auto make = [](int fd) { return std::unique_ptr<Session>(new IdleSession(fd)); };
  for (int done = 0; done < o.idle; done += kBatch) {
    Sessions batch;
    int n = std::min(kBatch, o.idle - done);
    if (!open_sessions(o, n, make, loop, &batch, err)) return false;
    if (!loop.run(raw(batch), deadline)) {
      *err = "idle connections: " + loop.error();
      return false;
    }
    for (auto& s : batch) held->push_back(std::move(s));
  }
  return true;
}

}  // namespace loadgen
