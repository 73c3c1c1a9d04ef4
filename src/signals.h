// SIGINT and SIGTERM as a loop's stop request. The handler only counts the
// signal and writes the eventfd of every enrolled loop, both
// async-signal-safe; each loop notices the count change after its wakeup.
// Internal.
#ifndef ASYNCHAT_SRC_SIGNALS_H_
#define ASYNCHAT_SRC_SIGNALS_H_

namespace asynchat::detail::stop_signals {

// Installs the handlers (once per process) and enrols wakeup_fd. Returns the
// number of signals seen so far, for comparing with count() later.
unsigned enrol(int wakeup_fd);
void leave(int wakeup_fd);
unsigned count();

}  // namespace asynchat::detail::stop_signals

#endif  // ASYNCHAT_SRC_SIGNALS_H_
