/*
 * Builds an error from a Windows error code: the caller's words, the system's own text for the
 * code, and the code itself as payload.
 */
#include "platform/windows/system_error.h"

#include <string>
#include <system_error>

#include "base/windows/wide.h"

namespace platform {

base::Error SystemError(std::string_view what, DWORD code) {
  std::string msg(what);
  if (!msg.empty()) msg += ": ";
  wchar_t* text = nullptr;
  const DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // When the call finds no text, n is 0 and the view is empty, so the number is reported instead.
  std::wstring_view described(text ? text : L"", n);
  // The system's messages end in a full stop and a line break.
  while (!described.empty() && (described.back() == L'\n' || described.back() == L'\r' || described.back() == L'.' ||
                                described.back() == L' ')) {
    described.remove_suffix(1);
  }
  msg += described.empty() ? "system error " + std::to_string(code) : base::Narrow(described);
  // Only now, as `described` points into this buffer until Narrow has copied it.
  if (text) ::LocalFree(text);
  return base::Error(std::move(msg)).WithPayload(std::error_code(static_cast<int>(code), std::system_category()));
}

}  // namespace platform
