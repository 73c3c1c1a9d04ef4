// SIGINT and SIGTERM as a loop's stop request. The handler only counts the
// signal and wakes the poller of every enrolled loop (poller::wake() is
// async-signal-safe); each loop notices the count change after its wait.
// Internal.
#ifndef ASYNCHAT_SRC_SIGNALS_H_
#define ASYNCHAT_SRC_SIGNALS_H_

namespace asynchat::detail {
class poller;
}  // namespace asynchat::detail

namespace asynchat::detail::stop_signals {

// Installs the handlers (once per process) and enrols p. Returns the number
// of signals seen so far, for comparing with count() later.
unsigned enrol(poller& p);
// After this returns no handler touches p any more: p may be destroyed.
void leave(poller& p);
unsigned count();

}  // namespace asynchat::detail::stop_signals

#endif  // ASYNCHAT_SRC_SIGNALS_H_
