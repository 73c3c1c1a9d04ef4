/*
 * Maps a path to a media type by lowercasing what follows the last dot of its last component and
 * searching a constant table, with one fallback type when nothing matches.
 */
#include "mime.h"

#include <cctype>
#include <string>

namespace httpd {
namespace {

struct mime_entry {
  // Lower case, without the dot: only the path's side is lowercased, so an entry "PNG" would never
  // match.
  std::string_view extension;
  std::string_view type;
};

// A short list is enough for a static site; the lookup is linear because it
// is a few dozen comparisons of short strings.
constexpr mime_entry kTypes[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"md", "text/markdown; charset=utf-8"},
    {"xml", "application/xml"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"mp4", "video/mp4"},
};

constexpr std::string_view kDefaultType = "application/octet-stream";

}  // namespace

std::string_view content_type_for(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // Directories go first, so that the dot in "v1.2/README" does not start an extension.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The last dot decides: "a.tar.gz" looks up "gz", ".html" looks up "html", and "name." has
  // nothing to look up.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return kDefaultType;
  std::string ext(name.substr(dot + 1));
  // The unsigned char cast matters: std::tolower() is undefined for negative values other than
  // EOF, which bytes >= 0x80 can become.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const mime_entry& e : kTypes) {
    if (e.extension == ext) return e.type;
  }
  return kDefaultType;
}

}  // namespace httpd
