#pragma once

// Link-time choices of the entry point. The shipped program uses the
// computer's own serial ports; the demo and test builds link other
// definitions that add emulated or scripted devices.

#include "device/device.h"

device::Runner programRunner();
