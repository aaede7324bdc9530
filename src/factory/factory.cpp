/*
 * Checks the embedded factory firmware and copies it to disk. Segments is the table that the rest
 * works from: verifySet tests its placement first, then looks up each file and checks its size and
 * digest. Extract runs that whole check before it touches the disk, then writes the files whose
 * copies are absent or fail the same check.
 */
#include "factory/factory.h"

#include <fmt/format.h>

#include "base/digest.h"
#include "base/embed.h"
#include "base/fs.h"
#include "esp/target.h"
#include "factory/internal.h"

namespace embed {
const std::vector<File>& FactoryFiles();
}

namespace factory {

const base::Error ErrIntegrity("factory firmware failed its integrity check");

namespace {

// The embedded collection holds the set folder's files; they are the
// collection's "firmware/" folder.
constexpr std::string_view kFolder = "firmware/";

// The cause lets callers match with `Is`, while the message keeps the detail.
base::Error integrity(std::string detail) {
  return base::Error(fmt::format("{}: {}", ErrIntegrity.message(), detail)).WithCause(ErrIntegrity);
}

// Where the avatar store ("imgava") sits in the factory layout.
constexpr int64_t kAvatarStoreOffset = 0x3FA000;

}  // namespace

// Built on the first call and shared afterwards. Digests are paired by position, so the order here
// must stay that of kSetSHA256.
const std::vector<Segment>& Segments() {
  static const std::vector<Segment> set = {
      {esp::kBootloaderOffset, "bootloader.bin", 22496, std::string(kSetSHA256[0])},
      {esp::kPartitionTableOffset, "partition-table.bin", 3072, std::string(kSetSHA256[1])},
      {esp::kAppOffset, "plim_card.bin", 2665312, std::string(kSetSHA256[2])},
      {kAvatarStoreOffset, "imgava.bin", 1048576, std::string(kSetSHA256[3])},
  };
  return set;
}

namespace detail {

std::optional<std::string_view> builtinFile(std::string_view path) {
  if (!path.starts_with(kFolder)) return std::nullopt;
  path.remove_prefix(kFolder.size());
  for (const auto& f : embed::FactoryFiles()) {
    // Embedded paths begin with a slash: "firmware/imgava.bin" is matched against "/imgava.bin".
    if (f.path.starts_with('/') && f.path.substr(1) == path) return f.bytes;
  }
  return std::nullopt;
}

}  // namespace detail

base::Result<> CheckLayout(const std::vector<Segment>& segments) {
  for (const auto& s : segments) {
    // Both ranges exclude their end, so with the area at 0x356000 to 0x35A000 a segment may end at
    // 0x356000 or start at 0x35A000. This rule comes first and names the error when a segment
    // breaks both.
    if (s.Offset < esp::kCardIDOffset + esp::kCardIDSize && s.End() > esp::kCardIDOffset) {
      return base::Fail(base::Error(s.Name + " overlaps the cardid identity area").WithCause(ErrIntegrity));
    }
    if (s.Offset < 0 || s.End() > esp::kFlashSize) {
      return base::Fail(base::Error(s.Name + " does not fit in 8 MB flash").WithCause(ErrIntegrity));
    }
  }
  return {};
}

namespace detail {

base::Result<> check(const Segment& segment, std::string_view bytes) {
  if (static_cast<int64_t>(bytes.size()) != segment.Size) {
    return base::Fail(integrity(fmt::format("{} is {} bytes, want {}", segment.Name, bytes.size(), segment.Size)));
  }
  if (base::HexText(base::SHA256(bytes)) != segment.SHA256)
    return base::Fail(integrity(segment.Name + " SHA-256 mismatch"));
  return {};
}

base::Result<> verifySet(const std::vector<Segment>& segments, const Lookup& lookup) {
  // Placement needs no file contents, so it is settled before the first lookup.
  if (auto r = CheckLayout(segments); !r) return r;
  for (const auto& s : segments) {
    auto bytes = lookup(std::string(kFolder) + s.Name);
    if (!bytes) return base::Fail(integrity(s.Name + " missing"));
    if (auto r = check(s, *bytes); !r) return r;
  }
  return {};
}

}  // namespace detail

base::Result<> Verify() { return detail::verifySet(Segments(), detail::builtinFile); }

base::Result<std::string> Extract(const std::string& folder) {
  // Besides refusing a damaged set, this guarantees that the lookup dereferenced below finds every
  // file.
  if (auto r = Verify(); !r) return base::Fail(r.error());
  const std::string dir = base::JoinPath(folder, kSetName);
  if (auto r = base::MakeDirs(dir, 0755); !r) return base::Fail(r.error());
  for (const auto& s : Segments()) {
    const std::string path = base::JoinPath(dir, s.Name);
    // A file that can't be read counts as absent and is written anew.
    if (auto existing = base::ReadFile(path); existing && detail::check(s, *existing)) continue;
    // Written in full under a temporary name first, so that a file under the
    // set's name is never a partial copy.
    const std::string tmp = path + ".tmp";
    if (auto r = base::WriteFile(tmp, *detail::builtinFile(std::string(kFolder) + s.Name)); !r) {
      return base::Fail(r.error());
    }
    // The temporary file is in the same folder, so the rename swaps the finished copy in for a
    // damaged one in a single step.
    if (auto r = base::Rename(tmp, path); !r) {
      (void)base::Remove(tmp);
      return base::Fail(r.error());
    }
  }
  return dir;
}

}  // namespace factory
