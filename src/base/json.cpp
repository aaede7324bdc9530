/*
 * Writes, re-indents and reads JSON. The two writers share one set of escapes, so text from either
 * has the same form inside strings. JsonReader's read overloads check a member's type before
 * assigning, and report a mismatch by throwing a Json exception, which DecodeJSON turns into an
 * error value.
 */
#include "base/json.h"

#include "base/strings.h"

namespace base {

std::string EncodeJSON(const Json& value, int indent) {
  // Non-ASCII text is left as raw UTF-8 here, which is why the loop below looks for bytes; the
  // replace handler keeps invalid UTF-8 from throwing.
  std::string raw = value.dump(indent, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  // Outside strings a JSON text has none of these characters, so every one
  // found belongs to a string and may be escaped in place.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      // In UTF-8, U+2028 is E2 80 A8 and U+2029 is E2 80 A9. Skipping two more bytes passes the
      // whole character.
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> IndentJSON(std::string_view text, std::string_view prefix, std::string_view indent) {
  // The loop below relies on this check: it reads the character after a backslash without testing
  // for the end, and assumes that brackets balance.
  if (!Json::accept(text.begin(), text.end())) return Fail("invalid JSON");
  std::string out;
  out.reserve(text.size() * 2);
  int depth = 0;
  bool needIndent = false;  // an opening bracket waits for its first element
  auto newline = [&] {
    out += '\n';
    out += prefix;
    for (int i = 0; i < depth; ++i) out += indent;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // Depth grows only once a first element appears. For "[1]", the "1" raises it to 1 and starts
    // a line, and "]" lowers it again and starts another; "[]" changes nothing and stays on one
    // line.
    if (needIndent && c != ']' && c != '}') {
      needIndent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"': {
        // Copy the whole string, escaping what EncodeJSON escapes.
        out += c;
        // Strings are consumed here in one go, so brackets, commas and spaces inside them never
        // reach the layout rules.
        for (++i; i < text.size(); ++i) {
          char s = text[i];
          // Copies the backslash and its partner together, so an escaped quote does not end the
          // string.
          if (s == '\\') {
            out += s;
            out += text[++i];
          } else if (s == '"') {
            out += s;
            break;
          } else if (s == '<') {
            out += "\\u003c";
          } else if (s == '>') {
            out += "\\u003e";
          } else if (s == '&') {
            out += "\\u0026";
          } else if (s == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                     (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
          } else {
            out += s;
          }
        }
        break;
      }
      case '{':
      case '[':
        out += c;
        needIndent = true;
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;  // empty: "{}" or "[]"
        } else {
          --depth;
          newline();
        }
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Result<Json> ParseJSON(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what());
  }
}

void JsonReader::TypeError(std::string_view key, std::string_view want, const Json& j) {
  throw Json::type_error::create(
      302, "\"" + std::string(key) + "\": expected " + std::string(want) + ", got " + std::string(j.type_name()), &j);
}

const Json* JsonReader::find(std::string_view key) const {
  if (!j_.is_object()) return nullptr;
  const Json* found = nullptr;
  // Runs to the end without stopping, so the last match wins: {"ID":1,"id":2} gives 2 for "id".
  // The result points into the document.
  for (const auto& [k, v] : j_.items()) {
    if (EqualFold(k, key)) found = &v;
  }
  return found;
}

void JsonReader::read(std::string_view key, const Json& v, std::string& out) {
  if (!v.is_string()) TypeError(key, "string", v);
  out = v.get<std::string>();
}

void JsonReader::read(std::string_view key, const Json& v, bool& out) {
  if (!v.is_boolean()) TypeError(key, "boolean", v);
  out = v.get<bool>();
}

void JsonReader::read(std::string_view key, const Json& v, int64_t& out) {
  // The library keeps large positive integers as unsigned, so they are checked before conversion:
  // 9223372036854775808 would otherwise turn negative. A number such as 1.0 is a float and is
  // refused.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      TypeError(key, "64-bit integer", v);
    }
  } else if (!v.is_number_integer()) {
    TypeError(key, "integer", v);
  }
  out = v.get<int64_t>();
}

void JsonReader::read(std::string_view key, const Json& v, int& out) {
  // Reads at full width first; narrowing at once could turn 4294967297 into 1. `out` is untouched
  // if the range check throws.
  int64_t wide = 0;
  read(key, v, wide);
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    TypeError(key, "32-bit integer", v);
  }
  out = static_cast<int>(wide);
}

void JsonReader::read(std::string_view key, const Json& v, double& out) {
  // Integers are accepted too, so 3 reads as 3.0.
  if (!v.is_number()) TypeError(key, "number", v);
  out = v.get<double>();
}

void JsonReader::read(std::string_view key, const Json& v, Time& out) {
  if (!v.is_string()) TypeError(key, "time text", v);
  auto t = Time::ParseRFC3339(v.get<std::string>());
  // Thrown as a Json exception, so a malformed time reaches DecodeJSON's handler just as a wrong
  // type does.
  if (!t) throw Json::other_error::create(501, "\"" + std::string(key) + "\": " + t.error().message(), &v);
  out = *t;
}

}  // namespace base
