#pragma once

// The one admission step of the device jobs: what the chip is, whether its
// security settings let a job go on, and whether its flash is one the job
// can use. Every refusal is a coded error worded once, here.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "device/device.h"
#include "device/job.h"
#include "esp/loader.h"

namespace device {

// What admission learnt of the device.
struct Identity {
  std::string Chip;
  std::string MAC;        // as the chip reports it
  int64_t FlashSize = 0;  // bytes
  std::string FlashName;  // "8MB"; empty when the size has no name
  // Absent when the settings could not be read and the job reads only;
  // then SecurityUnread says why.
  std::optional<esp::SecurityState> Security;
  std::string SecurityUnread;
};

// The flash a job can use.
enum class FlashNeed {
  Installable,  // the device's 8 MB, or a larger usual size (16 or 32 MB)
  Factory,      // exactly the device's 8 MB: the factory layout fills it
  Detected,     // any size the chip reports: the job only reads it
};

struct Rules {
  int Baud = kDefaultBaud;
  FlashNeed Flash = FlashNeed::Installable;
  // A job that writes nothing records the security settings instead of
  // refusing them, and goes on when they cannot be read.
  bool ReadOnly = false;
  // Called once chip and MAC are known, before the checks; a refusal here
  // ends admission (a job opens its run folder, so that the checks' outcome
  // is logged in it).
  std::function<base::Result<>(const Identity&)> Identified;
  // The job's own reason to end when a device operation fails (the user
  // stopped it, which also closes the device); empty to go on.
  std::function<std::optional<base::Error>()> Stopped;
};

// Reads the chip, its MAC, its security settings and prepares the flash
// (starting the stub at `rules.Baud`), checking each against `rules`. An
// "identified" event goes out once the device is known, refused or not, so
// that a refusal shows what was read.
base::Result<Identity> Admit(const base::Ctx& ctx, Device& dev, const Rules& rules, const Emit& emit);

}  // namespace device
