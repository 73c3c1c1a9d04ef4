// The marker async_chat::start_tls() queues behind the output that still
// goes out in plaintext. refill_buffer() recognises it when it reaches the
// head of the queue: everything queued before it has then been accepted by
// dispatcher::send() except what waits in ac_out_buffer, and the output
// switches to TLS once that much more has been accepted. The marker itself
// does nothing; more() hands out nothing. Internal.
#ifndef ASYNCHAT_SRC_CHAT_TLS_SWITCH_H_
#define ASYNCHAT_SRC_CHAT_TLS_SWITCH_H_

#include <string>

#include "asynchat/asynchat.h"

namespace asynchat {

class async_chat::tls_switch final : public producer {
 public:
  std::string* more() override { return new std::string; }
  std::size_t bytes_left() const override { return 0; }
};

}  // namespace asynchat

#endif  // ASYNCHAT_SRC_CHAT_TLS_SWITCH_H_
