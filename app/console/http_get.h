#ifndef QNT_APP_CONSOLE_HTTP_GET_H_
#define QNT_APP_CONSOLE_HTTP_GET_H_

#include <string>

// One HTTP GET of `url` within `timeout_seconds`: the one place that uses
// libcurl. True with the body of a 200 response in `body`; false with the
// reason in `error`.
bool HttpGet(const std::string& url, int timeout_seconds, std::string& body, std::string& error);

#endif  // QNT_APP_CONSOLE_HTTP_GET_H_
