// Debug-build checks of the library's own rules (the loop's thread, its slot
// invariants, who may delete an owned channel). A failed check prints what
// went wrong and where, then aborts: a misuse that would otherwise corrupt
// memory quietly becomes a clear message. Release builds compile them out.
// Internal: not installed.
#ifndef ASYNCHAT_SRC_CHECK_H_
#define ASYNCHAT_SRC_CHECK_H_

namespace asynchat::detail {
[[noreturn]] void check_failed(const char* message, const char* file, int line);
// For a misuse by the application: names the code that called the library
// (caller, a return address: its function and the object file with the
// offset to give addr2line) rather than the library's own line.
[[noreturn]] void misuse_at(const char* message, const void* caller);
}  // namespace asynchat::detail

// The return address of the function this appears in, i.e. where the
// application called it.
#define ASYNCHAT_CALLER() __builtin_extract_return_addr(__builtin_return_address(0))

#ifdef NDEBUG
#define ASYNCHAT_DCHECK(condition, message) \
  do {                                      \
  } while (0)
#else
#define ASYNCHAT_DCHECK(condition, message)                                          \
  do {                                                                               \
    if (!(condition)) ::asynchat::detail::check_failed(message, __FILE__, __LINE__); \
  } while (0)
#endif

// At the library's doors: in debug builds, a call from a thread other than
// the loop's that `owner` (a loop_impl, or a connection) belongs to aborts
// with `what` and the application's calling place.
// ASYNCHAT_CHECK_CHANNEL_THREAD is the same inside a dispatcher's own members.
#ifdef NDEBUG
#define ASYNCHAT_CHECK_THREAD(owner, what) \
  do {                                     \
  } while (0)
#define ASYNCHAT_CHECK_CHANNEL_THREAD(what) \
  do {                                      \
  } while (0)
#else
#define ASYNCHAT_CHECK_THREAD(owner, what) (owner).check_thread(what, ASYNCHAT_CALLER())
#define ASYNCHAT_CHECK_CHANNEL_THREAD(what) check_loop_thread(what, ASYNCHAT_CALLER())
#endif

#endif  // ASYNCHAT_SRC_CHECK_H_
