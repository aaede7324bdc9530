#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "base/time.h"

namespace desktop {

// Header fields; the same type the HTTP client uses.
using Headers = base::HttpHeaders;

// One HTTP request as the server sees it, independent of the transport
// (loopback listener or the window's in-process scheme).
struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // percent-decoded path, starting with "/"
  std::string query;   // raw query text after "?", without it
  Headers headers;
  std::string body;
  // Ends when the client goes away; long-running handlers watch it.
  base::Ctx ctx = base::Context::Background();
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;  // transports leave it out for HEAD requests
};

// A plain-text answer: the message and a newline.
Response TextResponse(int status, std::string_view message);

// Serves `content` under the usual rules for static files: content type from
// the name's extension and else from the content, single byte ranges, and
// conditional requests on `modified` when it is known.
Response ServeContent(const Request& req, std::string_view name, std::optional<base::Time> modified,
                      std::string content, Headers headers = {});

// The content type of a file name's extension, or empty text.
std::string TypeByExtension(std::string_view name);
// A content type guessed from the first bytes of a file.
std::string SniffContentType(std::string_view data);

}  // namespace desktop
