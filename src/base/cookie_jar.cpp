/*
 * Parses Set-Cookie values, decides which of them a host may set, and keeps the result in one list
 * guarded by a mutex. Store and Import turn their input into a Cookie and an expired flag and pass
 * both to put, which does the last checks and then adds, replaces or erases one entry. Header and
 * Export read the same list under the lock and pass over cookies whose time has come, leaving them
 * in the list. An entry is identified by name, domain, host-only flag and path together.
 */
#include "base/cookie_jar.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/httpdate.h"
#include "base/strings.h"

namespace base {

namespace {

// libcurl's limits on a cookie's name and value.
constexpr size_t kMaxCookie = 4096;

// The number must fill the whole text: "60" passes, while "60s", "+60" and a value beyond int64_t
// fail. Since "60s" still writes 60 to `out`, callers must look at the result first.
bool parseInt(std::string_view s, int64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// Control characters would break a header or a cookie-file line; a tab is
// allowed in a value, as libcurl allows it.
bool cleanText(std::string_view s, bool tab) {
  return std::none_of(s.begin(), s.end(),
                      [&](unsigned char c) { return (c < 0x20 && !(tab && c == '\t')) || c == 0x7F; });
}

bool isIPAddress(std::string_view host) {
  if (host.starts_with('[')) return true;
  return !host.empty() &&
         std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// Hosts whose plain HTTP counts as secure, as libcurl counts them.
bool isLocal(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

bool secureTo(const Url& u) { return u.scheme == "https" || isLocal(u.host); }

// RFC 6265 section 5.1.3: the host is the domain, or a name under it.
bool domainMatch(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  // The size test comes first so that the index cannot wrap. For "w.a.example" under "a.example"
  // it is 11 - 9 - 1 = 1, a dot; for "ba.example" it is 0, a 'b', so there is no match.
  return !isIPAddress(host) && host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

// RFC 6265 section 5.1.4.
bool pathMatch(std::string_view requestPath, std::string_view cookiePath) {
  if (!requestPath.starts_with(cookiePath)) return false;
  // The last index is read only when the request path is longer. "/api" covers "/api/x" but not
  // "/apix", and "/" covers both through its closing slash.
  return requestPath.size() == cookiePath.size() || cookiePath.ends_with('/') || requestPath[cookiePath.size()] == '/';
}

std::string defaultPath(std::string_view requestPath) {
  // "/api/login" gives "/api"; "/login" and a path without a leading slash give "/".
  auto slash = requestPath.rfind('/');
  if (!requestPath.starts_with('/') || slash == 0 || slash == std::string_view::npos) return "/";
  return std::string(requestPath.substr(0, slash));
}

// A Path attribute as libcurl keeps it: without quotes or a trailing slash.
std::string cleanPath(std::string_view path) {
  if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
  // A lone "/" has to stay, or the path would become empty.
  if (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  return std::string(path);
}

// A Domain attribute naming no single site (a top-level name, say) is
// refused, as libcurl refuses it without a public suffix list.
bool broadDomain(std::string_view domain) {
  if (domain == "localhost") return false;
  // Looks at the first dot only: "example" and "example." are broad, "a.example" is not.
  auto dot = domain.find('.');
  return dot == std::string_view::npos || dot + 1 == domain.size();
}

// The cookie's end in Unix seconds (0: the session's), from Max-Age before
// Expires; true when that end has passed, which deletes the cookie.
bool expiry(const SetCookie& sc, Time now, int64_t& expires) {
  if (sc.maxAge) {
    // The age is capped at what still fits above the current time, so a huge Max-Age ends at the
    // largest int64_t instead of overflowing the sum.
    expires = now.Unix() + std::min(*sc.maxAge, std::numeric_limits<int64_t>::max() - now.Unix());
    return *sc.maxAge <= 0;
  }
  if (sc.expires) {
    // A date at or before the epoch is raised to 1, because 0 would turn it into a session cookie.
    expires = std::max<int64_t>(sc.expires->Unix(), 1);
    return *sc.expires <= now;
  }
  expires = 0;
  return false;
}

}  // namespace

std::optional<SetCookie> ParseSetCookie(std::string_view header, Time now) {
  SetCookie c;
  bool first = true;
  // `first` lets an empty header through once, so that it reaches the name check and yields
  // nothing.
  while (!header.empty() || first) {
    size_t semi = header.find(';');
    std::string_view part = TrimSpace(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    // Splits at the first '=' only, so "sid=a=b" has the value "a=b". An attribute given twice
    // keeps its last usable value.
    size_t eq = part.find('=');
    std::string_view key = TrimSpace(part.substr(0, eq));
    std::string_view value = eq == std::string_view::npos ? std::string_view() : TrimSpace(part.substr(eq + 1));
    if (first) {
      first = false;
      if (eq == std::string_view::npos || key.empty()) return std::nullopt;
      c.name = key;
      c.value = value;
      continue;
    }
    if (EqualFold(key, "domain")) {
      c.domain = value;
    } else if (EqualFold(key, "path")) {
      c.path = value;
    } else if (EqualFold(key, "secure")) {
      c.secure = true;
    } else if (EqualFold(key, "httponly")) {
      c.httpOnly = true;
    } else if (EqualFold(key, "max-age")) {
      // Parsed into a separate variable because a failed parse may still write to it; maxAge then
      // stays as it was and Expires can decide.
      if (int64_t n = 0; parseInt(value, n)) c.maxAge = n;
    } else if (EqualFold(key, "expires")) {
      if (auto t = ParseHTTPDate(value, now)) c.expires = *t;
    }
  }
  return c;
}

// Headers are applied in order, so a later one can replace or delete what an earlier one set. The
// Domain attribute is lowered here but from.host is compared as given, so the host has to arrive
// in lower case.
void CookieJar::Store(const Url& from, const std::vector<std::string>& setCookies, Time now) {
  const bool secure = secureTo(from);
  for (const auto& header : setCookies) {
    auto sc = ParseSetCookie(header, now);
    if (!sc) continue;
    Cookie c;
    c.name = sc->name;
    c.value = sc->value;
    std::string domain = ToLower(sc->domain);
    if (domain.starts_with('.')) domain.erase(0, 1);
    // Also reached by a Domain of just ".", which is empty once its dot is gone.
    if (domain.empty()) {
      c.domain = from.host;
      c.hostOnly = true;
    } else if (isIPAddress(from.host)) {
      // An address has no subdomains.
      if (domain != from.host) continue;
      c.domain = from.host;
      c.hostOnly = true;
    } else {
      if (!domainMatch(from.host, domain) || (domain != from.host && broadDomain(domain))) continue;
      c.domain = domain;
    }
    // A missing or relative Path falls back to the request's own folder: Path=v2 from "/api/x" is
    // kept as "/api".
    c.path = sc->path.starts_with('/') ? cleanPath(sc->path) : defaultPath(from.path);
    c.secure = sc->secure;
    c.httpOnly = sc->httpOnly;
    if (c.secure && !secure) continue;
    // Names that promise how they were set (RFC 6265bis).
    if (c.name.starts_with("__Secure-") && !c.secure) continue;
    if (c.name.starts_with("__Host-") && (!c.secure || !c.hostOnly || c.path != "/")) continue;
    // An expired cookie still goes to put, since that is where its stored counterpart is erased.
    const bool expired = expiry(*sc, now, c.expires);
    put(std::move(c), secure, expired);
  }
}

void CookieJar::put(Cookie c, bool secureOrigin, bool expired) {
  // Header and Export write these fields without escaping, so a line break here would split their
  // output, and a '=' in the name would move the point where it is split from the value. Name and
  // value may take 4096 bytes together.
  if (c.name.empty() || c.name.find('=') != std::string::npos || !cleanText(c.name, false) ||
      !cleanText(c.value, true) || !cleanText(c.path, false) || c.name.size() + c.value.size() > kMaxCookie) {
    return;
  }
  // Locked for one cookie at a time, so another thread may see part of a Store or Import. The
  // mutex is not recursive: callers must not hold it.
  std::lock_guard lock(mu_);
  if (!secureOrigin) {
    // Plain HTTP may not replace a Secure cookie that it could shadow.
    bool shadows = std::any_of(cookies_.begin(), cookies_.end(), [&](const Cookie& e) {
      // Domains are compared both ways, so a cookie for a parent or for a subdomain counts too.
      // This runs before the expired case, so plain HTTP cannot delete such a cookie either.
      return e.secure && e.name == c.name && (domainMatch(c.domain, e.domain) || domainMatch(e.domain, c.domain)) &&
             pathMatch(c.path, e.path);
    });
    if (shadows) return;
  }
  auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie& e) {
    return e.name == c.name && e.domain == c.domain && e.hostOnly == c.hostOnly && e.path == c.path;
  });
  if (same != cookies_.end()) {
    if (expired) {
      cookies_.erase(same);
      return;
    }
    // Copied before the assignment overwrites it, so a replaced cookie keeps its place in Header's
    // order.
    c.order = same->order;
    *same = std::move(c);
    return;
  }
  if (expired) return;
  c.order = next_++;
  cookies_.push_back(std::move(c));
}

std::string CookieJar::Header(const Url& to, Time now) const {
  const bool secure = secureTo(to);
  std::vector<const Cookie*> sent;
  // Held until the return, because `sent` points into cookies_ and a change to the list could
  // leave those pointers dangling.
  std::lock_guard lock(mu_);
  for (const auto& c : cookies_) {
    // The end itself is already too late: with Max-Age=60 the cookie goes out at second 59 but not
    // at 60.
    if (c.expires != 0 && c.expires <= now.Unix()) continue;
    if (c.secure && !secure) continue;
    // The empty domain is tested first; such a cookie is marked host-only and would otherwise be
    // compared with an empty host name.
    bool host = c.domain.empty() || (c.hostOnly ? to.host == c.domain : domainMatch(to.host, c.domain));
    if (host && pathMatch(to.path, c.path)) sent.push_back(&c);
  }
  // Longer paths first, then the older cookie (RFC 6265 section 5.4).
  std::stable_sort(sent.begin(), sent.end(), [](const Cookie* a, const Cookie* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->order < b->order;
  });
  std::string out;
  for (const Cookie* c : sent) {
    if (!out.empty()) out += "; ";
    out += c->name + "=" + c->value;
  }
  return out;
}

std::string CookieJar::Export(Time now) const {
  std::string out;
  std::lock_guard lock(mu_);
  for (const auto& c : cookies_) {
    if (c.expires != 0 && c.expires <= now.Unix()) continue;
    // The leading dot repeats what the TRUE/FALSE field says; Import strips it and goes by the
    // field.
    out += fmt::format("{}{}{}\t{}\t{}\t{}\t{}\t{}\t{}\n", c.httpOnly ? "#HttpOnly_" : "",
                       c.hostOnly || c.domain.empty() ? "" : ".", c.domain.empty() ? "unknown" : c.domain,
                       c.hostOnly ? "FALSE" : "TRUE", c.path, c.secure ? "TRUE" : "FALSE", c.expires, c.name, c.value);
  }
  return out;
}

// Lines take effect as they are read, so when a NUL byte makes the import fail, the cookies of
// earlier lines stay in the jar.
Result<> CookieJar::Import(std::string_view text, Time now) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\0') != std::string_view::npos) return Fail("importing cookies: invalid line");
    if (line.size() >= 11 && EqualFold(line.substr(0, 11), "Set-Cookie:")) {
      // No request to check it against: the cookie goes to the domain it
      // names, or to every host.
      auto sc = ParseSetCookie(line.substr(11), now);
      if (!sc) continue;
      Cookie c{.name = sc->name, .value = sc->value, .secure = sc->secure, .httpOnly = sc->httpOnly};
      c.domain = ToLower(sc->domain);
      if (c.domain.starts_with('.')) c.domain.erase(0, 1);
      c.hostOnly = c.domain.empty();
      c.path = sc->path.starts_with('/') ? cleanPath(sc->path) : "/";
      const bool expired = expiry(*sc, now, c.expires);
      // Passing true skips the check on shadowed Secure cookies, here and for tabbed lines below.
      put(std::move(c), true, expired);
      continue;
    }
    Cookie c;
    // Must come before the comment test, as both begin with '#'. The prefix is 10 characters long.
    if (line.starts_with("#HttpOnly_")) {
      c.httpOnly = true;
      line.remove_prefix(10);
    } else if (line.empty() || line.starts_with('#')) {
      continue;
    }
    std::vector<std::string_view> f;
    // Empty fields between tabs are kept, so the positions below stay fixed.
    for (size_t start = 0;;) {
      auto tab = line.find('\t', start);
      f.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    if (f.size() == 6) f.emplace_back();  // an empty value
    if (f.size() != 7 || !parseInt(f[4], c.expires)) continue;
    c.domain = ToLower(f[0]);
    if (c.domain.starts_with('.')) c.domain.erase(0, 1);
    c.hostOnly = !EqualFold(f[1], "TRUE");
    c.path = f[2].empty() ? "/" : std::string(f[2]);
    c.secure = EqualFold(f[3], "TRUE");
    c.name = f[5];
    c.value = f[6];
    // 0 is excluded because it marks a session cookie; a past time such as 1 deletes the matching
    // entry.
    const bool expired = c.expires != 0 && c.expires <= now.Unix();
    put(std::move(c), true, expired);
  }
  return {};
}

// next_ runs on, so order numbers are not reused after clearing.
void CookieJar::Clear() {
  std::lock_guard lock(mu_);
  cookies_.clear();
}

}  // namespace base
