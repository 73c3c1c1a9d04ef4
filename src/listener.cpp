#include "asynchat/listener.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include "asynchat/event_loop.h"
#include "channel_factory.h"
#include "report.h"
#include "socket_ops.h"

namespace asynchat {

namespace detail {

std::unique_ptr<dispatcher> run_factory(const std::function<std::unique_ptr<dispatcher>()>& make,
                                        int fd) {
  // A factory may run another (a channel that accepts by hand): an outer
  // descriptor is fresh again once this one's fate is known.
  int outer = socket_ops::mark_fresh(fd);
  if (outer == fd) outer = -1;
  std::unique_ptr<dispatcher> channel;
  try {
    channel = make();
  } catch (const std::exception& e) {
    detail::report_line("asynchat: listener: fd " + std::to_string(fd) +
                        ": channel not made: " + e.what());
  } catch (...) {
    detail::report_line("asynchat: listener: fd " + std::to_string(fd) +
                        ": channel not made: unknown exception");
  }
  const bool taken = !socket_ops::still_fresh(fd);
  socket_ops::mark_fresh(outer);
  // Nobody took the descriptor: it is closed here, once.
  if (!channel && !taken) ::close(fd);
  return channel;
}

}  // namespace detail

listener::listener(factory make) : make_(std::move(make)) {}

void listener::handle_accept() {
  for (int fd = accept(); fd >= 0; fd = accept()) {
    ++accepted_;
    hand_over(fd);
  }
}

void listener::hand_over(int fd) {
  std::unique_ptr<dispatcher> channel = make_channel(fd);
  // Without a loop the channel is destroyed on return.
  if (channel && loop() != nullptr) loop()->add(std::move(channel));
}

std::unique_ptr<dispatcher> listener::make_channel(int fd) {
  // An empty make_ gives nullptr, so run_factory closes fd unless it was taken.
  return detail::run_factory(
      [this, fd]() -> std::unique_ptr<dispatcher> { return make_ ? make_(fd) : nullptr; }, fd);
}

}  // namespace asynchat
