#include "fakes/emulated_ports.h"

#include <sys/stat.h>

#include <algorithm>

#include "esp/target.h"

namespace fakes {

std::vector<std::string> SplitPortList(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    size_t colon = list.find(':');
    std::string_view item = list.substr(0, colon);
    if (!item.empty()) out.emplace_back(item);
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return out;
}

namespace {

constexpr int kBridgeVendorID = 0x10C4;
constexpr int kBridgeProductID = 0xEA60;

// An emulator that stopped took its pty with it: the device is unplugged.
// The path may be a link to the pty, so links are followed.
bool plugged(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

device::Runner EmulatedPorts(std::vector<std::string> paths, std::vector<std::string> others) {
  device::Runner r;
  r.List = [paths = std::move(paths), others = std::move(others)]() -> base::Result<std::vector<device::Candidate>> {
    // A machine without udev (a container) still gets its emulated ports.
    std::vector<device::Candidate> all = device::ListCandidates().value_or(std::vector<device::Candidate>{});
    for (const auto& p : paths) {
      if (plugged(p)) all.push_back({p, "Emulated ESP32-C3", esp::kUSBVendorID, esp::kUSBJTAGProductID, "EMU-" + p});
    }
    for (const auto& p : others) {
      if (plugged(p)) all.push_back({p, "CP2102 USB to UART Bridge", kBridgeVendorID, kBridgeProductID, "BRIDGE-" + p});
    }
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.Device < b.Device; });
    return all;
  };
  return r;
}

}  // namespace fakes
