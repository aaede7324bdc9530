#pragma once

// Standard Base64 (the "+" and "/" alphabet, padded with "="): the flasher
// stub's segments and the bytes the Bluetooth bridge carries.

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

std::string EncodeBase64(std::string_view bytes);

// Strict: the length is a multiple of four and "=" only pads the end.
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace base
