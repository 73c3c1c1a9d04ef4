// Single-threaded level-triggered epoll loop over Sessions.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "session.hpp"

namespace loadgen {

class Loop {
 public:
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void add(Session* s);  // starts it and registers its fd

  // Runs until every session in group is settled, any registered session
  // fails, or the deadline (monotonic seconds) passes. Sessions outside the
  // group keep being served, so idle connections that break are noticed.
  // Returns false on failure or timeout, with a reason in error().
  bool run(const std::vector<Session*>& group, double deadline);
  const std::string& error() const { return error_; }

 private:
  void dispatch(Session* s, uint32_t events);
  void sync(Session* s);

  int ep_;
  std::vector<char> scratch_;
  std::size_t unsettled_ = 0;
  std::string error_;
};

}  // namespace loadgen
