// The factory restore: the four factory segments written without erasing
// the flash or touching the identity area, after backing up the partition
// table, the identity area and (when asked) the whole flash.

#include <fmt/format.h>

#include "base/codes.h"
#include "base/digest.h"
#include "base/fs.h"
#include "base/strings.h"
#include "device/admit.h"
#include "device/internal.h"
#include "esp/target.h"
#include "factory/factory.h"

namespace device::detail {

namespace {

using base::Error;
using base::Fail;
namespace codes = base::codes;

constexpr char kRestoreLog[] = "factory-restore.log";
constexpr char kRestoreReport[] = "factory-restore-report.txt";
// The identity area is saved once before and once after the write, under separate names, so both
// copies stay in the run's folder when they differ.
constexpr char kPartitionTableBefore[] = "partition-table-before.bin";
constexpr char kCardIDBefore[] = "cardid-before.bin";
constexpr char kCardIDAfter[] = "cardid-after.bin";

// The order of the two overrides matters: prepare fills segments_ from checked files, and work
// writes and verifies that same memory. The folder is not read again once a device is connected,
// so a file changed in the meantime cannot reach the flash.
class RestoreJob final : public RunFolderJob {
 public:
  using RunFolderJob::RunFolderJob;
  JobKind Kind() const override { return JobKind::Restore; }

 private:
  base::Result<> prepare() override;
  base::Result<RestoreOutcome> work(Device& dev) override;

  std::vector<esp::Segment> segments_;  // the factory set, checked
};

// Loads the factory set before a device is needed. The layout is checked first, since a bad layout
// makes the files irrelevant. Each failure carries the same firmware code, and the first bad
// segment ends the loop.
base::Result<> RestoreJob::prepare() {
  log("Factory firmware {}", factory::kSetName);
  const std::string& folder = req_.FirmwareDir;
  const auto& set = factory::Segments();
  if (auto layout = factory::CheckLayout(set); !layout) {
    return Fail(Error::Coded(codes::kFirmware, layout.error().message()));
  }
  for (const auto& s : set) {
    // The limit is the flash size, as a larger file could not be written anyway. A read that fails
    // for another reason also gets the "missing" message.
    auto data = base::ReadFileLimited(base::JoinPath(folder, s.Name), esp::kFlashSize);
    if (!data) return Fail(Error::Coded(codes::kFirmware, fmt::format("Factory firmware file missing: {}", s.Name)));
    // Size is compared first, so a file of the wrong length is refused without hashing. The digest
    // is compared as text, so the table must use the same letter case as HexText.
    if (static_cast<int64_t>(data->size()) != s.Size || base::HexText(base::SHA256(*data)) != s.SHA256) {
      return Fail(Error::Coded(codes::kFirmware, fmt::format("Factory firmware failed its check: {}", s.Name)));
    }
    segments_.push_back({s.Offset, std::move(*data)});
  }
  log("Factory firmware size, SHA-256 and cardid layout checked");
  return {};
}

base::Result<RestoreOutcome> RestoreJob::work(Device& dev) {
  if (auto c = checkCancel(); !c) return Fail(c.error());
  // Admission decides whether this device may be written at all. The two log lines below and the
  // fixed "disabled" and "8MB" values in the report rest on it having passed.
  auto admitted = Admit(stoppable_, dev, rules(FlashNeed::Factory, kRestoreLog, ""), emit_);
  if (!admitted) return Fail(admitted.error());
  const std::string mac = base::ToLower(admitted->MAC);
  log("Secure Boot and Flash Encryption are both disabled");
  log("8 MB flash confirmed");
  if (auto c = checkCancel(); !c) return Fail(c.error());

  stage(JobStage::Backup);
  log("Backing up the partition table");
  if (auto r = readTo(dev, esp::kPartitionTableOffset, 4096, kPartitionTableBefore); !r) return Fail(r.error());
  log("Backing up the cardid identity area");
  // These bytes stay in memory until the end of work, where they are the reference for the
  // comparison after the write.
  auto before = readTo(dev, esp::kCardIDOffset, esp::kCardIDSize, kCardIDBefore);
  if (!before) return Fail(before.error());
  const std::string cardSHA = base::HexText(base::SHA256(*before));
  const std::string status = cardIDStatus(*before);
  log("cardid SHA-256 {}, status {}", cardSHA, status);

  if (req_.FullBackup) {
    // Space is checked here because just the full image is large. The two small backups are
    // already on disk and stay there if this fails.
    if (auto f = checkFree(kDiskMargin, "Less than 32 MB free in the backup folder"); !f) return Fail(f.error());
    log("Backing up the whole 8 MB flash; this takes a few minutes");
    auto full = readTo(dev, 0, esp::kFlashSize, std::string(kRestoreFullImage));
    if (!full) return Fail(full.error());
    log("Full backup SHA-256 {}", base::HexText(base::SHA256(*full)));
  }

  // The last point at which a stop is honoured. writeStarted_ is set before the Writing stage is
  // announced, so a stop raised by the receiver of that event already comes too late. Moving it
  // below stage() would open a gap between the two.
  if (auto c = checkCancel(); !c) return Fail(c.error());
  writeStarted_ = true;
  stage(JobStage::Writing);
  log("Writing the four factory segments (no erase_flash, cardid untouched)");
  // From here a failure can leave the flash partly written, so write and verify get ctx_ instead
  // of the stoppable_ that Admit was given.
  if (auto w = dev.Write(ctx_, segments_, percentProgress(emit_)); !w) return Fail(fail("write", w.error()));

  stage(JobStage::Verifying);
  log("Verifying every segment");
  if (auto v = verify(ctx_, dev, segments_); !v) return Fail(fail("verify", v.error()));

  stage(JobStage::CardID);
  auto after = readTo(dev, esp::kCardIDOffset, esp::kCardIDSize, kCardIDAfter);
  if (!after) return Fail(after.error());
  // Compares the bytes themselves and runs before the report is written. A mismatch therefore
  // leaves cardid-after.bin in the folder but no report claiming success.
  if (*after != *before) {
    return Fail(Error::Coded(codes::kCardIDChanged,
                             "cardid changed during the restore; stop using this device and contact Brenvik"));
  }
  log("cardid is byte-for-byte unchanged");
  // Values such as "passed" and "yes" are constants because each failing step above has already
  // returned.
  writeText(kRestoreReport, reportText({{"tool", "AI Solvenar Plays factory restore"},
                                        {"factory_firmware", std::string(factory::kSetName)},
                                        {"time", wallText("%Y-%m-%dT%H:%M:%S")},
                                        {"port", port_},
                                        {"chip", "esp32c3"},
                                        {"mac", mac},
                                        {"flash_size", "8MB"},
                                        {"secure_boot", "disabled"},
                                        {"flash_encryption", "disabled"},
                                        {"cardid_sha256", cardSHA},
                                        {"cardid_status", status},
                                        {"full_backup", req_.FullBackup ? "yes" : "no"},
                                        {"erase_flash", "no"},
                                        {"verify_flash", "passed"},
                                        {"cardid_unchanged", "yes"},
                                        {"result", "success"}}));

  stage(JobStage::Resetting);
  auto reset = dev.Reset(ctx_);
  // A failed reset is not a failed restore: the firmware is verified by now, so the job succeeds
  // and passes the fact on as Restarted = false.
  if (!reset) log("Firmware verified, but the device did not restart by itself; unplug and replug USB");
  log("Factory restore finished: firmware verified, cardid unchanged");
  return RestoreOutcome{.MAC = mac, .Session = folder_, .CardID = status, .Restarted = reset.has_value()};
}

}  // namespace

std::unique_ptr<Job> NewRestoreJob(const Runner& runner, Request req) {
  return std::make_unique<RestoreJob>(runner, std::move(req));
}

}  // namespace device::detail
