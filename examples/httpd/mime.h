// Content types by file name extension, for the Content-Type header.
#ifndef ASYNCHAT_EXAMPLES_HTTPD_MIME_H_
#define ASYNCHAT_EXAMPLES_HTTPD_MIME_H_

#include <string_view>

namespace httpd {

// The media type for path's extension (any case), with "; charset=utf-8" for
// text; "application/octet-stream" for an unknown or missing extension. The
// result points to static storage.
std::string_view content_type_for(std::string_view path);

}  // namespace httpd

#endif  // ASYNCHAT_EXAMPLES_HTTPD_MIME_H_
