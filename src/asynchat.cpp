#include "asynchat/asynchat.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <typeinfo>

#include "asynchat/tls.h"
#include "trace.h"

namespace asynchat {

const std::string async_chat::null_terminator;

// --- producers

simple_producer::simple_producer(const std::string& s) : data(s) {}

std::string* simple_producer::more() {
  const std::size_t chunk = 512;
  auto* out = new std::string(data, 0, std::min(chunk, data.size()));
  if (data.size() > chunk) {
    data.erase(0, chunk);
  } else {
    data.clear();
  }
  return out;
}

// --- the channel object

async_chat::async_chat() {
  set_backlog_probe(&async_chat::queued_bytes);
}

async_chat::async_chat(int fd) : dispatcher(fd) {
  set_backlog_probe(&async_chat::queued_bytes);
}

std::size_t async_chat::queued_bytes(const dispatcher& d) {
  const auto& self = static_cast<const async_chat&>(d);
  std::size_t total = self.ac_out_buffer.size();
  for (const producer* p : self.producer_fifo) {
    if (p == nullptr) continue;
    const std::size_t left = p->bytes_left();
    if (left != producer::kUnknown) total += left;
  }
  return total;
}

async_chat::~async_chat() {
  // Output queued and never written: closing the socket normally would end
  // the stream as if the reply were whole, so the connection is reset.
  const bool output_lost =
      !ac_out_buffer.empty() || std::any_of(producer_fifo.begin(), producer_fifo.end(),
                                            [](producer* p) { return p != nullptr; });
  if (output_lost && get_fd() >= 0) set_abort_on_close();
  // Queued producers belong to the channel; null entries are not producers.
  for (producer* p : producer_fifo) delete p;
}

bool async_chat::readable() {
  ASYNCHAT_TRACE("async_chat::readable() buffer.length(): %d",
                 static_cast<int>(ac_in_buffer.size()));
  return (connected || accepting) &&
         ac_in_buffer.size() < static_cast<std::size_t>(ac_in_buffer_size);
}

bool async_chat::writable() {
  return !ac_out_buffer.empty() || !producer_fifo.empty();
}

void async_chat::set_terminator(const std::string& t) {
  // A longer terminator could leave an overlap of 512 bytes or more buffered,
  // and a channel holding that much is never readable again.
  if (t.size() > static_cast<std::size_t>(ac_in_buffer_size)) {
    throw std::length_error("async_chat::set_terminator: terminator longer than 512 bytes");
  }
  terminator = t;
}

const std::string& async_chat::get_terminator() {
  return terminator;
}

void async_chat::collect_incoming_data(const std::string& /*data*/) {}

void async_chat::found_terminator() {}

// --- inbound framing

namespace {

// The offset of the first occurrence of term in buf, or npos. memchr finds the
// candidates; the rest of the terminator is compared in line, since a library
// call per candidate costs more than the compare for the usual 1 to 4 bytes.
// From this size on, a chunk handed to an empty output buffer is adopted
// rather than copied.
constexpr std::size_t kAdoptChunk = 4096;

std::size_t find_terminator(const char* begin, std::size_t size, const std::string& term) {
  const std::size_t len = term.size();
  if (len > size) return std::string::npos;
  const char* const last = begin + (size - len);
  const char* const t = term.data();
  for (const char* p = begin; p <= last; ++p) {
    p = static_cast<const char*>(std::memchr(p, t[0], static_cast<std::size_t>(last - p) + 1));
    if (p == nullptr) return std::string::npos;
    std::size_t i = 1;
    while (i < len && p[i] == t[i]) ++i;
    if (i == len) return static_cast<std::size_t>(p - begin);
  }
  return std::string::npos;
}

// The number of bytes at the end of the input that equal the first bytes of
// term, longest first; 0 when no tail of it can begin the terminator.
std::size_t overlap(const char* begin, std::size_t size, const std::string& term) {
  const char* const end = begin + size;
  for (std::size_t d = std::min(term.size(), size); d > 0; --d) {
    const char* const tail = end - d;
    std::size_t i = 0;
    while (i < d && tail[i] == term[i]) ++i;
    if (i == d) return d;
  }
  return 0;
}

// The read handler's piece string, one per thread, kept between calls so that
// a pass allocates nothing once it has grown. A read handler run from inside
// another channel's callback (a channel driving another by hand) finds it in
// use and works with its own.
struct pass_scratch {
  std::string piece;
  bool busy = false;
};
thread_local pass_scratch t_scratch;

class scratch_lease {
 public:
  scratch_lease() : scratch_(t_scratch.busy ? own_ : t_scratch) { scratch_.busy = true; }
  ~scratch_lease() { scratch_.busy = false; }
  scratch_lease(const scratch_lease&) = delete;
  scratch_lease& operator=(const scratch_lease&) = delete;
  std::string& piece() { return scratch_.piece; }

 private:
  pass_scratch own_;
  pass_scratch& scratch_;
};

void erase_front(std::string& buf, std::size_t count) {
  buf.erase(0, std::min(count, buf.size()));
}

}  // namespace

void async_chat::handle_read() {
  // Each pass fills the piece anew; it is leased only to keep its storage.
  scratch_lease lease;
  std::string& piece = lease.piece();
  if (in_place_ && ac_in_buffer.empty() && frame_in_place(piece)) return;
  // Up to 512 bytes, read straight into the input buffer's tail rather than
  // through a buffer of the handler's own. The buffer grows first, so that a
  // failure to grow leaves it as it was and the bytes unread.
  const std::size_t held = ac_in_buffer.size();
  ac_in_buffer.resize(held + ac_in_buffer_size);
  const int got = recv(&ac_in_buffer[held], ac_in_buffer_size, 0);
  ac_in_buffer.resize(held + static_cast<std::size_t>(std::max(got, 0)));
  if (got <= 0) return;
  frame_buffer(piece);
}

// The terminator is fetched once per pass and everything the pass needs of it
// (where it is, its length, the overlap) is taken before the pass's first
// callback runs, so a callback that changes it affects only the next pass,
// exactly as with a copy, without copying it for every line.
void async_chat::frame_buffer(std::string& piece) {
  while (!ac_in_buffer.empty()) {
    if (count_left_ > 0) {
      if (deliver_counted(piece)) continue;
      return;
    }
    const std::string& term = get_terminator();
    if (term == null_terminator) {
      collect_incoming_data(ac_in_buffer);
      ac_in_buffer.clear();
      return;
    }
    const std::size_t found = find_terminator(ac_in_buffer.data(), ac_in_buffer.size(), term);
    if (found != std::string::npos) {
      const std::size_t consumed = found + term.size();
      piece.assign(ac_in_buffer, 0, found);
      collect_incoming_data(piece);
      erase_front(ac_in_buffer, consumed);
      found_terminator();
      continue;
    }
    const std::size_t tail = overlap(ac_in_buffer.data(), ac_in_buffer.size(), term);
    if (tail == 0) {
      collect_incoming_data(ac_in_buffer);
      ac_in_buffer.clear();
      return;
    }
    const std::size_t keep_from = ac_in_buffer.size() - tail;
    piece.assign(ac_in_buffer, 0, keep_from);
    collect_incoming_data(piece);
    erase_front(ac_in_buffer, keep_from);
    return;
  }
}

// The same passes over the dispatcher's read-ahead, where the bytes lie. Each
// unit is handed out (consumed) after its callback returns, as the passes
// above remove it after theirs, and the view is taken again after every
// callback, since one may close the channel or read by itself.
bool async_chat::frame_in_place(std::string& piece) {
  std::string_view view;
  if (!read_in_place(&view)) return false;
  while (!view.empty()) {
    if (count_left_ > 0) {
      if (!count_in_place(piece, view)) return true;
      view = peek_in_place();
      continue;
    }
    const std::string& term = get_terminator();
    if (term == null_terminator) {
      piece.assign(view.data(), view.size());
      collect_incoming_data(piece);
      consume_in_place(view.size());
      return true;
    }
    const std::size_t found = find_terminator(view.data(), view.size(), term);
    if (found != std::string::npos) {
      const std::size_t consumed = found + term.size();
      piece.assign(view.data(), found);
      collect_incoming_data(piece);
      consume_in_place(consumed);
      found_terminator();
      view = peek_in_place();
      continue;
    }
    const std::size_t tail = overlap(view.data(), view.size(), term);
    const std::size_t keep_from = view.size() - tail;
    piece.assign(view.data(), keep_from);
    collect_incoming_data(piece);
    consume_in_place(keep_from);
    // What may begin a terminator waits in the input buffer until the next
    // read completes or refutes it.
    view = peek_in_place();
    const std::size_t keep = std::min(tail, view.size());
    ac_in_buffer.assign(view.data(), keep);
    consume_in_place(keep);
    return true;
  }
  return true;
}

bool async_chat::count_in_place(std::string& piece, std::string_view view) {
  const std::size_t want = count_left_;
  const std::size_t take = std::min(want, view.size());
  piece.assign(view.data(), take);
  collect_incoming_data(piece);
  consume_in_place(take);
  count_left_ = want - take;
  if (count_left_ > 0) return false;
  found_terminator();
  return true;
}

// A counted unit, like a found terminator: the count is taken before the
// pass's callback runs and removed from the buffer after it returns.
bool async_chat::deliver_counted(std::string& piece) {
  const std::size_t want = count_left_;
  if (ac_in_buffer.size() < want) {
    const std::size_t taken = ac_in_buffer.size();
    collect_incoming_data(ac_in_buffer);
    ac_in_buffer.clear();
    count_left_ = want - taken;
    return false;
  }
  piece.assign(ac_in_buffer, 0, want);
  collect_incoming_data(piece);
  erase_front(ac_in_buffer, want);
  count_left_ = 0;
  found_terminator();
  return true;
}

// --- outbound queue and sending

// The loop is told before the entry is queued: if telling it fails, nothing
// was queued and the caller still owns what it offered.
void async_chat::send(const std::string& data) {
  auto p = std::make_unique<simple_producer>(data);
  update_interest();
  producer_fifo.push_back(p.get());
  static_cast<void>(p.release());  // the queue owns it now
}

void async_chat::send(producer* p) {
  update_interest();
  producer_fifo.push_back(p);
}

void async_chat::handle_write() {
  ASYNCHAT_TRACE("%d: handle_write", fd);
  initiate_send();
}

void async_chat::initiate_send() {
  if (ac_out_buffer.size() < static_cast<std::size_t>(ac_out_buffer_size)) refill_buffer();
  if (file_head_ != nullptr) return send_file_region();
  if (ac_out_buffer.empty() || !connected) return;
  ASYNCHAT_TRACE("%d: sending %d bytes\n", fd, static_cast<int>(ac_out_buffer.size()));
  const int sent =
      dispatcher::send(ac_out_buffer.data(), static_cast<unsigned int>(ac_out_buffer.size()), 0);
  if (sent <= 0) return;
  erase_front(ac_out_buffer, static_cast<std::size_t>(sent));
}

void async_chat::refill_buffer() {
  while (!producer_fifo.empty()) {
    producer* head = producer_fifo.front();
    ASYNCHAT_TRACE("popped producer %p\n", static_cast<void*>(head));
    if (head == nullptr) {
      if (!ac_out_buffer.empty()) return;
      ASYNCHAT_TRACE("%d: closing because of NULL in producer fifo\n", fd);
      producer_fifo.pop_front();
      handle_close();
      close();
      return;
    }
    // The next bytes of a file go from the page cache to the socket, when
    // nothing else waits in the buffer and the connection can send files.
    if (ac_out_buffer.empty() && can_send_files() && head->file_region_next(&file_region_) &&
        file_region_.length > 0) {
      file_head_ = head;
      return;
    }
    if (typeid(*head) == typeid(simple_producer)) {
      if (refill_from_string(static_cast<simple_producer&>(*head))) return;
      ASYNCHAT_TRACE("popping fifo\n");
      producer_fifo.pop_front();
      delete head;
      continue;
    }
    std::unique_ptr<std::string> chunk(head->more());
    // A broken producer: the reply it was making cannot be completed, so the
    // channel fails (the loop reports this and closes the connection) rather
    // than send what follows as if the reply were whole.
    if (!chunk) throw std::logic_error("producer::more() returned nullptr");
    if (!chunk->empty()) {
      // Taking over a large chunk's storage leaves the buffer exactly as
      // appending would, without copying the chunk a second time.
      if (ac_out_buffer.empty() && chunk->size() >= kAdoptChunk) {
        ac_out_buffer.swap(*chunk);
      } else {
        ac_out_buffer.append(*chunk);
      }
      return;
    }
    ASYNCHAT_TRACE("popping fifo\n");
    producer_fifo.pop_front();
    delete head;
  }
}

void async_chat::send_file_region() {
  producer* head = file_head_;
  file_head_ = nullptr;
  const auto offer = static_cast<std::size_t>(
      std::min<std::uint64_t>(file_region_.length, std::uint64_t{1} << 30));
  ASYNCHAT_TRACE("%d: sending %d bytes\n", fd, static_cast<int>(offer));
  const int sent = dispatcher::send_file(file_region_.fd, file_region_.offset, offer);
  if (sent < 0) {
    // The file is shorter than the producer promised, or unreadable: the
    // reply cannot be completed, and must not look complete.
    throw std::runtime_error(std::string("sending a file: ") + std::strerror(errno));
  }
  if (sent > 0) head->file_region_sent(static_cast<std::uint64_t>(sent));
}

// What more() and the steps after it do for a producer that is exactly a
// simple_producer: the same bytes move into ac_out_buffer (at most 512, or
// none once it is dry), in the same order and with the same traces, but
// without allocating a chunk string to carry them. Returns false when dry.
bool async_chat::refill_from_string(simple_producer& p) {
  if (p.data.empty()) return false;
  const std::size_t chunk = std::min(p.data.size(), std::size_t{512});
  ac_out_buffer.append(p.data, 0, chunk);
  p.data.erase(0, chunk);
  return true;
}

// --- TLS

// Queued behind the output that goes out in plaintext. When refill_buffer()
// reaches it, everything queued before it has been accepted by
// dispatcher::send() except what waits in ac_out_buffer: the output switches
// to TLS once that much more has been accepted.
class async_chat::tls_switch : public producer {
 public:
  explicit tls_switch(async_chat& owner) : owner_(owner) {}
  std::string* more() override {
    owner_.switch_tls_output_after(owner_.ac_out_buffer.size());
    return new std::string;
  }
  std::size_t bytes_left() const override { return 0; }

 private:
  async_chat& owner_;
};

bool async_chat::start_tls(const tls_context& context) {
  return start_tls(context, tls_options{});
}

bool async_chat::start_tls(const tls_context& context, const tls_options& options) {
  const bool queued = !ac_out_buffer.empty() || !producer_fifo.empty();
  const bool defer = queued && !is_connecting();
  auto marker = defer ? std::make_unique<tls_switch>(*this) : nullptr;
  if (!start_tls_within(context, options, ac_in_buffer, defer)) return false;
  // The rest of the input is the session's now: the read handler's pass
  // ends here.
  ac_in_buffer.clear();
  if (marker) {
    update_interest();
    producer_fifo.push_back(marker.release());
  }
  return true;
}

dispatcher::released_socket async_chat::release_socket() {
  std::string input;
  input.swap(ac_in_buffer);
  released_socket out = dispatcher::release_socket();
  if (out.fd < 0) {
    ac_in_buffer.swap(input);
    return out;
  }
  out.unread.insert(0, input);
  out.unsent += ac_out_buffer;
  ac_out_buffer.clear();
  return out;
}

}  // namespace asynchat
