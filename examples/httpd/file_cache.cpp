#include "file_cache.h"

#include <unistd.h>

#include <utility>

#include "fs_path.h"

namespace httpd {

open_file::~open_file() {
  ::close(fd);
}

file_cache::file_cache(std::string root, std::size_t capacity, std::chrono::milliseconds valid_for)
    : root_(std::move(root)), capacity_(capacity), valid_for_(valid_for) {}

// The same file, unchanged: same inode on the same device, same size and
// modification time. A file replaced by rename, truncated or rewritten fails
// this; so does one deleted, whose path no longer stats, and one whose
// permissions changed.
bool file_cache::still_current(const open_file& file) const {
  struct stat now {};
  if (::stat(file.real_path.c_str(), &now) != 0) return false;
  const struct stat& then = file.info;
  // ctime too: a change of permissions must reach the next open.
  return now.st_dev == then.st_dev && now.st_ino == then.st_ino && now.st_size == then.st_size &&
         now.st_mtim.tv_sec == then.st_mtim.tv_sec && now.st_mtim.tv_nsec == then.st_mtim.tv_nsec &&
         now.st_ctim.tv_sec == then.st_ctim.tv_sec && now.st_ctim.tv_nsec == then.st_ctim.tv_nsec;
}

file_cache::result file_cache::open(const std::string& path) {
  const auto it = entries_.find(path);
  if (it == entries_.end()) return open_fresh(path);
  entry& e = it->second;
  const clock::time_point now = clock::now();
  if (now - e.checked >= valid_for_) {
    if (!still_current(*e.file)) {
      lru_.erase(e.lru);
      entries_.erase(it);
      return open_fresh(path);
    }
    e.checked = now;
  }
  lru_.splice(lru_.begin(), lru_, e.lru);
  return result{200, e.file};
}

file_cache::result file_cache::open_fresh(const std::string& path) {
  opened_file opened = open_under_root(root_, path);
  // Out of descriptors: the files kept open for nobody are the first to go.
  if (opened.status == 503 && !entries_.empty()) {
    drop_unused(entries_.size() / 2 + 1);
    opened = open_under_root(root_, path);
  }
  if (opened.status != 200) return result{opened.status, nullptr};
  auto file =
      std::make_shared<const open_file>(opened.fd, opened.info, std::move(opened.real_path));
  keep(path, file);
  return result{200, std::move(file)};
}

void file_cache::keep(const std::string& path, const std::shared_ptr<const open_file>& file) {
  if (capacity_ == 0) return;
  if (entries_.size() >= capacity_) {
    entries_.erase(lru_.back());
    lru_.pop_back();
  }
  lru_.push_front(path);
  entries_.emplace(path, entry{file, clock::now(), lru_.begin()});
}

// Closes up to how_many of the least recently used files that no response
// holds.
void file_cache::drop_unused(std::size_t how_many) {
  for (auto at = lru_.end(); at != lru_.begin() && how_many > 0;) {
    --at;
    const auto it = entries_.find(*at);
    if (it->second.file.use_count() > 1) continue;
    entries_.erase(it);
    at = lru_.erase(at);
    --how_many;
  }
}

}  // namespace httpd
