#include "device/device.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>
#include <thread>

#include "base/fs.h"
#include "base/strings.h"
#include "esp/flash.h"
#include "esp/port.h"
#include "platform/serial.h"

namespace device {

using base::Error;
using base::Fail;
using namespace std::chrono_literals;

const Error ErrNoRestart("the device did not restart by itself; unplug and replug USB");

void to_json(base::Json& j, const Port& p) {
  j = base::Json{{"path", p.Path},     {"vid", p.VID},     {"pid", p.PID},
                 {"serial", p.Serial}, {"label", p.Label}, {"recommended", p.Recommended}};
}

namespace {

// A USB id from its hexadecimal text; nullopt when it is not a 16-bit number.
std::optional<int> parseUSBID(std::string_view text) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v > 0xFFFF) return std::nullopt;
  return static_cast<int>(v);
}

}  // namespace

base::Result<std::vector<Candidate>> listCandidates() {
  auto infos = platform::ListSerialPorts();
  if (!infos) return Fail(infos.error());
  std::vector<Candidate> out;
  for (const auto& info : *infos) {
    // Ports without USB ids are not USB ports.
    auto vid = parseUSBID(info.vid);
    auto pid = parseUSBID(info.pid);
    if (!vid || !pid) continue;
    Candidate c;
    c.Device = info.path;
    c.Description = info.product.empty() ? base::BaseName(info.path) : info.product;
    c.VID = *vid;
    c.PID = *pid;
    c.SerialNumber = info.serialNumber;
    out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.Device < b.Device; });
  return out;
}

base::Result<std::vector<Candidate>> Runner::candidates() const { return List ? List() : listCandidates(); }

base::Result<std::vector<Port>> Runner::Ports(const base::Ctx&) const {
  auto cands = candidates();
  if (!cands) return Fail(Error::Wrap(cands.error(), "listing serial ports failed"));
  std::vector<Port> ports;
  for (const auto& c : *cands) {
    if (c.VID == 0 && c.PID == 0) continue;
    ports.push_back(Port{.Path = c.Device,
                         .VID = c.VID,
                         .PID = c.PID,
                         .Serial = c.SerialNumber,
                         .Label = c.Description.empty() ? c.Device : c.Description,
                         .Recommended = c.VID == kEspressifVID});
  }
  std::stable_sort(ports.begin(), ports.end(), [](const Port& a, const Port& b) {
    if (a.Recommended != b.Recommended) return a.Recommended;
    return a.Path < b.Path;
  });
  return ports;
}

std::vector<Candidate> espressif(const std::vector<Candidate>& candidates) {
  std::vector<Candidate> out;
  for (const auto& c : candidates) {
    if (c.VID == kEspressifVID || base::ToLower(c.Description).find("espressif") != std::string::npos) {
      out.push_back(c);
    }
  }
  return out;
}

bool isUSBJTAG(const std::string& path) {
  auto cands = listCandidates();
  // A port we cannot look up is most likely the device's own interface.
  if (!cands) return true;
  for (const auto& c : *cands) {
    if (base::EqualFold(c.Device, path)) return c.VID == kEspressifVID && c.PID == kUSBJTAGPID;
  }
  return true;
}

bool isESP32C3(std::string_view chip) {
  std::string name(chip);
  std::erase(name, '-');
  return base::EqualFold(name, "esp32c3");
}

base::Result<std::unique_ptr<Device>> ConnectSerial(const base::Ctx& ctx, const std::string& path,
                                                    std::string_view mode, int attempts, const LogFunc& log) {
  auto port = esp::OpenSerial(path, 115200);
  if (!port) return Fail(port.error());
  bool usb = isUSBJTAG(path);
  auto loader = std::make_unique<esp::Loader>(*port, log, usb);
  std::vector<esp::Reset> resets;
  if (mode != kNoReset) {
    if (usb) {
      resets.push_back(esp::USBJTAGReset(100ms));
    } else {
      resets = esp::ClassicResets();
    }
  }
  if (auto c = loader->Connect(ctx, resets, attempts); !c) {
    (void)loader->Close();
    return Fail(c.error());
  }
  return std::unique_ptr<Device>(std::make_unique<serialDevice>(std::move(loader), path));
}

bool quickBootloaderReset(const Candidate& candidate) {
  auto port = esp::OpenSerial(candidate.Device, 115200);
  if (!port) return false;
  (void)(*port)->SetReadTimeout(100ms);
  (void)esp::USBJTAGReset(5ms)(base::Context::Background(), **port);
  (void)(*port)->Close();
  return true;
}

// Windows keeps a registry record of the last port of a device that failed
// to enumerate; Linux has no equivalent record, so there is never a hint.
std::vector<std::string> problemPortHints() { return {}; }

bool permissionDenied(const base::Error& err) {
  for (const Error* e = &err; e; e = e->cause()) {
    if (const auto* code = e->As<std::errc>();
        code && (*code == std::errc::permission_denied || *code == std::errc::operation_not_permitted)) {
      return true;
    }
  }
  return base::ToLower(err.message()).find("permission denied") != std::string::npos;
}

bool Runner::portPresent(const std::string& path) const {
  if (path.empty()) return false;
  auto cands = candidates();
  if (!cands) return true;
  for (const auto& c : *cands) {
    if (base::EqualFold(c.Device, path)) return true;
  }
  return !problemPortHints().empty();
}

// ---------------------------------------------------------------------------

serialDevice::serialDevice(std::unique_ptr<esp::Loader> loader, std::string path)
    : l_(std::move(loader)), path_(std::move(path)) {}

serialDevice::~serialDevice() { Close(); }

void serialDevice::Close() {
  if (closed_.exchange(true)) return;
  (void)l_->Close();
}

void serialDevice::log(std::string_view line) const {
  if (l_->Log) l_->Log(line);
}

base::Result<std::string> serialDevice::Chip(const base::Ctx& ctx) { return l_->Chip(ctx); }

base::Result<std::string> serialDevice::MAC(const base::Ctx& ctx) { return l_->MAC(ctx); }

base::Result<esp::SecurityState> serialDevice::Security(const base::Ctx& ctx) { return l_->Security(ctx); }

base::Result<int64_t> serialDevice::Prepare(const base::Ctx& ctx, int baud) {
  if (auto r = l_->RunStub(ctx); !r) return Fail(r.error());
  auto id = l_->FlashSize(ctx);
  if (!id) return Fail(id.error());
  std::string name = esp::SizeName(id->size);
  log(fmt::format("Flash ID {:06x}, size {}", id->id, name.empty() ? "unknown" : name));
  // Without a known size the flash stays unattached and the link slow.
  if (id->size == 0) return 0;
  if (auto r = l_->AttachFlash(ctx, id->size); !r) return Fail(r.error());
  if (baud != 0 && baud != l_->Port()->BaudRate()) {
    if (auto r = l_->ChangeBaud(ctx, baud); !r) log(fmt::format("Keeping 115200 baud: {}", r.error().message()));
  }
  return id->size;
}

base::Result<std::string> serialDevice::Read(const base::Ctx& ctx, uint32_t offset, uint32_t size,
                                             const esp::Progress& progress) {
  return l_->ReadFlash(ctx, offset, size, progress);
}

base::Result<> serialDevice::Write(const base::Ctx& ctx, const std::vector<esp::Segment>& segments,
                                   const esp::Progress& progress) {
  return l_->WriteFlash(ctx, segments, progress);
}

base::Result<std::string> serialDevice::MD5(const base::Ctx& ctx, uint32_t offset, uint32_t size) {
  return l_->FlashMD5(ctx, offset, size);
}

base::Result<std::unique_ptr<esp::Loader>> serialDevice::romStillThere(const base::Ctx& ctx) const {
  if (!ctx->Sleep(1500ms)) return Fail(*ctx->Err());
  auto first = std::chrono::steady_clock::now();
  std::shared_ptr<esp::Port> port;
  for (;;) {
    if (auto p = esp::OpenSerial(path_, 115200)) {
      port = *p;
      break;
    }
    // A port that stays away belongs to a device that restarted.
    if (std::chrono::steady_clock::now() - first >= 5s) return nullptr;
    if (!ctx->Sleep(200ms)) return Fail(*ctx->Err());
  }
  auto link = std::make_unique<esp::Loader>(port, esp::LogFunc{}, l_->USB);
  if (link->Connect(ctx, {}, 2)) return link;
  (void)link->Close();
  if (ctx->Done()) return Fail(*ctx->Err());
  return nullptr;
}

base::Result<> serialDevice::Reset(const base::Ctx& ctx) {
  // A failed line change shows in the check below.
  if (!closed_) (void)l_->HardReset(ctx);
  Close();
  if (path_.empty()) return {};
  for (int round = 0;; ++round) {
    auto link = romStillThere(ctx);
    if (!link) return Fail(link.error());
    if (!*link) {
      log("Device restarted");
      return {};
    }
    if (round > 0) {
      (void)(*link)->Close();
      log("The device is still in download mode after two resets");
      return Fail(ErrNoRestart);
    }
    log("Still in download mode; restarting with the watchdog");
    if (!(*link)->WatchdogReset(ctx)) (void)esp::HardReset(ctx, *(*link)->Port(), (*link)->USB);
    (void)(*link)->Close();
  }
}

}  // namespace device
