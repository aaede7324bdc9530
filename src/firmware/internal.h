#pragma once

// The steps of the firmware checks: the ESP image and partition table
// formats as the checks read them. For the package's sources and tests.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "firmware/firmware.h"

namespace firmware::detail {

// --- ESP image format ------------------------------------------------------------

inline constexpr uint8_t kImageMagic = 0xE9;
inline constexpr int64_t kImageHeaderSize = 24;   // up to the first segment header
inline constexpr int64_t kSegmentHeaderSize = 8;  // load address, data length
inline constexpr int64_t kSegmentLengthAt = 4;    // within a segment header
inline constexpr int64_t kSegmentCountAt = 1;
inline constexpr int64_t kChipIDAt = 12;
inline constexpr int64_t kHashAppendedAt = 23;  // 1: a SHA-256 follows the checksum
inline constexpr int kMaxSegments = 16;
inline constexpr int64_t kChecksumLine = 16;  // the checksum closes a line of this many bytes
inline constexpr int64_t kDigestSize = 32;

// Where the segments of an image end, and the checksum of their data.
struct SegmentWalk {
  int64_t End = 0;
  uint8_t Sum = 0;
};
// Why a walk stopped: segment `Index`'s header or data runs past the end of
// the bytes, or (where that is refused) it holds no data.
struct SegmentFault {
  enum Kind { HeaderCut, DataCut, Empty } What;
  int Index = 0;
};
// Walks the `count` segments of the image that starts at `at`.
std::expected<SegmentWalk, SegmentFault> walkSegments(std::string_view image, int64_t at, int count, bool allowEmpty);
// The offset of the checksum byte of the image at `at` whose segments end at
// `end`: the last byte of the line after the data, so there is always some
// padding, at least that byte.
inline int64_t checksumAt(int64_t at, int64_t end) {
  return at + (end - at) / kChecksumLine * kChecksumLine + kChecksumLine - 1;
}

// The length of the application image at `offset`, its checksum and any
// appended digest included, after checking them.
base::Result<int64_t> imageLength(std::string_view image, int64_t offset);

// --- Partition tables --------------------------------------------------------------

inline constexpr int kTypeApp = 0;
inline constexpr int kTypeData = 1;
inline constexpr int kSubtypeFactory = 0x00;   // app
inline constexpr int kSubtypeOTAFirst = 0x10;  // app: OTA slots 0x10 to 0x1F
inline constexpr int kSubtypeOTALast = 0x1F;
inline constexpr int kSubtypeTest = 0x20;  // app: the device keeps its recovery application here
inline constexpr int kSubtypeNVS = 0x02;   // data

// One entry of an ESP partition table.
struct Partition {
  int typ = 0;  // kTypeApp or kTypeData
  int subtype = 0;
  int64_t offset = 0;
  int64_t size = 0;
  std::string label;  // the label bytes up to the first 0x00 or 0xFF
  uint32_t flags = 0;
  int index = 0;             // position in the table from 0
  bool labelHasNul = false;  // the 16-byte label field holds a zero byte
};

// The partition table at 0x8000 of a merged image, in table order; empty
// when there is no valid table.
std::vector<Partition> parseTable(std::string_view image);

// Lays the partitions of a merged image out beside the device's update system
// and answers the size available to the application at 0x10000.
base::Result<int64_t> planLayout(std::string_view image, const std::vector<Partition>& partitions);

// --- The device's room ---------------------------------------------------------------

// The device's own update system lives from here to the end of the flash.
inline constexpr int64_t kUpdateSystemStart = 0x6B8000;
// The largest application the device runs: 6 MiB.
inline constexpr int64_t kMaxAppSize = 0x600000;

// The error value of a fit failure.
base::Error fitError(FitKind kind, std::string detail);

}  // namespace firmware::detail
