#include "asynchat/listener.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include "asynchat/event_loop.h"
#include "channel_factory.h"
#include "report.h"

namespace asynchat {

namespace detail {

thread_local adopt_watch* t_adopt_watch = nullptr;

std::unique_ptr<dispatcher> run_factory(const std::function<std::unique_ptr<dispatcher>()>& make,
                                        int fd) {
  adopt_watch watch{fd, false};
  adopt_watch* const outer = std::exchange(t_adopt_watch, &watch);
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
  t_adopt_watch = outer;
  // Nobody took the descriptor: it is closed here, once.
  if (!channel && !watch.taken) ::close(fd);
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
  if (channel && loop() != nullptr) loop()->add(std::move(channel));
}

std::unique_ptr<dispatcher> listener::make_channel(int fd) {
  return detail::run_factory(
      [this, fd]() -> std::unique_ptr<dispatcher> { return make_ ? make_(fd) : nullptr; }, fd);
}

}  // namespace asynchat
