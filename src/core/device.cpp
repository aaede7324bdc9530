// Device tasks and the wireless plan: the checks made before a job starts
// and the job's fixed settings.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/digest.h"
#include "base/fs.h"
#include "base/strings.h"
#include "core/core.h"
#include "firmware/firmware.h"

namespace core {

namespace {}  // namespace

void to_json(base::Json& j, const WirelessPlan& p) {
  j = {{"url", p.URL}, {"size", p.Size}, {"sha256", p.SHA256}, {"appOffset", p.AppOffset}};
}

// The SHA-256 of a file, streamed, in lower-case hex, and its length.
base::Result<std::pair<std::string, int64_t>> fileSHA256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  base::SHA256Hasher hasher;
  int64_t total = 0;
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::Fail(base::ErrnoError("read " + path, err));
    }
    if (n == 0) break;
    hasher.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    total += n;
  }
  ::close(fd);
  return std::pair{base::HexText(hasher.Sum()), total};
}

base::Result<> Core::StartFlash(const std::string& slug, const std::string& port) {
  if (Sync.Running() && Sync.Snapshot().Kind == "move") return base::Fail(Coded("busy", "library is being moved"));
  auto play = Play(slug);
  if (!play) return base::Fail(Coded("not_found", play.error()));
  const std::string root = Settings.Get().LibraryDir;
  auto local = syncer::LocalFirmware(root, slug);
  if (!local) return base::Fail(Coded("not_ready", "firmware not downloaded"));
  if (port.empty()) return base::Fail(Coded("port", "choose a serial port"));
  return startFlashJob({.Slug = slug,
                        .Port = port,
                        .Image = library::Library{root}.FirmwarePath(slug),
                        .SHA256 = local->first,
                        .Size = local->second});
}

base::Result<> Core::StartFlashFile(const std::string& path, const std::string& port) {
  if (path.empty()) return base::Fail(Coded("image", "choose a firmware file"));
  if (port.empty()) return base::Fail(Coded("port", "choose a serial port"));
  auto hashed = fileSHA256(path);
  if (!hashed) return base::Fail(Coded("image", hashed.error()));
  return startFlashJob({.Port = port, .Image = path, .SHA256 = hashed->first, .Size = hashed->second});
}

// Every flash runs at the same speed and keeps identity copies in the
// backup folder.
base::Result<> Core::startFlashJob(flasher::Job job) {
  job.Baud = device::kDefaultBaud;
  job.BackupDir = Settings.Get().Backups();
  if (auto started = Flash.Start(job); !started) return base::Fail(Coded("busy", started.error()));
  return {};
}

base::Result<> Core::SetBackupDir(const std::string& raw) {
  if (Flash.Active()) return base::Fail(Coded("busy", "a device job is running"));
  std::string dir(base::TrimSpace(raw));
  if (dir.empty() || dir[0] != '/') return base::Fail(Coded("path", "choose an absolute folder path"));
  dir = base::CleanPath(dir);
  // The default folder is stored as "no choice", so the setting keeps
  // following the default.
  if (dir == base::CleanPath(settings::DefaultBackupDir())) dir.clear();
  auto updated = Settings.Update([&](settings::Settings& s) { s.BackupDir = dir; });
  if (!updated) return base::Fail(Coded("other", updated.error()));
  return {};
}

base::Result<WirelessPlan> Core::PlanWireless(const std::string& slug) {
  auto play = Play(slug);
  if (!play) return base::Fail(Coded("other", play.error()));
  const std::string root = Settings.Get().LibraryDir;
  auto local = syncer::LocalFirmware(root, slug);
  if (!local) return base::Fail(Coded("not_ready", "firmware not downloaded"));
  auto url = Sync.FirmwareURL(root, slug);
  if (!url) {
    if (url.error().Is(syncer::ErrNoFirmware)) return base::Fail(Coded("no_firmware", url.error()));
    return base::Fail(Coded("other", url.error()));
  }
  if (!url->starts_with("https://")) return base::Fail(Coded("wireless_image", "the firmware URL is not HTTPS"));
  auto image = base::ReadFile(library::Library{root}.FirmwarePath(slug));
  if (!image) return base::Fail(Coded("not_ready", image.error()));
  auto inspected = firmware::InspectRecovery(*image, local->first);
  if (!inspected) {
    const auto* fit = inspected.error().As<firmware::FitError>();
    std::string code = "wireless_image";
    if (fit && fit->Kind == firmware::FitChecksum) {
      code = "checksum";
    } else if (fit && fit->Kind == firmware::FitNoSpace) {
      code = "wireless_space";
    } else if (fit && fit->Kind == firmware::FitAppTooBig) {
      code = "wireless_app_big";
    }
    return base::Fail(Coded(code, inspected.error()));
  }
  return WirelessPlan{*url, local->second, inspected->SHA256, static_cast<int>(inspected->AppOffset)};
}

}  // namespace core
