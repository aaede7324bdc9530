#pragma once

// USB serial ports and the device behind one of them: listing and
// recommending ports, opening a port with the right reset strategy, and the
// small Device interface through which the device jobs drive the chip.

#include <atomic>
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

// Reset modes of a connection.
inline constexpr std::string_view kDefaultReset = "default-reset";  // reset into download mode first
inline constexpr std::string_view kNoReset = "no-reset";            // the chip waits in download mode already

// Opens a device: (port path, reset mode, attempts, log) → device.
using Connector = std::function<base::Result<std::unique_ptr<Device>>(
    const base::Ctx& ctx, const std::string& path, std::string_view mode, int attempts, const LogFunc& log)>;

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

inline constexpr int kEspressifVID = 0x303A;
inline constexpr int kUSBJTAGPID = 0x1001;

struct Request;
struct Event;
using Emit = std::function<void(const Event&)>;

// The entry point of the device jobs. A zero value uses the real serial
// ports; tests and the demo build put other ports behind the two hooks.
struct Runner {
  Connector Connect;                                           // absent: ConnectSerial
  std::function<base::Result<std::vector<Candidate>>()> List;  // absent: listCandidates
  std::chrono::milliseconds WaitTimeout{0};                    // restore's automatic connection

  bool Available() const { return true; }
  // The USB serial ports, recommended first ("listing serial ports failed: …").
  base::Result<std::vector<Port>> Ports(const base::Ctx& ctx) const;
  // Installs one firmware file (job.cpp). Every expected failure is a coded error.
  base::Result<> Flash(const base::Ctx& ctx, const Request& req, const Emit& emit) const;

  base::Result<std::vector<Candidate>> candidates() const;
  // Whether a chosen port can still be used: listed, or listing failed.
  bool portPresent(const std::string& path) const;
};

// The platform's USB serial ports, sorted by path in byte order.
base::Result<std::vector<Candidate>> listCandidates();
// Candidates with Espressif's vendor id or "espressif" in their product text; order kept.
std::vector<Candidate> espressif(const std::vector<Candidate>& candidates);
// Whether the port is the chip's own USB serial/JTAG interface; an unknown path counts as one.
bool isUSBJTAG(const std::string& path);
bool isESP32C3(std::string_view chip);

// Opens `path` at 115200 baud and synchronises with the ROM.
base::Result<std::unique_ptr<Device>> ConnectSerial(const base::Ctx& ctx, const std::string& path,
                                                    std::string_view mode, int attempts, const LogFunc& log);
// Puts the chip behind `candidate` into download mode quickly; false when the port does not open.
bool quickBootloaderReset(const Candidate& candidate);
// Last known ports of devices whose enumeration failed; only Windows keeps such records.
std::vector<std::string> problemPortHints();
// Whether opening failed because the port may not be opened by this user.
bool permissionDenied(const base::Error& err);

// "the device did not restart by itself; unplug and replug USB"
extern const base::Error ErrNoRestart;

// The Device on a serial port.
class serialDevice : public Device {
 public:
  serialDevice(std::unique_ptr<esp::Loader> loader, std::string path);
  ~serialDevice() override;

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

}  // namespace device
