#include "http_server.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "asynchat/event_loop.h"
#include "asynchat/tls.h"
#include "http_channel.h"

namespace httpd {

server_context::server_context(server_config config)
    : config_(std::move(config)),
      log_(config_.quiet),
      files_(config_.root, config_.open_file_cache) {}

void server_context::start(asynchat::event_loop& loop) {
  log_.attach(&loop);
  if (config_.idle_timeout.count() <= 0) return;
  // A few sweeps per timeout: a connection is closed at most a quarter of the
  // timeout late, and an idle server wakes up rarely.
  const auto interval = std::clamp(config_.idle_timeout / 4, std::chrono::milliseconds{50},
                                   std::chrono::milliseconds{1000});
  loop.call_every(interval, [this] { sweep(); });
}

void server_context::enrol(http_channel* channel) {
  channel->registry_index_ = static_cast<std::uint32_t>(channels_.size());
  channels_.push_back(channel);
}

void server_context::leave(http_channel* channel) {
  http_channel* last = channels_.back();
  channels_[channel->registry_index_] = last;
  last->registry_index_ = channel->registry_index_;
  channels_.pop_back();
}

std::unique_ptr<head_under_way> server_context::take_head() {
  if (spare_head_) return std::move(spare_head_);
  return std::make_unique<head_under_way>();
}

void server_context::give_back(std::unique_ptr<head_under_way> head) {
  if (!head || spare_head_) return;
  head->text.clear();
  head->line_start = 0;
  head->begun = false;
  spare_head_ = std::move(head);
}

void server_context::sweep() {
  const auto now = http_channel::clock::now();
  // Closing does not destroy a channel at once (the loop does that at the end
  // of the iteration), but the victims are gathered first all the same, so
  // that the walk never depends on that.
  std::vector<http_channel*> expired;
  for (http_channel* channel : channels_) {
    if (channel->expired(now, config_.idle_timeout)) expired.push_back(channel);
  }
  for (http_channel* channel : expired) channel->close();
}

}  // namespace httpd
