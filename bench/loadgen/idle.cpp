// Idle connections: proven alive with one PING, then held silent. Any byte
// or EOF afterwards means the server dropped or confused them: a failure.
#include <cctype>
#include <cstdlib>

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

// An idle HTTP keep-alive connection: proven alive with one GET whose whole
// response (head and Content-Length bytes of body) must arrive, then held.
class HttpIdleSession : public Session {
 public:
  HttpIdleSession(int fd, const std::string& path) : Session(fd), path_(path) {}
  void start() override {
    queue("GET " + path_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    flush();
  }
  bool settled() const override { return answered_ || closed(); }

 private:
  void on_bytes(const char* p, std::size_t n) override {
    while (n > 0 && !closed()) {
      if (answered_) return fail("idle connection got bytes after its response");
      std::size_t k = 0;
      if (in_body_) {
        k = std::min<std::size_t>(n, body_left_);
        body_left_ -= k;
        if (body_left_ == 0) answered_ = true;
      } else {
        k = feed_line(p, n);
      }
      p += k;
      n -= k;
    }
  }
  void on_line(std::string_view line) override {
    if (!status_seen_) {
      status_seen_ = true;
      if (line.rfind("HTTP/1.1 200", 0) != 0) fail("idle connection: " + std::string(line));
      return;
    }
    constexpr std::string_view kLength = "content-length:";
    if (line.size() > kLength.size() && equals_ci(line.substr(0, kLength.size()), kLength)) {
      body_left_ = std::strtoull(std::string(line.substr(kLength.size())).c_str(), nullptr, 10);
      return;
    }
    if (!line.empty()) return;
    in_body_ = true;
    if (body_left_ == 0) answered_ = true;
  }
  static bool equals_ci(std::string_view a, std::string_view b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    }
    return true;
  }
  void on_eof() override { fail("server closed an idle connection"); }

  std::string path_;
  bool status_seen_ = false, in_body_ = false, answered_ = false;
  uint64_t body_left_ = 0;
};

}  // namespace

bool open_idle(const Options& o, Loop& loop, double deadline, Sessions* held, std::string* err) {
  // Batches bound the connects in flight so the server's accept queue never
  // overflows into one-second SYN retransmits.
  constexpr int kBatch = 1000;
  auto make = [&o](int fd) {
    if (!o.http.empty()) return std::unique_ptr<Session>(new HttpIdleSession(fd, o.http));
    return std::unique_ptr<Session>(new IdleSession(fd));
  };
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
