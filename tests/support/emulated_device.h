#pragma once

// Shared by the device tests: firmware files built with the image writer,
// and a connector that puts the in-process emulator behind the job's Device
// interface.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "device/internal.h"
#include "device/job.h"
#include "espimage/esp_image.h"
#include "fakes/esp_emulator.h"

namespace device::testing {

inline base::Ctx bg() { return base::Context::Background(); }

// A second-stage bootloader image for `chip`.
inline std::string Bootloader(uint64_t seed, uint16_t chip = espimage::kChipESP32C3) {
  espimage::Filler fill(seed);
  return espimage::Image({{0x3FCD5820, fill.Bytes(0x1200)}, {0x403CC710, fill.Bytes(0x2400)}}, chip,
                         {.entry = 0x403CC710});
}

// A merged firmware file of exactly `size` bytes (at least 0x10000): the
// bootloader at 0, `appBytes` of incompressible content at 0x10000, erased
// flash (0xFF) after that.
inline std::string Firmware(size_t size, uint64_t seed, size_t appBytes = 0x4000,
                            uint16_t chip = espimage::kChipESP32C3) {
  std::string out = Bootloader(seed, chip);
  espimage::PadTo(out, 0x10000);
  espimage::Filler fill(seed * 31 + 7);
  out += fill.Bytes(std::min(appBytes, size - 0x10000));
  espimage::PadTo(out, size);
  return out;
}

inline fakes::EspOptions FastChip() {
  fakes::EspOptions o;
  o.lineSpeed = false;
  return o;
}

// The events of one job run, with views by type.
struct Events {
  std::vector<Event> all;

  void operator()(const Event& e) { all.push_back(e); }
  std::vector<Event> ofType(EventType type) const {
    std::vector<Event> out;
    for (const auto& e : all) {
      if (e.Type == type) out.push_back(e);
    }
    return out;
  }
  std::vector<JobStage> stages() const {
    std::vector<JobStage> out;
    for (const auto& e : ofType(EventType::Stage)) out.push_back(e.Stage);
    return out;
  }
  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    for (const auto& e : ofType(EventType::Log)) out.push_back(e.Message);
    return out;
  }
};

// The emulated chip behind an in-process port, as a Runner's Connect hook.
// It records how it was called.
struct InProcess {
  explicit InProcess(fakes::EspOptions o = FastChip()) : chip(std::make_shared<fakes::EspChip>(o)) {}

  device::Connector Hook() {
    return [this](const base::Ctx& ctx, const std::string& path, ResetMode mode, int attempts,
                  const LogFunc& log) -> base::Result<std::unique_ptr<Device>> {
      paths.push_back(path);
      modes.push_back(mode);
      this->attempts = attempts;
      port = std::make_shared<fakes::EspPort>(chip);
      auto l = std::make_unique<esp::Loader>(port, log, true);
      if (auto c = l->Connect(ctx, {esp::USBJTAGReset(std::chrono::milliseconds(5))}, attempts); !c) {
        return base::Fail(c.error());
      }
      // No path: Reset does not look for the port again.
      return std::unique_ptr<Device>(std::make_unique<detail::SerialDevice>(std::move(l), ""));
    };
  }
  int count(uint8_t code) const {
    auto cmds = chip->Stats().commands;
    return static_cast<int>(std::count(cmds.begin(), cmds.end(), code));
  }

  std::shared_ptr<fakes::EspChip> chip;
  std::shared_ptr<fakes::EspPort> port;
  std::vector<std::string> paths;
  std::vector<ResetMode> modes;
  int attempts = 0;
};

}  // namespace device::testing
