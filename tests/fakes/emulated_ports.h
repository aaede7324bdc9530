#pragma once

// Emulated devices on pseudo-terminals offered as USB ports: any program
// that serves a chip on a pty (our esp32c3-emulator) can stand in for a
// device plugged into the computer.

#include <string>
#include <string_view>
#include <vector>

#include "device/device.h"

namespace fakes {

// The environment variable naming the emulated ports, colon-separated.
inline constexpr const char* kEmulatedPortsEnv = "SOLVENAR_EMULATED_PORTS";
// Ports to list as another maker's USB serial bridge (a CP2102, VID 0x10C4,
// PID 0xEA60), colon-separated: what a user sees with some other board
// plugged in.
inline constexpr const char* kOtherPortsEnv = "SOLVENAR_OTHER_PORTS";

// The paths of a colon-separated list; empty entries are skipped.
std::vector<std::string> SplitPortList(std::string_view list);

// A runner that lists, besides the real USB ports, each of `paths` that
// exists as the chip's own USB serial/JTAG port (VID 0x303A, PID 0x1001), and
// each of `others` that exists as another maker's serial bridge. Connecting
// goes through the real serial layer, so a pty behaves like a device node.
device::Runner EmulatedPorts(std::vector<std::string> paths, std::vector<std::string> others = {});

}  // namespace fakes
