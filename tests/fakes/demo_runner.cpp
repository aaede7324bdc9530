// The demo and browser-test build of the program: its device runner also
// offers the emulated ports named in the environment, and its radio hears
// the simulated Bluetooth devices.

#include <cstdlib>
#include <string_view>

#include "fakes/ble/demo.h"
#include "fakes/ble/sim_radio.h"
#include "fakes/emulated_ports.h"
#include "program.h"

device::Runner programRunner() {
  auto paths = [](const char* env) {
    const char* list = std::getenv(env);
    return fakes::SplitPortList(list ? list : "");
  };
  return fakes::EmulatedPorts(paths(fakes::kEmulatedPortsEnv), paths(fakes::kOtherPortsEnv));
}

// The simulated devices download from the site the program syncs from.
// "SOLVENAR_SIM_BLE=off" runs the build as on a computer without Bluetooth.
std::unique_ptr<ble::Radio> programRadio(const std::string& siteOrigin) {
  const char* sim = std::getenv(fakes::ble::kSimBluetoothEnv);
  if (sim && std::string_view(sim) == "off") return nullptr;
  return std::make_unique<fakes::ble::SimRadio>(fakes::ble::DemoDevices({.siteOrigin = siteOrigin}));
}
