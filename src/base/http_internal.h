#pragma once

// What the HTTP client's backends share: the checks a request passes
// before it goes out, the names failures give, and header-line parsing.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_client.h"

namespace base::detail {

// "GET" -> "Get", as failures name the operation.
std::string OpName(std::string_view method);
// `Get "URL"`, what every failure of one exchange starts with.
std::string OpText(std::string_view method, std::string_view url);

// Refuses what could break the request on the wire: a method that is no
// token, a URL with spaces or line breaks, a header name that is no token,
// a header value with a line break.
Result<> CheckRequest(std::string_view method, const HttpRequest& req);

// Adds one line of a header block ("Name: value", or a folded
// continuation of the field before it); lines of neither form are skipped.
void AddHeaderLine(HttpHeaders& headers, std::string_view line);

}  // namespace base::detail
