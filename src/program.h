#pragma once

// Link-time choices of the entry point. The shipped program uses the
// computer's own serial ports and radio; the demo and test builds link other
// definitions that add emulated or scripted devices.

#include <memory>
#include <string>

#include "ble/radio.h"
#include "device/device.h"

device::Runner programRunner();

// The radio the Bluetooth bridge lends to the interface; null when the build
// has none, and then the program runs without a bridge. `siteOrigin` is the
// community site the program syncs from (simulated devices download there).
std::unique_ptr<ble::Radio> programRadio(const std::string& siteOrigin);
