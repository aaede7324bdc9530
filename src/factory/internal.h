#pragma once

// The steps of the factory set's checks, for the package's sources and tests.

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "factory/factory.h"

namespace factory::detail {

// Size first, then digest.
base::Result<> check(const Segment& segment, std::string_view bytes);

// A file of an embedded collection by its path ("firmware/bootloader.bin").
using Lookup = std::function<std::optional<std::string_view>(std::string_view path)>;

// `Verify` over any set and collection.
base::Result<> verifySet(const std::vector<Segment>& segments, const Lookup& lookup);

// The built-in collection.
std::optional<std::string_view> builtinFile(std::string_view path);

}  // namespace factory::detail
