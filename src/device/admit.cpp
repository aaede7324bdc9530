#include "device/admit.h"

#include <fmt/format.h>

#include "base/codes.h"
#include "device/internal.h"
#include "esp/target.h"

namespace device {

namespace {

namespace codes = base::codes;
using base::Error;
using base::Fail;

bool fits(FlashNeed need, int64_t size) {
  switch (need) {
    case FlashNeed::Installable:
      return size == esp::kFlashSize || size == 2 * esp::kFlashSize || size == 4 * esp::kFlashSize;
    case FlashNeed::Factory:
      return size == esp::kFlashSize;
    case FlashNeed::Detected:
      return size > 0;
  }
  return false;
}

Error flashRefusal(FlashNeed need, int64_t size) {
  std::string name = esp::SizeName(size);
  if (name.empty()) name = "unknown";
  switch (need) {
    case FlashNeed::Installable:
      if (size > esp::kFlashSize) {
        return Error::Coded(codes::kFlashSize,
                            fmt::format("Flash size {} is not one AI Solvenar firmware runs on", name));
      }
      return Error::Coded(codes::kFlashSize,
                          fmt::format("Flash size {} is smaller than the 8 MB AI Solvenar flash", name));
    case FlashNeed::Factory:
      return Error::Coded(codes::kFlashSize,
                          fmt::format("The factory firmware needs exactly 8 MB flash, found {}", name));
    case FlashNeed::Detected:
      break;
  }
  return Error::Coded(codes::kFlashSize, "Could not detect the flash size");
}

}  // namespace

base::Result<Identity> Admit(const base::Ctx& ctx, Device& dev, const Rules& rules, const Emit& emit) {
  // A failed device operation: the job's stop when that is why, else a
  // connection problem in the device's own words.
  auto failed = [&](const Error& err) {
    if (rules.Stopped) {
      if (auto stopped = rules.Stopped()) return Fail(*stopped);
    }
    if (!err.code().empty()) return Fail(err);
    return Fail(Error::Coded(codes::kConnect, err.message()).WithCause(err));
  };
  Identity id;
  bool announced = false;
  auto announce = [&] {
    if (announced) return;
    announced = true;
    emit(Event{.Type = EventType::Identified, .Chip = id.Chip, .MAC = id.MAC, .Flash = id.FlashName});
  };

  auto chip = dev.Chip(ctx);
  if (!chip) return failed(chip.error());
  id.Chip = *chip;
  if (!detail::isESP32C3(id.Chip)) {
    announce();
    return Fail(Error::Coded(codes::kWrongChip, fmt::format("Detected {}; AI Solvenar uses ESP32-C3", id.Chip)));
  }
  auto mac = dev.MAC(ctx);
  if (!mac) return failed(mac.error());
  id.MAC = *mac;
  if (rules.Identified) {
    if (auto r = rules.Identified(id); !r) return Fail(r.error());
  }

  auto sec = dev.Security(ctx);
  if (sec) {
    id.Security = *sec;
  } else if (rules.Stopped && rules.Stopped()) {
    return failed(sec.error());
  } else if (rules.ReadOnly) {
    id.SecurityUnread = sec.error().message();
  } else if (sec.error().As<esp::LinkFault>()) {
    // A link that loses bytes is a cable or port problem; calling it a
    // security problem would send the user the wrong way.
    return failed(sec.error());
  } else {
    return Fail(
        Error::Coded(codes::kSecure, fmt::format("Could not confirm the security settings: {}", sec.error().message()))
            .WithCause(sec.error()));
  }
  if (!rules.ReadOnly && (sec->secureBoot || sec->flashEncryption)) {
    announce();
    return Fail(Error::Coded(codes::kSecure, "Secure Boot or Flash Encryption is enabled on this device"));
  }

  auto size = dev.Prepare(ctx, rules.Baud);
  if (!size) return failed(size.error());
  id.FlashSize = *size;
  id.FlashName = esp::SizeName(*size);
  announce();
  if (!fits(rules.Flash, *size)) return Fail(flashRefusal(rules.Flash, *size));
  return id;
}

}  // namespace device
