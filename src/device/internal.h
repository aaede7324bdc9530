#pragma once

// The parts of the device package that its sources and tests share: port
// lookups, the serial device, the flash job's steps, and the restore and
// backup run.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "device/admit.h"
#include "device/device.h"
#include "device/job.h"
#include "esp/loader.h"

namespace device::detail {

// --- Ports -------------------------------------------------------------------------

// The runner's candidates: its List hook, else the platform's.
base::Result<std::vector<Candidate>> candidates(const Runner& runner);
// Whether a chosen port can still be used: listed, or listing failed.
bool portPresent(const Runner& runner, const std::string& path);

// Candidates with Espressif's vendor id or "espressif" in their product text; order kept.
std::vector<Candidate> espressif(const std::vector<Candidate>& candidates);
// Whether the port is the chip's own USB serial/JTAG interface; an unknown path counts as one.
bool isUSBJTAG(const std::string& path);
bool isESP32C3(std::string_view chip);
// Whether opening failed because the port may not be opened by this user.
bool permissionDenied(const base::Error& err);

// Opens `path` at the ROM's baud rate and synchronises with the ROM: the
// runner's default connector.
base::Result<std::unique_ptr<Device>> connectSerial(const base::Ctx& ctx, const std::string& path, ResetMode mode,
                                                    int attempts, const LogFunc& log);
// Puts the chip behind `candidate` into download mode quickly; false when the port does not open.
bool quickBootloaderReset(const Candidate& candidate);

// The Device on a serial port.
class SerialDevice : public Device {
 public:
  SerialDevice(std::unique_ptr<esp::Loader> loader, std::string path);
  ~SerialDevice() override;

  base::Result<std::string> Chip(const base::Ctx& ctx) override;
  base::Result<std::string> MAC(const base::Ctx& ctx) override;
  base::Result<esp::SecurityState> Security(const base::Ctx& ctx) override;
  base::Result<int64_t> Prepare(const base::Ctx& ctx, int baud) override;
  base::Result<std::string> Read(const base::Ctx& ctx, uint32_t offset, uint32_t size,
                                 const esp::Progress& progress) override;
  base::Result<> Write(const base::Ctx& ctx, const std::vector<esp::Segment>& segments,
                       const esp::Progress& progress) override;
  base::Result<std::string> MD5(const base::Ctx& ctx, uint32_t offset, uint32_t size) override;
  base::Result<> Reset(const base::Ctx& ctx) override;
  void Close() override;

 private:
  void log(std::string_view line) const;
  // Reopens the port after a restart: a link to the ROM when the chip is
  // still in download mode, null when it is gone (it restarted).
  base::Result<std::unique_ptr<esp::Loader>> romStillThere(const base::Ctx& ctx) const;

  std::unique_ptr<esp::Loader> l_;
  std::string path_;
  std::atomic<bool> closed_{false};
};

// --- The flash job -----------------------------------------------------------------

// A "log" event: the line trimmed of surrounding white space and cut to at
// most 2000 bytes.
Event logEvent(std::string_view line);

// Progress of a long device operation as "progress" events: one for every
// change of the whole-number percentage.
esp::Progress percentProgress(const Emit& emit);

// Runs `job`, turning a crash inside it into "internal error: <what>\n<trace>".
base::Result<> guard(const std::function<base::Result<>()>& job);

// Closes `dev` as soon as `ctx` ends, unless the returned stop function was
// called first. The job calls it on return.
std::function<void()> closeOnDone(const base::Ctx& ctx, Device& dev);

// Closes the device when it goes out of scope (the job returns), and early
// when `ctx` ends.
class DeviceCloser {
 public:
  DeviceCloser(const base::Ctx& ctx, Device& dev) : stop_(closeOnDone(ctx, dev)), dev_(dev) {}
  ~DeviceCloser() {
    stop_();
    dev_.Close();
  }
  DeviceCloser(const DeviceCloser&) = delete;
  DeviceCloser& operator=(const DeviceCloser&) = delete;

 private:
  std::function<void()> stop_;
  Device& dev_;
};

// The file named by the request, checked against the catalogue's size and
// digest and as an ESP32-C3 image with a sound bootloader.
base::Result<std::string> validateImage(const Request& req);
base::Result<> verify(const base::Ctx& ctx, Device& dev, const std::vector<esp::Segment>& segments);
// Keeps a copy of the device's identity area when the image would change it.
void backupCardID(const base::Ctx& ctx, Device& dev, std::string_view image, const std::string& mac,
                  const std::string& folder, const Emit& emit);
// "bad_length", "blank_ff", "blank_00", "keys" or "unknown".
std::string cardIDStatus(std::string_view area);
std::string compactMAC(std::string_view mac);
// The coded failure of a port this user may not open.
base::Error portPermissionError(const std::string& port);

// --- The factory restore and the firmware backup -------------------------------

// What a finished restore or backup reports in its "complete" event.
struct RestoreOutcome {
  std::string MAC;
  std::string Session;  // the run's folder
  std::string CardID;   // the identity area's status
  std::string File;     // the backup image; empty for a restore
  bool Restarted = false;
};

// A job that keeps a run folder under the backup folder (the factory restore
// in restore.cpp, the firmware backup in backup.cpp): its settings, its log,
// the connection (run_folder.cpp) and the catch of a device plugged in
// while it waits (catch.cpp). A job object runs once.
class RunFolderJob : public Job {
 public:
  RunFolderJob(const Runner& runner, Request req);
  ~RunFolderJob() override;
  RunFolderJob(const RunFolderJob&) = delete;
  RunFolderJob& operator=(const RunFolderJob&) = delete;

  // Prepares, connects, runs the job's work and reports its "complete" event.
  base::Result<> Run(const base::Ctx& ctx, const Emit& emit, const base::Ctx& stop) final;

 protected:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Room left beside a full backup: logs and reports, and the disk not full.
  static constexpr uint64_t kDiskMargin = 32ull << 20;

  // What the job does before it connects (load and check what it writes).
  virtual base::Result<> prepare() = 0;
  // The job's work on the connected device.
  virtual base::Result<RestoreOutcome> work(Device& dev) = 0;

  // The admission rules of this run: the run folder is opened once the
  // device is known, named with `suffix`, its log `logName`.
  Rules rules(FlashNeed flash, std::string_view logName, std::string_view suffix);
  base::Result<std::string> readTo(Device& dev, uint32_t offset, uint32_t size, const std::string& name);
  base::Result<> checkCancel() const;
  base::Error fail(std::string_view operation, const base::Error& err) const;
  base::Result<> checkFree(uint64_t need, std::string_view message);
  // Writes a best-effort text file into the run folder: its failure is not the job's.
  void writeText(std::string_view name, std::string_view text) const;

  template <class... Args>
  void log(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format("[{}] {}", wallText("%H:%M:%S"), fmt::format(format, std::forward<Args>(args)...)));
  }
  void stage(JobStage s);
  // The wall clock's local time in strftime's `format`.
  std::string wallText(const char* format) const;

  const Runner runner_;
  const Request req_;
  Emit emit_;
  std::string port_;  // the request's, or the one a device was caught on
  base::Ctx ctx_;
  // The job's context, also ended by `stop`: what the device is asked with
  // until writing starts, so that a stop also ends a long read.
  base::Ctx stoppable_;
  bool writeStarted_ = false;
  std::string stamp_;  // the run's local time, YYYYMMDD-hhmmss
  std::string folder_;

 private:
  base::Result<RestoreOutcome> run();
  base::Result<std::unique_ptr<Device>> connect();
  base::Result<std::unique_ptr<Device>> open(const std::string& port, ResetMode mode, int attempts);
  base::Result<std::unique_ptr<Device>> autoConnect();
  // A device when the window caught one, nothing when it ended without.
  base::Result<std::unique_ptr<Device>> catchWindow(TimePoint deadline, std::string& lastError);
  base::Result<> session(const std::string& name, const std::string& logName);

  // A line from the serial link, logged as it comes.
  void raw(std::string_view line) { logLine(line); }
  void logLine(std::string_view line);
  void hint(std::string code, std::string port = {});
  TimePoint now() const;
  void pause(std::chrono::milliseconds d) const;

  base::Ctx stop_;  // may be null
  uint64_t stopWatch_ = 0;
  const std::chrono::milliseconds timeout_;
  std::string logPath_;
  std::vector<std::string> lines_;
};

// A run's report file: one "key=value" line for each pair, in order.
std::string reportText(std::initializer_list<std::pair<std::string_view, std::string>> lines);
// "8MB", or "unknown" for a size without a name.
std::string sizeText(int64_t size);

// The device jobs (flash.cpp, restore.cpp, backup.cpp).
std::unique_ptr<Job> NewFlashJob(const Runner& runner, Request req);
std::unique_ptr<Job> NewRestoreJob(const Runner& runner, Request req);
std::unique_ptr<Job> NewBackupJob(const Runner& runner, Request req);

}  // namespace device::detail
