#pragma once

// Failures of Windows calls as the program's errors: the system's own text,
// and the matching errno value as the payload, so that callers written
// against errno (a missing file, a refused permission, a full disk) read a
// Windows failure the same way.

#include <string_view>

#include "base/error.h"

namespace base {

// `what`: the reason the system gives for `code` (a GetLastError value).
Error WindowsError(std::string_view what, unsigned long code);
// The same for the calling thread's last error.
Error LastWindowsError(std::string_view what);

// The errno value closest to a Windows error code, or 0 when none fits.
int ErrnoOfWindowsError(unsigned long code);

}  // namespace base
