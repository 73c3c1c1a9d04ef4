// file_cache: the files one event loop has open for its responses, so that a
// file asked for again is served from the descriptor already open instead of
// resolving its path and opening it anew for every request.
//
// Staleness is bounded: an entry older than valid_for is checked again (a
// stat of the file's path) before it is used, and opened anew if the file
// changed, was replaced or was deleted. So a changed file is served as it
// was for at most valid_for (1 s by default). At most capacity files are
// kept open, the least recently used going first; a response holds its file
// until it has been sent, so an entry dropped meanwhile stays open for it.
// Only successful opens are kept: a missing file is looked up every time.
//
// Threads: one cache per event loop; not shared.
#ifndef ASYNCHAT_EXAMPLES_HTTPD_FILE_CACHE_H_
#define ASYNCHAT_EXAMPLES_HTTPD_FILE_CACHE_H_

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

namespace httpd {

// One open file, shared by the cache and the responses sending it; closed
// when the last of them lets go.
struct open_file {
  open_file(int descriptor, const struct stat& st, std::string path)
      : fd(descriptor), info(st), real_path(std::move(path)) {}
  ~open_file();
  open_file(const open_file&) = delete;
  open_file& operator=(const open_file&) = delete;

  const int fd;
  const struct stat info;
  // The canonical path (for its content type, and to check it again).
  const std::string real_path;
};

class file_cache {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kValidFor{1000};

  // root is a canonical_root() result; capacity 0 keeps nothing open.
  file_cache(std::string root, std::size_t capacity,
             std::chrono::milliseconds valid_for = kValidFor);
  file_cache(const file_cache&) = delete;
  file_cache& operator=(const file_cache&) = delete;

  struct result {
    // As opened_file::status (see fs_path.h); file is set for 200.
    int status = 404;
    std::shared_ptr<const open_file> file;
  };
  // The file that path (a decode_target_path() result) names under the root.
  result open(const std::string& path);

  std::size_t size() const { return entries_.size(); }

 private:
  struct entry {
    std::shared_ptr<const open_file> file;
    clock::time_point checked;
    std::list<std::string>::iterator lru;
  };

  result open_fresh(const std::string& path);
  bool still_current(const open_file& file) const;
  void keep(const std::string& path, const std::shared_ptr<const open_file>& file);
  void drop_unused(std::size_t how_many);

  const std::string root_;
  const std::size_t capacity_;
  const std::chrono::milliseconds valid_for_;
  std::unordered_map<std::string, entry> entries_;
  // Paths, most recently used first.
  std::list<std::string> lru_;
};

}  // namespace httpd

#endif  // ASYNCHAT_EXAMPLES_HTTPD_FILE_CACHE_H_
