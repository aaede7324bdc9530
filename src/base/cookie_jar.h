#pragma once

// Cookies as a browser keeps them for the sites it talks to (RFC 6265),
// in memory, and as text in the Netscape cookie-file form that libcurl
// reads and writes, so a file written by one HTTP backend is read by the
// other.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "base/url.h"

namespace base {

// What one Set-Cookie header value asks for, its attributes as written.
struct SetCookie {
  std::string name, value;
  std::string domain, path;  // empty when not given
  bool secure = false;
  bool httpOnly = false;
  std::optional<int64_t> maxAge;
  std::optional<Time> expires;  // an expiry that is no HTTP date is left out
};
// Nothing when the header names no cookie ("name=value" first).
std::optional<SetCookie> ParseSetCookie(std::string_view header, Time now);

// A cookie store shared by the requests of one client; safe to use from
// many threads at once.
class CookieJar {
 public:
  // Keeps what the Set-Cookie headers of an answer from `from` set, drops
  // what they delete, and ignores cookies that `from` may not set (another
  // domain, Secure over plain HTTP).
  void Store(const Url& from, const std::vector<std::string>& setCookies, Time now);
  // The Cookie header value for a request to `to`; empty when none matches.
  std::string Header(const Url& to, Time now) const;

  // One line a cookie: domain, subdomains too (TRUE/FALSE), path, secure,
  // expiry (Unix seconds, 0 for a session cookie), name, value, split by
  // tabs; "#HttpOnly_" before the domain of an HttpOnly cookie.
  std::string Export(Time now) const;
  // Takes that form or "Set-Cookie: ..." lines; other "#" lines are
  // comments, lines of neither form are skipped.
  Result<> Import(std::string_view text, Time now);
  void Clear();

 private:
  struct Cookie {
    std::string name, value;
    std::string domain;     // lower-case, no leading dot; empty: any host
    bool hostOnly = false;  // the domain's own host only, not its subdomains
    std::string path;
    bool secure = false;
    bool httpOnly = false;
    int64_t expires = 0;  // Unix seconds; 0 ends with the session
    uint64_t order = 0;   // when it was first set
  };
  void put(Cookie c, bool secureOrigin, bool expired);

  mutable std::mutex mu_;
  std::vector<Cookie> cookies_;
  uint64_t next_ = 0;
};

}  // namespace base
