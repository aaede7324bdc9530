#include "firmware/firmware.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/strings.h"

namespace firmware {

const base::Error ErrEmpty("firmware file is empty");
const base::Error ErrNotImage("not an ESP firmware image");
const base::Error ErrWrongChip("firmware is not built for ESP32-C3 (AI Solvenar)");
const base::Error ErrTooLarge("firmware is larger than the 8 MB AI Solvenar flash");
const base::Error ErrSizeMismatch("firmware size mismatch");
const base::Error ErrSHA256Mismatch("firmware SHA-256 mismatch");

namespace {

constexpr uint8_t kImageMagic = 0xE9;
constexpr int64_t kTableEnd = 0x8C00;
constexpr int64_t kEntrySize = 32;
constexpr int64_t kMaxTableEntry = 0x1000000;  // 16 MiB: no entry may reach past this
constexpr int64_t kMaxPartitions = 30;
constexpr int64_t kMaxPlanned = 27;  // with the device's own two partitions, below 30

uint8_t byteAt(std::string_view b, int64_t i) { return static_cast<uint8_t>(b[static_cast<size_t>(i)]); }

uint32_t u32At(std::string_view b, int64_t i) {
  return uint32_t(byteAt(b, i)) | uint32_t(byteAt(b, i + 1)) << 8 | uint32_t(byteAt(b, i + 2)) << 16 |
         uint32_t(byteAt(b, i + 3)) << 24;
}

base::Error fitImage(std::string detail) { return MakeFitError(FitImage, std::move(detail)); }

struct plan {
  partition p;
  int64_t target = 0;  // 0 while it still has to be placed
};

}  // namespace

base::Error MakeFitError(std::string_view kind, std::string detail) {
  base::Error e(detail);
  return e.WithPayload(FitError{FitKind(kind), std::move(detail)});
}

base::Result<> CheckHeader(std::string_view b) {
  if (b.empty()) return base::Fail(ErrEmpty);
  if (b.size() < 16 || byteAt(b, 0) != kImageMagic) return base::Fail(ErrNotImage);
  uint16_t chip = uint16_t(byteAt(b, 12) | byteAt(b, 13) << 8);
  if (chip != kChipESP32C3) {
    return base::Fail(
        base::Error(fmt::format("{} (chip id 0x{:04x})", ErrWrongChip.message(), chip)).WithCause(ErrWrongChip));
  }
  return {};
}

base::Result<> Verify(const std::string& path, int64_t size, std::string_view sha256) {
  struct File {
    int fd;
    ~File() {
      if (fd >= 0) ::close(fd);
    }
  } file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  const int fd = file.fd;
  if (fd < 0) return base::Fail(base::ErrnoError(path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::ErrnoError(path, errno));

  const int64_t actual = st.st_size;
  if (actual == 0) return base::Fail(ErrEmpty);
  if (actual > kFlashSize) return base::Fail(ErrTooLarge);
  if (size > 0 && size != actual) {
    return base::Fail(base::Error(fmt::format("{}: expected {} bytes, got {}", ErrSizeMismatch.message(), size, actual))
                          .WithCause(ErrSizeMismatch));
  }

  // The header and the digest come from one pass over the file.
  base::SHA256Hasher hasher;
  std::string header;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError(path, errno));
    }
    if (n == 0) break;
    if (header.size() < 16) {
      header.append(buf.data(), std::min<size_t>(size_t(n), 16 - header.size()));
      if (header.size() == 16) {
        if (auto ok = CheckHeader(header); !ok) return ok;
      }
    }
    if (sha256.empty()) {
      if (header.size() == 16) break;  // no digest asked for: the header is all we need
      continue;
    }
    hasher.Update(std::string_view(buf.data(), size_t(n)));
  }
  if (header.size() < 16) return base::Fail(ErrNotImage);
  if (!sha256.empty()) {
    if (!base::EqualFold(base::HexText(hasher.Sum()), sha256)) return base::Fail(ErrSHA256Mismatch);
  }
  return {};
}

base::Result<int64_t> imageLength(std::string_view image, int64_t p) {
  const int64_t n = int64_t(image.size());
  if (p < 0 || n < p + 33 || byteAt(image, p) != kImageMagic) {
    return base::Fail(fitImage("no ESP32 app image found in the firmware"));
  }
  const int segments = byteAt(image, p + 1);
  if (segments < 1 || segments > 16) return base::Fail(fitImage("the firmware app image's segment count is invalid"));

  uint8_t checksum = 0xEF;
  int64_t pos = p + 24;
  for (int s = 0; s < segments; s++) {
    if (pos + 8 > n) return base::Fail(fitImage("the firmware app image is incomplete"));
    const int64_t len = u32At(image, pos + 4);
    pos += 8;
    if (len == 0 || pos + len > n) return base::Fail(fitImage("the firmware app image's data is incomplete"));
    for (int64_t i = pos; i < pos + len; i++) checksum ^= byteAt(image, i);
    pos += len;
  }

  // Padding up to the next multiple of 16, always at least one byte: the checksum.
  const int64_t length = (pos - p) / 16 * 16 + 16;
  if (p + length > n || byteAt(image, p + length - 1) != checksum) {
    return base::Fail(fitImage("firmware app image check failed"));
  }
  if (byteAt(image, p + 23) != 1) return length;
  if (p + length + 32 > n ||
      base::SHA256(image.substr(size_t(p), size_t(length))) != image.substr(size_t(p + length), 32)) {
    return base::Fail(fitImage("firmware app SHA-256 check failed"));
  }
  return length + 32;
}

std::vector<partition> parseTable(std::string_view image) {
  const int64_t n = int64_t(image.size());
  if (n < kTableOffset + 32 || byteAt(image, kTableOffset) != 0xAA || byteAt(image, kTableOffset + 1) != 0x50) {
    return {};
  }
  std::vector<partition> out;
  for (int64_t at = kTableOffset; at < kTableEnd; at += kEntrySize) {
    if (at + kEntrySize > n) return {};
    const uint8_t m0 = byteAt(image, at), m1 = byteAt(image, at + 1);
    if ((m0 == 0xFF && m1 == 0xFF) || (m0 == 0xEB && m1 == 0xEB)) break;
    if (m0 != 0xAA || m1 != 0x50) return {};
    partition p;
    p.typ = byteAt(image, at + 2);
    p.subtype = byteAt(image, at + 3);
    p.offset = u32At(image, at + 4);
    p.size = u32At(image, at + 8);
    std::string_view field = image.substr(size_t(at + 12), 16);
    p.label = std::string(field.substr(0, field.find_first_of(std::string_view("\0\xff", 2))));
    p.labelHasNul = field.find('\0') != std::string_view::npos;
    p.flags = u32At(image, at + 28);
    p.index = int(out.size());
    if (p.size == 0 || p.offset < 0x9000 || p.offset + p.size > kMaxTableEntry) return {};
    out.push_back(std::move(p));
  }

  if (std::ranges::none_of(out, [](const partition& p) { return p.typ == 0; })) return {};
  std::vector<const partition*> sorted;
  for (const auto& p : out) sorted.push_back(&p);
  std::ranges::stable_sort(sorted, {}, [](const partition* p) { return p->offset; });
  for (size_t i = 1; i < sorted.size(); i++) {
    if (sorted[i]->offset < sorted[i - 1]->offset + sorted[i - 1]->size) return {};
  }
  return out;
}

base::Result<int64_t> planLayout(std::string_view image, const std::vector<partition>& partitions) {
  const int64_t count = int64_t(partitions.size());
  if (count > kMaxPartitions) return base::Fail(fitImage("the firmware partition table is invalid"));

  // The digest entry right after the entries holds their MD5.
  const int64_t digestAt = kTableOffset + kEntrySize * count;
  if (int64_t(image.size()) < digestAt + kEntrySize || byteAt(image, digestAt) != 0xEB ||
      byteAt(image, digestAt + 1) != 0xEB ||
      image.substr(size_t(digestAt + 16), 16) !=
          base::MD5(image.substr(size_t(kTableOffset), size_t(kEntrySize * count)))) {
    return base::Fail(fitImage("firmware partition table check failed"));
  }

  std::vector<plan> plans;
  std::set<std::string> seen;
  bool haveApp = false, haveNVS = false;
  for (const partition& p : partitions) {
    const bool app = p.typ == 0;
    if (p.label.empty() || seen.contains(p.label) || !p.labelHasNul || p.flags != 0 || (p.typ != 0 && p.typ != 1) ||
        p.offset + p.size > kFlashSize || p.offset % 0x1000 != 0 || p.size % 0x1000 != 0 ||
        (app && p.offset % 0x10000 != 0)) {
      return base::Fail(fitImage("the firmware's partition format isn't supported"));
    }
    seen.insert(p.label);

    // The device keeps its own Wi-Fi settings and recovery application.
    if (p.label == "netcfg") {
      if (p.typ != 1 || p.subtype != 0x02) return base::Fail(fitImage("the firmware's Wi-Fi partition is invalid"));
      continue;
    }
    if (p.label == "recovery") {
      if (p.typ != 0 || p.subtype != 0x20) return base::Fail(fitImage("the firmware's Recovery partition is invalid"));
      continue;
    }

    plan pl{p, 0};
    if (app && p.offset == kAppOffset && (p.subtype == 0x00 || p.subtype == 0x10)) {
      pl.p.subtype = 0;
      pl.p.size = std::min(p.size, kMaxAppSize);
      haveApp = true;
    } else if (app && (p.subtype < 0x10 || p.subtype > 0x1F)) {
      return base::Fail(fitImage("the firmware's boot partition isn't supported"));
    }
    if (!app && p.subtype == 0x02 && p.label == "nvs") haveNVS = true;

    if (pl.p.offset + pl.p.size > kUpdateSystemStart) {
      if (app) {
        return base::Fail(
            MakeFitError(FitNoSpace, "the firmware's OTA partition conflicts with the device's update system"));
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

  for (plan& pl : plans) {
    if (pl.target != 0) continue;
    int64_t h = kAppOffset;
    for (;;) {
      std::optional<int64_t> end;
      for (const plan& other : plans) {
        if (other.target == 0) continue;
        if (other.target < h + pl.p.size && h < other.target + other.p.size) {
          end = std::max(end.value_or(0), other.target + other.p.size);
        }
      }
      if (!end) break;
      h = *end;
    }
    if (h + pl.p.size > kUpdateSystemStart) {
      return base::Fail(
          MakeFitError(FitNoSpace, fmt::format("not enough space to install resource partition {}", pl.p.label)));
    }
    pl.target = h;
  }

  for (const plan& pl : plans) {
    if (pl.p.typ == 0 && pl.target == kAppOffset) return pl.p.size;
  }
  return base::Fail(fitImage("the firmware is missing the standard app partition"));
}

base::Result<Recovery> InspectRecovery(std::string_view image, std::string_view sha256) {
  if (image.empty()) return base::Fail(fitImage("the firmware file is empty"));
  const int64_t n = int64_t(image.size());

  std::vector<partition> table;
  if (n > kAppOffset) table = parseTable(image);
  const bool merged =
      n > kAppOffset && byteAt(image, kAppOffset) == kImageMagic &&
      std::ranges::any_of(table, [](const partition& p) { return p.typ == 0 && p.offset == kAppOffset; });
  const int64_t start = merged ? kAppOffset : 0;

  // Too short to hold a header counts as no image at all.
  if (n < start + 16 || byteAt(image, start) != kImageMagic) {
    return base::Fail(fitImage("no ESP32 app image found in the firmware"));
  }
  if (!table.empty() && !merged) return base::Fail(fitImage("the merged firmware's app isn't at 0x10000"));
  if (byteAt(image, start + 12) != 0x05 || byteAt(image, start + 13) != 0x00) {
    return base::Fail(fitImage("the firmware isn't an ESP32-C3 app image"));
  }

  auto length = imageLength(image, start);
  if (!length) return base::Fail(length.error());
  if (*length > kMaxAppSize) return base::Fail(MakeFitError(FitAppTooBig, "the play app is over the 6 MiB limit"));
  if (n > (merged ? kFlashSize : kMaxAppSize)) {
    return base::Fail(MakeFitError(FitNoSpace, "the firmware file is larger than the device's storage"));
  }

  if (merged) {
    auto available = planLayout(image, table);
    if (!available) return base::Fail(available.error());
    if (*available < *length) {
      return base::Fail(MakeFitError(FitNoSpace, "the firmware app is larger than the partition it installs to"));
    }
  } else {
    // A bare application must not carry data it would silently drop.
    std::string_view rest = image.substr(size_t(start + *length));
    if (std::ranges::any_of(rest, [](char c) { return c != '\0' && c != '\xff'; })) {
      return base::Fail(fitImage("please use a full firmware that includes a resource partition table"));
    }
  }

  Recovery r{start, *length, merged, base::HexText(base::SHA256(image))};
  if (!sha256.empty() && !base::EqualFold(r.SHA256, sha256)) {
    return base::Fail(MakeFitError(FitChecksum, "firmware SHA-256 check failed"));
  }
  return r;
}

}  // namespace firmware
