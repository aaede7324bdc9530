#pragma once

// USB serial ports and the device behind one of them: listing and
// recommending ports, opening a port with the right reset strategy, and the
// small Device interface through which the device jobs drive the chip.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "esp/loader.h"

namespace device {

// What a job needs from a connected chip. Every operation takes the job's
// context; closing the device from another task (see closeOnDone) also makes
// a pending operation fail.
class Device {
 public:
  virtual ~Device() = default;
  virtual base::Result<std::string> Chip(const base::Ctx& ctx) = 0;
  virtual base::Result<std::string> MAC(const base::Ctx& ctx) = 0;
  virtual base::Result<esp::SecurityState> Security(const base::Ctx& ctx) = 0;
  // Starts the flasher stub and readies the flash; the flash size in bytes,
  // 0 when unknown (then the flash is not attached and the baud rate kept).
  virtual base::Result<int64_t> Prepare(const base::Ctx& ctx, int baud) = 0;
  virtual base::Result<std::string> Read(const base::Ctx& ctx, uint32_t offset, uint32_t size,
                                         const esp::Progress& progress) = 0;
  virtual base::Result<> Write(const base::Ctx& ctx, const std::vector<esp::Segment>& segments,
                               const esp::Progress& progress) = 0;
  // 32 hex digits.
  virtual base::Result<std::string> MD5(const base::Ctx& ctx, uint32_t offset, uint32_t size) = 0;
  // Restarts into the application and makes sure it left download mode.
  virtual base::Result<> Reset(const base::Ctx& ctx) = 0;
  // Closes the port once; later calls do nothing. Safe from any task.
  virtual void Close() = 0;
};

using LogFunc = std::function<void(std::string_view line)>;

// How a connection finds the chip.
enum class ResetMode {
  Download,  // reset it into download mode first
  None,      // it waits in download mode already
};

// Opens a device: (port path, reset mode, attempts, log) → device.
using Connector = std::function<base::Result<std::unique_ptr<Device>>(
    const base::Ctx& ctx, const std::string& path, ResetMode mode, int attempts, const LogFunc& log)>;

// One USB serial port as the system lists it.
struct Candidate {
  std::string Device;       // port path
  std::string Description;  // USB product text, or the port name when there is none
  int VID = 0;
  int PID = 0;
  std::string SerialNumber;
};

// One row of the port list shown to the user.
struct Port {
  std::string Path;
  int VID = 0;
  int PID = 0;
  std::string Serial;
  std::string Label;
  bool Recommended = false;
};
void to_json(base::Json& j, const Port& p);

struct Request;
class Job;
enum class JobKind;

// The clocks the restore and backup jobs read, and how they pause. Absent
// members are the real ones; tests put a fake time behind them.
struct Clock {
  std::function<std::chrono::steady_clock::time_point()> Now;   // deadlines and pauses
  std::function<std::chrono::system_clock::time_point()> Wall;  // folder names, log lines, reports
  std::function<void(std::chrono::milliseconds)> Sleep;
};

// The entry point of the device jobs. A zero value uses the real serial
// ports and the real clock; tests and the demo build put other ports,
// devices and clocks behind the hooks.
struct Runner {
  Connector Connect;                                           // absent: the real serial ports
  std::function<base::Result<std::vector<Candidate>>()> List;  // absent: ListCandidates
  std::chrono::milliseconds WaitTimeout{0};                    // how long a restore waits for a device; 0: 150 s
  // Catching a device that is plugged in while a restore waits: the quick
  // reset into download mode (false when the port does not open), and the
  // last known ports of devices the system failed to set up.
  std::function<bool(const Candidate&)> Capture;    // absent: the serial port's quick reset
  std::function<std::vector<std::string>()> Hints;  // absent: the platform's (none on Linux)
  // Free bytes beside a folder. Absent: the file system's answer.
  std::function<base::Result<uint64_t>(const std::string& folder)> FreeSpace;
  device::Clock Clock;

  // The USB serial ports, recommended first ("listing serial ports failed: …").
  base::Result<std::vector<Port>> Ports(const base::Ctx& ctx) const;
  // A job of `kind` over this runner's ports and clock: a flash installs one
  // firmware file (flash.cpp), a restore writes the factory firmware
  // (restore.cpp), a backup reads the whole flash (backup.cpp). Null for
  // JobKind::None.
  std::unique_ptr<Job> NewJob(JobKind kind, Request req) const;
};

// The platform's USB serial ports, sorted by path in byte order.
base::Result<std::vector<Candidate>> ListCandidates();

// "the device did not restart by itself; unplug and replug USB"
extern const base::Error ErrNoRestart;

}  // namespace device
