// Dates in the one form HTTP/1.1 servers send: the IMF-fixdate of RFC 7231,
// "Sun, 06 Nov 1994 08:49:37 GMT".
#ifndef ASYNCHAT_EXAMPLES_HTTPD_HTTP_DATE_H_
#define ASYNCHAT_EXAMPLES_HTTPD_HTTP_DATE_H_

#include <ctime>
#include <string>

namespace httpd {

// t (seconds since the epoch) as an IMF-fixdate, in UTC. Independent of the
// locale, unlike strftime's %a and %b.
std::string imf_fixdate(std::time_t t);

// The current time as an IMF-fixdate. Formatted at most once a second per
// thread; the reference stays valid until the thread's next call.
const std::string& http_now();

}  // namespace httpd

#endif  // ASYNCHAT_EXAMPLES_HTTPD_HTTP_DATE_H_
