#pragma once

// Errors of the Windows calls, the counterpart of base::ErrnoError.

#include <windows.h>

#include <string_view>

#include "base/error.h"

namespace platform {

// "`what`: <the system's message for `code`>", carrying `code` as a
// std::error_code of the system category.
base::Error SystemError(std::string_view what, DWORD code);

// The same for the calling thread's last error.
inline base::Error LastSystemError(std::string_view what) { return SystemError(what, ::GetLastError()); }

}  // namespace platform
