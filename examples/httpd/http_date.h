// Dates as HTTP and the access log write them: the IMF-fixdate of RFC 9110,
// "Sun, 06 Nov 1994 08:49:37 GMT", read back in all three forms a recipient
// must accept, and the Common Log Format's "[06/Nov/1994:08:49:37 +0000]".
#ifndef ASYNCHAT_EXAMPLES_HTTPD_HTTP_DATE_H_
#define ASYNCHAT_EXAMPLES_HTTPD_HTTP_DATE_H_

#include <ctime>
#include <string>
#include <string_view>

namespace httpd {

// t (seconds since the epoch) as an IMF-fixdate, in UTC. Independent of the
// locale, unlike strftime's %a and %b.
std::string imf_fixdate(std::time_t t);
// The same, appended to out without a string of its own.
void append_imf_fixdate(std::string* out, std::time_t t);

// The current time as an IMF-fixdate. Formatted at most once a second per
// thread; the reference stays valid until the thread's next call.
const std::string& http_now();

// The current time as the access log writes it, "[06/Nov/1994:08:49:37
// +0000]" (always UTC), cached like http_now().
const std::string& clf_now();

// Reads an HTTP-date: an IMF-fixdate, or the obsolete RFC 850
// ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime ("Sun Nov  6 08:49:37 1994")
// forms. Sets *t and returns true, or returns false for anything else. The
// day name is not checked against the date, as nothing depends on it.
bool parse_http_date(std::string_view text, std::time_t* t);

}  // namespace httpd

#endif  // ASYNCHAT_EXAMPLES_HTTPD_HTTP_DATE_H_
