#pragma once

// The Bluetooth LE radio on Linux: BlueZ over its D-Bus interface
// (org.bluez Adapter1, Device1, GattService1, GattCharacteristic1), on the
// first adapter BlueZ lists.

#include <memory>

#include "ble/radio.h"

namespace ble::bluez {

// Makes the radio without touching the bus: it connects to the system bus in
// Enable (DBUS_SYSTEM_BUS_ADDRESS names another, as for any D-Bus client).
std::unique_ptr<Radio> NewRadio();

}  // namespace ble::bluez
