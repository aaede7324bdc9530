/*
 * Builds one ready-made set of simulated devices: each options struct is filled in, moved into a
 * new shared device and appended in the order installer, blufi, card, Plim card. The installer and
 * the blufi device each get a copy of the same network list, so both hear the same surroundings.
 * The order matters to callers: the demo test takes the first device for the installer.
 */
#include "fakes/ble/demo.h"

#include "fakes/ble/blufi.h"
#include "fakes/ble/card.h"
#include "fakes/ble/installer.h"

namespace fakes::ble {

namespace {

// Only `last` tells the addresses apart, so it must differ for each device: 0x03 gives
// "24:0A:C4:5E:11:03".
DeviceInfo at(uint8_t last, int rssi) {
  DeviceInfo d;
  d.address = {0x24, 0x0A, 0xC4, 0x5E, 0x11, last};
  d.rssi = rssi;
  return d;
}

}  // namespace

std::vector<WifiNetwork> DemoNetworks() {
  return {{"Solvenar Lab", "plays-lab-2024", -47},
          {"Guest", "", -63},
          {"Neighbour", "not-yours", -79},
          {"Upstairs 5G", "upstairs-pass", -85, false}};
}

std::vector<std::shared_ptr<Device>> DemoDevices(const DemoOptions& options) {
  using namespace std::chrono_literals;
  std::vector<std::shared_ptr<Device>> out;

  installer::InstallerOptions inst;
  inst.device = at(0x01, -52);
  inst.sn = "a1b2c3d4e5f6";
  // Names carry the serial number in upper case, as the device prints it.
  inst.device.name = "AI-SOLVENAR-OTA-A1B2C3D4E5F6";
  inst.knobs.networks = DemoNetworks();
  inst.knobs.joinDelay = 1500ms;
  inst.knobs.scanDelay = 1200ms;
  inst.knobs.downloadTime = 3000ms;
  inst.knobs.restartDelay = 800ms;
  // Without an origin the fetch knob stays unset and tests false.
  if (!options.siteOrigin.empty()) inst.knobs.fetch = installer::HttpFetch(options.siteOrigin);
  out.push_back(std::make_shared<installer::InstallerDevice>(std::move(inst)));

  blufi::BlufiOptions bf;
  bf.device = at(0x02, -61);
  bf.knobs.networks = DemoNetworks();
  bf.knobs.scanDelay = 1500ms;
  bf.knobs.connectDelay = 2500ms;
  out.push_back(std::make_shared<blufi::BlufiDevice>(std::move(bf)));

  card::CardOptions cd;
  cd.device = at(0x03, -58);
  cd.sn = "5C0FFEE12345";
  out.push_back(std::make_shared<card::CardDevice>(std::move(cd)));

  card::CardOptions plim;
  plim.device = at(0x04, -70);
  plim.edition = card::Edition::Plim;
  plim.sn = "5C0FFEE12346";
  out.push_back(std::make_shared<card::CardDevice>(std::move(plim)));
  return out;
}

}  // namespace fakes::ble
