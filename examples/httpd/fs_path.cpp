#include "fs_path.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace httpd {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool starts_with_icase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = (s[i] >= 'A' && s[i] <= 'Z') ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

// Decodes %XX escapes. An escaped '/' or NUL would let one segment name
// something a plain path cannot, so both are refused.
bool percent_decode(std::string_view in, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    const int hi = hex_value(in[i + 1]);
    const int lo = hex_value(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    const char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0' || c == '/') return false;
    out->push_back(c);
    i += 2;
  }
  return true;
}

bool has_dot_dot_segment(const std::string& path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

bool inside_root(const std::string& root, const std::string& real) {
  if (root == "/") return true;
  // The '/' matters: "/srv/www-private" starts with "/srv/www" too.
  return real == root || (real.size() > root.size() && real.compare(0, root.size(), root) == 0 &&
                          real[root.size()] == '/');
}

// The answer for a failed open (or fstat) of a requested file.
int status_for_errno(int code) {
  switch (code) {
    // The name leads to no file beneath the root that could be served:
    // missing, a file used as a directory, a symbolic link out of the root
    // (EXDEV, ELOOP from openat2), a name too long, a socket or device.
    case ENOENT:
    case ENOTDIR:
    case EXDEV:
    case ELOOP:
    case ENAMETOOLONG:
    case ENXIO:
    case ENODEV:
      return 404;
    case EACCES:
    case EPERM:
      return 403;
    // The file may well exist: the server is short of descriptors or memory
    // for a moment.
    case EMFILE:
    case ENFILE:
    case ENOMEM:
      return 503;
    default:
      return 500;
  }
}

opened_file opened(int fd, std::string real_path) {
  opened_file result;
  if (::fstat(fd, &result.info) != 0) {
    result.status = status_for_errno(errno);
    ::close(fd);
    return result;
  }
  result.fd = fd;
  result.status = 200;
  result.real_path = std::move(real_path);
  return result;
}

// The root directory, opened once per thread and kept for the life of the
// process: every request is resolved relative to it.
int root_directory(const std::string& root) {
  thread_local std::string cached_root;
  thread_local int cached_fd = -1;
  if (cached_fd < 0 || cached_root != root) {
    if (cached_fd >= 0) ::close(cached_fd);
    cached_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    cached_root = root;
  }
  return cached_fd;
}

// Opens path beneath the root in one step: the kernel resolves it and refuses
// any component, symbolic links included, that would lead outside the root.
// No window opens between a check and the open. -1 with errno ENOSYS where
// the kernel lacks openat2.
int open_beneath(const std::string& root, const std::string& path) {
  const int dir = root_directory(root);
  if (dir < 0) return -1;
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const std::string relative = path.empty() || path == "/" ? "." : path.substr(1);
  // An interrupted open, or one openat2 asks to retry (EAGAIN: a rename
  // raced the resolution), is tried again; it says nothing of the file.
  for (int attempt = 0;; ++attempt) {
    const int fd =
        static_cast<int>(::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how));
    if (fd >= 0 || (errno != EINTR && errno != EAGAIN) || attempt == 8) return fd;
  }
}

// Resolves root + path and opens it if it lies under root. Without openat2,
// the path handed to open() is the canonical one, free of symbolic links,
// and O_NOFOLLOW refuses a link planted in its last component after the
// check. (A link swapped in for a directory in between is not caught there;
// that would take write access to the served tree.) O_NONBLOCK keeps a FIFO
// from blocking open().
opened_file open_checked(const std::string& root, const std::string& path) {
  opened_file result;
  const int fd = open_beneath(root, path);
  if (fd >= 0) return opened(fd, root + path);
  if (errno != ENOSYS) {
    result.status = status_for_errno(errno);
    return result;
  }
  char real[PATH_MAX];
  if (::realpath((root + path).c_str(), real) == nullptr) {
    result.status = status_for_errno(errno);
    return result;
  }
  if (!inside_root(root, real)) return result;
  int checked;
  do {
    checked = ::open(real, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (checked < 0 && errno == EINTR);
  if (checked < 0) {
    result.status = status_for_errno(errno);
    return result;
  }
  return opened(checked, real);
}

void release(opened_file* f, int status) {
  if (f->fd >= 0) ::close(f->fd);
  f->fd = -1;
  f->status = status;
}

}  // namespace

std::string canonical_root(const std::string& dir) {
  char real[PATH_MAX];
  struct stat info {};
  if (::realpath(dir.c_str(), real) == nullptr || ::stat(real, &info) != 0 ||
      !S_ISDIR(info.st_mode)) {
    return "";
  }
  return real;
}

std::string_view raw_target_path(std::string_view target) {
  if (starts_with_icase(target, "http://") || starts_with_icase(target, "https://")) {
    const std::size_t authority = target.find("//") + 2;
    const std::size_t slash = target.find('/', authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return target.substr(0, target.find('?'));
}

int decode_target_path(std::string_view target, std::string* path) {
  const std::string_view raw = raw_target_path(target);
  if (raw.empty() || raw.front() != '/') return 400;
  if (!percent_decode(raw, path)) return 400;
  if (has_dot_dot_segment(*path)) return 404;
  return 0;
}

opened_file open_under_root(const std::string& root, const std::string& path) {
  opened_file f = open_checked(root, path);
  if (f.status != 200 || S_ISREG(f.info.st_mode)) {
    return f;
  }
  if (!S_ISDIR(f.info.st_mode)) {
    release(&f, 404);
    return f;
  }
  if (path.back() != '/') {
    release(&f, 301);
    return f;
  }
  release(&f, 404);
  f = open_checked(root, path + "index.html");
  if (f.status == 200 && !S_ISREG(f.info.st_mode)) release(&f, 404);
  return f;
}

}  // namespace httpd
