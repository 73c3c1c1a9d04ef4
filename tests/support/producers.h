// Producers for tests of a channel's output queue: one whose life a test can
// follow, and one that queues megabytes in a few large chunks.
#ifndef ASYNCHAT_TESTS_SUPPORT_PRODUCERS_H_
#define ASYNCHAT_TESTS_SUPPORT_PRODUCERS_H_

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "asynchat/asynchat.h"

namespace test_support {

// What a scripted_producer did. It lives in the test, so it can still be read
// after the channel has deleted the producer.
struct producer_tally {
  int more_calls = 0;
  // more() calls after it had returned an empty string; the channel must
  // never make one.
  int calls_after_dry = 0;
  int deletions = 0;
};

// Hands out the given chunks (each non-empty) in order, then empty strings,
// counting into a tally; bytes_left() is exact. Setting throw_next makes the
// next more() throw before it hands out anything.
class scripted_producer : public producer {
 public:
  scripted_producer(std::vector<std::string> chunks, producer_tally* tally)
      : chunks_(std::move(chunks)), tally_(tally) {
    for (const std::string& c : chunks_) left_ += c.size();
  }
  ~scripted_producer() override { ++tally_->deletions; }
  std::size_t bytes_left() const override { return left_; }

  std::string* more() override {
    ++tally_->more_calls;
    if (dry_) ++tally_->calls_after_dry;
    if (throw_next) {
      throw_next = false;
      throw std::runtime_error("scripted_producer: more() failed");
    }
    if (next_ == chunks_.size()) {
      dry_ = true;
      return new std::string;
    }
    left_ -= chunks_[next_].size();
    return new std::string(chunks_[next_++]);
  }

  bool throw_next = false;

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
  std::size_t left_ = 0;
  bool dry_ = false;
  producer_tally* tally_;
};

// Hands out a string in large slices, so that a test can queue megabytes
// without the cost of many small chunks.
class slice_producer : public producer {
 public:
  explicit slice_producer(std::string data, std::size_t slice = 64 * 1024)
      : data_(std::move(data)), slice_(slice) {}
  std::string* more() override {
    auto* out = new std::string(data_, pos_, std::min(slice_, data_.size() - pos_));
    pos_ += out->size();
    return out;
  }

 private:
  std::string data_;
  std::size_t slice_;
  std::size_t pos_ = 0;
};

}  // namespace test_support

#endif  // ASYNCHAT_TESTS_SUPPORT_PRODUCERS_H_
