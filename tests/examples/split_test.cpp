// The examples' own channels against every way the network can split their
// input: echo_channel and the httpd example's http_channel must answer the
// same bytes, and close or not, whether a request arrives whole or in pieces.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "asynchat/testing.h"
#include "echo_channel.h"
#include "fs_path.h"
#include "http_channel.h"
#include "http_server.h"

namespace {

using asynchat::testing::check_splits;
using asynchat::testing::split_options;
using asynchat::testing::split_result;

struct exchange {
  const char* name;
  std::string input;
  std::string reply;  // echo: the whole reply; httpd: the status codes in order
  bool closed;
  bool end_of_stream = false;
};

TEST(EchoSplits, RepliesDoNotDependOnHowLinesArrive) {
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
    const split_result r = check_splits<echo_channel>(
        c.input, [](int fd) { return std::make_unique<echo_channel>(fd); }, nullptr, options);
    EXPECT_TRUE(r.ok) << r.describe();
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
    std::ofstream(path_ + "/index.html") << "<p>hi</p>\n";
    std::ofstream(path_ + "/a.txt") << "some text\n";
  }
  ~served_dir() {
    ::unlink((path_ + "/index.html").c_str());
    ::unlink((path_ + "/a.txt").c_str());
    ::rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The Date field changes every second, and runs may straddle one.
std::string without_dates(const std::string& written) {
  static const std::regex date("\r\nDate: [^\r]*");
  return std::regex_replace(written, date, "\r\nDate: -");
}

// "200 404" for the responses in written.
std::string status_codes(const std::string& written) {
  static const std::regex status_line("HTTP/1\\.1 ([0-9]{3}) ");
  std::string out;
  for (std::sregex_iterator it(written.begin(), written.end(), status_line), end; it != end; ++it) {
    out += (out.empty() ? "" : " ") + (*it)[1].str();
  }
  return out;
}

TEST(HttpdSplits, ResponsesDoNotDependOnHowRequestsArrive) {
  served_dir dir;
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
      {"missing_host", "GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n", "400", true},
      {"not_found_then_post",
       "GET /nope HTTP/1.1\r\nHost: x\r\n\r\nPOST / HTTP/1.1\r\nHost: x\r\n\r\n", "404 405", false},
      {"bare_lf_and_crlf_mixed", "GET / HTTP/1.1\nHost: x\r\n\r\n", "200", false},
      {"bare_lf_pipelined", "GET / HTTP/1.1\nHost: x\n\nHEAD /a.txt HTTP/1.0\n\n", "200 200", true},
      {"bare_cr", "GET / HTTP/1.1\rHost: x\r\n\r\n", "400", true},
      {"too_many_blank_lines", "\r\n\n\r\n\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", "400", true},
  };
  for (const exchange& c : cases) {
    SCOPED_TRACE(c.name);
    split_options options;
    options.normalize_output = without_dates;
    const split_result r = check_splits<httpd::http_channel>(
        c.input, [&context](int fd) { return std::make_unique<httpd::http_channel>(fd, context); },
        nullptr, options);
    EXPECT_TRUE(r.ok) << r.describe();
    EXPECT_EQ(c.reply, status_codes(r.whole.written));
    EXPECT_EQ(c.closed, r.whole.closed);
  }
}

}  // namespace
