// Device tasks and the wireless plan: the checks made before a job starts
// and the job's fixed settings.

#include <memory>

#include "base/codes.h"
#include "base/fs.h"
#include "core/core.h"
#include "factory/factory.h"
#include "firmware/firmware.h"

namespace core {

namespace codes = base::codes;

namespace {

// The state folder's copy of the built-in factory image set.
constexpr std::string_view kFactoryFolder = "factory-firmware";

}  // namespace

// The members go out in this order with url first; the wireless test expects the encoded text to
// begin with {"url":.
void to_json(base::Json& j, const WirelessPlan& p) {
  j = {{"url", p.URL}, {"size", p.Size}, {"sha256", p.SHA256}, {"appOffset", p.AppOffset}};
}

base::Result<std::vector<device::Port>> Core::Ports(const base::Ctx& ctx) const { return runner_.Ports(ctx); }

bool Core::DeviceActive() const { return flash_.Active(); }

void Core::ResetFlash() { flash_.Reset(); }

flasher::State Core::FlashState() const { return flash_.Snapshot(); }

// The refusals come in a fixed order: moving library, unknown play, missing firmware, empty port,
// and last a job that cannot start. A play without local firmware is therefore reported as not
// ready even when no port was chosen.
base::Result<> Core::StartFlash(const std::string& slug, const std::string& port) {
  // This has to come before the image path is built from LibraryDir, because during a move that
  // folder may no longer hold the file.
  if (libraryMoving()) return base::Fail(base::Error::Coded(codes::kBusy, "library is being moved"));
  auto found = play(slug);
  if (!found) return base::Fail(base::Error::Coded(codes::kNotFound, found.error()));
  const std::string root = settings_.Get().LibraryDir;
  auto local = syncer::LocalFirmware(root, slug);
  if (!local) return base::Fail(base::Error::Coded(codes::kNotReady, "firmware not downloaded"));
  if (port.empty()) return base::Fail(base::Error::Coded(codes::kPort, "choose a serial port"));
  // LocalFirmware gives a pair, the checksum first and the size second; both go into the request
  // next to the image path.
  return startFlashJob(
      {.Port = port, .Image = library::Library{root}.FirmwarePath(slug), .SHA256 = local->first, .Size = local->second},
      slug);
}

base::Result<> Core::StartFlashFile(const std::string& path, const std::string& port) {
  if (path.empty()) return base::Fail(base::Error::Coded(codes::kImage, "choose a firmware file"));
  if (port.empty()) return base::Fail(base::Error::Coded(codes::kPort, "choose a serial port"));
  // A file chosen by path has no library record to take a checksum from, so its checksum and size
  // come from reading it here. An unreadable file is thus refused before a job exists.
  auto hashed = base::HashFile(path);
  if (!hashed) return base::Fail(base::Error::Coded(codes::kImage, hashed.error()));
  return startFlashJob({.Port = port, .Image = path, .SHA256 = hashed->SHA256, .Size = hashed->Size});
}

// Every flash runs at the same speed and keeps identity copies in the
// backup folder.
base::Result<> Core::startFlashJob(device::Request req, const std::string& slug) {
  req.Baud = device::kDefaultBaud;
  req.BackupDir = settings_.Get().Backups();
  // Whatever reason Start gives, the caller receives the code for busy together with the manager's
  // own message.
  if (auto started = flash_.Start(device::JobKind::Flash, req, slug); !started) {
    return base::Fail(base::Error::Coded(codes::kBusy, started.error()));
  }
  return {};
}

base::Result<> Core::StartRestore(bool fullBackup) {
  const std::string stateDir = settings_.Dir();
  // The built-in set is unpacked below the state folder, so without one there is nothing to
  // restore from. A failed extraction carries the same code.
  if (stateDir.empty()) return base::Fail(base::Error::Coded(codes::kFirmware, "no folder for the factory firmware"));
  auto set = factory::Extract(base::JoinPath(stateDir, kFactoryFolder));
  if (!set) return base::Fail(base::Error::Coded(codes::kFirmware, set.error()));
  return startRunFolderJob(device::JobKind::Restore, {.FirmwareDir = *set, .FullBackup = fullBackup});
}

// The empty request gets its backup folder in startRunFolderJob.
base::Result<> Core::StartBackup() { return startRunFolderJob(device::JobKind::Backup, {}); }

// Restores and backups make their run folders inside the backup folder,
// which is made here, with its parents, before the job starts.
base::Result<> Core::startRunFolderJob(device::JobKind kind, device::Request req) {
  req.BackupDir = settings_.Get().Backups();
  // Tested before MakeDirs so that an unset folder gets its own message instead of a file system
  // error.
  if (req.BackupDir.empty()) return base::Fail(base::Error::Coded(codes::kBackupDir, "no backup folder"));
  if (auto made = base::MakeDirs(req.BackupDir, 0755); !made) {
    return base::Fail(base::Error::Coded(codes::kBackupDir, made.error()));
  }
  if (auto started = flash_.Start(kind, req); !started) {
    return base::Fail(base::Error::Coded(codes::kBusy, started.error()));
  }
  return {};
}

base::Result<> Core::CancelRestore() {
  if (!flash_.Cancel()) {
    return base::Fail(base::Error::Coded(codes::kNotCancellable, "the restore can no longer be stopped"));
  }
  return {};
}

base::Result<> Core::SetBackupDir(const std::string& raw) {
  // A running job was started with the current folder and may still be writing there, so the
  // setting stays put until it ends.
  if (flash_.Active()) return base::Fail(base::Error::Coded(codes::kBusy, "a device job is running"));
  auto folder = settings::AbsoluteFolder(raw);
  // The error passes through unchanged, keeping whatever code AbsoluteFolder gave it.
  if (!folder) return base::Fail(folder.error());
  std::string dir = *folder;
  // The default folder is stored as "no choice", so the setting keeps
  // following the default.
  if (dir == base::CleanPath(settings::DefaultBackupDir())) dir.clear();
  auto updated = settings_.Update([&](settings::Settings& s) { s.BackupDir = dir; });
  if (!updated) return base::Fail(base::Error::Coded(codes::kOther, updated.error()));
  return {};
}

// Starts nothing: it gathers what a device needs to fetch the image itself. An unknown play is
// refused with "other" here, whereas StartFlash answers with the code for not found.
base::Result<WirelessPlan> Core::PlanWireless(const std::string& slug) {
  auto found = play(slug);
  if (!found) return base::Fail(base::Error::Coded(codes::kOther, found.error()));
  const std::string root = settings_.Get().LibraryDir;
  auto local = syncer::LocalFirmware(root, slug);
  // Because this precedes the URL lookup, a play that offers no firmware is normally refused as
  // "not_ready"; kNoFirmware is reached only when a local image exists.
  if (!local) return base::Fail(base::Error::Coded(codes::kNotReady, "firmware not downloaded"));
  auto url = sync_.FirmwareURL(root, slug);
  if (!url) {
    if (url.error().Is(syncer::ErrNoFirmware)) return base::Fail(base::Error::Coded(codes::kNoFirmware, url.error()));
    return base::Fail(base::Error::Coded(codes::kOther, url.error()));
  }
  if (!url->starts_with("https://"))
    return base::Fail(base::Error::Coded(codes::kWirelessImage, "the firmware URL is not HTTPS"));
  auto image = base::ReadFile(library::Library{root}.FirmwarePath(slug));
  if (!image) return base::Fail(base::Error::Coded(codes::kNotReady, image.error()));
  // The bytes on disk are checked against the recorded checksum, local->first. If another play's
  // sound image lies at this path, the plan is refused with "checksum".
  auto inspected = firmware::InspectRecovery(*image, local->first);
  if (!inspected) {
    // The pointer is null when the error is not a FitError; then, as for any kind not listed
    // below, the code stays kWirelessImage.
    const auto* fit = inspected.error().As<firmware::FitError>();
    std::string_view code = codes::kWirelessImage;
    if (fit && fit->Kind == firmware::FitKind::Checksum) {
      code = codes::kChecksum;
    } else if (fit && fit->Kind == firmware::FitKind::NoSpace) {
      code = codes::kWirelessSpace;
    } else if (fit && fit->Kind == firmware::FitKind::AppTooBig) {
      code = codes::kWirelessAppBig;
    }
    return base::Fail(base::Error::Coded(code, inspected.error()));
  }
  // The size comes from the local record, the checksum and offset from the inspection. An offset
  // of 0x10000 appears in the JSON as 65536.
  return WirelessPlan{*url, local->second, inspected->SHA256, static_cast<int>(inspected->AppOffset)};
}

}  // namespace core
