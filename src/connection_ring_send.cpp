// Ring sends: a connection's plaintext output handed to its loop's poller
// (loop_port::send_socket()) instead of written with send(2), on a backend
// that sends (io_uring with ASYNCHAT_RING_SEND=on). One send per socket at a
// time: the poller owns its bytes until the kernel's last completion, so
// nothing here touches them meanwhile, and what send() accepts in the
// meantime gathers behind it. Its end (the bytes the kernel took, or the
// error that stopped it) comes back as kWritable and is taken by
// settle_send() at the start of the next turn; every path that writes with
// send(2) or lets the socket go (close, release, leaving the loop, TLS,
// sendfile) ends it first, synchronously, so that bytes leave in order.
#include <algorithm>
#include <cerrno>
#include <string>

#include "connection.h"

namespace asynchat::detail {

bool connection::ring_flush() {
  settle_send(false);
  if (sending_ == 0 && !output_.empty() && state_.error() == 0) {
    start_ring_send(output_.take_rest());
  }
  return !has_pending_output();
}

void connection::start_ring_send(std::string bytes) {
  sending_ = bytes.size();
  port_->send_socket(state_.fd(), std::move(bytes));
  // Outside a turn nothing else asks the loop to watch for the send's end.
  if (!output_.gathering()) mark_due();
}

int connection::settle_send(bool stop, bool record) {
  if (sending_ == 0 || port_ == nullptr) return 0;
  std::size_t taken = 0;
  int error = 0;
  std::string unsent;
  if (!port_->send_ended(state_.fd(), stop, &taken, &error, &unsent)) {
    if (!stop) return 0;
    // The send could not be stopped: the kernel may still send its bytes,
    // so none may follow them.
    error = ETIMEDOUT;
  }
  wire_written_ += taken;
  if (error != 0 && record) {
    // Counted until recorded: bytes the peer will not get mean a reset.
    sending_ -= std::min(sending_, taken);
    record_error(error);
  }
  sending_ = 0;
  if (error == 0 && !unsent.empty()) output_.put_back(unsent);
  return error;
}

}  // namespace asynchat::detail
