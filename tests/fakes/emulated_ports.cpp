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

device::Runner EmulatedPorts(std::vector<std::string> paths) {
  device::Runner r;
  r.List = [paths = std::move(paths)]() -> base::Result<std::vector<device::Candidate>> {
    // A machine without udev (a container) still gets its emulated ports.
    std::vector<device::Candidate> all = device::ListCandidates().value_or(std::vector<device::Candidate>{});
    for (const auto& p : paths) {
      // An emulator that stopped took its pty with it: the device is
      // unplugged. The path may be a link to the pty, so links are followed.
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) continue;
      all.push_back({p, "Emulated ESP32-C3", esp::kUSBVendorID, esp::kUSBJTAGProductID, "EMU-" + p});
    }
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.Device < b.Device; });
    return all;
  };
  return r;
}

}  // namespace fakes
