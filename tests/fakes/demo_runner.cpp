// The demo and browser-test build of the program: its device runner also
// offers the emulated ports named in the environment.

#include <cstdlib>

#include "fakes/emulated_ports.h"
#include "program.h"

device::Runner programRunner() {
  auto paths = [](const char* env) {
    const char* list = std::getenv(env);
    return fakes::SplitPortList(list ? list : "");
  };
  return fakes::EmulatedPorts(paths(fakes::kEmulatedPortsEnv), paths(fakes::kOtherPortsEnv));
}

// No Bluetooth devices in this build.
std::unique_ptr<ble::Radio> programRadio() { return nullptr; }
