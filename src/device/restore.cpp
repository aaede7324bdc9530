// The factory restore and the firmware backup: one run folder per run under
// the backup folder, a log, the reads that back the device up, and for a
// restore the four factory segments written without erasing the flash or
// touching the identity area.

#include <fmt/format.h>

#include <ctime>

#include "base/codes.h"
#include "base/digest.h"
#include "base/fs.h"
#include "base/strings.h"
#include "device/admit.h"
#include "device/internal.h"
#include "esp/target.h"
#include "factory/factory.h"
#include "platform/platform.h"

namespace device {

using base::Error;
using base::Fail;
namespace codes = base::codes;

namespace detail {

namespace {

using namespace std::chrono_literals;

constexpr auto kWaitTimeout = 150s;
constexpr int kOpenAttempts = 10;
constexpr int kRestoreBaud = 460800;
// Room left beside a full backup: logs and reports, and the disk not full.
constexpr uint64_t kDiskMargin = 32ull << 20;
// Reads this small report no progress.
constexpr uint32_t kQuietRead = 16 * 1024;

constexpr char kLastConnectionLog[] = "last-connection.log";
constexpr char kRestoreLog[] = "factory-restore.log";
constexpr char kBackupLog[] = "firmware-backup.log";
constexpr char kRestoreReport[] = "factory-restore-report.txt";
constexpr char kBackupReport[] = "firmware-backup-report.txt";
constexpr char kPartitionTableBefore[] = "partition-table-before.bin";
constexpr char kCardIDBefore[] = "cardid-before.bin";
constexpr char kCardIDAfter[] = "cardid-after.bin";

// Files holding flash contents hold the device's keys as well: only their
// owner may read them. Logs and reports hold nothing secret.
constexpr mode_t kFlashCopyMode = 0600;
constexpr mode_t kTextMode = 0644;

Error coded(std::string_view code, std::string message) { return Error::Coded(code, std::move(message)); }

// A best-effort text file: its failure is not the job's.
void writeText(const std::string& path, std::string_view text) { (void)base::WriteFileAtomic(path, text, kTextMode); }

std::string report(std::initializer_list<std::pair<std::string_view, std::string>> lines) {
  std::string out;
  for (const auto& [key, value] : lines) out += fmt::format("{}={}\n", key, value);
  return out;
}

std::string sizeName(int64_t size) {
  std::string name = esp::SizeName(size);
  return name.empty() ? "unknown" : name;
}

}  // namespace

RestoreJob::RestoreJob(const Runner& runner, const base::Ctx& ctx, const Request& req, const Emit& emit,
                       const base::Ctx& stop)
    : runner_(runner),
      mode_(req.Command == JobKind::Backup ? JobKind::Backup : JobKind::Restore),
      firmwareDir_(req.FirmwareDir),
      backupRoot_(req.BackupDir),
      fullBackup_(req.FullBackup),
      emit_(emit),
      stop_(stop),
      ctx_(ctx ? ctx : base::Context::Background()),
      stoppable_(base::Context::WithCancel(ctx_)),
      port_(req.Port),
      timeout_(runner.WaitTimeout > 0ms ? runner.WaitTimeout : kWaitTimeout) {
  if (stop_) {
    stopWatch_ = stop_->OnDone([s = stoppable_] { s->Cancel(); });
  }
}

RestoreJob::~RestoreJob() {
  if (stop_) stop_->RemoveOnDone(stopWatch_);
  stoppable_->Cancel();
}

RestoreJob::TimePoint RestoreJob::now() const {
  return runner_.Clock.Now ? runner_.Clock.Now() : std::chrono::steady_clock::now();
}

void RestoreJob::pause(std::chrono::milliseconds d) const {
  if (runner_.Clock.Sleep) {
    runner_.Clock.Sleep(d);
  } else {
    stoppable_->Sleep(d);
  }
}

std::string RestoreJob::wallText(const char* format) const {
  auto wall = runner_.Clock.Wall ? runner_.Clock.Wall() : std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(wall);
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &local);
  return std::string(buf, n);
}

void RestoreJob::logLine(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' || line.back() == '\n')) {
    line.remove_suffix(1);
  }
  if (line.empty()) return;
  lines_.emplace_back(line);
  if (!logPath_.empty()) (void)base::AppendFile(logPath_, lines_.back() + "\n", kTextMode);
  emit_(logEvent(line));
}

void RestoreJob::stage(JobStage s) { emit_(Event{.Type = EventType::Stage, .Stage = s}); }

void RestoreJob::hint(std::string code, std::string port) {
  emit_(Event{.Type = EventType::Hint, .Code = std::move(code), .Port = std::move(port)});
}

base::Result<> RestoreJob::checkCancel() const {
  if (writeStarted_) return {};
  if ((stop_ && stop_->Done()) || ctx_->Done()) {
    return Fail(coded(codes::kCancelled, "Stopped before anything was written"));
  }
  return {};
}

Error RestoreJob::fail(std::string_view operation, const Error& err) const {
  if (!err.code().empty()) return err;
  // A stop ends the device's current operation too: that is the stop the
  // user asked for, not a failure of the device.
  if (auto cancelled = checkCancel(); !cancelled) return cancelled.error();
  return coded(writeStarted_ ? codes::kWrite : codes::kConnect, fmt::format("{} failed: {}", operation, err.message()))
      .WithCause(err);
}

base::Result<> RestoreJob::checkFree(uint64_t need, std::string_view message) {
  auto free = runner_.FreeSpace ? runner_.FreeSpace(folder_) : platform::FreeSpace(folder_);
  // Not knowing the free space is no reason to refuse.
  if (free && *free < need) return Fail(coded(codes::kDiskSpace, std::string(message)));
  return {};
}

base::Result<std::vector<esp::Segment>> RestoreJob::loadFactory(const std::string& folder) {
  const auto& set = factory::Segments();
  if (auto layout = factory::CheckLayout(set); !layout) {
    return Fail(coded(codes::kFirmware, layout.error().message()));
  }
  std::vector<esp::Segment> out;
  for (const auto& s : set) {
    auto data = base::ReadFileLimited(base::JoinPath(folder, s.Name), esp::kFlashSize);
    if (!data) return Fail(coded(codes::kFirmware, fmt::format("Factory firmware file missing: {}", s.Name)));
    if (static_cast<int64_t>(data->size()) != s.Size || base::HexText(base::SHA256(*data)) != s.SHA256) {
      return Fail(coded(codes::kFirmware, fmt::format("Factory firmware failed its check: {}", s.Name)));
    }
    out.push_back({s.Offset, std::move(*data)});
  }
  return out;
}

base::Result<std::unique_ptr<Device>> RestoreJob::open(const std::string& port, ResetMode mode, int attempts) {
  const Connector connect = runner_.Connect ? runner_.Connect : Connector(connectSerial);
  auto dev = connect(stoppable_, port, mode, attempts, [this](std::string_view line) { raw(line); });
  if (dev) return dev;
  if (!dev.error().code().empty()) return Fail(dev.error());
  if (auto cancelled = checkCancel(); !cancelled) return Fail(cancelled.error());
  if (permissionDenied(dev.error())) return Fail(portPermissionError(port).WithCause(dev.error()));
  return Fail(coded(codes::kConnect, dev.error().message()).WithCause(dev.error()));
}

Rules RestoreJob::rules(FlashNeed flash, std::string_view logName, std::string_view suffix) {
  return Rules{
      .Baud = kRestoreBaud,
      .Flash = flash,
      .ReadOnly = mode_ == JobKind::Backup,
      .Identified = [this, logName, suffix](const Identity& id) -> base::Result<> {
        log("ESP32-C3 locked on {}, MAC {}", port_, base::ToLower(id.MAC));
        stamp_ = wallText("%Y%m%d-%H%M%S");
        if (auto s = session(stamp_ + "-" + compactMAC(id.MAC) + std::string(suffix), std::string(logName)); !s) {
          return s;
        }
        stage(JobStage::Checking);
        return {};
      },
      .Stopped = [this]() -> std::optional<Error> {
        if (auto c = checkCancel(); !c) return c.error();
        return std::nullopt;
      },
  };
}

base::Result<> RestoreJob::session(const std::string& name, const std::string& logName) {
  const std::string dir = base::JoinPath(backupRoot_, name);
  if (auto made = base::MakeNewDir(dir, 0755); !made) return Fail(coded(codes::kBackup, made.error().message()));
  folder_ = dir;
  logPath_ = base::JoinPath(dir, logName);
  std::string so_far;
  for (const auto& line : lines_) so_far += line + "\n";
  (void)base::AppendFile(logPath_, so_far, kTextMode);
  log("Backup folder: {}", dir);
  return {};
}

base::Result<std::string> RestoreJob::readTo(Device& dev, uint32_t offset, uint32_t size, const std::string& name) {
  esp::Progress progress = size > kQuietRead ? percentProgress(emit_) : esp::Progress();
  const base::Ctx& ctx = writeStarted_ ? ctx_ : stoppable_;
  auto data = dev.Read(ctx, offset, size, progress);
  if (!data) return Fail(fail("read", data.error()));
  if (data->size() != size) {
    return Fail(coded(codes::kBackup, fmt::format("Backup {} has {} of {} bytes", name, data->size(), size)));
  }
  // Written whole under a temporary name and then renamed, so that a file
  // with this name is never a partial copy.
  if (auto w = base::WriteFileAtomic(base::JoinPath(folder_, name), *data, kFlashCopyMode); !w) {
    return Fail(coded(codes::kBackup, w.error().message()));
  }
  return data;
}

base::Result<RestoreOutcome> RestoreJob::run() {
  if (auto made = base::MakeDirs(backupRoot_, 0755); !made) {
    return Fail(coded(codes::kBackup, made.error().message()));
  }
  logPath_ = base::JoinPath(backupRoot_, kLastConnectionLog);
  (void)base::WriteFile(logPath_, "", kTextMode);
  stage(JobStage::Preparing);

  std::vector<esp::Segment> segments;
  if (mode_ == JobKind::Restore) {
    log("Factory firmware {}", factory::kSetName);
    auto loaded = loadFactory(firmwareDir_);
    if (!loaded) return Fail(loaded.error());
    segments = std::move(*loaded);
    log("Factory firmware size, SHA-256 and cardid layout checked");
  } else {
    log("Firmware backup (read only; nothing is written to the device)");
  }

  std::unique_ptr<Device> dev;
  if (!port_.empty()) {
    stage(JobStage::Connecting);
    auto opened = open(port_, ResetMode::Download, kOpenAttempts);
    if (!opened) return Fail(opened.error());
    dev = std::move(*opened);
  } else {
    auto caught = autoConnect();
    if (!caught) return Fail(caught.error());
    dev = std::move(*caught);
  }

  DeviceCloser closer(ctx_, *dev);
  return mode_ == JobKind::Backup ? backup(*dev) : restore(*dev, segments);
}

base::Result<RestoreOutcome> RestoreJob::restore(Device& dev, const std::vector<esp::Segment>& segments) {
  if (auto c = checkCancel(); !c) return Fail(c.error());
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
  auto before = readTo(dev, esp::kCardIDOffset, esp::kCardIDSize, kCardIDBefore);
  if (!before) return Fail(before.error());
  const std::string cardSHA = base::HexText(base::SHA256(*before));
  const std::string status = cardIDStatus(*before);
  log("cardid SHA-256 {}, status {}", cardSHA, status);

  if (fullBackup_) {
    if (auto f = checkFree(kDiskMargin, "Less than 32 MB free in the backup folder"); !f) return Fail(f.error());
    log("Backing up the whole 8 MB flash; this takes a few minutes");
    auto full = readTo(dev, 0, esp::kFlashSize, std::string(kRestoreFullImage));
    if (!full) return Fail(full.error());
    log("Full backup SHA-256 {}", base::HexText(base::SHA256(*full)));
  }

  if (auto c = checkCancel(); !c) return Fail(c.error());
  writeStarted_ = true;
  stage(JobStage::Writing);
  log("Writing the four factory segments (no erase_flash, cardid untouched)");
  if (auto w = dev.Write(ctx_, segments, percentProgress(emit_)); !w) return Fail(fail("write", w.error()));

  stage(JobStage::Verifying);
  log("Verifying every segment");
  if (auto v = verify(ctx_, dev, segments); !v) return Fail(fail("verify", v.error()));

  stage(JobStage::CardID);
  auto after = readTo(dev, esp::kCardIDOffset, esp::kCardIDSize, kCardIDAfter);
  if (!after) return Fail(after.error());
  if (*after != *before) {
    return Fail(
        coded(codes::kCardIDChanged, "cardid changed during the restore; stop using this device and contact Brenvik"));
  }
  log("cardid is byte-for-byte unchanged");
  writeText(base::JoinPath(folder_, kRestoreReport), report({{"tool", "AI Solvenar Plays factory restore"},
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
                                                             {"full_backup", fullBackup_ ? "yes" : "no"},
                                                             {"erase_flash", "no"},
                                                             {"verify_flash", "passed"},
                                                             {"cardid_unchanged", "yes"},
                                                             {"result", "success"}}));

  stage(JobStage::Resetting);
  auto reset = dev.Reset(ctx_);
  if (!reset) log("Firmware verified, but the device did not restart by itself; unplug and replug USB");
  log("Factory restore finished: firmware verified, cardid unchanged");
  return RestoreOutcome{.MAC = mac, .Session = folder_, .CardID = status, .Restarted = reset.has_value()};
}

base::Result<RestoreOutcome> RestoreJob::backup(Device& dev) {
  if (auto c = checkCancel(); !c) return Fail(c.error());
  auto admitted = Admit(stoppable_, dev, rules(FlashNeed::Detected, kBackupLog, kFirmwareBackupSuffix), emit_);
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
  log("Reading the whole {} flash; this takes a few minutes", sizeName(size));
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
    return Fail(
        coded(codes::kBackup, fmt::format("Could not check the backup against the device: {}", md5.error().message()))
            .WithCause(md5.error()));
  }
  if (!base::EqualFold(*md5, base::HexText(base::MD5(*image)))) {
    return Fail(coded(codes::kBackup, "The saved backup does not match the device; try again"));
  }

  const std::string sha = base::HexText(base::SHA256(*image));
  const std::string status = image->size() >= static_cast<size_t>(esp::kCardIDOffset + esp::kCardIDSize)
                                 ? cardIDStatus(std::string_view(*image).substr(esp::kCardIDOffset, esp::kCardIDSize))
                                 : "bad_length";
  writeText(path + std::string(kDigestSuffix), fmt::format("{}  {}\n", sha, file));
  writeText(base::JoinPath(folder_, kBackupReport), report({{"tool", "AI Solvenar Plays firmware backup"},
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

}  // namespace detail

base::Result<> Runner::Restore(const base::Ctx& ctx, const Request& req, const Emit& emit,
                               const base::Ctx& stop) const {
  Emit report = emit ? emit : [](const Event&) {};
  return detail::guard([&]() -> base::Result<> {
    detail::RestoreJob job(*this, ctx, req, report, stop);
    auto outcome = job.run();
    if (!outcome) return Fail(outcome.error());
    report(Event{.Type = EventType::Complete,
                 .MAC = outcome->MAC,
                 .Session = outcome->Session,
                 .File = outcome->File,
                 .CardID = outcome->CardID,
                 .Restarted = outcome->Restarted});
    return {};
  });
}

}  // namespace device
