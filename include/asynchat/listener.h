// listener: a listening dispatcher that turns every connection it accepts
// into a channel and hands it to its event loop, which owns the channel from
// then on. It replaces the accept loop each server would otherwise write:
//
//   event_loop loop;
//   auto* server = loop.add(std::make_unique<asynchat::listener>(
//       asynchat::listener::of<echo_channel>()));
//   server->listen("127.0.0.1", 7000);
//
// or, for a channel that takes more than its descriptor, a factory of one's
// own:
//
//   asynchat::listener server([&room](int fd) { return std::make_unique<member>(fd, room); });
//
// The factory runs on the loop's thread, inside handle_accept(), once per
// accepted descriptor, and the descriptor always ends up with one owner: a
// dispatcher constructed on it (or given it with set_socket()) takes it over,
// and the listener closes it when none did, whether the factory returned
// nullptr (which refuses the connection) or threw. An exception from the
// factory is reported on standard error with the descriptor and its text, and
// the listener goes on accepting (an exception escaping handle_accept() would
// make the loop close the listener).
//
// Threads: like any dispatcher, used from its loop's thread only.
#ifndef ASYNCHAT_LISTENER_H_
#define ASYNCHAT_LISTENER_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "asynchat/dispatcher.h"

namespace asynchat {

class ASYNCHAT_EXPORT listener : public dispatcher {
 public:
  using factory = std::function<std::unique_ptr<dispatcher>(int fd)>;

  explicit listener(factory make);

  // A factory that constructs Channel from the accepted descriptor followed
  // by copies of args (wrap shared state in std::ref to pass a reference).
  template <typename Channel, typename... Args>
  static factory of(Args... args) {
    return [args...](int fd) -> std::unique_ptr<dispatcher> {
      return std::make_unique<Channel>(fd, args...);
    };
  }

  // Accepts every pending connection and hands each one to hand_over().
  void handle_accept() override;
  // Connections accepted so far.
  std::uint64_t accepted() const { return accepted_; }

 protected:
  // What happens to an accepted descriptor: by default the factory makes the
  // channel and the listener's loop takes it (without a loop, the channel is
  // destroyed, which closes the connection). A class that hands connections
  // elsewhere, to other loops say, overrides this.
  virtual void hand_over(int fd);
  // Runs the factory, with the reporting and the closing described above;
  // nullptr when it refused, threw, or there is none.
  std::unique_ptr<dispatcher> make_channel(int fd);

 private:
  factory make_;
  std::uint64_t accepted_ = 0;
};

}  // namespace asynchat

#endif  // ASYNCHAT_LISTENER_H_
