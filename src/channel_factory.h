// Running a channel factory on an accepted descriptor (listener.h,
// workers.h) with one owner for the descriptor whatever the factory does:
// a dispatcher constructed on it takes it over (and closes it if it is
// destroyed again, the factory having thrown or dropped it), and the caller
// closes it when no dispatcher did. The dispatcher's adopting constructor and
// set_socket() report to the watch of the running thread. Internal.
#ifndef ASYNCHAT_SRC_CHANNEL_FACTORY_H_
#define ASYNCHAT_SRC_CHANNEL_FACTORY_H_

#include <functional>
#include <memory>

#include "asynchat/dispatcher.h"

namespace asynchat::detail {

struct adopt_watch {
  int fd = -1;
  bool taken = false;
};
extern thread_local adopt_watch* t_adopt_watch;

inline void note_adopted(int fd) {
  if (t_adopt_watch != nullptr && t_adopt_watch->fd == fd) t_adopt_watch->taken = true;
}

// Calls make() for fd. An exception is reported on standard error with fd
// and dropped; nullptr then, and when make() returned none.
std::unique_ptr<dispatcher> run_factory(const std::function<std::unique_ptr<dispatcher>()>& make,
                                        int fd);

}  // namespace asynchat::detail

#endif  // ASYNCHAT_SRC_CHANNEL_FACTORY_H_
