// Producers whose bytes go out without chunks. Those that name file regions:
// on a plain connection the channel has the kernel send them (sendfile),
// with the bytes exact and in order among the other output, a slow peer
// taking them at its pace; a file shorter than promised fails the connection
// rather than ending it as if whole. (Over TLS, where files cannot be sent,
// more() hands out the bytes: see tls_test.) And those that lend their bytes
// (lend_next()): offered to the socket from where they lie, just as exactly,
// the producer told what was taken.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string_view>

#include "asynchat/asynchat.h"
#include "asynchat/event_loop.h"
#include "support/bytes.h"
#include "support/chat_server.h"
#include "support/loop_runner.h"
#include "support/peer_socket.h"
#include "support/scripted_chat.h"
#include "support/unix_path.h"

namespace {

using namespace test_support;
using asynchat::event_loop;

// A temporary file holding bytes; removed with the object.
class temp_file {
 public:
  explicit temp_file(const std::string& bytes) {
    char name[] = "/tmp/asynchat-region-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    if (::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) fd_ = -1;
  }
  ~temp_file() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  temp_file(const temp_file&) = delete;
  temp_file& operator=(const temp_file&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// Names [offset, offset + length) of fd as its region, and hands out the
// same bytes through more() where the channel asks for chunks instead.
class region_producer : public producer {
 public:
  region_producer(int fd, std::uint64_t offset, std::uint64_t length, int* more_calls)
      : fd_(fd), at_(offset), end_(offset + length), more_calls_(more_calls) {}
  bool file_region_next(file_region* next) override {
    if (at_ == end_) return false;
    *next = file_region{fd_, at_, end_ - at_};
    return true;
  }
  void file_region_sent(std::uint64_t bytes) override { at_ += bytes; }
  // Counts the chunks that carried bytes (the last call finds it dry).
  std::string* more() override {
    auto* chunk = new std::string(std::min<std::uint64_t>(end_ - at_, 65536), '\0');
    const ssize_t n = ::pread(fd_, &(*chunk)[0], chunk->size(), static_cast<off_t>(at_));
    chunk->resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    at_ += chunk->size();
    if (!chunk->empty()) ++*more_calls_;
    return chunk;
  }

 private:
  int fd_;
  std::uint64_t at_;
  std::uint64_t end_;
  int* more_calls_;
};

// Lends views of at most `piece` bytes of a string it keeps; counts what it
// was told was taken and the chunks more() handed out.
class lending_producer : public producer {
 public:
  lending_producer(const std::string& bytes, std::size_t piece, std::size_t* taken, int* more_calls)
      : bytes_(bytes), piece_(piece), taken_(taken), more_calls_(more_calls) {}
  bool lend_next(std::string_view* next) override {
    if (at_ == bytes_.size()) return false;
    *next = std::string_view(bytes_).substr(at_, piece_);
    return true;
  }
  void lent_taken(std::size_t bytes) override {
    at_ += bytes;
    *taken_ += bytes;
  }
  std::string* more() override {
    auto* chunk = new std::string(bytes_, at_, std::min<std::size_t>(512, bytes_.size() - at_));
    at_ += chunk->size();
    if (!chunk->empty()) ++*more_calls_;
    return chunk;
  }

 private:
  std::string bytes_;
  std::size_t piece_;
  std::size_t at_ = 0;
  std::size_t* taken_;
  int* more_calls_;
};

// The peer's end after asking once: the channel answers with "head\n", the
// producer make() returns, "tail\n", and closes; over TCP the peer reads
// through a small receive buffer, so that the channel meets a full socket.
peer_socket fetch(event_loop& loop, bool over_unix, const std::function<producer*()>& make) {
  unix_path path;
  chat_server server(loop, [&](scripted_chat& c) {
    c.on_line = [&](scripted_chat& self, const std::string&) {
      self.send("head\n");
      self.send(make());
      self.send("tail\n");
      self.close_after_output();
    };
  });
  peer_socket peer;
  if (over_unix) {
    if (server.listen_unix(path.str())) peer = peer_socket::unix_socket(path.str());
  } else if (server.listen_tcp()) {
    peer = peer_socket::tcp("127.0.0.1", server.port(), 8192);
  }
  peer.write_some("get\n");
  EXPECT_TRUE(peer.read_to_end(loop));
  return peer;
}

TEST(FileRegion, SentByTheKernelExactlyAndInOrderAmongOtherOutput) {
  const std::string body = pattern(3 << 20, 11);
  temp_file file(body);
  ASSERT_GE(file.fd(), 0);
  for (const bool over_unix : {false, true}) {
    SCOPED_TRACE(over_unix ? "unix" : "tcp");
    event_loop loop;
    int more_calls = 0;
    // Bytes 1000 .. end: a region that starts inside the file.
    const peer_socket peer = fetch(loop, over_unix, [&] {
      return new region_producer(file.fd(), 1000, body.size() - 1000, &more_calls);
    });
    EXPECT_EQ(0, peer.error());
    EXPECT_TRUE(peer.received == "head\n" + body.substr(1000) + "tail\n")
        << peer.received.size() << " bytes";
    EXPECT_EQ(0, more_calls) << "the region went through more()";
  }
}

TEST(LentBytes, SentExactlyAndInOrderAmongOtherOutput) {
  const std::string body = pattern(3 << 20, 7);
  struct lend_case {
    const char* name;
    std::size_t piece;
    bool over_unix;
  };
  const lend_case cases[] = {
      {"tcp, 256 KiB views", std::size_t{256} * 1024, false},
      {"tcp, 100-byte views (gathered)", 100, false},
      {"unix, 1 MiB views", std::size_t{1} << 20, true},
  };
  for (const lend_case& c : cases) {
    SCOPED_TRACE(c.name);
    event_loop loop;
    std::size_t taken = 0;
    int more_calls = 0;
    const peer_socket peer = fetch(loop, c.over_unix, [&] {
      return new lending_producer(body, c.piece, &taken, &more_calls);
    });
    EXPECT_EQ(0, peer.error());
    EXPECT_TRUE(peer.received == "head\n" + body + "tail\n") << peer.received.size() << " bytes";
    EXPECT_EQ(body.size(), taken);
    EXPECT_EQ(0, more_calls) << "lent bytes went through more()";
  }
}

TEST(FileRegion, AFileShorterThanPromisedFailsTheConnection) {
  temp_file file(pattern(10000, 3));
  event_loop loop;
  int more_calls = 0;
  chat_server server(loop, [&](scripted_chat& c) {
    c.on_line = [&](scripted_chat& self, const std::string&) {
      self.send(new region_producer(file.fd(), 0, 50000, &more_calls));
      self.close_after_output();
    };
  });
  ASSERT_TRUE(server.listen_tcp());
  peer_socket peer = peer_socket::tcp("127.0.0.1", server.port());
  peer.write_some("get\n");
  ASSERT_TRUE(peer.read_to_end(loop));
  EXPECT_EQ(ECONNRESET, peer.error()) << peer.received.size() << " bytes, then a clean end";
}

}  // namespace
