#pragma once

// Decides whether a firmware file may be installed on the device: the quick
// check before a USB flash (`Verify`) and the deep check of a whole image
// before a wireless install (`InspectRecovery`), over the ESP application
// image and ESP partition table formats.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace firmware {

// The device's flash and the areas of it an install may use.
inline constexpr int64_t kFlashSize = 0x800000;          // 8 MiB
inline constexpr int64_t kAppOffset = 0x10000;           // application of a merged image
inline constexpr int64_t kTableOffset = 0x8000;          // partition table of a merged image
inline constexpr int64_t kUpdateSystemStart = 0x6B8000;  // the device's own update system from here up
inline constexpr int64_t kMaxAppSize = 0x600000;         // 6 MiB
inline constexpr uint16_t kChipESP32C3 = 0x0005;

// Errors of `Verify` and `CheckHeader`. Callers test for them with `Is`; the
// wrong-chip and size-mismatch errors are reported wrapped with the details.
extern const base::Error ErrEmpty;           // "firmware file is empty"
extern const base::Error ErrNotImage;        // "not an ESP firmware image"
extern const base::Error ErrWrongChip;       // "firmware is not built for ESP32-C3 (AI Solvenar)"
extern const base::Error ErrTooLarge;        // "firmware is larger than the 8 MB AI Solvenar flash"
extern const base::Error ErrSizeMismatch;    // "firmware size mismatch"
extern const base::Error ErrSHA256Mismatch;  // "firmware SHA-256 mismatch"

// Why a firmware cannot be installed wirelessly; carried as the payload of the
// error (`err.As<firmware::FitError>()`), whose message is `Detail` alone.
using FitKind = std::string;
inline constexpr std::string_view FitImage = "image";            // not a usable image
inline constexpr std::string_view FitNoSpace = "no_space";       // does not fit
inline constexpr std::string_view FitAppTooBig = "app_too_big";  // application over 6 MiB
inline constexpr std::string_view FitChecksum = "checksum";      // SHA-256 differs

struct FitError {
  FitKind Kind;
  std::string Detail;
};

// The error value of a fit failure.
base::Error MakeFitError(std::string_view kind, std::string detail);

// Checks the first bytes of a firmware file: ESP image magic and the ESP32-C3 chip id.
base::Result<> CheckHeader(std::string_view first);

// Checks a firmware file on disk before a USB flash. `size` 0 and an empty
// `sha256` leave those checks out; the digest is compared ignoring case.
base::Result<> Verify(const std::string& path, int64_t size, std::string_view sha256);

// The outcome of `InspectRecovery`.
struct Recovery {
  int64_t AppOffset = 0;  // where the application image starts in the file
  int64_t AppLength = 0;
  bool Merged = false;  // the file is a merged image for flash offset 0
  std::string SHA256;   // of the whole file, 64 lower-case hex digits
};

// Checks a whole image in memory before a wireless install; failures carry a
// FitError. An empty `sha256` leaves the digest check out.
base::Result<Recovery> InspectRecovery(std::string_view image, std::string_view sha256);

// Internal steps of `InspectRecovery`, declared here for the tests.

// One entry of an ESP partition table.
struct partition {
  int typ = 0;  // 0 app, 1 data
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
std::vector<partition> parseTable(std::string_view image);

// Lays the partitions of a merged image out beside the device's update system
// and answers the size available to the application at 0x10000.
base::Result<int64_t> planLayout(std::string_view image, const std::vector<partition>& partitions);

// The length of the application image at `offset`, its checksum and any
// appended digest included, after checking them.
base::Result<int64_t> imageLength(std::string_view image, int64_t offset);

}  // namespace firmware
