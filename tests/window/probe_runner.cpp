// The probe build of the program: its only device is the gated one, whose
// writes wait for the file named by SP_PROBE_GATE.

#include <cstdlib>

#include "fakes/gated_device.h"
#include "program.h"

device::Runner programRunner() {
  const char* gate = std::getenv("SP_PROBE_GATE");
  return fakes::GatedRunner(gate ? gate : "/nonexistent/gate");
}

// No Bluetooth devices in this build.
std::unique_ptr<ble::Radio> programRadio(const std::string&) { return nullptr; }
