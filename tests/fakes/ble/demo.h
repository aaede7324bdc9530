#pragma once

// The simulated Bluetooth devices of the demo and the browser tests: one
// device of each kind, with friendly names, around the same Wi-Fi networks.
//
//   installer  "AI-SOLVENAR-OTA-A1B2C3D4E5F6"  24:0A:C4:5E:11:01  -52 dBm
//   blufi      "BLUFI_BrenSolvenar"            24:0A:C4:5E:11:02  -61 dBm
//   workcard   "VRAN-5C0FFEE12345"             24:0A:C4:5E:11:03  -58 dBm
//   workcard   "PLIM-CARD-5C0FFEE12346"        24:0A:C4:5E:11:04  -70 dBm (the PLIM edition)
//
// The networks: "Solvenar Lab" (password "plays-lab-2024"), "Guest" (open),
// "Neighbour" (password "not-yours") and "Upstairs 5G" (heard, never joined).
// Delays are a real device's: joining takes a second or two, a download
// three seconds.

#include <memory>
#include <string>
#include <vector>

#include "fakes/ble/gatt.h"
#include "fakes/ble/wifi.h"

namespace fakes::ble {

struct DemoOptions {
  // Where the installer downloads an order's file (the fake site's origin,
  // "http://127.0.0.1:PORT"): the address's path is fetched from there. Empty:
  // the download is simulated and succeeds.
  std::string siteOrigin;
};

std::vector<WifiNetwork> DemoNetworks();
std::vector<std::shared_ptr<Device>> DemoDevices(const DemoOptions& options = {});

}  // namespace fakes::ble
