#pragma once

// What the file functions ask of the system, beyond fs.h itself: each
// system's backend (linux/fs.cpp, windows/fs.cpp) defines these.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"

namespace base::detail {

// Whether paths may start with a drive ("C:/...") and use "\" as well as "/".
extern const bool kDrivePaths;

// What is at `path`, following a link in its last element or not.
Result<EntryType> TypeOf(const std::string& path, bool followLink);

// Ends the process at once, as a power cut would, without any clean-up.
[[noreturn]] void KillSelf();

// Where the atomic writes stand, for the kill tests (see fs.cpp).
void Reached(std::string_view step);

// The name of the n-th try at a temporary file beside `path`.
std::string AtomicTemporaryName(const std::string& path, uint64_t n);

}  // namespace base::detail
