// async_chat: a buffered, terminator-framed channel over a dispatcher socket.
//
// An application derives from async_chat, picks a terminator (a byte string
// such as "\r\n"; empty means unframed) and overrides the two callbacks:
// collect_incoming_data() receives the input piece by piece and
// found_terminator() marks each terminator. Output is queued with send(), as
// strings or as producers that hand out chunks on demand; a queued null
// producer closes the connection once everything queued before it is written.
//
// Ownership: the channel owns its buffers, its terminator and every producer on
// its queue; it deletes a producer once it has run dry, and deletes the ones
// still queued when it is destroyed. Strings passed to the callbacks are valid
// only during the call.
//
// Threads: one thread. A channel is used only from its event loop's thread;
// it may send on other channels of the same loop from its callbacks.
//
// Names: async_chat, producer and simple_producer live in namespace asynchat
// and are also reachable from the global namespace, unless
// ASYNCHAT_NO_GLOBAL_NAMES is defined (see dispatcher.h).
//
// What may be called from inside a callback: anything on this channel
// (send, set_terminator, close) and on other channels of the same loop.
// Exceptions thrown by a callback pass out of handle_read()/handle_write()
// to the event loop, which reports them and closes this channel.
#ifndef ASYNCHAT_ASYNCHAT_H_
#define ASYNCHAT_ASYNCHAT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "asynchat/dispatcher.h"
#include "asynchat/export.h"

namespace asynchat {

// A source of outgoing bytes that a channel pulls from, one chunk at a time,
// whenever its output buffer runs low. Create producers with new: the channel
// that queues one deletes it.
class ASYNCHAT_EXPORT producer {
 public:
  virtual ~producer() = default;
  // Returns a newly allocated string holding the next chunk; the caller owns
  // and deletes it. An empty string means the producer is exhausted; never
  // returns nullptr. Not called again once it returned an empty string.
  virtual std::string* more() = 0;
  // The bytes it still has to hand out, for the channel's output backlog;
  // kUnknown when it cannot tell (the default), which counts as none.
  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
  virtual std::size_t bytes_left() const { return kUnknown; }

  // For producers of file bytes. A channel whose output buffer is empty asks
  // this before more(): a producer whose next bytes are those of an open
  // file may name them (file_region_next() returns true), and a channel on a
  // connection that can (plain TCP) then has the kernel send them from the
  // page cache, telling the producer how many went (file_region_sent()),
  // instead of calling more(). Where it cannot (TLS), more() is called as
  // usual, so such a producer must still hand out the same bytes by more().
  // The file descriptor stays the producer's.
  struct file_region {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  virtual bool file_region_next(file_region* /*next*/) { return false; }
  virtual void file_region_sent(std::uint64_t /*bytes*/) {}

  // For producers that keep their bytes in memory of their own (a static
  // buffer, a string they hold). A channel whose output buffer is empty asks
  // this before more() (after file_region_next()): a producer may lend a
  // view of its next bytes (true, with a view that is not empty), which the
  // channel offers to the socket as it is, without copying it into a chunk,
  // telling the producer how many bytes were taken (lent_taken(), perhaps
  // 0). The bytes must stay valid and unchanged until lent_taken() or more()
  // is called, and a producer asked again before then names the same ones.
  // A producer that lends still hands out its bytes by more() when the
  // channel asks for chunks (its output buffer holds bytes), and says there,
  // with an empty chunk, that it is exhausted.
  virtual bool lend_next(std::string_view* /*next*/) { return false; }
  virtual void lent_taken(std::size_t /*bytes*/) {}
};

// Hands out a string it holds, in chunks of at most 512 bytes. Since data is
// exactly the bytes not yet handed out, each chunk moves the rest of it to
// its front: for a large string use send(const std::string&), whose queued
// copy hands out the same chunks from a read position instead.
class ASYNCHAT_EXPORT simple_producer : public producer {
 public:
  explicit simple_producer(const std::string& s);
  std::string* more() override;
  std::size_t bytes_left() const override { return data.size(); }

  // The bytes not yet handed out.
  std::string data;
};

// A channel's output queue: producer pointers (null ones are close
// requests), first in first out. It holds up to four entries in itself and
// allocates only for more, and gives that storage back whenever it runs
// empty, so an idle channel's empty queue costs no heap memory. Iterators
// are pointers, valid until the queue is next changed. It owns nothing: the
// channel deletes the producers. Used on the channel's thread only.
class ASYNCHAT_EXPORT producer_queue {
 public:
  using value_type = producer*;
  using iterator = producer**;
  using const_iterator = producer* const*;

  producer_queue() = default;
  ~producer_queue() { release(); }
  producer_queue(const producer_queue&) = delete;
  producer_queue& operator=(const producer_queue&) = delete;

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // The heap bytes it holds for its entries: 0 while they fit in the queue
  // itself, and whenever it is empty.
  std::size_t heap_bytes() const {
    // NOLINTNEXTLINE(bugprone-sizeof-expression): the entries are pointers.
    return data_ == inline_ ? 0 : heap_capacity_ * sizeof(value_type);
  }
  producer*& front() { return data_[head_]; }
  producer* front() const { return data_[head_]; }
  producer*& back() { return data_[head_ + size_ - 1]; }
  producer* back() const { return data_[head_ + size_ - 1]; }
  iterator begin() { return data_ + head_; }
  iterator end() { return data_ + head_ + size_; }
  const_iterator begin() const { return data_ + head_; }
  const_iterator end() const { return data_ + head_ + size_; }

  // Appends p; throws std::bad_alloc, leaving the queue as it was, when it
  // cannot grow.
  void push_back(producer* p) {
    if (head_ + size_ == capacity()) make_room();
    data_[head_ + size_++] = p;
  }
  // Puts p before the first entry; throws std::bad_alloc, leaving the queue
  // as it was, when it cannot grow.
  void push_front(producer* p) {
    if (head_ == 0) make_room_in_front();
    data_[--head_] = p;
    ++size_;
  }
  // Removes the first entry (the queue must not be empty).
  void pop_front() {
    ++head_;
    if (--size_ == 0) {
      head_ = 0;
      release();
    }
  }
  // Removes the last entry (the queue must not be empty).
  void pop_back() {
    if (--size_ == 0) {
      head_ = 0;
      release();
    }
  }
  producer*& operator[](std::size_t i) { return data_[head_ + i]; }
  producer* operator[](std::size_t i) const { return data_[head_ + i]; }
  // Removes every entry (deleting none of them).
  void clear() {
    size_ = head_ = 0;
    release();
  }

 private:
  static constexpr std::size_t kInline = 4;
  std::size_t capacity() const { return data_ == inline_ ? kInline : heap_capacity_; }
  // Moves the entries to the front, or to storage twice as large.
  void make_room();
  // Makes room for one entry before the first, moving the entries back.
  void make_room_in_front();
  // Storage for twice the entries, holding them from index front on.
  producer** grown_storage(std::size_t front) const;
  void adopt_storage(producer** storage, std::size_t capacity);
  // Back to the entries held in the queue itself (it is empty).
  void release();

  // The room inside the queue is unused while the entries are on the heap,
  // and holds that storage's capacity meanwhile: an idle channel's queue is
  // as small as four entries and three indexes allow.
  union {
    producer* inline_[kInline] = {};
    std::size_t heap_capacity_;
  };
  producer** data_ = inline_;
  std::uint32_t head_ = 0;
  std::uint32_t size_ = 0;
};

class ASYNCHAT_EXPORT async_chat : public dispatcher {
 public:
  // The most bytes a refill waits for: a write event refills the output buffer
  // (one chunk) only while it holds fewer bytes than this.
  static const int ac_out_buffer_size = 512;
  // The most bytes one read asks for; the channel stops being readable once
  // its input buffer holds this many bytes.
  static const int ac_in_buffer_size = 512;
  // The empty terminator: input is delivered as it comes, unframed.
  static const std::string null_terminator;

  // A channel with no socket and the empty terminator.
  async_chat();
  // A channel on a connected socket (see dispatcher(int)).
  explicit async_chat(int fd);

  // Traces "async_chat::readable() buffer.length(): %d" on every call. True
  // when connected or accepting and the input buffer holds fewer than 512 bytes.
  bool readable() override;
  // True while the output buffer holds bytes or the queue holds any entry
  // (a null close request counts). Does not look at connected.
  bool writable() override;
  // Reads up to 512 bytes and delivers the buffered input cut at the
  // terminator: each piece before a terminator to collect_incoming_data(),
  // each terminator as a found_terminator() call. Bytes at the end that may
  // begin a terminator wait for the next read. A callback that closes the
  // channel, hands its socket on (release_socket()) or fails its connection
  // (a send() past the hard output limit, a write that met a socket error)
  // gets no further callback for this read: the rest stays unread.
  void handle_read() override;
  // Traces "%d: handle_write", then initiate_send().
  void handle_write() override;

  // Deletes the producers still queued (null entries are not producers). Does
  // not call any handler; the dispatcher releases the socket if still open.
  ~async_chat() override;

  // Sets the terminator; input already buffered is framed with it from the
  // read handler's next pass. Throws std::length_error, keeping the old one,
  // for a terminator longer than 512 bytes: the rest of such a terminator
  // could never be read.
  virtual void set_terminator(const std::string& t);
  // The terminator; the read handler fetches it at every pass, so a derived
  // class may supply its own by overriding this.
  virtual const std::string& get_terminator();
  // Receives each piece of input. The string is valid only during the call.
  // Does nothing by default.
  virtual void collect_incoming_data(const std::string& data);
  // Receives each piece of input as a view, for a channel that looks at its
  // pieces where they lie instead of taking them as strings. A class that
  // overrides this gets every piece here instead of in
  // collect_incoming_data(), in every framing (the buffer passes, in-place
  // framing, counted reads): the same pieces, in the same order, between the
  // same found_terminator() calls, but never copied into a string for the
  // call (in-place framing then copies no byte at all). The view is valid
  // only during the call, and only until the callback itself reads from the
  // socket (recv(), read_in_place()) or changes the input (ac_in_buffer,
  // start_tls(), release_socket()), any of which may reuse its bytes. The
  // default passes the piece on to collect_incoming_data() and marks the
  // class as one that takes strings, which from then on gets them directly;
  // so an override must not call this base version.
  virtual void collect_incoming_view(std::string_view data);
  // Called each time a complete terminator was removed from the input.
  // Does nothing by default.
  virtual void found_terminator();
  // Queues a copy of data, handed out as a simple_producer would (chunks of
  // at most 512 bytes), but without moving the rest per chunk, so a large
  // string costs one copy. Never sends by itself: sending happens on write
  // events.
  virtual void send(const std::string& data);
  // Queues p; the channel owns it from now on and deletes it once it has run
  // dry. A null p asks the channel to close once everything before it has been
  // written: handle_close() is called, then close().
  virtual void send(producer* p);

  // --- Additions around the channel above; none changes what it does when
  // not used.

  // Counted reads, for length-prefixed and binary protocols: the next n
  // input bytes form one unit. They go to collect_incoming_data() in pieces
  // as they arrive, then found_terminator() is called; the bytes after them
  // stay buffered for the next unit, framed by
  // the terminator again unless found_terminator() expects another count.
  // While a count runs the terminator is not looked at. Call it from
  // found_terminator() or outside the read handler; 0 cancels a count.
  void expect_bytes(std::size_t n) { count_left_ = n; }
  // The bytes the current count still waits for; 0 when framing by the
  // terminator.
  std::size_t bytes_expected() const { return count_left_; }

  // In-place framing, for speed, for a channel that neither looks at
  // ac_in_buffer from its callbacks nor relies on pieces being cut at 512
  // bytes: the input is framed where the dispatcher read it ahead (up to 64
  // KiB at a time), with the same sequence of callbacks and the same bytes
  // (as views of the read-ahead itself for a channel that overrides
  // collect_incoming_view()), but pieces may be longer and nothing is removed from the front of
  // ac_in_buffer line by line (it only ever keeps a possible beginning of the
  // terminator between reads). Needs the channel to be registered with an
  // event loop; otherwise, and by default, the read handler works as above.
  // Since one read may hold thousands of units, delivery also stops between
  // units while input_held() says the output backlog is above the
  // high-water mark (the buffer passes stop reading instead); the rest waits
  // in the read-ahead until the backlog is down to the low-water mark.
  void set_in_place_framing(bool on) { in_place_ = on; }

  // One call per piece, for speed, for a channel that takes the end of each
  // unit with its last piece: while on, every piece goes to collect_piece()
  // instead of collect_incoming_view() or collect_incoming_data(), in every
  // framing (the buffer passes, in-place framing, counted reads), and
  // found_terminator() is not called. Off by default. Switching it from a
  // callback takes effect from the next piece.
  void set_piece_callback(bool on) { piece_callback_ = on; }
  // Receives each piece while set_piece_callback() is on: the pieces
  // collect_incoming_view() would get, in the same order, with unit_ended
  // true on the last piece of each unit, the one a found_terminator() call
  // would follow (empty when the unit ends where the piece before it did,
  // e.g. an empty line). With unit_ended false the input around the call is
  // as collect_incoming_view() sees it. With unit_ended true the unit is
  // already removed from the input, as found_terminator() sees it:
  // ac_in_buffer holds only what follows the terminator, bytes_expected() is
  // 0, and set_terminator(), expect_bytes(), release_socket() and start_tls()
  // act on what follows, as from found_terminator(). The view is valid as
  // collect_incoming_view()'s is (only during the call, and only until the
  // callback reads or changes the input). A callback that ends the read
  // (close(), a send() past the hard limit, release_socket()) gets no further
  // call for it. The default passes the piece to collect_incoming_view(),
  // then, for unit_ended, calls found_terminator() unless that ended the
  // read.
  virtual void collect_piece(std::string_view data, bool unit_ended);

  // The heap bytes held by the channel's own buffers and queue
  // (ac_in_buffer, ac_out_buffer, the terminator, producer_fifo; not the
  // producers, nor the connection's gathered output): 0 once its input is
  // delivered and its output written, so that an idle channel holds no
  // buffer. For servers that watch what idle connections cost.
  std::size_t storage_held() const;

  // Queues the close request: once everything queued before it has been
  // written, the channel calls handle_close(), then close(). The same as
  // send(nullptr).
  void close_after_output() { send(static_cast<producer*>(nullptr)); }
  void send(std::nullptr_t) { close_after_output(); }
  // send(0) must not quietly mean a close request: integers are refused.
  // (A class that overrides one send() hides these; add using async_chat::send.)
  template <typename T, typename = std::enable_if_t<std::is_integral<T>::value>>
  void send(T) = delete;
  // Constructs a producer in place and queues it. The channel owns it and
  // deletes it once it has run dry; the pointer returned is valid until then.
  // If queuing fails the producer is destroyed and the exception passes on.
  template <typename P, typename... Args>
  P* send_new(Args&&... args) {
    auto p = std::make_unique<P>(std::forward<Args>(args)...);
    send(static_cast<producer*>(p.get()));
    return p.release();
  }

  // Takes the socket out of the channel, as dispatcher::release_socket()
  // does, together with the channel's own input not yet delivered (all of
  // ac_in_buffer, which ends the framing: called from found_terminator(), it
  // hands over exactly what follows the terminator just found) and the
  // bytes of ac_out_buffer (in unsent, after the dispatcher's). Queued
  // producers stay queued. On a connection that started TLS only wire bytes
  // are handed over (records read and not yet opened, records not yet
  // written): the plaintext in ac_in_buffer and ac_out_buffer stays with the
  // channel, and what the session had decrypted goes with the session.
  // Hides the base's version: call it on the channel.
  released_socket release_socket();

  // Starts TLS on the channel's connection (see asynchat/tls.h): the input
  // switches now and the output after everything queued so far. The input
  // not yet delivered (all of ac_in_buffer: called from found_terminator(),
  // exactly what follows the terminator just found) and the dispatcher's
  // read-ahead are TLS input from here on, never plaintext. What is queued
  // before the call (ac_out_buffer and the queue) goes out in plaintext,
  // what is queued after it is encrypted. A client starting TLS while its
  // connect is under way has sent nothing yet: all of its output is
  // encrypted. False, with error_text() saying why, as for the
  // dispatcher's version, which this hides: call it on the channel.
  bool start_tls(const tls_context& context);
  bool start_tls(const tls_context& context, const tls_options& options);

 protected:
  // Moves the next chunk of queued output into ac_out_buffer, discards
  // exhausted producers, or carries out a close request.
  void refill_buffer();
  // Refills when the output buffer runs low, then offers it to the socket.
  void initiate_send();

  // Bytes received and not yet delivered to the application.
  std::string ac_in_buffer;
  // Bytes taken from producers and not yet accepted by the socket.
  std::string ac_out_buffer;
  // The byte sequence that ends one unit of input; empty means unframed.
  std::string terminator;
  // Output waiting to be pulled into ac_out_buffer, first in first out; a null
  // entry is a close request.
  producer_queue producer_fifo;

 private:
  // The channel's share of output_backlog(): its buffer and its producers.
  static std::size_t queued_bytes(const dispatcher& d);
  bool refill_from_string(simple_producer& p);
  // Offers ac_out_buffer to the socket and removes what it took.
  void offer_output();
  // Gives back the output buffer's heap storage (it is empty).
  void release_output_storage();
  // For the head producer, with the output buffer empty: true when it named
  // a file region or lent bytes, to be sent without a chunk.
  bool sends_directly(producer& head);
  // The head producer's next chunk into ac_out_buffer; false when it is dry.
  bool take_chunk(producer& head);
  // The file region the head producer named, sent by the kernel.
  void send_file_region(producer& head);
  // The bytes the head producer lends, offered as they are.
  void send_lent_bytes(producer& head);
  // read_fd below is the socket the read handler started on: the passes
  // stop once a callback closed, failed or handed on that socket.
  bool still_reading(int read_fd) const;
  // The end of a unit: its last piece of size bytes, then consumed bytes
  // removed with its terminator; to found_terminator() or collect_piece().
  void end_unit_in_buffer(std::string& piece, std::size_t size, std::size_t consumed, int read_fd);
  void end_unit_in_place(std::string& piece, in_place_walk& walk, std::string_view view,
                         std::size_t size, std::size_t consumed, int read_fd);
  // One pass of a counted read; false once the buffer is used up.
  bool deliver_counted(std::string& piece, int read_fd);
  // Appends what one recv() of 512 bytes would bring to ac_in_buffer;
  // returns the count.
  std::size_t read_into_buffer();
  // Hands a piece to collect_incoming_view(), or, for a class that takes
  // strings, to collect_incoming_data() in piece (the pass's scratch).
  void deliver(std::string& piece, const char* data, std::size_t size);
  // The same for all of ac_in_buffer, which a string callback gets itself.
  void deliver_input_buffer();
  // The framing passes over ac_in_buffer, after a read.
  void frame_buffer(std::string& piece, int read_fd);
  // Gives back the input buffer's heap storage (it is empty).
  void release_input_storage();
  // The framing over the dispatcher's read-ahead; false, having read
  // nothing, when there is none to frame in place.
  bool frame_in_place(std::string& piece, int read_fd);
  // The units of one terminator, each to the piece callback, while they lie
  // in place; true when it delivered any.
  bool piece_units_in_place(const in_place_walk& walk, int read_fd);
  // One counted unit over the read-ahead; false once the view is used up.
  bool count_in_place(std::string& piece, in_place_walk& walk, std::string_view view, int read_fd);

  // The bytes a counted read still waits for (expect_bytes()).
  std::size_t count_left_ = 0;
  // Set by refill_buffer() when the head producer named a file region to send
  // next (region_*_ below), or lends its next bytes (head_lends_), instead of
  // handing out a chunk; initiate_send() sends them at once. The region is
  // kept field by field, so that the flags share its descriptor's word.
  int region_fd_ = -1;
  bool head_sends_directly_ = false;
  bool head_lends_ = false;
  bool in_place_ = false;
  bool piece_callback_ = false;
  // Until the default collect_incoming_view() runs once, pieces go to it.
  bool takes_views_ = true;
  std::uint64_t region_offset_ = 0;
  std::uint64_t region_length_ = 0;

  // Queued by start_tls() behind the output before the switch.
  class tls_switch;
};

}  // namespace asynchat

#ifndef ASYNCHAT_NO_GLOBAL_NAMES
using asynchat::async_chat;
using asynchat::producer;
using asynchat::simple_producer;
#endif

#endif  // ASYNCHAT_ASYNCHAT_H_
