#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace base {

// Key order is part of every document the program writes.
using Json = nlohmann::ordered_json;

// Encodes `value` compactly (indent < 0) or with `indent` spaces per level.
// "<", ">" and "&" (and U+2028, U+2029) are written as \u escapes, so a
// document is safe to place inside HTML; invalid UTF-8 becomes U+FFFD. No
// newline is added at the end.
std::string EncodeJSON(const Json& value, int indent = -1);

// Re-indents a JSON text without touching its tokens: numbers, strings and
// key order stay byte for byte as they were, except that "<", ">", "&",
// U+2028 and U+2029 inside strings are escaped as EncodeJSON does. Every new
// line starts with `prefix`, then `indent` per level. Fails on invalid JSON.
Result<std::string> IndentJSON(std::string_view text, std::string_view prefix, std::string_view indent);

// Decodes one JSON document; trailing garbage is an error.
Result<Json> ParseJSON(std::string_view text);

// Sets `key` unless `value` is its type's zero (empty text, 0, false): the
// rule of the documents whose empty members are left out.
template <class T>
void SetUnlessZero(Json& j, const char* key, const T& value) {
  if (value != T{}) j[key] = value;
}

template <class BasicJson>
void to_json(BasicJson& j, const Time& t) {
  j = t.RFC3339();
}

template <class BasicJson>
void from_json(const BasicJson& j, Time& t) {
  auto parsed = Time::ParseRFC3339(j.template get<std::string>());
  if (!parsed) throw nlohmann::json::other_error::create(501, parsed.error().message(), &j);
  t = *parsed;
}

}  // namespace base
