#pragma once

// The flash job: one firmware file written to the device over USB, with its
// parameters, the events it reports and the coded errors it fails with.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "device/device.h"

namespace device {

// One job's parameters.
struct Request {
  std::string Command;  // "backup" for a firmware backup; else a factory restore (restore jobs only)
  std::string Port;
  std::string Image;
  std::string SHA256;  // expected digest of the file, hex, any letter case; required to flash
  int64_t Size = 0;    // expected size; 0: not checked
  int Baud = 0;        // 0: 460800
  std::string BackupDir;
  std::string FirmwareDir;
  bool FullBackup = false;
  std::string ExpectMAC;  // the file is a full-flash backup of this device
};
void to_json(base::Json& j, const Request& r);

// One report from a job, handed to the job's callback on the job's task.
struct Event {
  std::string Type;  // "stage", "log", "progress", "hint", "identified", "cardid", "complete"
  std::string Stage;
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
// A "log" event: the line trimmed of surrounding white space and cut to at
// most 2000 bytes.
Event LogEvent(std::string_view line);

// A failure the interface turns into advice: the error's code is `code`
// and its text is `message` alone.
base::Error CodedError(std::string code, std::string message);

inline constexpr int kDefaultBaud = 460800;
inline constexpr int64_t kFlashLimit = 8 * 1024 * 1024;
// The identity area: serial number and keys, never written by a restore.
inline constexpr uint32_t kCardIDOffset = 0x356000;
inline constexpr uint32_t kCardIDSize = 16 * 1024;

// Runs `job`, turning a crash inside it into "internal error: <what>\n<trace>".
base::Result<> guard(const std::function<base::Result<>()>& job);

// Closes `dev` as soon as `ctx` ends, unless the returned stop function was
// called first. The job calls it on return.
std::function<void()> closeOnDone(const base::Ctx& ctx, Device& dev);

// The file named by the request, checked against the catalogue's size and
// digest and as an ESP32-C3 image with a sound bootloader.
base::Result<std::string> validateImage(const Request& req);
base::Result<> checkBootloader(std::string_view b);
base::Result<> verify(const base::Ctx& ctx, Device& dev, const std::vector<esp::Segment>& segments);
// Keeps a copy of the device's identity area when the image would change it.
void backupCardID(const base::Ctx& ctx, Device& dev, std::string_view image, const std::string& mac,
                  const std::string& folder, const Emit& emit);
// "bad_length", "blank_ff", "blank_00", "keys" or "unknown".
std::string cardIDStatus(std::string_view area);
std::string compactMAC(std::string_view mac);

}  // namespace device
