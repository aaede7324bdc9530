/*
 * Makes the bytes behind the fake site's picture and firmware paths. PictureBytes takes the kind
 * from the path's extension, mixes seed and path into a variant, then draws a PNG or picks an
 * embedded JPEG or WebP file. MakeFirmware appends bootloader, partition table and application in
 * flash order, padding between them so that offsets in the string equal flash offsets. Both rely
 * on Mix for variation, so a change to it alters the generated bytes.
 */
#include "fakes/site_files.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <vector>

#include "base/embed.h"
#include "espimage/esp_image.h"

namespace embed {
const std::vector<File>& fake_site_pictures();
}

namespace fakes::files {

namespace {

void put32BE(std::string& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xFF));
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The application description the ESP build system puts at the start of the
// first data segment; our checks do not need it, but real images have it.
std::string appDescription(const FirmwareSpec& spec) {
  espimage::AppDescription d;
  d.version = spec.version;
  d.projectName = spec.projectName;
  // No ELF file exists here, so the hash is taken from name and version, which keeps it the same
  // for equal specs.
  d.elfSHA256 = espimage::SHA256(spec.projectName + spec.version);
  return espimage::EncodeAppDescription(d);
}

// One ESP32-C3 image whose segment data comes from one stream seeded with
// `seed`; `prefix` fills the start of the first segment.
std::string image(uint32_t entry, const std::vector<std::pair<uint32_t, uint32_t>>& layout, uint64_t seed,
                  std::string_view prefix) {
  espimage::Filler rng(seed);
  std::vector<espimage::Segment> segments;
  for (size_t i = 0; i < layout.size(); ++i) {
    const auto [load, length] = layout[i];
    // A prefix longer than the first segment is cut to fit, so the segment keeps its requested
    // length and the subtraction below cannot wrap.
    size_t fixed = i == 0 ? std::min<size_t>(prefix.size(), length) : 0;
    segments.push_back({load, std::string(prefix.substr(0, fixed)) + rng.Bytes(length - fixed)});
  }
  return espimage::Image(segments, espimage::kChipESP32C3, {.entry = entry});
}

// PNG defines a chunk's CRC over type and data but not the length field, so the second call
// continues from the first one's result.
uint32_t crc(std::string_view type, std::string_view data) {
  uLong c = crc32(0, reinterpret_cast<const Bytef*>(type.data()), static_cast<uInt>(type.size()));
  return static_cast<uint32_t>(crc32(c, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

void pngChunk(std::string& out, std::string_view type, std::string_view data) {
  put32BE(out, static_cast<uint32_t>(data.size()));
  out += type;
  out += data;
  put32BE(out, crc(type, data));
}

}  // namespace

// Runs one round for b, one for c and a last one for a constant, so that c is also followed by a
// full round. Overflow wraps modulo 2^64, as unsigned arithmetic does. Generate draws plays
// through this function, so changing it changes every seed's catalogue.
uint64_t Mix(uint64_t a, uint64_t b, uint64_t c) {
  uint64_t x = a;
  for (uint64_t v : {b, c, uint64_t{0x5eed}}) {
    x += 0x9E3779B97F4A7C15ULL + v;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    x ^= x >> 31;
  }
  return x;
}

uint64_t HashText(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a
  // Reading bytes as unsigned char keeps non-ASCII text from being sign-extended, which would make
  // the hash depend on the platform's char type.
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

Picture PictureFor(std::string_view path) {
  // Only the part after the last slash is searched for a dot, so a dot in a directory name is not
  // taken for an extension.
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : lower(name.substr(dot));
  if (ext == ".png") return Picture::PNG;
  if (ext == ".jpg" || ext == ".jpeg") return Picture::JPEG;
  return Picture::WebP;
}

const char* ContentType(Picture kind) {
  switch (kind) {
    case Picture::PNG:
      return "image/png";
    case Picture::JPEG:
      return "image/jpeg";
    case Picture::WebP:
      return "image/webp";
  }
  return "application/octet-stream";
}

// Draws diagonal stripes in two colours. The low 24 bits of the variant give one colour, the next
// 24 the other, and the bits above them a stripe width of 4 to 15 pixels. Width and height must be
// positive.
std::string MakePNG(int width, int height, uint64_t variant) {
  std::array<uint8_t, 3> a{static_cast<uint8_t>(variant), static_cast<uint8_t>(variant >> 8),
                           static_cast<uint8_t>(variant >> 16)};
  std::array<uint8_t, 3> b{static_cast<uint8_t>(variant >> 24), static_cast<uint8_t>(variant >> 32),
                           static_cast<uint8_t>(variant >> 40)};
  int stripe = 4 + static_cast<int>((variant >> 48) % 12);
  std::string rows;
  rows.reserve(static_cast<size_t>(height) * (1 + 3 * width));
  for (int y = 0; y < height; ++y) {
    rows.push_back('\0');  // filter: none
    for (int x = 0; x < width; ++x) {
      const auto& c = ((x + y) / stripe) % 2 ? a : b;
      // Mixing in the low five bits of the row number shades the stripes, so rows are not mere
      // shifted copies of each other.
      for (int k = 0; k < 3; ++k) rows.push_back(static_cast<char>(c[k] ^ (y & 0x1F)));
    }
  }
  // packedLen goes in as the buffer's capacity and comes back as the compressed length, so the
  // string has to be cut to it before it becomes the IDAT chunk.
  uLongf packedLen = compressBound(rows.size());
  std::string packed(packedLen, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedLen, reinterpret_cast<const Bytef*>(rows.data()),
                rows.size(), 9) != Z_OK) {
    throw std::runtime_error("zlib compress failed");
  }
  packed.resize(packedLen);

  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32BE(ihdr, static_cast<uint32_t>(width));
  put32BE(ihdr, static_cast<uint32_t>(height));
  ihdr.push_back(8);     // bit depth
  ihdr.push_back(2);     // truecolour
  ihdr.append(3, '\0');  // deflate, adaptive filtering, no interlace
  pngChunk(out, "IHDR", ihdr);
  pngChunk(out, "IDAT", packed);
  pngChunk(out, "IEND", "");
  return out;
}

// Kinds other than JPEG look for ".webp", so PictureBytes handles PNG before calling this. The
// choice is the variant modulo the number of matches, so adding a fixture can change the picture a
// path gets.
std::string_view FixturePicture(Picture kind, uint64_t variant) {
  const char* ext = kind == Picture::JPEG ? ".jpg" : ".webp";
  std::vector<std::string_view> found;
  for (const auto& f : embed::fake_site_pictures()) {
    if (f.path.ends_with(ext)) found.push_back(f.bytes);
  }
  // Returning early also avoids a modulo by zero below.
  if (found.empty()) return {};
  return found[variant % found.size()];
}

std::string PictureBytes(std::string_view path, uint64_t seed) {
  Picture kind = PictureFor(path);
  // The whole path is hashed, so a cover's revision number feeds into its variant and a bump leads
  // to a new picture variant.
  uint64_t variant = Mix(seed, HashText(path));
  if (kind != Picture::PNG) return std::string(FixturePicture(kind, variant));
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The directory is checked before the file name, so an avatar is 48 x 48 whatever its name.
  // Names that are neither cover nor thumb, such as gallery pictures, get the last size.
  if (path.find("/avatars/") != std::string_view::npos) return MakePNG(48, 48, variant);
  if (name.starts_with("cover")) return MakePNG(160, 90, variant);
  if (name.starts_with("thumb")) return MakePNG(64, 64, variant);
  return MakePNG(120, 80, variant);
}

// Both limits are multiples of 16, so rounding down after the clamp cannot fall below the minimum.
// A request for 100001 gives 100000.
int64_t FirmwareSizeFor(int64_t requested) {
  return std::clamp(requested, kMinFirmwareSize, kMaxFirmwareSize) / 16 * 16;
}

std::string MakeFirmware(const FirmwareSpec& spec) {
  const int64_t size = FirmwareSizeFor(spec.size);
  std::string out;
  out.reserve(static_cast<size_t>(size));

  // Second-stage bootloader at 0x0; shared by every play built with the same seed.
  out +=
      image(0x403CC710, {{0x3FCD5820, 0x18A4}, {0x403CC710, 0x2C58}, {0x403CE710, 0x1150}}, Mix(spec.seed, 0xB007), {});
  // The bootloader segments hold 0x564C bytes in total, which leaves room for headers and padding.
  // If they outgrew 0x8000, the partition table would miss its offset.
  espimage::PadTo(out, 0x8000);

  // Partition table. The application partition grows with the image; "storage"
  // follows it and everything stays below the device's reserved area.
  const uint32_t appLength = static_cast<uint32_t>(size - 0x10000);
  // For a 300 KiB file the application is 0x3B000 bytes, so the 0x400000 floor applies and
  // "storage" starts at 0x410000. The cap on the next line keeps "storage" from ending above
  // 0x690000.
  uint32_t factory = std::max<uint32_t>(0x400000, static_cast<uint32_t>(espimage::AlignUp(appLength, 0x10000)));
  factory = std::min<uint32_t>(factory, 0x600000);
  out += espimage::PartitionTable({
      {"nvs", 1, 0x02, 0x9000, 0x6000},
      {"phy_init", 1, 0x01, 0xF000, 0x1000},
      {"factory", 0, 0x00, 0x10000, factory},
      {"storage", 1, 0x82, 0x10000 + factory, 0x80000},
  });
  espimage::PadTo(out, 0x10000);

  // Application at 0x10000, sized so that the file ends exactly at `size`.
  const int64_t dataTotal = static_cast<int64_t>(espimage::DataLengthFor(appLength, 4));
  auto part = [&](int64_t per100) { return static_cast<uint32_t>(dataTotal * per100 / 100 / 4 * 4); };
  // The floor of 256 bytes leaves room for the application description, which image() would
  // otherwise cut short.
  uint32_t drom = std::max<uint32_t>(part(40), 256);
  uint32_t dram = std::max<uint32_t>(part(5), 4);
  uint32_t iram = std::max<uint32_t>(part(15), 4);
  // Takes what rounding left over, so the four lengths add up exactly. With 1000 data bytes the
  // others get 400, 48 and 148, and this one 404.
  uint32_t irom = static_cast<uint32_t>(dataTotal) - drom - dram - iram;
  out += image(0x40380080, {{0x3C000020, drom}, {0x3FC8A600, dram}, {0x40380000, iram}, {0x42000020, irom}},
               Mix(spec.seed, 0xA99), appDescription(spec));
  if (static_cast<int64_t>(out.size()) != size) throw std::logic_error("firmware layout does not add up");
  // Cut only after the full layout has been checked, so the application bytes match those of the
  // merged image. The result is 0x10000 bytes shorter than the size in the spec.
  if (spec.applicationOnly) return out.substr(0x10000);
  return out;
}

std::string SHA256Hex(std::string_view bytes) { return espimage::Hex(espimage::SHA256(bytes)); }

}  // namespace fakes::files
