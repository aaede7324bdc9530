#pragma once

// Sealing on Linux: AES-256-GCM under the user's key (secrets.h), the name
// as associated data, laid out as nonce, ciphertext and tag.

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/secrets.h"

namespace platform::detail {

base::Result<std::string> SealWithKey(const SecretKey& key, std::string_view name, std::string_view value);
base::Result<std::string> OpenWithKey(const SecretKey& key, std::string_view name, std::string_view sealed);

}  // namespace platform::detail
