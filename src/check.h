// Debug-build checks of the library's own rules (the loop's thread, its slot
// invariants, who may delete an owned channel). A failed check prints what
// went wrong and where, then aborts: a misuse that would otherwise corrupt
// memory quietly becomes a clear message. Release builds compile them out.
// Internal: not installed.
#ifndef ASYNCHAT_SRC_CHECK_H_
#define ASYNCHAT_SRC_CHECK_H_

namespace asynchat::detail {
[[noreturn]] void check_failed(const char* message, const char* file, int line);
}  // namespace asynchat::detail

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

#endif  // ASYNCHAT_SRC_CHECK_H_
