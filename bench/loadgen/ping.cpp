// Pipelined PING load: each connection keeps `depth` PINGs in flight until
// the time or request budget runs out, then drains, half-closes and checks
// the server counted none of it ("0 0").
#include "modes.hpp"
#include "net.hpp"

namespace loadgen {

namespace {

struct PingBudget {
  uint64_t limit = 0;  // total requests, 0 = unbounded
  double stop_at = 0;  // monotonic seconds, 0 = unbounded
  uint64_t issued = 0, completed = 0;
  double last_reply = 0;
  bool may_issue(double now) const {
    return (limit == 0 || issued < limit) && (stop_at == 0 || now < stop_at);
  }
};

class PingSession : public Session {
 public:
  PingSession(int fd, int depth, bool handshake, PingBudget* b)
      : Session(fd), depth_(depth), expect_err_(handshake), budget_(b) {}

  void start() override {
    if (expect_err_) queue("*1\r\n");  // no wait for its -ERR: it is skipped when read
    top_up();
  }

 private:
  void on_bytes(const char* p, std::size_t n) override {
    Session::on_bytes(p, n);
    if (!closed()) top_up();
  }

  void on_line(std::string_view line) override {
    if (expect_err_) {
      expect_err_ = false;
      if (line != "-ERR") fail("expected -ERR for the handshake line");
    } else if (draining_) {
      uint64_t a, b;
      if (!parse_pair(line, &a, &b) || a != 0 || b != 0) fail("summary not \"0 0\"");
      summary_ = true;
    } else if (line != "+PONG" || inflight_ == 0) {
      fail("unexpected reply to PING");
    } else {
      inflight_--;
      budget_->completed++;
      replies_++;
    }
  }

  // Refills the pipeline in one write; once the budget is spent and every
  // reply is in, half-closes to ask for the summary.
  void top_up() {
    if (replies_ > 0) budget_->last_reply = now_seconds();
    replies_ = 0;
    double now = now_seconds();
    while (!draining_ && inflight_ < depth_ && budget_->may_issue(now)) {
      queue("PING\r\n");
      inflight_++;
      budget_->issued++;
    }
    if (!flush()) return;
    if (!draining_ && inflight_ == 0 && !budget_->may_issue(now)) {
      draining_ = true;
      half_close();
    }
  }

  void on_eof() override {
    if (summary_) return finish();
    fail(draining_ ? "EOF before the summary" : "server closed the connection");
  }

  int depth_;
  int inflight_ = 0;
  int replies_ = 0;
  bool expect_err_, draining_ = false, summary_ = false;
  PingBudget* budget_;
};

}  // namespace

Result run_ping(const Options& o, Loop& loop, double deadline) {
  Result r;
  PingBudget budget;
  budget.limit = o.requests;
  Sessions sessions;
  auto make = [&](int fd) {
    return std::unique_ptr<Session>(new PingSession(fd, o.depth, o.handshake, &budget));
  };
  if (o.duration > 0) budget.stop_at = now_seconds() + o.duration;
  // Connecting is part of the timed window but costs well under a millisecond per connection.
  if (!open_sessions(o, o.conns, make, loop, &sessions, &r.error)) return r;
  r.ok = loop.run(raw(sessions), deadline);
  if (!r.ok) r.error = loop.error();
  r.amount = static_cast<double>(budget.completed);
  r.end = budget.last_reply;
  return r;
}

}  // namespace loadgen
