// The loop's door for channels: registering and removing a dispatcher
// reaches its connection, which is the loop's member. Kept apart from
// event_loop.cpp so that the loop's front knows nothing of the dispatcher
// above it; only these three calls need to.
#include "asynchat/dispatcher.h"
#include "asynchat/event_loop.h"
#include "check.h"
#include "connection.h"
#include "loop_impl.h"

namespace asynchat {

void event_loop::add(dispatcher* d) {
  ASYNCHAT_CHECK_THREAD(*impl_, "event_loop::add() called from a thread other than the loop's");
  impl_->add(*d->conn_, detail::owned_channel(nullptr, nullptr));
}

void event_loop::add_owned(std::unique_ptr<dispatcher> d) {
  ASYNCHAT_CHECK_THREAD(*impl_, "event_loop::add() called from a thread other than the loop's");
  detail::connection& c = *d->conn_;
  impl_->add(
      c, detail::owned_channel(d.release(), [](void* p) { delete static_cast<dispatcher*>(p); }));
}

bool event_loop::remove(dispatcher* d) {
  ASYNCHAT_CHECK_THREAD(*impl_, "event_loop::remove() called from a thread other than the loop's");
  return impl_->remove(*d->conn_);
}

}  // namespace asynchat
