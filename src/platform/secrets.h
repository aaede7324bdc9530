#pragma once

// The user's own key for sealing secrets kept on disk (the community
// session's cookies). Only the same user on the same machine can get it back.

#include <array>
#include <cstdint>

#include "base/error.h"

namespace platform {

using SecretKey = std::array<uint8_t, 32>;

// The user's 256-bit sealing key: from the Secret Service when one runs,
// else from an owner-only key file under $XDG_DATA_HOME (~/.local/share).
// Without a key yet, `create` makes a random one and keeps it (in the
// Secret Service when one runs, else in the key file); otherwise that is a
// failure. Never waits on a Secret Service that is absent.
base::Result<SecretKey> UserSecretKey(bool create);

}  // namespace platform
