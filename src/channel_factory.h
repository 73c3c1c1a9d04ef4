// Running a channel factory on an accepted descriptor (listener.h,
// workers.h) with one owner for the descriptor whatever the factory does:
// a dispatcher constructed on it takes it over (and closes it if it is
// destroyed again, the factory having thrown or dropped it), and the caller
// closes it when no dispatcher did. Whether one did is the socket layer's
// to say: the descriptor is fresh (socket_ops::still_fresh()) until a
// dispatcher adopts it. Internal.
#ifndef ASYNCHAT_SRC_CHANNEL_FACTORY_H_
#define ASYNCHAT_SRC_CHANNEL_FACTORY_H_

#include <functional>
#include <memory>

#include "asynchat/dispatcher.h"

namespace asynchat::detail {

// Calls make() for fd. An exception is reported on standard error with fd
// and dropped; nullptr then, and when make() returned none.
std::unique_ptr<dispatcher> run_factory(const std::function<std::unique_ptr<dispatcher>()>& make,
                                        int fd);

}  // namespace asynchat::detail

#endif  // ASYNCHAT_SRC_CHANNEL_FACTORY_H_
