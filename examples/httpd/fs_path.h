// From a request target to an open file under the served root, without ever
// leaving the root: percent-decoding with the escapes that could smuggle a
// path separator or a NUL refused, ".." segments refused, and the resolved
// path (symbolic links included) kept beneath the canonical root by the
// kernel itself where it can (openat2 with RESOLVE_BENEATH).
#ifndef ASYNCHAT_EXAMPLES_HTTPD_FS_PATH_H_
#define ASYNCHAT_EXAMPLES_HTTPD_FS_PATH_H_

#include <string>
#include <string_view>

#include <sys/stat.h>

namespace httpd {

// The canonical absolute path of dir (symbolic links resolved, no trailing
// '/' unless it is "/"), or "" when dir is not a directory.
std::string canonical_root(const std::string& dir);

// The path of a request target ("/a%20b/c" of "/a%20b/c?x=1"; the absolute
// form "http://host/a" gives "/a"), percent-decoded into *path. Returns 0, or
// the status to answer with: 400 for a target that is not a path, a malformed
// escape, or an encoded NUL or '/'; 404 for a ".." segment.
int decode_target_path(std::string_view target, std::string* path);

// The path part of a target, still encoded: what a redirect repeats.
std::string_view raw_target_path(std::string_view target);

struct opened_file {
  // 200: fd is open for reading and info describes it; 301: a directory was
  // asked for without its trailing '/'; 403: not readable (EACCES, EPERM);
  // 404: missing, not a regular file, or outside the root; 503: out of
  // descriptors or memory (EMFILE, ENFILE, ENOMEM), worth retrying; 500: any
  // other error.
  int status = 404;
  // Owned by the caller when status is 200; -1 otherwise.
  int fd = -1;
  struct stat info {};
  // The canonical path of the file opened (for its content type).
  std::string real_path;
};

// Opens the regular file that path (a decode_target_path() result) names
// under root (a canonical_root() result); a directory, asked for with a
// trailing '/', stands for its index.html.
opened_file open_under_root(const std::string& root, const std::string& path);

}  // namespace httpd

#endif  // ASYNCHAT_EXAMPLES_HTTPD_FS_PATH_H_
