#pragma once

// The Bluetooth LE radio on Linux: BlueZ over its D-Bus interface
// (org.bluez Adapter1, Device1, GattService1, GattCharacteristic1), on the
// first adapter BlueZ lists.

#include <memory>
#include <string>

#include "ble/radio.h"

namespace ble::bluez {

// Makes the radio without touching the bus: it connects in Enable. `busAddress`
// names the D-Bus bus to use; empty means the system bus.
std::unique_ptr<Radio> NewRadio(const std::string& busAddress = "");

}  // namespace ble::bluez
