#pragma once

// Text crosses into Windows as UTF-16 and comes back as UTF-8: the program
// keeps UTF-8 everywhere (paths included) and converts at each call of a
// Windows "W" function.

#include <string>
#include <string_view>

namespace base {

// UTF-8 to UTF-16. A byte sequence that is not UTF-8 becomes U+FFFD, so a
// damaged name never turns into a shorter, different one.
std::wstring Wide(std::string_view utf8);

// UTF-16 to UTF-8. A lone surrogate (Windows allows them in file names)
// becomes U+FFFD.
std::string Narrow(std::wstring_view utf16);

}  // namespace base
