/*
 * Builds flash images, application descriptions and partition tables as byte strings in memory,
 * field by field in little-endian order. Callers usually work backwards from a wanted file size:
 * DataLengthFor gives the data bytes to share among the segments, Filler produces them, and Image
 * wraps them with header, checksum and digest. Image, ImageLength and DataLengthFor rest on the
 * same layout arithmetic, so a change to one has to be made in the others. An encoded description
 * goes at the front of a segment's data before Image is called.
 */
#include "espimage/esp_image.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/bytes.h"

namespace espimage {

using base::AppendLE16;
using base::AppendLE32;

namespace {

void PutU8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }

// A fixed-width text field: at most width - 1 bytes, zero padded.
void putText(std::string& out, std::string_view text, size_t width) {
  std::string f(text.substr(0, width - 1));
  f.resize(width, '\0');
  out += f;
}

}  // namespace

// These shifts turn a nonzero state into another nonzero one, while zero would stay zero for good.
// The constructor's `seed | 1` rules that out.
uint64_t Filler::Next() {
  s_ ^= s_ << 13;
  s_ ^= s_ >> 7;
  s_ ^= s_ << 17;
  return s_;
}

std::string Filler::Bytes(size_t n) {
  std::string b(n, '\0');
  // The last word may be used in part: 10 bytes draw two words, and the second one's remaining 6
  // bytes are dropped.
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = Next();
    std::memcpy(b.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return b;
}

std::string Image(const std::vector<Segment>& segments, uint16_t chip, const ImageOptions& options) {
  if (segments.empty() || segments.size() > kMaxSegments)
    throw std::invalid_argument("an ESP image has 1 to 16 segments");
  std::vector<size_t> lengths;
  for (const auto& s : segments) {
    if (s.data.empty() || s.data.size() % 4 != 0) {
      throw std::invalid_argument("ESP image segments are non-empty multiples of 4 bytes");
    }
    lengths.push_back(s.data.size());
  }
  std::string out;
  out.reserve(ImageLength(lengths, options.appendSHA256));
  // From here to the digest flag the fields add up to kHeaderSize, 24 bytes. Their order and
  // widths are the format, so none can be moved or resized.
  PutU8(out, kImageMagic);
  PutU8(out, static_cast<uint8_t>(segments.size()));
  PutU8(out, options.spiMode);
  PutU8(out, options.flashSizeFreq);
  AppendLE32(out, options.entry);
  PutU8(out, 0xEE);                             // no write-protect pin
  PutU8(out, 0), PutU8(out, 0), PutU8(out, 0);  // SPI pin drive settings
  AppendLE16(out, chip);
  PutU8(out, 0);  // legacy minimum revision
  AppendLE16(out, options.minChipRevision);
  AppendLE16(out, options.maxChipRevision);
  AppendLE32(out, 0);  // reserved
  PutU8(out, options.appendSHA256 ? 1 : 0);

  // The checksum covers the segments' data alone, not the image header or the segment headers.
  uint8_t checksum = 0xEF;
  for (const auto& s : segments) {
    AppendLE32(out, s.load);
    AppendLE32(out, static_cast<uint32_t>(s.data.size()));
    out += s.data;
    for (unsigned char c : s.data) checksum ^= c;
  }
  // The checksum byte always closes a 16-byte line, so there is always padding.
  const size_t length = out.size() / 16 * 16 + 16;
  out.resize(length - 1, '\0');
  PutU8(out, checksum);
  // The digest is computed before it is appended, and so covers everything up to and including the
  // checksum byte.
  if (options.appendSHA256) out += SHA256(out);
  return out;
}

size_t ImageLength(const std::vector<size_t>& dataLengths, bool appendSHA256) {
  size_t reached = kHeaderSize;
  for (size_t n : dataLengths) reached += kSegmentHeaderSize + n;
  return reached / 16 * 16 + 16 + (appendSHA256 ? 32 : 0);
}

size_t DataLengthFor(size_t imageLength, size_t segmentCount, bool appendSHA256) {
  const size_t overhead = kHeaderSize + kSegmentHeaderSize * segmentCount + (appendSHA256 ? 32 : 0);
  // End the data 4 bytes short of the checksum line: the checksum line is then
  // the last 16 bytes before the digest, and the total stays a multiple of 4.
  if (imageLength % 16 != 0 || imageLength < overhead + 4 + 4 * segmentCount) {
    throw std::invalid_argument("no ESP image layout has that length");
  }
  // For 22496 bytes, 3 segments and a digest, the overhead is 24 + 24 + 32 = 80, which leaves
  // 22412. Image then ends its data at 22460, closes the checksum line at 22464 and reaches 22496
  // with the digest.
  return imageLength - overhead - 4;
}

std::string EncodeAppDescription(const AppDescription& desc) {
  std::string d;
  AppendLE32(d, 0xABCD5432);  // description magic
  AppendLE32(d, desc.secureVersion);
  AppendLE32(d, 0), AppendLE32(d, 0);
  // The text fields start at byte 16: version at 16, project name at 48, time at 80, date at 96,
  // IDF version at 112, and the ELF digest at 144.
  putText(d, desc.version, 32);
  putText(d, desc.projectName, 32);
  putText(d, desc.time, 16);
  putText(d, desc.date, 16);
  putText(d, desc.idfVersion, 32);
  // A raw digest fills all 32 bytes; putText would cut it to 31.
  std::string elf = desc.elfSHA256.substr(0, 32);
  elf.resize(32, '\0');
  d += elf;
  d.resize(kAppDescriptionSize, '\0');
  return d;
}

std::string PartitionTable(const std::vector<Partition>& entries) {
  std::string t;
  for (const auto& p : entries) {
    // A label of exactly 16 bytes is allowed and then has no terminating zero in its entry.
    if (p.label.size() > 16) throw std::invalid_argument("partition label over 16 bytes: " + p.label);
    PutU8(t, 0xAA);
    PutU8(t, 0x50);
    PutU8(t, p.type);
    PutU8(t, p.subtype);
    AppendLE32(t, p.offset);
    AppendLE32(t, p.size);
    std::string label = p.label;
    label.resize(16, '\0');
    t += label;
    AppendLE32(t, p.flags);
  }
  // Taken before the marker is appended, so it covers the partition entries alone.
  const std::string md5 = MD5(t);
  t += "\xEB\xEB";
  t.append(14, '\xFF');
  t += md5;
  // 3072 bytes hold 96 entries of 32 bytes, one of them the MD5 entry, so at most 95 partitions
  // fit.
  if (t.size() > kPartitionTableSize) throw std::invalid_argument("partition table over its 3 KiB");
  return t;
}

void PadTo(std::string& bytes, size_t length, char fill) {
  if (bytes.size() > length) {
    throw std::invalid_argument("layout overlap: " + std::to_string(bytes.size()) + " bytes do not fit in " +
                                std::to_string(length));
  }
  bytes.resize(length, fill);
}

}  // namespace espimage
