#pragma once

// Link-time choices of the entry point. The shipped program uses the
// computer's own serial ports and radio; the demo and test builds link other
// definitions that add emulated or scripted devices.

#include <memory>

#include "ble/radio.h"
#include "device/device.h"

device::Runner programRunner();

// The radio the Bluetooth bridge lends to the interface; null when the build
// has none, and then the bridge answers that Bluetooth is not supported.
std::unique_ptr<ble::Radio> programRadio();
