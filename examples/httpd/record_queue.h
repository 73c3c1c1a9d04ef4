// record_queue: a connection's response records, oldest first, as a
// circular singly linked list reached through its last node. Records never
// move (file responses hold pointers to theirs), and an empty queue is one
// null pointer, so that a keep-alive connection waiting for its next
// request pays eight bytes for it.
#ifndef ASYNCHAT_EXAMPLES_HTTPD_RECORD_QUEUE_H_
#define ASYNCHAT_EXAMPLES_HTTPD_RECORD_QUEUE_H_

#include <cstddef>

#include "access_log.h"

namespace httpd {

class record_queue {
 public:
  record_queue() = default;
  ~record_queue() { clear(); }
  record_queue(const record_queue&) = delete;
  record_queue& operator=(const record_queue&) = delete;

  bool empty() const { return last_ == nullptr; }
  // Counted by walking: a connection holds few (see kMaxQueuedResponses).
  std::size_t size() const {
    if (last_ == nullptr) return 0;
    std::size_t n = 1;
    for (const node* at = last_->next; at != last_; at = at->next) ++n;
    return n;
  }
  response_record& front() { return last_->next->record; }
  // A new record after the others; valid until it is popped.
  response_record& emplace_back() {
    node* added = new node;
    added->next = last_ == nullptr ? added : last_->next;
    if (last_ != nullptr) last_->next = added;
    last_ = added;
    return added->record;
  }
  void pop_front() {
    node* first = last_->next;
    if (first == last_) {
      last_ = nullptr;
    } else {
      last_->next = first->next;
    }
    delete first;
  }
  void clear() {
    while (!empty()) pop_front();
  }

  // The bytes one record costs on the heap.
  static constexpr std::size_t record_bytes();

 private:
  struct node {
    response_record record;
    node* next = nullptr;
  };
  node* last_ = nullptr;
};

constexpr std::size_t record_queue::record_bytes() {
  return sizeof(node);
}

}  // namespace httpd

#endif  // ASYNCHAT_EXAMPLES_HTTPD_RECORD_QUEUE_H_
