#pragma once

// The Wi-Fi networks around a simulated device, shared by the devices that
// scan for and join them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fakes::ble {

struct WifiNetwork {
  std::string ssid;
  std::string password;  // "" for an open network
  int rssi = -55;
  // False for a network the device hears but never gets onto (a router that
  // turns it away, or one out of reach once connecting).
  bool joinable = true;
};

// The authentication mode a scan reports: 0 open, 3 WPA2-PSK.
uint8_t AuthMode(const WifiNetwork& n);

// Whether the device gets onto `ssid` with `password`: the network must be
// there and joinable, and the password must match unless it is open (an open
// network takes whatever password the station holds).
bool Joins(const std::vector<WifiNetwork>& around, std::string_view ssid, std::string_view password);

}  // namespace fakes::ble
