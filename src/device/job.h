#pragma once

// The device jobs: what they are, their parameters and the events they
// report. Their expected failures are coded errors (base/codes.h).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "device/device.h"

namespace device {

// The device jobs.
enum class JobKind {
  None,  // no job yet
  Flash,
  Restore,  // a factory restore
  Backup,   // a firmware backup
};

// Where a job is. Each has the name the interface knows it by.
enum class JobStage {
  None,  // an event that is not about the stage
  Idle,
  Checking,
  Preparing,
  Waiting,
  Connecting,
  Backup,
  CardID,
  Writing,
  Verifying,
  Resetting,
  Done,
  Failed,
  Cancelled,
};

// The name of a kind or stage in the interface's records; empty for None.
std::string_view ToString(JobKind kind);
std::string_view ToString(JobStage stage);

// One job's parameters; each kind reads those it needs.
struct Request {
  std::string Port;  // a restore or backup without one waits for a device to be plugged in
  std::string Image;
  std::string SHA256;  // expected digest of the file, hex, any letter case; required to flash
  int64_t Size = 0;    // expected size; 0: not checked
  int Baud = 0;        // 0: kDefaultBaud
  std::string BackupDir;
  std::string FirmwareDir;
  bool FullBackup = false;
  std::string ExpectMAC;  // the file is a full-flash backup of this device
};

enum class EventType { Stage, Log, Progress, Hint, Identified, CardID, Complete };
std::string_view ToString(EventType type);

// One report from a job, handed to the job's callback on the job's task.
struct Event {
  EventType Type = EventType::Log;
  JobStage Stage = JobStage::None;
  int Percent = 0;
  std::string Message;
  std::string Code;
  std::string Chip, MAC, Flash;
  std::string Port;
  std::string Session;
  std::string File;
  std::string CardID;
  std::string Status;
  bool Overwrite = false;
  bool Restarted = false;
};
void to_json(base::Json& j, const Event& e);
using Emit = std::function<void(const Event&)>;

// One device job; the task manager runs one at a time, each on a worker of
// its own. A new kind of job is a class of its own, made by Runner::NewJob.
class Job {
 public:
  virtual ~Job() = default;
  virtual JobKind Kind() const = 0;
  // Runs the job once, to its end, reporting through `emit`. `stop` ends when
  // the user asks the job to stop; a job that can be stopped notices it until
  // it starts writing. Every expected failure is a coded error.
  virtual base::Result<> Run(const base::Ctx& ctx, const Emit& emit, const base::Ctx& stop) = 0;
};

inline constexpr int kDefaultBaud = 460800;

// Names the restore and backup jobs give what they keep in the backup
// folder, which the backups catalogue reads back.
inline constexpr std::string_view kFirmwareBackupSuffix = "-firmware-backup";  // a backup's run folder
inline constexpr std::string_view kBackupImageSuffix = "-full-flash.bin";      // a backup's image
inline constexpr std::string_view kRestoreFullImage = "full-flash-before-restore.bin";
inline constexpr std::string_view kDigestSuffix = ".sha256";  // beside an image: its SHA-256

}  // namespace device
