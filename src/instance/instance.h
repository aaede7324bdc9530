#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace instance {

// Releases the lock; safe to call once.
using Release = std::function<void()>;

// Takes the single-instance lock of the state folder `dir` without waiting.
// When another process holds it, fails with the "already running" message.
base::Result<Release> Acquire(const std::string& dir);

}  // namespace instance
