#include "base/windows/wide.h"

#include <windows.h>

#include <climits>

namespace base {

// Both directions first convert strictly and, only when the input is not
// valid, again with the replacement character; each conversion asks for the
// length first and then fills a string of that length. Texts of 2 GiB and
// more are beyond the Windows calls' int sizes and come back empty.

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  const int in = static_cast<int>(utf8.size());
  DWORD flags = MB_ERR_INVALID_CHARS;
  int n = ::MultiByteToWideChar(CP_UTF8, flags, utf8.data(), in, nullptr, 0);
  if (n <= 0) {
    flags = 0;
    n = ::MultiByteToWideChar(CP_UTF8, flags, utf8.data(), in, nullptr, 0);
    if (n <= 0) return {};
  }
  std::wstring out(static_cast<size_t>(n), L'\0');
  n = ::MultiByteToWideChar(CP_UTF8, flags, utf8.data(), in, out.data(), n);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > INT_MAX) return {};
  const int in = static_cast<int>(utf16.size());
  DWORD flags = WC_ERR_INVALID_CHARS;
  int n = ::WideCharToMultiByte(CP_UTF8, flags, utf16.data(), in, nullptr, 0, nullptr, nullptr);
  if (n <= 0) {
    flags = 0;
    n = ::WideCharToMultiByte(CP_UTF8, flags, utf16.data(), in, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
  }
  std::string out(static_cast<size_t>(n), '\0');
  n = ::WideCharToMultiByte(CP_UTF8, flags, utf16.data(), in, out.data(), n, nullptr, nullptr);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace base
