// What the interposed functions (interpose.cpp) ask of the schedule
// (faultinject.cpp): whether this call fails, and which descriptors are the
// program's own. Internal to the shim.
#ifndef ASYNCHAT_TESTS_FAULTINJECT_SHIM_CORE_H_
#define ASYNCHAT_TESTS_FAULTINJECT_SHIM_CORE_H_

#include <cstddef>
#include <cstdint>

#include "faultinject.h"

namespace faultinject::detail {

// What a tracked descriptor is; calls are eligible only on the kind they
// apply to (see faultinject.h).
enum class fd_kind : std::uint8_t { none, socket, epoll, eventfd, file };

// Faults enabled on this thread and not paused.
bool active();
// Remembers fd as one of the program's own, if this thread is active.
void track(int fd, fd_kind kind);
void forget(int fd);
fd_kind kind_of(int fd);

// The outcome for one call: no fault, a failure with errno error, or a short
// transfer of len bytes.
struct verdict {
  enum { none, fail, shorten } what = none;
  int error = 0;
  std::size_t len = 0;
};
// Decides the call and counts it; eligible only when this thread is active
// and, unless need is fd_kind::none, fd is tracked as need. asked is the
// byte count asked for (0 where a short transfer means nothing). subject is
// the descriptor observers are told of, when it is not fd.
verdict decide(call c, int fd, fd_kind need, std::size_t asked, int subject = -2);

}  // namespace faultinject::detail

#endif  // ASYNCHAT_TESTS_FAULTINJECT_SHIM_CORE_H_
