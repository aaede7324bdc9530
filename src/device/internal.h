#pragma once

// The parts of the device package that its sources and tests share: port
// lookups, the serial device, and the flash job's steps.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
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
// Last known ports of devices whose enumeration failed; only Windows keeps such records.
std::vector<std::string> problemPortHints();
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

// Runs `job`, turning a crash inside it into "internal error: <what>\n<trace>".
base::Result<> guard(const std::function<base::Result<>()>& job);

// Closes `dev` as soon as `ctx` ends, unless the returned stop function was
// called first. The job calls it on return.
std::function<void()> closeOnDone(const base::Ctx& ctx, Device& dev);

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

}  // namespace device::detail
