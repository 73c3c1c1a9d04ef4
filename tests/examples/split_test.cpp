// The examples' own channels against every way the network can split their
// input: echo_channel, the httpd example's http_channel and the kv example's
// server and client channels must answer the same bytes, and close or not,
// whether a request arrives whole or in pieces.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "asynchat/testing.h"
#include "echo_channel.h"
#include "fs_path.h"
#include "http_channel.h"
#include "http_server.h"
#include "kv_channel.h"

namespace {

using namespace std::string_literals;
using asynchat::testing::check_splits;
using asynchat::testing::split_options;
using asynchat::testing::split_result;

// Both the echo and the httpd tables fill this in by position, so the order of the fields matters,
// and a new field belongs at the end with a default.
struct exchange {
  const char* name;
  std::string input;
  std::string reply;  // echo: the whole reply; httpd: the status codes in order
  bool closed;
  bool end_of_stream = false;
};

TEST(EchoSplits, RepliesDoNotDependOnHowLinesArrive) {
  // A lone CR is not a line end, so "a\rb\r\r\n" comes back as one line. After QUIT nothing more
  // is answered: "ignored" leaves no trace in the reply. A last line without LF is still echoed
  // once the stream ends.
  const std::vector<exchange> cases = {
      {"lf_and_crlf", "hello\nworld\r\n\n", "hello\nworld\r\n\n", false},
      {"bare_cr_inside", "a\rb\r\r\n", "a\rb\r\r\n", false},
      {"quit_ignores_the_rest", "a\nQUIT\r\nignored\n", "a\nbye\r\n", true},
      {"unfinished_line_at_end", "one\ntwo", "one\ntwo", true, true},
  };
  for (const exchange& c : cases) {
    SCOPED_TRACE(c.name);
    split_options options;
    options.end_of_stream = c.end_of_stream;
    // The factory makes a new channel for the descriptor it is given, so no parsing state passes
    // from one run to another. The null argument is the place of the observer that the kv client
    // test supplies.
    const split_result r = check_splits<echo_channel>(
        c.input, [](int fd) { return std::make_unique<echo_channel>(fd); }, nullptr, options);
    EXPECT_TRUE(r.ok) << r.describe();
    // Agreement between the runs is not enough, since they could all give the same wrong answer,
    // so the unsplit run is also held to the table.
    EXPECT_EQ(c.reply, r.whole.written);
    EXPECT_EQ(c.closed, r.whole.closed);
  }
}

// A served directory of its own, removed afterwards.
class served_dir {
 public:
  served_dir() {
    char pattern[] = "/tmp/asynchat-split-XXXXXX";
    path_ = ::mkdtemp(pattern);
    write("index.html", "<p>hi</p>\n");
    write("a.txt", "some text\n");
  }
  ~served_dir() {
    for (const std::string& name : names_) ::unlink((path_ + "/" + name).c_str());
    ::rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }
  void write(const std::string& name, const std::string& content) {
    std::ofstream(path_ + "/" + name) << content;
    names_.push_back(name);
  }

 private:
  std::string path_;
  std::vector<std::string> names_;
};

// The Date field changes every second, and runs may straddle one.
std::string without_dates(const std::string& written) {
  // The match stops before the CR, so only the value is replaced. The field itself stays, and a
  // run that lacked it would still differ.
  static const std::regex date("\r\nDate: [^\r]*");
  return std::regex_replace(written, date, "\r\nDate: -");
}

// "200 404" for the responses in written.
std::string status_codes(const std::string& written) {
  static const std::regex status_line("HTTP/1\\.1 ([0-9]{3}) ");
  std::string out;
  for (std::sregex_iterator it(written.begin(), written.end(), status_line), end; it != end; ++it) {
    // The space goes before every code but the first: 404 then 405 gives "404 405".
    out += (out.empty() ? "" : " ") + (*it)[1].str();
  }
  return out;
}

// Also: between requests a connection kept alive holds no buffer, whatever
// its last requests and responses needed.
TEST(HttpdSplits, ResponsesDoNotDependOnHowRequestsArrive) {
  served_dir dir;
  dir.write("small.txt", std::string(1024, 's'));
  dir.write("large.txt", std::string(std::size_t{100} * 1024, 'l'));
  httpd::server_config config;
  config.root = httpd::canonical_root(dir.path());
  config.quiet = true;
  httpd::server_context context(config);
  const std::vector<exchange> cases = {
      {"get", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "200", false},
      {"pipelined_then_close",
       "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\nHEAD / HTTP/1.1\r\nHost: x\r\nConnection: "
       "close\r\n\r\n",
       "200 200", true},
      {"blank_lines_between", "\r\n\r\nGET /a.txt HTTP/1.0\r\n\r\n", "200", true},
      {"blank_line_before_a_keep_alive_request", "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", "200",
       false},
      {"blank_lines_alone", "\r\n\n", "", false},
      {"missing_host", "GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n", "400", true},
      {"not_found_then_post",
       "GET /nope HTTP/1.1\r\nHost: x\r\n\r\nPOST / HTTP/1.1\r\nHost: x\r\n\r\n", "404 405", false},
      {"bare_lf_and_crlf_mixed", "GET / HTTP/1.1\nHost: x\r\n\r\n", "200", false},
      {"bare_lf_pipelined", "GET / HTTP/1.1\nHost: x\n\nHEAD /a.txt HTTP/1.0\n\n", "200 200", true},
      {"bare_cr", "GET / HTTP/1.1\rHost: x\r\n\r\n", "400", true},
      {"too_many_blank_lines", "\r\n\n\r\n\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", "400", true},
      {"file_of_1_kib", "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n", "200", false},
      {"file_of_100_kib_after_one_of_1_kib",
       "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\nGET /large.txt HTTP/1.1\r\nHost: x\r\n\r\n",
       "200 200", false},
      {"long_head",
       "GET /small.txt HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(3000, 'p') + "\r\n\r\n", "200",
       false},
  };
  for (const exchange& c : cases) {
    SCOPED_TRACE(c.name);
    split_options options;
    options.normalize_output = without_dates;
    const split_result r = check_splits<httpd::http_channel>(
        c.input, [&context](int fd) { return std::make_unique<httpd::http_channel>(fd, context); },
        [](httpd::http_channel& ch) { return std::to_string(ch.held_between_requests()); },
        options);
    EXPECT_TRUE(r.ok) << r.describe();
    EXPECT_EQ(c.reply, status_codes(r.whole.written));
    EXPECT_EQ(c.closed, r.whole.closed);
    if (!c.closed) {
      EXPECT_EQ("0", r.whole.observed);
    }
  }
}

struct kv_exchange {
  const char* name;
  std::string input;
  std::string reply;
  bool closed;
  // A row that sets end_of_stream must spell out both limits first, as client_gone_in_a_value
  // does.
  std::size_t max_value = 1024;
  std::size_t max_memory = 1024;
  bool end_of_stream = false;
};

// What a key of one byte with a value of up to 15 costs the store.
constexpr std::size_t kv_entry = kv::store::entry_bytes(1, kv::reserved_capacity(0));

TEST(KvSplits, ServerRepliesDoNotDependOnHowCommandsAndValuesArrive) {
  const std::vector<kv_exchange> cases = {
      {"binary_value_then_get_and_del",
       "SET k 7\r\na\r\n\0b\r\n\r\nGET k\r\nGET x\r\nDEL k\r\nDEL k\r\nQUIT\r\nGET k\r\n"s,
       "+OK\r\n$7\r\na\r\n\0b\r\n\r\n$-1\r\n:1\r\n:0\r\n+bye\r\n"s, true},
      {"empty_value", "SET e 0\r\n\r\nGET e\r\n", "+OK\r\n$0\r\n\r\n", false},
      {"value_of_crlf_only", "SET c 4\r\n\r\n\r\n\r\nGET c\r\n", "+OK\r\n$4\r\n\r\n\r\n\r\n",
       false},
      {"bad_key_skips_its_value", "SET a\001b 2\r\nhi\r\nGET a\001b\r\nQUIT\r\n",
       "-ERR bad key\r\n-ERR bad key\r\n+bye\r\n", true},
      {"bad_length_ends_the_connection", "SET k 5x\r\nhello\r\nGET k\r\n", "-ERR bad length\r\n",
       true},
      {"too_large_ends_the_connection", "SET k 5\r\nhello\r\nGET k\r\n", "-ERR value too large\r\n",
       true, 4},
      {"wrong_length_is_found_at_the_crlf", "SET k 3\r\nabcd\r\nGET k\r\n",
       "-ERR value not followed by CRLF\r\n", true},
      // Room for one entry with a short value, and 8 bytes more: the second
      // SET is refused at its line, and its value (which reads like a
      // command) skipped, whole or in pieces.
      {"out_of_memory_skips_the_value", "SET a 4\r\nxxxx\r\nSET b 7\r\nGET a\r\n\r\nGET b\r\n",
       "+OK\r\n-ERR out of memory: the value needs " + std::to_string(kv_entry) +
           " bytes, 8 are free\r\n$-1\r\n",
       false, 1024, kv_entry + 8},
      {"client_gone_in_a_value", "SET k 9\r\nabc", "", true, 1024, 1024, true},
  };
  for (const kv_exchange& c : cases) {
    SCOPED_TRACE(c.name);
    kv::store data(c.max_memory);
    kv::server_limits limits;
    limits.max_value = c.max_value;
    split_options options;
    options.end_of_stream = c.end_of_stream;
    const split_result r = check_splits<kv::server_channel>(
        c.input,
        [&data, &limits](int fd) {
          data.clear();  // every run starts from an empty store
          return std::make_unique<kv::server_channel>(fd, data, limits);
        },
        nullptr, options);
    EXPECT_TRUE(r.ok) << r.describe();
    EXPECT_EQ(c.reply, r.whole.written);
    EXPECT_EQ(c.closed, r.whole.closed);
  }
}

TEST(KvSplits, ClientPrintsTheSameHoweverRepliesArrive) {
  struct client_case {
    const char* name;
    std::string replies;
    std::string printed;  // then " [done]", or " [error: why]"
  };
  // Five replies use up the four commands, so the first row ends as done; a single reply leaves
  // commands waiting, hence "[more]". The "ab" before the error shows that value bytes are printed
  // before their closing CRLF is checked.
  const std::vector<client_case> cases = {
      {"every_kind_of_reply", "+OK\r\n$7\r\na\r\n\0b\r\n\r\n$-1\r\n:1\r\n-ERR bad key\r\n"s,
       "+OK\na\r\n\0b\r\n\n(nil)\n:1\n-ERR bad key\n [done]"s},
      {"empty_value", "$0\r\n\r\n", "\n [more]"},
      {"value_without_its_crlf", "$2\r\nabc\r\n", "ab [error: value not followed by CRLF]"},
      {"not_a_reply", "+OK\r\n*3\r\n", "+OK\n [error: unexpected reply: *3]"},
  };
  // The commands: one is sent after each reply (the first would follow the
  // connect, which a socket pair has not), so the last reply leaves none.
  const std::vector<std::string> commands = {"GET a\r\n", "GET b\r\n", "DEL c\r\n", "GET d\r\n"};
  for (const client_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    kv::client_result result;
    std::size_t next = 0;
    const split_result r = check_splits<kv::client_channel>(
        c.replies,
        [&](int fd) {
          // The output, the result and the command index are shared by all runs of a case. Without
          // this reset a run would add to the text of the one before and start partway through the
          // commands.
          out.str("");
          result = {};
          next = 0;
          auto source = [&commands, &next](std::string* wire) {
            // False means there are no more commands, and wire is then left untouched.
            if (next == commands.size()) return false;
            *wire = commands[next++];
            return true;
          };
          return std::make_unique<kv::client_channel>(fd, source, out, result);
        },
        [&](kv::client_channel&) {
          // The error is tested first, so a failed client is reported as such even if it is also
          // marked finished.
          const std::string state = !result.error.empty() ? "error: " + result.error
                                    : result.finished     ? "done"
                                                          : "more";
          return out.str() + " [" + state + "]";
        });
    EXPECT_TRUE(r.ok) << r.describe();
    // What the client prints goes to out and not to the socket, so the expected text is compared
    // with the observer's string instead of the bytes written.
    EXPECT_EQ(c.printed, r.whole.observed);
  }
}

}  // namespace
