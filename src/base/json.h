#pragma once

#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Reads the members of one JSON object into a struct's fields, with the one
// key rule of every document the program reads: a key names a field when it
// matches the field's key ignoring ASCII case (the last such key wins),
// unknown keys are skipped, absent or null members leave the field as it
// was, and a value of the wrong type throws a Json exception naming the key.
// Nested records decode through their own from_json. Use it inside from_json
// functions; DecodeJSON turns the exception into an error value.
class JsonReader {
 public:
  explicit JsonReader(const Json& j) : j_(j) {
    if (!j.is_null() && !j.is_object()) TypeError("(object)", "object", j);
  }

  template <class T>
  void operator()(std::string_view key, T& out) const {
    const Json* v = find(key);
    if (v && !v->is_null()) read(key, *v, out);
  }
  // For members whose absence differs from their zero value.
  template <class T>
  void operator()(std::string_view key, std::optional<T>& out) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return;
    T value{};
    read(key, *v, value);
    out = std::move(value);
  }

  [[noreturn]] static void TypeError(std::string_view key, std::string_view want, const Json& j);

 private:
  const Json* find(std::string_view key) const;

  static void read(std::string_view key, const Json& v, std::string& out);
  static void read(std::string_view key, const Json& v, bool& out);
  static void read(std::string_view key, const Json& v, int64_t& out);
  static void read(std::string_view key, const Json& v, int& out);
  static void read(std::string_view key, const Json& v, double& out);
  static void read(std::string_view key, const Json& v, Time& out);
  template <class T>
  static void read(std::string_view key, const Json& v, std::vector<T>& out) {
    if (!v.is_array()) TypeError(key, "array", v);
    out.clear();
    out.reserve(v.size());
    for (const auto& e : v) {
      T item{};
      if (!e.is_null()) read(key, e, item);
      out.push_back(std::move(item));
    }
  }
  template <class T>
  static void read(std::string_view key, const Json& v, std::map<std::string, T>& out) {
    if (!v.is_object()) TypeError(key, "object", v);
    out.clear();
    for (const auto& [k, e] : v.items()) {
      T item{};
      if (!e.is_null()) read(key, e, item);
      out[k] = std::move(item);
    }
  }
  template <class T>
  static void read(std::string_view key, const Json& v, T& out) {
    if (!v.is_object()) TypeError(key, "object", v);
    from_json(v, out);
  }

  const Json& j_;
};

// Decodes `j` into a T with `read(j, out)` without throwing.
template <class T, class Read>
Result<T> DecodeJSON(const Json& j, Read&& read) {
  try {
    T out{};
    read(j, out);
    return out;
  } catch (const Json::exception& e) {
    return Fail(std::string("decoding JSON: ") + e.what());
  }
}

// Decodes `j` through T's from_json without throwing.
template <class T>
Result<T> DecodeJSON(const Json& j) {
  return DecodeJSON<T>(j, [](const Json& doc, T& out) { from_json(doc, out); });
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
