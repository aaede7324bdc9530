#include "ble/bluez/bluez.h"
#include "program.h"

// The real USB serial ports, through the runner's defaults.
device::Runner programRunner() { return {}; }

// BlueZ on the system bus; it connects only when the bridge first enables it.
std::unique_ptr<ble::Radio> programRadio(const std::string&) { return ble::bluez::NewRadio(); }
