/*
 * Serves sessions from one epoll instance. add() registers a session and starts it, run() waits
 * for events and hands each to dispatch(), and sync() then matches the epoll interest to what the
 * session now wants. Epoll holds plain session pointers, so a session must outlive its
 * registration. error_ keeps the first failure and is not reset, so later runs return false as
 * well.
 */
#include "loop.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "net.hpp"

namespace loadgen {

namespace {
constexpr std::size_t kScratch = 256 * 1024;  // big reads keep the client off the critical path
constexpr int kMaxEvents = 512;
}  // namespace

Loop::Loop() : ep_(epoll_create1(EPOLL_CLOEXEC)), scratch_(kScratch) {
  if (ep_ < 0) throw std::runtime_error(std::string("epoll_create1: ") + std::strerror(errno));
}

Loop::~Loop() {
  close(ep_);
}

void Loop::add(Session* s) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = s;
  if (epoll_ctl(ep_, EPOLL_CTL_ADD, s->fd(), &ev) != 0)
    throw std::runtime_error(std::string("epoll_ctl: ") + std::strerror(errno));
  s->registered = EPOLLIN;
  // start() may already close the session, so registered is set before it and sync() follows to
  // undo the registration.
  s->start();
  sync(s);
}

// Level-triggered: EPOLLOUT is only asked for while output is pending, or
// the loop would spin on an always-writable socket.
void Loop::sync(Session* s) {
  if (s->closed()) {
    if (s->registered != 0) epoll_ctl(ep_, EPOLL_CTL_DEL, s->fd(), nullptr);
    s->registered = 0;
    return;
  }
  uint32_t want = EPOLLIN | (s->wants_write() ? EPOLLOUT : 0u);
  if (want == s->registered) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.ptr = s;
  epoll_ctl(ep_, EPOLL_CTL_MOD, s->fd(), &ev);
  s->registered = want;
}

void Loop::dispatch(Session* s, uint32_t events) {
  if (s->registered == 0) return;  // closed earlier in this batch
  bool was_settled = s->settled();
  // Errors and hang-ups take the read path too, so the session learns of them from its read.
  if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) s->on_readable(scratch_.data(), scratch_.size());
  if ((events & EPOLLOUT) && !s->closed()) s->on_writable();
  // Comparing before and after counts a session down once, on the event that settles it.
  if (s->tracked && !was_settled && s->settled()) unsettled_--;
  if (s->failed() && error_.empty()) error_ = s->error();
  sync(s);
}

bool Loop::run(const std::vector<Session*>& group, double deadline) {
  unsettled_ = 0;
  for (Session* s : group) {
    s->tracked = true;
    if (!s->settled()) unsettled_++;
    if (s->failed() && error_.empty()) error_ = s->error();
  }
  epoll_event events[kMaxEvents];
  while (unsettled_ > 0 && error_.empty()) {
    double left = deadline - now_seconds();
    if (left <= 0) {
      error_ = "timed out";
      break;
    }
    // Waits at most 101 ms per turn. The added 1 keeps a remainder such as 0.4 ms from becoming a
    // zero timeout that spins.
    int ms = static_cast<int>(std::min(left, 0.1) * 1000) + 1;
    int n = epoll_wait(ep_, events, kMaxEvents, ms);
    if (n < 0 && errno != EINTR) error_ = std::string("epoll_wait: ") + std::strerror(errno);
    for (int i = 0; i < n; i++)
      dispatch(static_cast<Session*>(events[i].data.ptr), events[i].events);
  }
  for (Session* s : group) s->tracked = false;
  return error_.empty();
}

}  // namespace loadgen
