#pragma once

// The files the fake community site serves: pictures and firmware images.
// Everything here is a pure function of its arguments, so the same request
// always gets the same bytes.

#include <cstdint>
#include <string>
#include <string_view>

namespace fakes::files {

// A deterministic 64-bit mix of the arguments (splitmix64 steps).
uint64_t Mix(uint64_t a, uint64_t b = 0, uint64_t c = 0);
uint64_t HashText(std::string_view text);

// Picture kinds told apart by a URL path's extension: ".png" gives PNG,
// ".jpg"/".jpeg" (any case) JPEG, anything else WebP.
enum class Picture { PNG, JPEG, WebP };
Picture PictureFor(std::string_view path);
const char* ContentType(Picture kind);

// A real RGB PNG of the given size (zlib-compressed rows, CRCs), its colours
// drawn from `variant`.
std::string MakePNG(int width, int height, uint64_t variant);
// One of the built-in JPEG or WebP pictures, chosen by `variant`.
std::string_view FixturePicture(Picture kind, uint64_t variant);
// The picture for a served path of the given kind.
std::string PictureBytes(std::string_view path, uint64_t seed);

// ESP32-C3 firmware images. A merged image is laid out for flash offset 0:
// second-stage bootloader at 0x0, partition table (with its MD5 entry) at
// 0x8000, application at 0x10000; every ESP image carries its checksum and
// appended SHA-256. `size` is the exact file length of the merged image; it is
// rounded down to a multiple of 16 and kept between kMinFirmwareSize and 8 MiB.
inline constexpr int64_t kMinFirmwareSize = 0x10000 + 0x1000;
inline constexpr int64_t kMaxFirmwareSize = 8 * 1024 * 1024;
int64_t FirmwareSizeFor(int64_t requested);

struct FirmwareSpec {
  uint64_t seed = 0;             // varies the bootloader and application bytes
  int64_t size = 0;              // merged image length (see FirmwareSizeFor)
  std::string projectName;       // written into the application description
  std::string version;           // likewise
  bool applicationOnly = false;  // only the application image (for offset 0x10000)
};
std::string MakeFirmware(const FirmwareSpec& spec);

// Lower-case hex SHA-256.
std::string SHA256Hex(std::string_view bytes);

}  // namespace fakes::files
