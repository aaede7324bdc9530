#include "program.h"

// The real USB serial ports, through the runner's defaults.
device::Runner programRunner() { return {}; }

// No platform radio in this build yet.
std::unique_ptr<ble::Radio> programRadio(const std::string&) { return nullptr; }
