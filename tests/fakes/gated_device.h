#pragma once

// A scripted device for tests of what happens while a device job runs: an
// ESP32-C3 with 8 MB of flash behind one USB port, whose writes wait until a
// gate file exists. The job stays in its "writing" stage for as long as the
// test wants.

#include <string>

#include "device/device.h"

namespace fakes {

// The one port the runner lists.
inline constexpr const char* kGatedPort = "gated-device";

// A runner whose only port is kGatedPort; writes wait for `gateFile`.
device::Runner GatedRunner(std::string gateFile);

}  // namespace fakes
