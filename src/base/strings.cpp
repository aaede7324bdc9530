/*
 * Provides ASCII-only text helpers that ignore the locale; bytes outside A-Z pass through case
 * folding unchanged.
 */
#include "base/strings.h"

#include <algorithm>

namespace base {

namespace {
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerASCII(x) == lowerASCII(y); });
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lowerASCII);
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  // The result views the caller's characters and must not outlive them. For " ab " b is 1 and the
  // last index 2, giving length 2.
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace base
