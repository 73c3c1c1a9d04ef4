// async_chat's read handler: the passes that cut the input at the
// terminator, in ac_in_buffer or, opted in, where the loop read it ahead, and
// counted reads.
#include "asynchat/asynchat.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace asynchat {

namespace {

// The offset of the first occurrence of term in buf, or npos. memchr finds the
// candidates; the rest of the terminator is compared in line, since a library
// call per candidate costs more than the compare for the usual 1 to 4 bytes.
std::size_t find_terminator(const char* begin, std::size_t size, const std::string& term) {
  const std::size_t len = term.size();
  if (len > size) return std::string::npos;
  const char* const last = begin + (size - len);
  const char* const t = term.data();
  for (const char* p = begin; p <= last; ++p) {
    p = static_cast<const char*>(std::memchr(p, t[0], static_cast<std::size_t>(last - p) + 1));
    if (p == nullptr) return std::string::npos;
    if (len == 2) {  // CRLF, the usual one, in one compare
      if (p[1] == t[1]) return static_cast<std::size_t>(p - begin);
      continue;
    }
    std::size_t i = 1;
    while (i < len && p[i] == t[i]) ++i;
    if (i == len) return static_cast<std::size_t>(p - begin);
  }
  return std::string::npos;
}

// The first occurrence of term (not empty) that begins before stop, all of
// whose bytes lie before stop + term.size() - 1, or null: a unit that ends
// short of the last byte. The same search, for the loop that hands out
// units while bytes follow them.
const char* find_before(const char* begin, const char* stop, const std::string& term) {
  const std::size_t len = term.size();
  const char* const t = term.data();
  for (const char* p = begin; p < stop; ++p) {
    p = static_cast<const char*>(std::memchr(p, t[0], static_cast<std::size_t>(stop - p)));
    if (p == nullptr) return nullptr;
    if (len == 2) {
      if (p[1] == t[1]) return p;
      continue;
    }
    std::size_t i = 1;
    while (i < len && p[i] == t[i]) ++i;
    if (i == len) return p;
  }
  return nullptr;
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

// buf.erase(0, count), without the library call: std::string's erase of a
// front range is out of line (a call per line that cost as much as the move
// itself), while cutting the tail sets the length in line.
// piece.assign(data, size), mostly without the library call: std::string's
// assign is out of line and checks for overlap, and over short pieces cost
// more than the copy. Lines tend to be of similar lengths, so a piece
// usually fits where the last one was and is copied there, its length set
// in line by cutting the tail.
void assign_piece(std::string& piece, const char* data, std::size_t size) {
  if (size > piece.size()) {
    piece.assign(data, size);
    return;
  }
  if (size > 0) std::memcpy(&piece[0], data, size);
  piece.erase(size);
}

void erase_front(std::string& buf, std::size_t count) {
  const std::size_t size = buf.size();
  if (count >= size) return buf.clear();
  if (count == 0) return;
  char* const front = &buf[0];
  std::memmove(front, front + count, size - count);
  buf.erase(size - count);
}

}  // namespace

// A callback that closed the channel, failed its connection (a send past the
// hard limit, a write that met a reset) or handed its socket on ends the read
// there: no further piece of this read reaches a callback, in either framing.
inline bool async_chat::still_reading(int read_fd) const {
  return fd == read_fd && connected && socket_error() == 0;
}

void async_chat::handle_read() {
  // Each pass fills the piece anew; it is leased only to keep its storage.
  scratch_lease lease;
  std::string& piece = lease.piece();
  const int read_fd = fd;
  if (in_place_ && ac_in_buffer.empty() && frame_in_place(piece, read_fd)) return;
  const std::size_t got = read_into_buffer();
  if (got > 0) frame_buffer(piece, read_fd);
  // A short read says the peer paused, and so does a full one that used up
  // what was read ahead: an idle connection then holds no input storage
  // (only a stream of reads keeps it, to reuse).
  if (ac_in_buffer.empty() &&
      (got < static_cast<std::size_t>(ac_in_buffer_size) || !has_buffered_input())) {
    release_input_storage();
  }
}

// Up to 512 bytes onto the input buffer's tail, as one recv() of 512 would
// bring. Under a loop they are taken where the loop read them ahead, copied
// once; otherwise (and under TLS) recv() reads them straight into the tail,
// which is grown first, so that a failure to grow leaves the buffer as it
// was and the bytes unread.
std::size_t async_chat::read_into_buffer() {
  const auto unit = static_cast<std::size_t>(ac_in_buffer_size);
  std::string_view ahead;
  if (read_in_place(&ahead)) {
    const std::size_t n = std::min(ahead.size(), unit);
    ac_in_buffer.append(ahead.data(), n);
    consume_in_place(n);
    return n;
  }
  const std::size_t held = ac_in_buffer.size();
  ac_in_buffer.resize(held + unit);
  const int got = recv(&ac_in_buffer[held], ac_in_buffer_size, 0);
  const auto n = static_cast<std::size_t>(std::max(got, 0));
  ac_in_buffer.resize(held + n);
  return n;
}

void async_chat::collect_incoming_view(std::string_view data) {
  // Not overridden: the class takes strings, and gets them directly from now
  // on; all of the input buffer goes as the buffer itself, as it would have.
  takes_views_ = false;
  if (data.data() == ac_in_buffer.data() && data.size() == ac_in_buffer.size()) {
    return collect_incoming_data(ac_in_buffer);
  }
  collect_incoming_data(std::string(data));
}

void async_chat::collect_piece(std::string_view data, bool unit_ended) {
  collect_incoming_view(data);
  if (unit_ended && still_reading(fd)) found_terminator();
}

void async_chat::deliver(std::string& piece, const char* data, std::size_t size) {
  if (piece_callback_) return collect_piece(std::string_view(data, size), false);
  if (takes_views_) return collect_incoming_view(std::string_view(data, size));
  assign_piece(piece, data, size);
  collect_incoming_data(piece);
}

void async_chat::deliver_input_buffer() {
  if (piece_callback_) return collect_piece(ac_in_buffer, false);
  if (takes_views_) return collect_incoming_view(ac_in_buffer);
  collect_incoming_data(ac_in_buffer);
}

// The end of a unit whose last piece is the first size bytes of
// ac_in_buffer, consumed bytes with its terminator (none for a count). The
// piece callback gets it with the unit already removed, as found_terminator()
// would, and so from a copy. A count ends as the unit is removed, before the
// call that may start the next one.
void async_chat::end_unit_in_buffer(std::string& piece, std::size_t size, std::size_t consumed,
                                    int read_fd) {
  if (piece_callback_) {
    assign_piece(piece, ac_in_buffer.data(), size);
    erase_front(ac_in_buffer, consumed);
    count_left_ = 0;
    return collect_piece(piece, true);
  }
  deliver(piece, ac_in_buffer.data(), size);
  erase_front(ac_in_buffer, consumed);
  count_left_ = 0;
  if (still_reading(read_fd)) found_terminator();
}

// The same over the read-ahead, whose first size bytes are the piece. Handed
// out before the piece callback, the bytes stay where they are unless they
// were the last of the read-ahead, whose storage may then be reused: only
// that piece is copied.
void async_chat::end_unit_in_place(std::string& piece, in_place_walk& walk, std::string_view view,
                                   std::size_t size, std::size_t consumed, int read_fd) {
  if (piece_callback_) {
    std::string_view data = view.substr(0, size);
    if (consumed >= view.size()) {
      assign_piece(piece, data.data(), data.size());
      data = piece;
    }
    walk.hand_out(consumed);
    count_left_ = 0;
    return collect_piece(data, true);
  }
  deliver(piece, view.data(), size);
  walk.hand_out(consumed);
  count_left_ = 0;
  if (still_reading(read_fd)) found_terminator();
}

void async_chat::release_input_storage() {
  if (ac_in_buffer.capacity() > std::string().capacity()) std::string().swap(ac_in_buffer);
}

// The terminator is fetched once per pass and everything the pass needs of it
// (where it is, its length, the overlap) is taken before the pass's first
// callback runs, so a callback that changes it affects only the next pass,
// exactly as with a copy, without copying it for every line.
//
// Both framings are flattened: what they ask the dispatcher for every unit
// (the socket's error, the read-ahead's view, handing bytes out, whether
// reading is held) is a few loads behind a call into another file, and the
// call cost more than the work. Built with link-time optimisation, the
// library then has those inlined here whatever the inliner's size limits;
// built without, the attribute reaches only what this file defines.
[[gnu::flatten]] void async_chat::frame_buffer(std::string& piece, int read_fd) {
  while (!ac_in_buffer.empty() && still_reading(read_fd)) {
    if (count_left_ > 0) {
      if (deliver_counted(piece, read_fd)) continue;
      return;
    }
    const std::string& term = get_terminator();
    if (term.empty()) {
      deliver_input_buffer();
      ac_in_buffer.clear();
      return;
    }
    const std::size_t found = find_terminator(ac_in_buffer.data(), ac_in_buffer.size(), term);
    if (found != std::string::npos) {
      end_unit_in_buffer(piece, found, found + term.size(), read_fd);
      continue;
    }
    const std::size_t tail = overlap(ac_in_buffer.data(), ac_in_buffer.size(), term);
    if (tail == 0) {
      deliver_input_buffer();
      ac_in_buffer.clear();
      return;
    }
    const std::size_t keep_from = ac_in_buffer.size() - tail;
    deliver(piece, ac_in_buffer.data(), keep_from);
    erase_front(ac_in_buffer, keep_from);
    return;
  }
}

// The same passes over the dispatcher's read-ahead, where the bytes lie. Each
// unit is handed out after its callback returns, as the passes above remove
// it after theirs (the piece callback's before, as found_terminator() would
// see it), and the bytes are taken again after every callback, since one may
// close the channel, start TLS (the rest is then the session's, and the
// bytes come back empty) or read by itself. The walk does both where the
// bytes lie, so a unit costs no call into the connection. Units stop while
// the output backlog is above the high-water mark: the rest waits in the
// read-ahead, as the socket's bytes wait while the buffer passes hold
// reading.
[[gnu::flatten]] bool async_chat::frame_in_place(std::string& piece, int read_fd) {
  std::string_view view;
  if (!read_in_place(&view)) return false;
  in_place_walk walk(*this);
  for (view = walk.bytes(); !view.empty() && still_reading(read_fd) && !input_held();
       view = walk.bytes()) {
    if (count_left_ > 0) {
      if (!count_in_place(piece, walk, view, read_fd)) return true;
      continue;
    }
    const std::string& term = get_terminator();
    if (term.empty()) {
      deliver(piece, view.data(), view.size());
      walk.hand_out(view.size());
      return true;
    }
    if (piece_callback_ && piece_units_in_place(walk, read_fd)) continue;
    const std::size_t found = find_terminator(view.data(), view.size(), term);
    if (found != std::string::npos) {
      end_unit_in_place(piece, walk, view, found, found + term.size(), read_fd);
      continue;
    }
    const std::size_t tail = overlap(view.data(), view.size(), term);
    const std::size_t keep_from = view.size() - tail;
    deliver(piece, view.data(), keep_from);
    walk.hand_out(keep_from);
    // What may begin a terminator waits in the input buffer until the next
    // read completes or refutes it.
    view = walk.bytes();
    const std::size_t keep = std::min(tail, view.size());
    ac_in_buffer.assign(view.data(), keep);
    walk.hand_out(keep);
    return true;
  }
  return true;
}

// Whole units cut at the terminator, each ending in the piece callback,
// while the walk holds the bytes where the loop read them: the loop in-place
// framing spends its time in. A unit is handed out by moving the walk's
// position, and what a callback may have changed (the socket, reading held,
// the bytes' place, the framing, the terminator) is checked once after
// each, in the order the pass above checks it. It leaves the rest to that
// pass: the last unit of the read-ahead (whose piece is copied), a
// terminator not found, a count, the piece callback switched off. True when
// it delivered a unit, and the pass must look at the input again. Kept out
// of the pass, so that its few values get the registers to themselves.
[[gnu::flatten, gnu::noinline]] bool async_chat::piece_units_in_place(const in_place_walk& walk,
                                                                      int read_fd) {
  // A copy of the walk, whose address the callbacks never see, stays in
  // registers (it is never taken up again here: the loop ends when it
  // would have to be).
  in_place_walk here = walk;
  bool delivered = false;
  while (here.holds()) {
    const std::string& term = get_terminator();
    const char* const next = here.next();
    const char* const end = here.end();
    if (term.empty() || static_cast<std::size_t>(end - next) <= term.size()) break;
    const char* const found = find_before(next, end - term.size(), term);
    if (found == nullptr) break;
    here.hand_out_to(found + term.size());
    delivered = true;
    collect_piece(std::string_view(next, static_cast<std::size_t>(found - next)), true);
    if (!still_reading(read_fd) || input_held() || count_left_ > 0 || !piece_callback_) break;
  }
  return delivered;
}

bool async_chat::count_in_place(std::string& piece, in_place_walk& walk, std::string_view view,
                                int read_fd) {
  const std::size_t want = count_left_;
  if (view.size() >= want) {
    end_unit_in_place(piece, walk, view, want, want, read_fd);
    return true;
  }
  deliver(piece, view.data(), view.size());
  walk.hand_out(view.size());
  count_left_ = want - view.size();
  return false;
}

// A counted unit, like a found terminator: the count is taken before the
// pass's callback runs and removed from the buffer after it returns.
bool async_chat::deliver_counted(std::string& piece, int read_fd) {
  const std::size_t want = count_left_;
  if (ac_in_buffer.size() < want) {
    const std::size_t taken = ac_in_buffer.size();
    deliver_input_buffer();
    ac_in_buffer.clear();
    count_left_ = want - taken;
    return false;
  }
  end_unit_in_buffer(piece, want, want, read_fd);
  return true;
}

}  // namespace asynchat
