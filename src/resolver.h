// Name lookups off the loops' threads. getaddrinfo() blocks, for as long as
// the system's resolver takes (seconds, for a name server that does not
// answer), so a connect() to a name hands the lookup to one of the threads
// the library keeps for the purpose; the result comes back to the loop as a
// posted function. The threads run getaddrinfo() itself (through
// socket_ops::resolve(), so the resolver tests replace is the one used), and
// with it /etc/hosts, nsswitch.conf and the system's resolver settings,
// exactly as a blocking program would. Internal.
//
// Threads: the resolver threads start when lookups wait and none is idle (at
// most kMaxThreads), and end after kIdleExit without work. They are detached
// and touch only the requests and the loops' post queues, which are shared
// pointers, so a loop may be destroyed, or the program may exit, while a
// lookup runs: its result is then dropped.
#ifndef ASYNCHAT_SRC_RESOLVER_H_
#define ASYNCHAT_SRC_RESOLVER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "socket_ops.h"

namespace asynchat::detail {

class connection;
class post_queue;

// One lookup. host, port, reply_to and deliver are set before submit() and
// then only read; the resolver thread writes result before it posts
// deliver(request) to reply_to, which makes result visible to the loop's
// thread. owner is read and cleared on the loop's thread only: a connection
// that gives up on its lookup clears it, and the delivery then does nothing.
struct lookup_request {
  std::string host;
  std::uint16_t port = 0;
  std::shared_ptr<post_queue> reply_to;
  // Runs on the loop's thread with the result; the connection's own.
  void (*deliver)(lookup_request&) = nullptr;
  // Set with owner cleared: a lookup not yet started is skipped.
  std::atomic<bool> cancelled{false};
  socket_ops::lookup result;
  connection* owner = nullptr;
};

namespace resolver {

// Lookups that run at once; more wait for a thread. A thread blocked in
// getaddrinfo() costs its stack's touched pages (tens of KiB) and nothing
// else, so the pool is sized for bursts of slow lookups (a name server that
// takes its time answers hundreds of names at once), not for the cores.
constexpr unsigned kMaxThreads = 128;
constexpr std::chrono::seconds kIdleExit{10};

// Queues req for a resolver thread.
void submit(std::shared_ptr<lookup_request> req);
// Lookups whose delivery was posted or dropped, since the program started
// (for tests that wait for a lookup to be over).
std::uint64_t finished();

}  // namespace resolver
}  // namespace asynchat::detail

#endif  // ASYNCHAT_SRC_RESOLVER_H_
