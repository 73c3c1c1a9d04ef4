// resp_channel: one connection to a Redis server, as an async_chat that
// writes commands and reads replies (resp.h) with the channel's own framing:
// "\r\n" for header lines, expect_bytes() for bulk bodies.
//
// It reports to an events object what happened on its connection: connected,
// each whole reply in the order it came, and, once, that the connection is
// over and why (the server closed it, a socket error, a reply that broke the
// protocol or a bound). After that report, or after detach(), it reports
// nothing more: input still buffered behind a bad reply is never parsed.
//
// Ownership: whoever made it (redis_link keeps one per connection). The
// events object is not owned and must outlive the channel or be detached
// first. A channel that failed is closed (reset, since nothing it still holds
// will be answered) but not destroyed: its owner destroys it later, never
// from inside one of its callbacks.
//
// Threads: its loop's thread only, like every channel. The events are called
// from inside the channel's handlers; they may send() on it, detach() it and
// close it, but must not destroy it.
#ifndef ASYNCHAT_EXAMPLES_COMMON_RESP_CHANNEL_H_
#define ASYNCHAT_EXAMPLES_COMMON_RESP_CHANNEL_H_

#include <string>

#include "asynchat/asynchat.h"
#include "resp.h"

namespace redis {

class resp_channel : public async_chat {
 public:
  class events {
   public:
    // The connect completed; commands may be sent.
    virtual void channel_connected() = 0;
    // One whole reply, in the order the server sent them.
    virtual void channel_reply(resp_value&& reply) = 0;
    // The connection is over; called once, the channel already closed.
    virtual void channel_failed(const std::string& why) = 0;

   protected:
    ~events() = default;
  };

  // A channel with no socket yet; connect() it.
  resp_channel(events* owner, const resp_limits& limits);
  // A channel on a connected socket, which it adopts.
  resp_channel(int fd, events* owner, const resp_limits& limits);

  // Stops every report from now on.
  void detach() { owner_ = nullptr; }
  // Ends the connection at once (a reset) and reports why, as for any other
  // failure; nothing if it already ended.
  void fail(const std::string& why);

  void handle_connect() override;
  void handle_close() override;
  void handle_error(int code) override;
  void collect_incoming_data(const std::string& data) override;
  void found_terminator() override;

 private:
  events* owner_;
  resp_parser parser_;
};

}  // namespace redis

#endif  // ASYNCHAT_EXAMPLES_COMMON_RESP_CHANNEL_H_
