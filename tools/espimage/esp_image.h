#pragma once

// Writes the Espressif flash formats the tools and the fakes need: ESP
// application and bootloader images (header, segments, checksum, appended
// SHA-256), the application description, and partition tables with their MD5
// entry. Used only by build tools and tests; bad arguments throw
// std::invalid_argument, since they are mistakes in the caller's layout.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"

namespace espimage {

inline constexpr uint8_t kImageMagic = 0xE9;
inline constexpr uint16_t kChipESP32C3 = 0x0005;
inline constexpr size_t kHeaderSize = 24;        // image header, up to the first segment header
inline constexpr size_t kSegmentHeaderSize = 8;  // load address + data length
inline constexpr size_t kMaxSegments = 16;
inline constexpr size_t kPartitionTableSize = 0xC00;  // the space a table occupies in flash
inline constexpr size_t kPartitionEntrySize = 32;
inline constexpr size_t kAppDescriptionSize = 256;

// Raw digests (32 and 16 bytes) and lower-case hex text.
using base::MD5;
using base::SHA256;
inline std::string Hex(std::string_view bytes) { return base::HexText(bytes); }

// A deterministic byte stream (xorshift64) for segment contents: cheap, and
// the same seed always gives the same bytes.
class Filler {
 public:
  explicit Filler(uint64_t seed) : s_(seed | 1) {}
  uint64_t Next();
  // The next `n` bytes. Each call starts on a fresh 64-bit word, so a stream
  // read in the same pieces always yields the same bytes.
  std::string Bytes(size_t n);

 private:
  uint64_t s_;
};

// One loadable segment: its load address and data (length a multiple of 4).
struct Segment {
  uint32_t load = 0;
  std::string data;
};

// The header fields that are not derived from the segments.
struct ImageOptions {
  uint32_t entry = 0;
  uint8_t spiMode = 0x02;        // DIO
  uint8_t flashSizeFreq = 0x3F;  // 8 MB, 80 MHz
  uint16_t minChipRevision = 0;
  uint16_t maxChipRevision = 199;
  bool appendSHA256 = true;  // the digest that ESP32-C3 images carry after the checksum
};

// An ESP image: header, the segments, zero padding so the length is the
// smallest multiple of 16 above the data, whose last byte is the checksum
// (0xEF XOR every data byte), then the SHA-256 of all that when asked.
std::string Image(const std::vector<Segment>& segments, uint16_t chip, const ImageOptions& options = {});

// The file length of an image with segments of these data lengths.
size_t ImageLength(const std::vector<size_t>& dataLengths, bool appendSHA256 = true);

// The total data length that `segmentCount` segments must share for the image
// to be exactly `imageLength` bytes long (which must be a multiple of 16).
size_t DataLengthFor(size_t imageLength, size_t segmentCount, bool appendSHA256 = true);

// The application description that starts an application's first segment.
struct AppDescription {
  uint32_t secureVersion = 0;
  std::string version;  // at most 31 characters are kept, as in every text field
  std::string projectName;
  std::string time = "08:00:00";
  std::string date = "Jun  1 2025";
  std::string idfVersion = "v5.2.1";
  std::string elfSHA256;  // 32 raw bytes
};
std::string EncodeAppDescription(const AppDescription& desc);

// One partition table entry.
struct Partition {
  std::string label;  // at most 16 bytes; shorter labels are padded with zero bytes
  uint8_t type = 0;   // 0 app, 1 data
  uint8_t subtype = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
  uint32_t flags = 0;
};

// The entries followed by the MD5 entry (0xEB 0xEB, fourteen 0xFF bytes, the
// MD5 of the entries). Not padded: see PadTo and kPartitionTableSize.
std::string PartitionTable(const std::vector<Partition>& entries);

// Grows `bytes` to `length` with `fill` (erased flash reads 0xFF); throws when
// it is already longer, so that a layout never overlaps silently.
void PadTo(std::string& bytes, size_t length, char fill = '\xFF');

// `n` rounded up to a multiple of `align`.
constexpr size_t AlignUp(size_t n, size_t align) { return (n + align - 1) / align * align; }

}  // namespace espimage
