#include "program.h"

// The real USB serial ports, through the runner's defaults.
device::Runner programRunner() { return {}; }

// No radio in the program: on Windows the interface reaches Bluetooth
// devices through its browser engine.
std::unique_ptr<ble::Radio> programRadio(const std::string&) { return nullptr; }
