// Validators and byte ranges for file responses: the entity tag of a file,
// the preconditions (If-Match, If-Unmodified-Since, If-None-Match,
// If-Modified-Since), If-Range, and the Range field. Pure functions with no
// I/O, fuzzed together with the head parser.
//
// The entity tag is strong, "<size hex>-<mtime ns hex>" in quotes: a file
// rewritten in place gets a new modification time, and so a new tag, unless
// it is rewritten within one tick of the file system's clock with the same
// size (the same trade nginx and Apache make). Being strong, the tag also
// serves If-Range, which allows only the strong comparison.
#ifndef ASYNCHAT_EXAMPLES_HTTPD_CONDITIONAL_H_
#define ASYNCHAT_EXAMPLES_HTTPD_CONDITIONAL_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

namespace httpd {

struct parse_result;

// An entity tag in storage of its own, so that making one allocates nothing.
class entity_tag {
 public:
  entity_tag(std::uint64_t size, std::int64_t mtime_ns);
  std::string_view view() const { return std::string_view(text_, size_); }

 private:
  // Two quotes, 16 hex digits, '-', 16 hex digits.
  char text_[40];
  std::size_t size_ = 0;
};

// Whether an If-None-Match value selects etag: "*", or a comma-separated list
// holding a tag whose opaque part equals etag's, weak or not (the weak
// comparison, which RFC 9110 prescribes for GET and HEAD). A malformed list
// selects nothing, so the field is then as good as absent.
bool none_match_selects(std::string_view field, std::string_view etag);

// Whether an If-Match value selects etag: "*", or a comma-separated list
// holding etag under the strong comparison (a weak tag never matches). A
// malformed list selects nothing, so the precondition fails.
bool match_selects(std::string_view field, std::string_view etag);

// What a GET or HEAD's preconditions decide about a file.
enum class precondition {
  proceed,       // none sent, or all hold: answer as usual (Range may apply)
  not_modified,  // 304: the client's copy is current
  failed,        // 412: If-Match or If-Unmodified-Since does not hold
};

// Evaluates request's preconditions against the file's current entity tag
// and modification time, in the order of RFC 9110 13.2.2: If-Match (or,
// without it, If-Unmodified-Since) first, then If-None-Match (or, without
// it, If-Modified-Since). Fields repeated are read as one list; a date that
// does not parse leaves its field ignored.
precondition evaluate_preconditions(const parse_result& request, std::string_view etag,
                                    std::time_t modified);

// Whether an If-Range entity tag equals etag under the strong comparison:
// identical and neither weak.
bool strong_match(std::string_view tag, std::string_view etag);

// What a Range field asks of a representation of a given size.
struct byte_range {
  enum class kind {
    // Send the whole representation: no field, a unit other than bytes, a
    // malformed field, more than one range (multiple ranges are answered with
    // the whole file rather than multipart/byteranges), or an empty file.
    whole,
    // Send bytes first..last (inclusive, last < size) as a 206.
    part,
    // No byte of the range exists: 416 with "Content-Range: bytes */size".
    unsatisfiable,
  };
  kind what = kind::whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// Reads one Range field value ("bytes=0-499", "bytes=500-", "bytes=-500")
// against size.
byte_range parse_range(std::string_view field, std::uint64_t size);

}  // namespace httpd

#endif  // ASYNCHAT_EXAMPLES_HTTPD_CONDITIONAL_H_
