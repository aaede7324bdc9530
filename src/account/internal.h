#pragma once

// The account client's inner pieces, open to its tests.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account.h"
#include "base/error.h"
#include "base/time.h"

namespace account::detail {

// One cookie of the session file.
struct CookieRecord {
  std::string Name, Value, Path;
  base::Time Expires;  // the zero time: no end
};

// Applies the answer's cookies to the records kept by name: deletions
// (negative max-age, an expiry in the past, an empty value) remove, others
// replace. A cookie without an end is kept for 30 days.
void ApplySetCookies(std::vector<CookieRecord>& records, const std::vector<std::string>& headers, base::Time now);

// The session file: a compact JSON array of {"name", "value", "path",
// "expires"}. Decoding fails on anything else.
std::string EncodeSession(const std::vector<CookieRecord>& records);
base::Result<std::vector<CookieRecord>> DecodeSession(std::string_view text);

// Cookie values at rest: sealed for the user, bound to the cookie's name,
// as the marker followed by base64 of the sealed bytes. A value without the
// marker is a plain one from an older file.
inline constexpr std::string_view kSealedMarker = "sealed:v1:";
bool IsSealed(std::string_view value);
base::Result<std::string> Seal(const Sealer& sealer, std::string_view name, std::string_view value);
base::Result<std::string> Unseal(const Sealer& sealer, std::string_view name, std::string_view sealed);

// True when a 403 body says the anti-forgery token was refused.
bool StaleToken(std::string_view body);

}  // namespace account::detail
