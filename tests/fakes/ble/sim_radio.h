#pragma once

// A radio that hears the simulated devices of this folder: the demo build's
// Bluetooth and the stand-in for a computer's adapter in the browser tests.
// A scan hears each advertising device once per advertising interval (the
// packets of one interval merged, as a scan response is merged into its
// advertisement); a connect needs an address a scan has heard, like a
// platform stack that only knows the devices it has seen.

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ble/radio.h"
#include "fakes/ble/gatt.h"

namespace fakes::ble {

// Set to "off", the demo build runs as on a computer without Bluetooth.
inline constexpr const char* kSimBluetoothEnv = "SOLVENAR_SIM_BLE";

class SimRadio : public ::ble::Radio {
 public:
  static constexpr std::chrono::milliseconds kAdvertInterval{100};
  // The largest ATT MTU a central asks for.
  static constexpr int kCentralMtu = 517;

  explicit SimRadio(std::vector<std::shared_ptr<Device>> devices);

  base::Result<std::unique_ptr<::ble::Peripheral>> Connect(const base::Ctx& ctx, const std::string& id,
                                                           std::function<void()> onLost) override;
  base::Result<> Enable() override { return {}; }
  base::Result<> Scan(const base::Ctx& ctx, std::function<void(const ::ble::Advert&)> onAdvert) override;

 private:
  const std::vector<std::shared_ptr<Device>> devices_;
  std::mutex mu_;
  std::set<std::string> heard_;
};

}  // namespace fakes::ble
