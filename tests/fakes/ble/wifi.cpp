/*
 * Gives a network's auth mode and decides whether a join succeeds; the first entry with the SSID
 * settles it, later duplicates are ignored.
 */
#include "fakes/ble/wifi.h"

namespace fakes::ble {

uint8_t AuthMode(const WifiNetwork& n) { return n.password.empty() ? 0 : 3; }

bool Joins(const std::vector<WifiNetwork>& around, std::string_view ssid, std::string_view password) {
  for (const WifiNetwork& n : around) {
    if (n.ssid != ssid) continue;
    if (!n.joinable) return false;
    return n.password.empty() || n.password == password;
  }
  return false;
}

}  // namespace fakes::ble
