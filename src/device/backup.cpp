// The firmware backup: the whole flash read into the backup folder and
// checked against the device; nothing is written to the device.

#include <fmt/format.h>

#include "base/codes.h"
#include "base/digest.h"
#include "base/fs.h"
#include "base/strings.h"
#include "device/admit.h"
#include "device/internal.h"
#include "esp/target.h"

namespace device::detail {

namespace {

using base::Error;
using base::Fail;
namespace codes = base::codes;

constexpr char kBackupLog[] = "firmware-backup.log";
constexpr char kBackupReport[] = "firmware-backup-report.txt";

// A backup records the security settings instead of refusing them.
Rules readOnly(Rules rules) {
  rules.ReadOnly = true;
  return rules;
}

class BackupJob final : public RunFolderJob {
 public:
  using RunFolderJob::RunFolderJob;
  JobKind Kind() const override { return JobKind::Backup; }

 private:
  base::Result<> prepare() override {
    log("Firmware backup (read only; nothing is written to the device)");
    return {};
  }
  base::Result<RestoreOutcome> work(Device& dev) override;
};

base::Result<RestoreOutcome> BackupJob::work(Device& dev) {
  if (auto c = checkCancel(); !c) return Fail(c.error());
  auto admitted =
      Admit(stoppable_, dev, readOnly(rules(FlashNeed::Detected, kBackupLog, kFirmwareBackupSuffix)), emit_);
  if (!admitted) return Fail(admitted.error());
  const std::string mac = base::ToLower(admitted->MAC);
  const int64_t size = admitted->FlashSize;
  std::string security;
  if (const auto& sec = admitted->Security) {
    auto word = [](bool on) { return on ? "enabled" : "disabled"; };
    security = fmt::format("secure_boot={}, flash_encryption={}", word(sec->secureBoot), word(sec->flashEncryption));
    if (sec->flashEncryption) {
      log("Flash Encryption is enabled; the backup holds encrypted data and only fits this device");
    }
  } else {
    security = fmt::format("unknown ({})", admitted->SecurityUnread);
  }
  if (auto c = checkCancel(); !c) return Fail(c.error());

  stage(JobStage::Backup);
  log("Reading the whole {} flash; this takes a few minutes", sizeText(size));
  if (auto f = checkFree(static_cast<uint64_t>(size) + kDiskMargin, "Not enough free space in the backup folder"); !f) {
    return Fail(f.error());
  }
  const std::string file = fmt::format("AI-Solvenar-{}-{}{}", compactMAC(mac), stamp_, kBackupImageSuffix);
  auto image = readTo(dev, 0, static_cast<uint32_t>(size), file);
  if (!image) return Fail(image.error());
  const std::string path = base::JoinPath(folder_, file);

  stage(JobStage::Verifying);
  // A backup changes nothing on the device: a stop is honoured to its end.
  auto md5 = dev.MD5(stoppable_, 0, static_cast<uint32_t>(size));
  if (!md5) {
    if (auto cancelled = checkCancel(); !cancelled) return Fail(cancelled.error());
    return Fail(Error::Coded(codes::kBackup,
                             fmt::format("Could not check the backup against the device: {}", md5.error().message()))
                    .WithCause(md5.error()));
  }
  if (!base::EqualFold(*md5, base::HexText(base::MD5(*image)))) {
    return Fail(Error::Coded(codes::kBackup, "The saved backup does not match the device; try again"));
  }

  const std::string sha = base::HexText(base::SHA256(*image));
  const std::string status = image->size() >= static_cast<size_t>(esp::kCardIDOffset + esp::kCardIDSize)
                                 ? cardIDStatus(std::string_view(*image).substr(esp::kCardIDOffset, esp::kCardIDSize))
                                 : "bad_length";
  writeText(file + std::string(kDigestSuffix), fmt::format("{}  {}\n", sha, file));
  writeText(kBackupReport, reportText({{"tool", "AI Solvenar Plays firmware backup"},
                                       {"time", wallText("%Y-%m-%dT%H:%M:%S")},
                                       {"port", port_},
                                       {"chip", "esp32c3"},
                                       {"mac", mac},
                                       {"flash_size", admitted->FlashName},
                                       {"security", security},
                                       {"file", file},
                                       {"sha256", sha},
                                       {"md5_device_match", "yes"},
                                       {"cardid_status", status},
                                       {"written_to_device", "no"},
                                       {"result", "success"}}));
  log("Backup saved and checked against the device: {}", path);

  stage(JobStage::Resetting);
  auto reset = dev.Reset(ctx_);
  if (!reset) log("Backup finished, but the device did not restart by itself; unplug and replug USB");
  return RestoreOutcome{.MAC = mac, .Session = folder_, .CardID = status, .File = path, .Restarted = reset.has_value()};
}

}  // namespace

std::unique_ptr<Job> NewBackupJob(const Runner& runner, Request req) {
  return std::make_unique<BackupJob>(runner, std::move(req));
}

}  // namespace device::detail
