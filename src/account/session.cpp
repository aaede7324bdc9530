// The session's cookies as the site sets them and as the session file
// keeps them.

#include <charconv>
#include <chrono>

#include "account/internal.h"
#include "base/httpdate.h"
#include "base/json.h"
#include "base/strings.h"

namespace account::detail {

namespace {

// How long a cookie that would end with the browser session is kept.
constexpr std::chrono::seconds kSessionCookieLife{30 * 24 * 3600};

}  // namespace

std::optional<SetCookie> ParseSetCookie(std::string_view header, base::Time now) {
  SetCookie c;
  bool first = true;
  while (!header.empty() || first) {
    size_t semi = header.find(';');
    std::string_view part = base::TrimSpace(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    size_t eq = part.find('=');
    std::string_view key = base::TrimSpace(part.substr(0, eq));
    std::string_view value = eq == std::string_view::npos ? std::string_view() : base::TrimSpace(part.substr(eq + 1));
    if (first) {
      first = false;
      if (eq == std::string_view::npos || key.empty()) return std::nullopt;
      c.Name = key;
      c.Value = value;
      continue;
    }
    if (base::EqualFold(key, "path")) {
      c.Path = value;
    } else if (base::EqualFold(key, "max-age")) {
      int64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec == std::errc() && end == value.data() + value.size()) c.MaxAge = n;
    } else if (base::EqualFold(key, "expires")) {
      c.Expires = base::ParseHTTPDate(value, now);
    }
  }
  return c;
}

void ApplySetCookies(std::vector<CookieRecord>& records, const std::vector<std::string>& headers, base::Time now) {
  for (const auto& header : headers) {
    auto c = ParseSetCookie(header, now);
    if (!c) continue;
    std::erase_if(records, [&](const CookieRecord& r) { return r.Name == c->Name; });
    bool gone = c->Value.empty() || (c->MaxAge && *c->MaxAge <= 0) || (!c->MaxAge && c->Expires && *c->Expires < now);
    if (gone) continue;
    base::Time expires;
    if (c->MaxAge) {
      expires = now.Add(std::chrono::seconds(*c->MaxAge));
    } else if (c->Expires) {
      expires = *c->Expires;
    } else {
      expires = now.Add(kSessionCookieLife);
    }
    records.push_back({c->Name, c->Value, c->Path.empty() ? "/" : c->Path, expires.UTC()});
  }
}

std::string EncodeSession(const std::vector<CookieRecord>& records) {
  base::Json doc = base::Json::array();
  for (const auto& r : records) {
    doc.push_back(base::Json{{"name", r.Name}, {"value", r.Value}, {"path", r.Path}, {"expires", r.Expires}});
  }
  return base::EncodeJSON(doc);
}

base::Result<std::vector<CookieRecord>> DecodeSession(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_array()) return base::Fail("session file is not a list of cookies");
  std::vector<CookieRecord> out;
  for (const auto& j : *doc) {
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
    out.push_back({*name, *value, path->empty() ? "/" : *path, *when});
  }
  return out;
}

bool StaleToken(std::string_view body) {
  return body.find("安全令牌") != std::string_view::npos || body.find("来源") != std::string_view::npos ||
         base::ToLower(body).find("csrf") != std::string::npos;
}

}  // namespace account::detail
