// The session's cookies as the site sets them and as the session file
// keeps them.

#include <chrono>

#include "account/internal.h"
#include "base/cookie_jar.h"
#include "base/json.h"
#include "base/strings.h"

namespace account::detail {

namespace {

// How long a cookie that would end with the browser session is kept.
constexpr std::chrono::seconds kSessionCookieLife{30 * 24 * 3600};

}  // namespace

// Headers are applied in order, so the last one for a name wins. One that does not parse is
// skipped and leaves the records alone.
void ApplySetCookies(std::vector<CookieRecord>& records, const std::vector<std::string>& headers, base::Time now) {
  for (const auto& header : headers) {
    auto c = base::ParseSetCookie(header, now);
    if (!c) continue;
    // The old record goes first, whether the new cookie replaces or deletes it; this also keeps
    // names unique.
    std::erase_if(records, [&](const CookieRecord& r) { return r.Name == c->name; });
    // Max-Age outranks Expires. A cookie with Max-Age 60 and an Expires in the past is kept and
    // ends 60 seconds from now, while Max-Age 0 removes it whatever Expires says.
    bool gone = c->value.empty() || (c->maxAge && *c->maxAge <= 0) || (!c->maxAge && c->expires && *c->expires < now);
    if (gone) continue;
    base::Time expires;
    if (c->maxAge) {
      expires = now.Add(std::chrono::seconds(*c->maxAge));
    } else if (c->expires) {
      expires = *c->expires;
    } else {
      expires = now.Add(kSessionCookieLife);
    }
    records.push_back({c->name, c->value, c->path.empty() ? "/" : c->path, expires.UTC()});
  }
}

std::string EncodeSession(const std::vector<CookieRecord>& records) {
  base::Json doc = base::Json::array();
  for (const auto& r : records) {
    doc.push_back(base::Json{{"name", r.Name}, {"value", r.Value}, {"path", r.Path}, {"expires", r.Expires}});
  }
  return base::EncodeJSON(doc);
}

// All or nothing: one bad cookie fails the whole list, which readRecords then treats as empty.
base::Result<std::vector<CookieRecord>> DecodeSession(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_array()) return base::Fail("session file is not a list of cookies");
  std::vector<CookieRecord> out;
  for (const auto& j : *doc) {
    // Only defined here; it is called after the check that j is an object. A missing key and a
    // value that is not a string both give nothing.
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = j.find(key);
      if (it == j.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    if (!j.is_object()) return base::Fail("session file holds a cookie that is not an object");
    auto name = text("name"), value = text("value"), path = text("path"), expires = text("expires");
    if (!name || !value || !path || !expires) return base::Fail("session file holds an incomplete cookie");
    auto when = base::Time::ParseRFC3339(*expires);
    if (!when) return base::Fail(when.error());
    // An empty path becomes "/", the same default ApplySetCookies uses.
    out.push_back({*name, *value, path->empty() ? "/" : *path, *when});
  }
  return out;
}

// Looks for fixed pieces of text anywhere in the body. The Chinese words, "security token" and
// "source", must match exactly; "csrf" matches in upper or lower case.
bool StaleToken(std::string_view body) {
  return body.find("安全令牌") != std::string_view::npos || body.find("来源") != std::string_view::npos ||
         base::ToLower(body).find("csrf") != std::string::npos;
}

}  // namespace account::detail
