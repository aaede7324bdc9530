#pragma once

// URLs with an authority (scheme://host...), as the clients of the sites
// take them apart and resolve the references the sites hand out.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

struct Url {
  std::string scheme;                   // lower-case
  std::string userinfo;                 // as written, without the "@"
  std::string host;                     // lower-case; an IPv6 address in brackets
  std::string port;                     // decimal, without leading zeros; empty when none is written
  std::string path;                     // "/" at least, dot segments removed
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  // scheme://[userinfo@]host[:port]path[?query][#fragment]
  std::string String() const;
  // host[:port], as the URL writes them.
  std::string HostPort() const;
  // The written port, else the scheme's (80 for http, 443 for https), else 0.
  int EffectivePort() const;
  // path[?query]: what a request names.
  std::string Target() const;
};

struct UrlOptions {
  // Schemes besides http and https.
  bool anyScheme = false;
  // Spaces are taken (encoded, with `encode`) instead of refused.
  bool allowSpace = false;
  // Spaces and bytes above 0x7F are percent-encoded: a space is %20, or "+"
  // in the query.
  bool encode = false;
};

// An absolute URL. Control characters, a missing or malformed host, a port
// past 65535 and a scheme without "//" are refused.
Result<Url> ParseUrl(std::string_view text, const UrlOptions& options = {});

// `ref` (absolute, scheme-relative, absolute-path, relative-path, query or
// fragment only) resolved against `base` as RFC 3986 section 5 says.
Result<Url> ResolveUrl(const Url& base, std::string_view ref, const UrlOptions& options = {});

}  // namespace base
