#pragma once

// Errors of the Windows calls, under the names the platform files use; the
// text and payload are base's (base/windows/error.h).

#include <windows.h>

#include <string_view>

#include "base/windows/error.h"

namespace platform {

inline base::Error SystemError(std::string_view what, DWORD code) { return base::WindowsError(what, code); }
inline base::Error LastSystemError(std::string_view what) { return base::LastWindowsError(what); }

}  // namespace platform
