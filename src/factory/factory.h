#pragma once

// The device's factory firmware, built into the program: four files under the
// embedded folder "firmware/", where each goes in flash, the checks of their
// sizes and digests, and the copy to disk that the factory restore reads.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace factory {

// The set's name; also the folder `Extract` copies it into.
inline constexpr std::string_view kSetName = "AI-Solvenar-Factory-Default-v1.1.2";

// The expected SHA-256 of each file in set order, as 64 lower-case hex
// digits. The build writes them from the set folder's SHA256SUMS.
extern const std::array<std::string_view, 4> kSetSHA256;

// One file of the set and where it goes in flash.
struct Segment {
  int64_t Offset = 0;
  std::string Name;
  int64_t Size = 0;
  std::string SHA256;  // expected, 64 lower-case hex digits

  int64_t End() const { return Offset + Size; }
};

// The set in its fixed order: bootloader, partition table, application, avatar store.
const std::vector<Segment>& Segments();

// Every failure of the set wraps this error; callers test for it with `Is`.
extern const base::Error ErrIntegrity;  // "factory firmware failed its integrity check"

// The placement rules: no segment may touch the device's identity area
// ("cardid") or leave the 8 MB flash. The first failure is returned.
base::Result<> CheckLayout(const std::vector<Segment>& segments);

// Checks that the built-in set is complete and intact, without touching the disk.
base::Result<> Verify();

// Copies the set, after `Verify`, into folder/kSetName and returns that
// folder. Files already there that pass their check are left as they are.
base::Result<std::string> Extract(const std::string& folder);

}  // namespace factory
