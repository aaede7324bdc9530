/*
 * Decides whether a firmware image suits the device, at several depths. CheckHeader judges the
 * first bytes, and Verify streams a file from disk to check its size, header and digest.
 * InspectRecovery takes apart an image in memory: parseTable helps to tell a merged image from a
 * bare application, imageLength measures and checks the application, and planLayout works out
 * whether a merged image's partitions fit on the device. CheckBootloader and imageLength share
 * walkSegments, which adds up the checksum as it goes.
 */
#include "firmware/firmware.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>

#include "base/bytes.h"
#include "base/codes.h"
#include "base/digest.h"
#include "base/fs.h"
#include "base/strings.h"
#include "esp/target.h"
#include "firmware/internal.h"

namespace firmware {

const base::Error ErrEmpty("firmware file is empty");
const base::Error ErrNotImage("not an ESP firmware image");
const base::Error ErrWrongChip("firmware is not built for ESP32-C3 (AI Solvenar)");
const base::Error ErrTooLarge("firmware is larger than the 8 MB AI Solvenar flash");
const base::Error ErrSizeMismatch("firmware size mismatch");
const base::Error ErrSHA256Mismatch("firmware SHA-256 mismatch");

using namespace detail;

namespace {

// Partition table layout.
constexpr int64_t kTableOffset = esp::kPartitionTableOffset;
// 0xC00 bytes of 32-byte entries leave room for 96, digest entry included.
constexpr int64_t kTableEnd = kTableOffset + 0xC00;
constexpr int64_t kEntrySize = 32;
constexpr int64_t kEntryTypeAt = 2, kEntrySubtypeAt = 3, kEntryOffsetAt = 4, kEntrySizeAt = 8, kEntryLabelAt = 12,
                  kEntryFlagsAt = 28;
constexpr int64_t kLabelSize = 16;
constexpr int64_t kDigestAt = 16;  // within the digest entry: the MD5 of the entries
constexpr uint8_t kEntryMagic0 = 0xAA, kEntryMagic1 = 0x50;
constexpr uint8_t kDigestMagic = 0xEB;  // both first bytes of the digest entry
constexpr uint8_t kErased = 0xFF;
constexpr int64_t kFirstPartitionOffset = 0x9000;  // the first sector after the table's space
constexpr int64_t kMaxTableEntry = 0x1000000;      // 16 MiB: no entry may reach past this
constexpr int64_t kMaxPartitions = 30;
constexpr int64_t kMaxPlanned = 27;  // with the device's own two partitions, below 30
constexpr int64_t kSectorSize = 0x1000;
constexpr int64_t kAppAlign = 0x10000;

// The cast matters where char is signed: 0xAA would otherwise read as a negative number and match
// no constant. There is no bounds check, so callers test the length first.
uint8_t byteAt(std::string_view b, int64_t i) { return static_cast<uint8_t>(b[static_cast<size_t>(i)]); }
uint32_t u32At(std::string_view b, int64_t i) { return base::ReadLE32(b, static_cast<size_t>(i)); }

base::Error fitImage(std::string detail) { return fitError(FitKind::Image, std::move(detail)); }

// A partition to install and the place chosen for it. Zero can mark "not placed" because
// parseTable refuses offsets below 0x9000.
struct Plan {
  Partition p;
  int64_t target = 0;  // 0 while it still has to be placed
};

}  // namespace

// Looks for the wrapped cause, so an error with added detail gets the same code as the plain one.
// Errors that match none of the three count as a bad image.
std::string_view Code(const base::Error& err) {
  if (err.Is(ErrSHA256Mismatch) || err.Is(ErrSizeMismatch)) return base::codes::kChecksum;
  if (err.Is(ErrWrongChip)) return base::codes::kImageChip;
  return base::codes::kImage;
}

base::Result<> CheckHeader(std::string_view b) {
  // Tested apart from the length check so that an empty input gets its own error.
  if (b.empty()) return base::Fail(ErrEmpty);
  if (b.size() < kHeaderPrefix || byteAt(b, 0) != kImageMagic) return base::Fail(ErrNotImage);
  const uint16_t chip = base::ReadLE16(b, kChipIDAt);
  if (chip != esp::kChipID) {
    // The message shows the id that was found, the cause keeps `Is` working, and the payload gives
    // callers the number itself.
    return base::Fail(base::Error(fmt::format("{} (chip id 0x{:04x})", ErrWrongChip.message(), chip))
                          .WithCause(ErrWrongChip)
                          .WithPayload(WrongChip{chip}));
  }
  return {};
}

base::Result<> CheckBootloader(std::string_view image) {
  // The bootloader's area ends where the partition table starts.
  const std::string_view b = image.substr(0, kTableOffset);
  if (int64_t(b.size()) < kImageHeaderSize) return base::Fail("bootloader image is truncated");
  // Segments without data are allowed here, whereas imageLength refuses them.
  auto walk = walkSegments(b, 0, byteAt(b, kSegmentCountAt), true);
  if (!walk) return base::Fail(fmt::format("bootloader segment {} is truncated", walk.error().Index));
  const int64_t at = checksumAt(0, walk->End);
  if (at >= int64_t(b.size())) return base::Fail("bootloader checksum is missing");
  if (byteAt(b, at) != walk->Sum) return base::Fail("bootloader checksum mismatch");
  return {};
}

// A size of zero or less, or an empty digest, means that the caller has nothing to compare and
// skips that check. The tests on the file's size come first, before any of it is read.
base::Result<> Verify(const std::string& path, int64_t size, std::string_view sha256) {
  auto actual = base::FileSize(path);
  if (!actual) return base::Fail(actual.error());
  if (*actual == 0) return base::Fail(ErrEmpty);
  if (*actual > esp::kFlashSize) return base::Fail(ErrTooLarge);
  if (size > 0 && size != *actual) {
    return base::Fail(
        base::Error(fmt::format("{}: expected {} bytes, got {}", ErrSizeMismatch.message(), size, *actual))
            .WithCause(ErrSizeMismatch));
  }

  // The header and the digest come from one pass over the file.
  base::SHA256Hasher hasher;
  // Collects the first bytes across chunks, as a chunk may be shorter than the header.
  std::string header;
  // Carries the header's error out of the callback, whose return value can only say whether to go
  // on reading.
  std::optional<base::Error> refused;
  auto read = base::StreamFile(path, [&](std::string_view chunk) {
    if (header.size() < kHeaderPrefix) {
      header.append(chunk.substr(0, kHeaderPrefix - header.size()));
      if (header.size() == kHeaderPrefix) {
        if (auto ok = CheckHeader(header); !ok) {
          refused = ok.error();
          return false;
        }
      }
    }
    // Without a digest to compare, the header is all that is needed.
    if (sha256.empty()) return header.size() < kHeaderPrefix;
    // The digest covers the whole file, so header bytes are hashed as well as collected.
    hasher.Update(chunk);
    return true;
  });
  if (!read) return base::Fail(read.error());
  if (refused) return base::Fail(*refused);
  // A file that ends before the header is complete never reached CheckHeader.
  if (header.size() < kHeaderPrefix) return base::Fail(ErrNotImage);
  // Ignores case, so an expected digest in capitals matches too.
  if (!sha256.empty() && !base::EqualFold(base::HexText(hasher.Sum()), sha256)) return base::Fail(ErrSHA256Mismatch);
  return {};
}

namespace detail {

base::Error fitError(FitKind kind, std::string detail) {
  // Copies the text first, because the next line moves it into the payload.
  base::Error e(detail);
  return e.WithPayload(FitError{kind, std::move(detail)});
}

// Steps from one segment header to the next, starting behind the image header at `at`. On success
// End is the offset just past the last segment's data and Sum the checksum of that data; on
// failure the fault names the segment, counted from 0.
std::expected<SegmentWalk, SegmentFault> walkSegments(std::string_view image, int64_t at, int count, bool allowEmpty) {
  const int64_t n = int64_t(image.size());
  SegmentWalk w{at + kImageHeaderSize, esp::kChecksumSeed};
  for (int s = 0; s < count; s++) {
    if (w.End + kSegmentHeaderSize > n) return std::unexpected(SegmentFault{SegmentFault::HeaderCut, s});
    // Held in 64 bits, so that even a length of 0xFFFFFFFF can't wrap around in the comparison
    // with the image's size.
    const int64_t len = u32At(image, w.End + kSegmentLengthAt);
    w.End += kSegmentHeaderSize;
    if (len == 0 && !allowEmpty) return std::unexpected(SegmentFault{SegmentFault::Empty, s});
    if (w.End + len > n) return std::unexpected(SegmentFault{SegmentFault::DataCut, s});
    // Passing the sum so far as the seed chains the segments into one checksum. Their headers are
    // left out of it.
    w.Sum = esp::Checksum(image.substr(size_t(w.End), size_t(len)), w.Sum);
    w.End += len;
  }
  return w;
}

// Returns the bytes the application takes up from `p`, including the appended digest if it has
// one. On the way it proves that the segments, the checksum and that digest are sound.
base::Result<int64_t> imageLength(std::string_view image, int64_t p) {
  const int64_t n = int64_t(image.size());
  // The smallest image: its header, one segment header and the checksum line.
  if (p < 0 || n < p + kImageHeaderSize + kSegmentHeaderSize + 1 || byteAt(image, p) != kImageMagic) {
    return base::Fail(fitImage("no ESP32 app image found in the firmware"));
  }
  const int segments = byteAt(image, p + kSegmentCountAt);
  if (segments < 1 || segments > kMaxSegments) {
    return base::Fail(fitImage("the firmware app image's segment count is invalid"));
  }
  auto walk = walkSegments(image, p, segments, false);
  if (!walk) {
    if (walk.error().What == SegmentFault::HeaderCut)
      return base::Fail(fitImage("the firmware app image is incomplete"));
    return base::Fail(fitImage("the firmware app image's data is incomplete"));
  }

  const int64_t sumAt = checksumAt(p, walk->End);
  // Counts up to and including the checksum byte. With p = 0x10000 and the checksum at 0x1FFFF,
  // the length is 0x10000, and an appended SHA-256 makes it 0x10020.
  const int64_t length = sumAt + 1 - p;
  if (sumAt >= n || byteAt(image, sumAt) != walk->Sum) return base::Fail(fitImage("firmware app image check failed"));
  if (byteAt(image, p + kHashAppendedAt) != 1) return length;
  // The digest covers everything from the image header to the checksum byte. The length is tested
  // first, so the second substr gets its full size.
  if (p + length + kDigestSize > n ||
      base::SHA256(image.substr(size_t(p), size_t(length))) != image.substr(size_t(p + length), size_t(kDigestSize))) {
    return base::Fail(fitImage("firmware app SHA-256 check failed"));
  }
  return length + kDigestSize;
}

// Returns the entries in table order. An empty result stands for a missing table as well as a
// malformed one, since a single bad entry discards them all.
std::vector<Partition> parseTable(std::string_view image) {
  const int64_t n = int64_t(image.size());
  if (n < kTableOffset + kEntrySize || byteAt(image, kTableOffset) != kEntryMagic0 ||
      byteAt(image, kTableOffset + 1) != kEntryMagic1) {
    return {};
  }
  std::vector<Partition> out;
  for (int64_t at = kTableOffset; at < kTableEnd; at += kEntrySize) {
    if (at + kEntrySize > n) return {};
    const uint8_t m0 = byteAt(image, at), m1 = byteAt(image, at + 1);
    // Erased flash or the digest entry ends the list. The digest itself is checked later, in
    // planLayout.
    if ((m0 == kErased && m1 == kErased) || (m0 == kDigestMagic && m1 == kDigestMagic)) break;
    if (m0 != kEntryMagic0 || m1 != kEntryMagic1) return {};
    Partition p;
    p.typ = byteAt(image, at + kEntryTypeAt);
    p.subtype = byteAt(image, at + kEntrySubtypeAt);
    p.offset = u32At(image, at + kEntryOffsetAt);
    p.size = u32At(image, at + kEntrySizeAt);
    std::string_view field = image.substr(size_t(at + kEntryLabelAt), kLabelSize);
    // The label ends at the first NUL or 0xFF. The set of stop characters needs its explicit
    // length of 2, as it starts with a NUL. Without a stop character, all 16 bytes are the label.
    p.label = std::string(field.substr(0, field.find_first_of(std::string_view("\0\xff", 2))));
    // Kept apart because the trimmed label no longer shows it; planLayout insists on a NUL.
    p.labelHasNul = field.find('\0') != std::string_view::npos;
    p.flags = u32At(image, at + kEntryFlagsAt);
    p.index = int(out.size());
    if (p.size == 0 || p.offset < kFirstPartitionOffset || p.offset + p.size > kMaxTableEntry) return {};
    out.push_back(std::move(p));
  }

  if (std::ranges::none_of(out, [](const Partition& p) { return p.typ == kTypeApp; })) return {};
  std::vector<const Partition*> sorted;
  // Sorts pointers, so the result itself keeps the table's order.
  for (const auto& p : out) sorted.push_back(&p);
  std::ranges::stable_sort(sorted, {}, [](const Partition* p) { return p->offset; });
  for (size_t i = 1; i < sorted.size(); i++) {
    // Once sorted, comparing neighbours is enough. A partition at 0x9000 of 0x6000 bytes ends at
    // 0xF000: the next may start there, but not at 0xE000.
    if (sorted[i]->offset < sorted[i - 1]->offset + sorted[i - 1]->size) return {};
  }
  return out;
}

// Works out where the image's partitions would go on the device and returns the room its main
// application gets. It first checks the table's digest, then sorts the partitions into those that
// keep their offset and those that must move, and finally finds places for the latter.
base::Result<int64_t> planLayout(std::string_view image, const std::vector<Partition>& partitions) {
  const int64_t count = int64_t(partitions.size());
  if (count > kMaxPartitions) return base::Fail(fitImage("the firmware partition table is invalid"));

  // The digest entry right after the entries holds their MD5.
  const int64_t digestAt = kTableOffset + kEntrySize * count;
  if (int64_t(image.size()) < digestAt + kEntrySize || byteAt(image, digestAt) != kDigestMagic ||
      byteAt(image, digestAt + 1) != kDigestMagic ||
      image.substr(size_t(digestAt + kDigestAt), 16) !=
          base::MD5(image.substr(size_t(kTableOffset), size_t(kEntrySize * count)))) {
    return base::Fail(fitImage("firmware partition table check failed"));
  }

  std::vector<Plan> plans;
  std::set<std::string> seen;
  bool haveApp = false, haveNVS = false;
  for (const Partition& p : partitions) {
    const bool app = p.typ == kTypeApp;
    // Labels must be unique and end in a NUL, flags must be clear, and offsets and sizes must be
    // whole 4 KiB sectors. Applications must also start on a 64 KiB boundary.
    if (p.label.empty() || seen.contains(p.label) || !p.labelHasNul || p.flags != 0 ||
        (p.typ != kTypeApp && p.typ != kTypeData) || p.offset + p.size > esp::kFlashSize ||
        p.offset % kSectorSize != 0 || p.size % kSectorSize != 0 || (app && p.offset % kAppAlign != 0)) {
      return base::Fail(fitImage("the firmware's partition format isn't supported"));
    }
    // Recorded before the two special labels are handled, so a second "netcfg" or "recovery" is
    // refused as a duplicate.
    seen.insert(p.label);

    // The device keeps its own Wi-Fi settings and recovery application.
    if (p.label == "netcfg") {
      if (p.typ != kTypeData || p.subtype != kSubtypeNVS) {
        return base::Fail(fitImage("the firmware's Wi-Fi partition is invalid"));
      }
      continue;
    }
    if (p.label == "recovery") {
      if (p.typ != kTypeApp || p.subtype != kSubtypeTest) {
        return base::Fail(fitImage("the firmware's Recovery partition is invalid"));
      }
      continue;
    }

    Plan pl{p, 0};
    // The application at 0x10000 is planned as the factory one even if the image calls it the
    // first OTA slot, and its size is capped. Any other application must be an OTA slot.
    if (app && p.offset == esp::kAppOffset && (p.subtype == kSubtypeFactory || p.subtype == kSubtypeOTAFirst)) {
      pl.p.subtype = kSubtypeFactory;
      pl.p.size = std::min(p.size, kMaxAppSize);
      haveApp = true;
    } else if (app && (p.subtype < kSubtypeOTAFirst || p.subtype > kSubtypeOTALast)) {
      return base::Fail(fitImage("the firmware's boot partition isn't supported"));
    }
    if (!app && p.subtype == kSubtypeNVS && p.label == "nvs") haveNVS = true;

    // Uses the capped size, so an application partition that is merely declared too large can
    // still fit.
    if (pl.p.offset + pl.p.size > kUpdateSystemStart) {
      // Applications keep their offset, so one that reaches into the update system can't be
      // installed; data can be moved instead.
      if (app) {
        return base::Fail(
            fitError(FitKind::NoSpace, "the firmware's OTA partition conflicts with the device's update system"));
      }
      pl.target = 0;  // data is moved below the update system
    } else {
      pl.target = pl.p.offset;
    }
    plans.push_back(std::move(pl));
  }
  if (!haveApp || !haveNVS || int64_t(plans.size()) > kMaxPlanned) {
    return base::Fail(fitImage("the firmware is missing the standard app or NVS partition"));
  }

  // Places the moved partitions in table order, each at the first gap found from 0x10000 upwards.
  // Those already placed count as occupied for the ones that follow.
  for (Plan& pl : plans) {
    if (pl.target != 0) continue;
    int64_t h = esp::kAppOffset;
    for (;;) {
      std::optional<int64_t> end;
      for (const Plan& other : plans) {
        if (other.target == 0) continue;
        // True if the candidate range overlaps a placed partition. The search then jumps to the
        // furthest end among the overlaps. For 0x100000 bytes, an application at 0x10000 of
        // 0x300000 bytes moves the start to 0x310000; data at 0x400000 to 0x500000 still overlaps,
        // so it moves on to 0x500000. An overlapping end is always above the current start, so the
        // loop must finish.
        if (other.target < h + pl.p.size && h < other.target + other.p.size) {
          end = std::max(end.value_or(0), other.target + other.p.size);
        }
      }
      if (!end) break;
      h = *end;
    }
    if (h + pl.p.size > kUpdateSystemStart) {
      return base::Fail(
          fitError(FitKind::NoSpace, fmt::format("not enough space to install resource partition {}", pl.p.label)));
    }
    pl.target = h;
  }

  for (const Plan& pl : plans) {
    // The planned size, after the cap, not the one in the image's table.
    if (pl.p.typ == kTypeApp && pl.target == esp::kAppOffset) return pl.p.size;
  }
  return base::Fail(fitImage("the firmware is missing the standard app partition"));
}

}  // namespace detail

// Accepts two forms: a merged image with a partition table and its application at 0x10000, or a
// bare application that starts at 0. The result says which it is, where the application lies and
// how long it is, along with the digest of the whole file.
base::Result<Recovery> InspectRecovery(std::string_view image, std::string_view sha256) {
  if (image.empty()) return base::Fail(fitImage("the firmware file is empty"));
  const int64_t n = int64_t(image.size());
  constexpr int64_t kAppOffset = esp::kAppOffset;

  std::vector<Partition> table;
  if (n > kAppOffset) table = parseTable(image);
  // Needs both signs: an image's first byte at 0x10000 and a table entry for an application there.
  // Either alone could occur in a bare application's data.
  const bool merged =
      n > kAppOffset && byteAt(image, kAppOffset) == kImageMagic &&
      std::ranges::any_of(table, [](const Partition& p) { return p.typ == kTypeApp && p.offset == kAppOffset; });
  const int64_t start = merged ? kAppOffset : 0;

  // Too short to hold a header counts as no image at all.
  if (n < start + int64_t(kHeaderPrefix) || byteAt(image, start) != kImageMagic) {
    return base::Fail(fitImage("no ESP32 app image found in the firmware"));
  }
  // Without this, the bootloader at offset 0 of such a file would be taken for a bare application.
  if (!table.empty() && !merged) return base::Fail(fitImage("the merged firmware's app isn't at 0x10000"));
  if (base::ReadLE16(image, size_t(start + kChipIDAt)) != esp::kChipID) {
    return base::Fail(fitImage("the firmware isn't an ESP32-C3 app image"));
  }

  auto length = imageLength(image, start);
  if (!length) return base::Fail(length.error());
  if (*length > kMaxAppSize) return base::Fail(fitError(FitKind::AppTooBig, "the play app is over the 6 MiB limit"));
  // A merged file may fill the whole flash, while a bare one is held to the application's limit.
  if (n > (merged ? esp::kFlashSize : kMaxAppSize)) {
    return base::Fail(fitError(FitKind::NoSpace, "the firmware file is larger than the device's storage"));
  }

  if (merged) {
    auto available = planLayout(image, table);
    if (!available) return base::Fail(available.error());
    // The image can be valid and within the size limit, yet longer than the partition its own
    // table gives it.
    if (*available < *length) {
      return base::Fail(fitError(FitKind::NoSpace, "the firmware app is larger than the partition it installs to"));
    }
  } else {
    // A bare application must not carry data it would silently drop.
    std::string_view rest = image.substr(size_t(start + *length));
    // Bytes of 0x00 and 0xFF pass as padding; anything else after the application suggests
    // resources that have no partition to go to.
    if (std::ranges::any_of(rest, [](char c) { return c != '\0' && c != '\xff'; })) {
      return base::Fail(fitImage("please use a full firmware that includes a resource partition table"));
    }
  }

  Recovery r{start, *length, merged, base::HexText(base::SHA256(image))};
  // Compared last, so a fault in the image's structure is reported ahead of a wrong digest.
  if (!sha256.empty() && !base::EqualFold(r.SHA256, sha256)) {
    return base::Fail(fitError(FitKind::Checksum, "firmware SHA-256 check failed"));
  }
  return r;
}

}  // namespace firmware
