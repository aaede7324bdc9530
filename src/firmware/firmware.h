#pragma once

// Decides whether a firmware file may be installed on the device: the quick
// check before a USB flash (`Verify`), the image checks the flash job makes
// of the file it writes (`CheckHeader`, `CheckBootloader`), and the deep
// check of a whole image before a wireless install (`InspectRecovery`), over
// the ESP application image and ESP partition table formats.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace firmware {

// Errors of `Verify` and `CheckHeader`. Callers test for them with `Is`; the
// wrong-chip and size-mismatch errors are reported wrapped with the details.
extern const base::Error ErrEmpty;           // "firmware file is empty"
extern const base::Error ErrNotImage;        // "not an ESP firmware image"
extern const base::Error ErrWrongChip;       // "firmware is not built for ESP32-C3 (AI Solvenar)"
extern const base::Error ErrTooLarge;        // "firmware is larger than the 8 MB AI Solvenar flash"
extern const base::Error ErrSizeMismatch;    // "firmware size mismatch"
extern const base::Error ErrSHA256Mismatch;  // "firmware SHA-256 mismatch"

// The payload of a wrong-chip failure: the chip id the image was built for.
struct WrongChip {
  uint16_t ID = 0;
};

// The code the interface shows for a failure of these checks: "checksum"
// for a size or digest that differs, "image_chip" for another chip's image,
// "image" for anything else.
std::string_view Code(const base::Error& err);

// The bytes of a file that `CheckHeader` looks at.
inline constexpr size_t kHeaderPrefix = 16;

// Checks the first bytes of a firmware file: ESP image magic and the ESP32-C3 chip id.
base::Result<> CheckHeader(std::string_view first);

// Checks the bootloader that starts `image` (a merged image for flash offset
// 0): every segment within the bootloader's area and the checksum after
// them. The messages say what is wrong.
base::Result<> CheckBootloader(std::string_view image);

// Checks a firmware file on disk before a USB flash. `size` 0 and an empty
// `sha256` leave those checks out; the digest is compared ignoring case.
base::Result<> Verify(const std::string& path, int64_t size, std::string_view sha256);

// Why a firmware cannot be installed wirelessly; carried as the payload of the
// error (`err.As<firmware::FitError>()`), whose message is `Detail` alone.
enum class FitKind {
  Image,      // not a usable image
  NoSpace,    // does not fit
  AppTooBig,  // application over 6 MiB
  Checksum,   // SHA-256 differs
};

struct FitError {
  FitKind Kind = FitKind::Image;
  std::string Detail;
};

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

}  // namespace firmware
