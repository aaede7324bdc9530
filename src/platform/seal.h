#pragma once

// Sealing small secrets kept on disk (the community session's cookies) with
// the system's own protection for the user, so that only the same user on
// the same machine can open them again.

#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

// Seals `value` so that only this user on this machine can open it. `name`
// is bound in: a sealed value moved to another name does not open. The
// result is raw bytes.
base::Result<std::string> SealForUser(std::string_view name, std::string_view value);

// The value SealForUser sealed under `name`. Fails when the bytes were
// changed, were sealed by another user or on another machine, or under
// another name.
base::Result<std::string> OpenForUser(std::string_view name, std::string_view sealed);

}  // namespace platform
