#pragma once

#include <string>
#include <string_view>

namespace base {

// ASCII case folding, as HTTP header names and hex digests need.
bool EqualFold(std::string_view a, std::string_view b);
std::string ToLower(std::string_view s);

// `s` without the ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view TrimSpace(std::string_view s);

}  // namespace base
