// The backups catalogue: the whole-flash images the restore and backup jobs
// leave in the run folders of the backup folder, listed anew on every call.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/codes.h"
#include "base/fs.h"
#include "base/strings.h"
#include "core/core.h"
#include "device/job.h"

namespace core {

namespace codes = base::codes;

namespace {

// Seconds since the epoch of a broken-down time read as UTC.
long long civilSeconds(const std::tm& t) {
  using namespace std::chrono;
  const sys_days day = year{t.tm_year + 1900} / month(static_cast<unsigned>(t.tm_mon + 1)) /
                       std::chrono::day(static_cast<unsigned>(t.tm_mday));
  return static_cast<long long>(day.time_since_epoch().count()) * 86400 + t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
}

// The local zone's offset from UTC at the local time `local` (as mktime
// normalised it), in seconds east.
long utcOffset(const std::tm& local) {
  std::tm copy = local;
  const std::time_t t = std::mktime(&copy);
  std::tm utc{};
  gmtime_r(&t, &utc);
  return static_cast<long>(civilSeconds(local) - civilSeconds(utc));
}

using device::kBackupImageSuffix;
using device::kDigestSuffix;
using device::kFirmwareBackupSuffix;

// "YYYYMMDD-hhmmss-" before the MAC.
constexpr size_t kStampLength = 15;
constexpr size_t kMACLength = 12;

// A digest file holds one line; anything much larger is not one.
constexpr size_t kMaxDigestFile = 64 * 1024;

std::string_view ToString(BackupKind kind) { return kind == BackupKind::Restore ? "restore" : "backup"; }

// The wall-clock time written as YYYYMMDD-hhmmss, read in the local zone
// and kept with the offset in force then, so that it is written as the
// folder name says it. A date that does not exist gives the zero time.
base::Time localTime(std::string_view stamp) {
  int64_t y, mo, d, h, mi, s;
  if (!base::ParseDigits(stamp, 0, 4, y) || !base::ParseDigits(stamp, 4, 2, mo) || !base::ParseDigits(stamp, 6, 2, d) ||
      !base::ParseDigits(stamp, 9, 2, h) || !base::ParseDigits(stamp, 11, 2, mi) ||
      !base::ParseDigits(stamp, 13, 2, s) || !base::ValidDateTime(y, mo, d, h, mi, s)) {
    return {};
  }
  std::tm tm{};
  tm.tm_year = static_cast<int>(y - 1900);
  tm.tm_mon = static_cast<int>(mo - 1);
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = static_cast<int>(h);
  tm.tm_min = static_cast<int>(mi);
  tm.tm_sec = static_cast<int>(s);
  tm.tm_isdst = -1;
  if (std::mktime(&tm) == static_cast<std::time_t>(-1)) return {};
  // mktime has moved a time inside a daylight-saving gap forward and set the
  // zone's offset; the text below carries both.
  const long offset = utcOffset(tm);
  const long off = offset < 0 ? -offset : offset;
  auto parsed = base::Time::ParseRFC3339(
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, offset < 0 ? '-' : '+', off / 3600, off / 60 % 60));
  return parsed.value_or(base::Time{});
}

bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

struct RunFolder {
  base::Time Time;
  std::string MAC;
};

// A run folder's name: the local time as YYYYMMDD-hhmmss, "-", the MAC as
// 12 lower-case hex digits, and "-firmware-backup" for a firmware backup.
std::optional<RunFolder> parseRunFolder(std::string_view name) {
  if (name.ends_with(kFirmwareBackupSuffix)) name.remove_suffix(kFirmwareBackupSuffix.size());
  if (name.size() != kStampLength + 1 + kMACLength || name[kStampLength] != '-') return std::nullopt;
  const std::string_view stamp = name.substr(0, kStampLength);
  for (size_t i = 0; i < stamp.size(); ++i) {
    if (i == 8 ? stamp[i] != '-' : (stamp[i] < '0' || stamp[i] > '9')) return std::nullopt;
  }
  const std::string_view mac = name.substr(kStampLength + 1);
  if (!isLowerHex(mac)) return std::nullopt;
  return RunFolder{localTime(stamp), std::string(mac)};
}

// The kind of image a file name stands for; other files of a run (logs,
// reports, digests, partial copies) are not images.
std::optional<BackupKind> imageKind(std::string_view name) {
  if (name == device::kRestoreFullImage) return BackupKind::Restore;
  if (name.ends_with(kBackupImageSuffix)) return BackupKind::Backup;
  return std::nullopt;
}

// Whether the digest file beside `image` agrees with `sha256`. Its first
// word counts; a blank file has none that matches. A digest file that is
// absent or cannot be read says nothing either way; one far too large to be
// a digest file disagrees.
bool agreesWithDigestFile(const std::string& image, std::string_view sha256) {
  auto text = base::ReadFileLimited(image + std::string(kDigestSuffix), kMaxDigestFile);
  if (!text) return !text.error().Is(base::ErrFileTooLarge);
  const std::string_view rest = base::TrimSpace(*text);
  const std::string_view word = rest.substr(0, rest.find_first_of(" \t\n\v\f\r"));
  return !word.empty() && base::ToLower(word) == sha256;
}

}  // namespace

void to_json(base::Json& j, const Backup& b) {
  j = {{"path", b.Path}, {"name", b.Name}, {"session", b.Session},    {"mac", b.MAC},
       {"size", b.Size}, {"time", b.Time}, {"kind", ToString(b.Kind)}};
}

base::Result<std::vector<Backup>> Core::ListBackups() const {
  const std::string root = settings_.Get().Backups();
  std::vector<Backup> found;
  auto folders = base::ListDir(root);
  if (!folders) {
    // No backup has been made yet.
    const auto* err = folders.error().As<std::errc>();
    if (err && *err == std::errc::no_such_file_or_directory) return found;
    return base::Fail(base::Error::Coded(codes::kBackupDir, folders.error()));
  }
  for (const auto& folder : *folders) {
    auto run = parseRunFolder(folder);
    const std::string dir = base::JoinPath(root, folder);
    // Links are not followed: the catalogue holds what the jobs wrote.
    if (!run || !base::IsRealDir(dir)) continue;
    for (const auto& name : base::ListDir(dir).value_or(std::vector<std::string>{})) {
      auto kind = imageKind(name);
      const std::string path = base::JoinPath(dir, name);
      if (!kind || !base::IsRegularFile(path)) continue;
      auto size = base::FileSize(path);
      if (!size || *size <= 0) continue;
      found.push_back(Backup{.Path = base::CleanPath(path),
                             .Name = name,
                             .Session = folder,
                             .MAC = run->MAC,
                             .Size = *size,
                             .Time = run->Time,
                             .Kind = *kind});
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const Backup& a, const Backup& b) { return a.Time > b.Time; });
  return found;
}

base::Result<Backup> Core::findBackup(const std::string& path) const {
  auto list = ListBackups();
  if (!list) return base::Fail(list.error());
  const std::string want = base::CleanPath(path);
  for (auto& b : *list) {
    if (b.Path == want) return std::move(b);
  }
  return base::Fail(base::Error::Coded(codes::kNotFound, "backup not found"));
}

base::Result<> Core::StartRestoreBackup(const std::string& path, const std::string& port) {
  auto backup = findBackup(path);
  if (!backup) return base::Fail(backup.error());
  if (port.empty()) return base::Fail(base::Error::Coded(codes::kPort, "choose a serial port"));
  auto hashed = base::HashFile(backup->Path);
  if (!hashed) return base::Fail(base::Error::Coded(codes::kImage, hashed.error()));
  if (!agreesWithDigestFile(backup->Path, hashed->SHA256)) {
    return base::Fail(base::Error::Coded(codes::kChecksum, "the backup no longer matches its .sha256 file"));
  }
  // The flash job refuses any device but the one the image was read from.
  return startFlashJob(
      {.Port = port, .Image = backup->Path, .SHA256 = hashed->SHA256, .Size = hashed->Size, .ExpectMAC = backup->MAC});
}

base::Result<> Core::DeleteBackup(const std::string& path) {
  auto backup = findBackup(path);
  if (!backup) return base::Fail(backup.error());
  if (auto removed = base::Remove(backup->Path); !removed) {
    return base::Fail(base::Error::Coded(codes::kBackupDir, removed.error()));
  }
  (void)base::Remove(backup->Path + std::string(kDigestSuffix));
  return {};
}

base::Result<std::string> Core::RevealBackup(const std::string& path) const {
  auto backup = findBackup(path);
  if (!backup) return base::Fail(backup.error());
  return base::DirName(backup->Path);
}

}  // namespace core
