/*
 * Connects the channel's framing to the parser: collected data goes in, and the step returned at
 * each terminator decides whether to wait for a line, count bytes, pass on a reply or fail. Socket
 * errors, a close by the server and bad input all end in fail().
 */
#include "resp_channel.h"

#include <cstring>

namespace redis {

resp_channel::resp_channel(events* owner, const resp_limits& limits)
    : owner_(owner), parser_(limits) {
  set_terminator("\r\n");
}

resp_channel::resp_channel(int fd, events* owner, const resp_limits& limits)
    : async_chat(fd), owner_(owner), parser_(limits) {
  set_terminator("\r\n");
}

void resp_channel::fail(const std::string& why) {
  events* const owner = owner_;
  // Cleared before the abort, so that a handler running during it finds no owner and cannot report
  // a second time; the saved pointer makes the one report.
  owner_ = nullptr;
  // The framing pass that called us would go on through what is buffered.
  ac_in_buffer.clear();
  expect_bytes(0);
  abort_connection();
  if (owner != nullptr) owner->channel_failed(why);
}

void resp_channel::handle_connect() {
  if (owner_ != nullptr) owner_->channel_connected();
}

void resp_channel::handle_close() {
  fail("the server closed the connection");
}

void resp_channel::handle_error(int code) {
  fail(error_text().empty() ? std::strerror(code) : error_text());
}

void resp_channel::collect_incoming_data(const std::string& data) {
  if (owner_ == nullptr) return;
  if (!parser_.collect(data)) fail(parser_.error());
}

void resp_channel::found_terminator() {
  if (owner_ == nullptr) return;
  switch (parser_.end_unit()) {
    case resp_parser::step::line:
      return;
    case resp_parser::step::count:
      expect_bytes(parser_.bytes_wanted());
      return;
    case resp_parser::step::reply:
      // The owner may detach inside this call, so owner_ is not used after it.
      owner_->channel_reply(parser_.take_reply());
      return;
    case resp_parser::step::failed:
      fail(parser_.error());
      return;
  }
}

}  // namespace redis
