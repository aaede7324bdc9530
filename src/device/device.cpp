/*
 * Lists USB serial ports, picks out likely Espressif ones, and opens a port as a device whose
 * operations pass through to an esp::Loader. Listings made for a Runner go through candidates,
 * which prefers its List hook, while the reset choice in connectSerial asks the platform directly.
 * A connected SerialDevice owns its loader, and Prepare starts the stub and settles flash size and
 * baud rate. Reset ends that session for good and then opens fresh connections by path to learn
 * whether the chip left download mode.
 */
#include "device/device.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>

#include "base/fs.h"
#include "base/strings.h"
#include "device/internal.h"
#include "esp/port.h"
#include "esp/target.h"
#include "platform/serial.h"

namespace device {

using base::Error;
using base::Fail;
using namespace detail;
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
  // The whole text must be consumed, so "303A" gives 12346 while "0x303A" fails: parsing stops at
  // the "x". "10000" is 65536 and fails the range test, and longer values that overflow unsigned
  // are caught through ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v > 0xFFFF) return std::nullopt;
  return static_cast<int>(v);
}

// After a restart the chip gets this long before its port is looked for,
// and its port this long to come back before the chip counts as restarted.
constexpr auto kRestartSettle = 1500ms;
constexpr auto kPortReturn = 5s;
// Pause between attempts to open the port, which allows roughly 25 attempts within kPortReturn.
constexpr auto kPortRetry = 200ms;
// The bootloader reset that opens a quick connection.
constexpr auto kQuickResetStep = 5ms;
constexpr auto kQuickResetReadTimeout = 100ms;

}  // namespace

base::Result<std::vector<Candidate>> ListCandidates() {
  auto infos = platform::ListSerialPorts();
  if (!infos) return Fail(infos.error());
  std::vector<Candidate> out;
  for (const auto& info : *infos) {
    // Ports without USB ids are not USB ports.
    auto vid = parseUSBID(info.vid);
    auto pid = parseUSBID(info.pid);
    // Both ids must parse. The text "0000" does parse and gives 0, so a port with two zero ids
    // passes here and is dropped later by Ports.
    if (!vid || !pid) continue;
    Candidate c;
    c.Device = info.path;
    c.Description = info.product.empty() ? base::BaseName(info.path) : info.product;
    c.VID = *vid;
    c.PID = *pid;
    c.SerialNumber = info.serialNumber;
    out.push_back(std::move(c));
  }
  // Plain byte order, not numeric: COM12 comes before COM3.
  std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.Device < b.Device; });
  return out;
}

base::Result<std::vector<Port>> Runner::Ports(const base::Ctx&) const {
  auto cands = candidates(*this);
  if (!cands) return Fail(Error::Wrap(cands.error(), "listing serial ports failed"));
  std::vector<Port> ports;
  for (const auto& c : *cands) {
    // Just the pair of zeros marks a port that is not USB; a candidate with VID 0 and PID 1 stays
    // in the list.
    if (c.VID == 0 && c.PID == 0) continue;
    ports.push_back(Port{.Path = c.Device,
                         .VID = c.VID,
                         .PID = c.PID,
                         .Serial = c.SerialNumber,
                         .Label = c.Description.empty() ? c.Device : c.Description,
                         .Recommended = c.VID == esp::kUSBVendorID});
  }
  // The flag outranks the path, so a recommended COM7 precedes an ordinary COM2. Entries equal in
  // both keep their listing order.
  std::stable_sort(ports.begin(), ports.end(), [](const Port& a, const Port& b) {
    if (a.Recommended != b.Recommended) return a.Recommended;
    return a.Path < b.Path;
  });
  return ports;
}

namespace detail {

base::Result<std::vector<Candidate>> candidates(const Runner& runner) {
  return runner.List ? runner.List() : ListCandidates();
}

std::vector<Candidate> espressif(const std::vector<Candidate>& candidates) {
  std::vector<Candidate> out;
  for (const auto& c : candidates) {
    // The vendor id is enough whatever the text says. The text test also keeps boards behind
    // another vendor's bridge chip, such as "ESPRESSIF devkit bridge".
    if (c.VID == esp::kUSBVendorID || base::ToLower(c.Description).find("espressif") != std::string::npos) {
      out.push_back(c);
    }
  }
  return out;
}

// Decides which reset sequence connectSerial uses. It has no Runner, so it asks the platform even
// when a List hook is set, and a path that is not listed counts as USB JTAG too.
bool isUSBJTAG(const std::string& path) {
  auto cands = ListCandidates();
  // A port we cannot look up is most likely the device's own interface.
  if (!cands) return true;
  for (const auto& c : *cands) {
    if (base::EqualFold(c.Device, path)) return c.VID == esp::kUSBVendorID && c.PID == esp::kUSBJTAGProductID;
  }
  return true;
}

bool isESP32C3(std::string_view chip) {
  // Names are compared without case or dashes ("esp32c3" is the same chip).
  std::string name(chip), want(esp::kChipName);
  std::erase(name, '-');
  std::erase(want, '-');
  return base::EqualFold(name, want);
}

// Opens the port, picks the resets, synchronises, and hands the loader over to a SerialDevice.
// With ResetMode::None the reset list stays empty, so the chip must already be in download mode.
base::Result<std::unique_ptr<Device>> connectSerial(const base::Ctx& ctx, const std::string& path, ResetMode mode,
                                                    int attempts, const LogFunc& log) {
  auto port = esp::OpenSerial(path, esp::kROMBaud);
  if (!port) return Fail(port.error());
  bool usb = isUSBJTAG(path);
  auto loader = std::make_unique<esp::Loader>(*port, log, usb);
  std::vector<esp::Reset> resets;
  if (mode != ResetMode::None) {
    if (usb) {
      resets.push_back(esp::USBJTAGReset());
    } else {
      resets = esp::ClassicResets();
    }
  }
  // No SerialDevice exists yet whose destructor would close the port, so a failed connection has
  // to close it here. Otherwise a later exclusive open could find it still taken.
  if (auto c = loader->Connect(ctx, resets, attempts); !c) {
    (void)loader->Close();
    return Fail(c.error());
  }
  return std::unique_ptr<Device>(std::make_unique<SerialDevice>(std::move(loader), path));
}

// True means that the port opened, not that the chip entered download mode: results of the timeout
// and the reset are ignored. It runs on the background context, so a cancelled job does not
// interrupt it.
bool quickBootloaderReset(const Candidate& candidate) {
  auto port = esp::OpenSerial(candidate.Device, esp::kROMBaud);
  if (!port) return false;
  (void)(*port)->SetReadTimeout(kQuickResetReadTimeout);
  (void)esp::USBJTAGReset(kQuickResetStep)(base::Context::Background(), **port);
  (void)(*port)->Close();
  return true;
}

// Looks for an error code along the whole cause chain, so wrapping does not hide it. If no code
// matches, the outermost message text decides, which covers errors that carry no code.
bool permissionDenied(const base::Error& err) {
  for (const Error* e = &err; e; e = e->cause()) {
    if (const auto* code = e->As<std::errc>();
        code && (*code == std::errc::permission_denied || *code == std::errc::operation_not_permitted)) {
      return true;
    }
  }
  return base::ToLower(err.message()).find("permission denied") != std::string::npos;
}

// Answers false for an empty path, or when a listing succeeded without the path and the platform
// has no hints. A failed listing counts as present, leaving the real open to report the problem.
bool portPresent(const Runner& runner, const std::string& path) {
  if (path.empty()) return false;
  auto cands = candidates(runner);
  if (!cands) return true;
  for (const auto& c : *cands) {
    if (base::EqualFold(c.Device, path)) return true;
  }
  // A device stuck in "Code 43" has no port listed; its last one may come back.
  return !platform::ProblemPortHints().empty();
}

// ---------------------------------------------------------------------------

SerialDevice::SerialDevice(std::unique_ptr<esp::Loader> loader, std::string path)
    : l_(std::move(loader)), path_(std::move(path)) {}

SerialDevice::~SerialDevice() { Close(); }

void SerialDevice::Close() {
  // The atomic exchange lets a single caller through, so an explicit Close followed by the
  // destructor, or by a Close from another task, closes the loader once.
  if (closed_.exchange(true)) return;
  (void)l_->Close();
}

void SerialDevice::log(std::string_view line) const {
  if (l_->Log) l_->Log(line);
}

base::Result<std::string> SerialDevice::Chip(const base::Ctx& ctx) { return l_->Chip(ctx); }

base::Result<std::string> SerialDevice::MAC(const base::Ctx& ctx) { return l_->MAC(ctx); }

base::Result<esp::SecurityState> SerialDevice::Security(const base::Ctx& ctx) { return l_->Security(ctx); }

// The order matters: the stub starts first, the flash id gives the size, AttachFlash needs that
// size, and the baud rate changes last. A failure in the first steps ends the call, but a refused
// baud change is just logged and the size still returned.
base::Result<int64_t> SerialDevice::Prepare(const base::Ctx& ctx, int baud) {
  if (auto r = l_->RunStub(ctx); !r) return Fail(r.error());
  auto id = l_->FlashSize(ctx);
  if (!id) return Fail(id.error());
  std::string name = esp::SizeName(id->size);
  log(fmt::format("Flash ID {:06x}, size {}", id->id, name.empty() ? "unknown" : name));
  // Without a known size the flash stays unattached and the link slow.
  if (id->size == 0) return 0;
  if (auto r = l_->AttachFlash(ctx, id->size); !r) return Fail(r.error());
  if (baud != 0 && baud != l_->Port()->BaudRate()) {
    if (auto r = l_->ChangeBaud(ctx, baud); !r) {
      log(fmt::format("Keeping {} baud: {}", esp::kROMBaud, r.error().message()));
    }
  }
  return id->size;
}

base::Result<std::string> SerialDevice::Read(const base::Ctx& ctx, uint32_t offset, uint32_t size,
                                             const esp::Progress& progress) {
  return l_->ReadFlash(ctx, offset, size, progress);
}

base::Result<> SerialDevice::Write(const base::Ctx& ctx, const std::vector<esp::Segment>& segments,
                                   const esp::Progress& progress) {
  return l_->WriteFlash(ctx, segments, progress);
}

base::Result<std::string> SerialDevice::MD5(const base::Ctx& ctx, uint32_t offset, uint32_t size) {
  return l_->FlashMD5(ctx, offset, size);
}

// Has three outcomes: an open link when the chip still answers in download mode, null when it
// restarted, and an error when the context ended. The caller owns the link and must close it
// before probing again.
base::Result<std::unique_ptr<esp::Loader>> SerialDevice::romStillThere(const base::Ctx& ctx) const {
  if (!ctx->Sleep(kRestartSettle)) return Fail(*ctx->Err());
  // The window starts after the settling pause, so a port that never returns costs about 1.5 s + 5
  // s = 6.5 s before the device counts as restarted.
  auto first = std::chrono::steady_clock::now();
  std::shared_ptr<esp::Port> port;
  for (;;) {
    if (auto p = esp::OpenSerial(path_, esp::kROMBaud)) {
      port = *p;
      break;
    }
    // A port that stays away belongs to a device that restarted.
    if (std::chrono::steady_clock::now() - first >= kPortReturn) return nullptr;
    if (!ctx->Sleep(kPortRetry)) return Fail(*ctx->Err());
  }
  auto link = std::make_unique<esp::Loader>(port, esp::LogFunc{}, l_->USB);
  // The probe passes no resets: one could put a freshly restarted chip back into download mode and
  // make it look stuck.
  if (link->Connect(ctx, {}, 2)) return link;
  (void)link->Close();
  // Cancellation can also make Connect fail. Without this test it would be reported as a
  // successful restart.
  if (ctx->Done()) return Fail(*ctx->Err());
  return nullptr;
}

base::Result<> SerialDevice::Reset(const base::Ctx& ctx) {
  // A failed line change shows in the check below.
  if (!closed_) (void)l_->HardReset(ctx);
  // The old session must release the port before romStillThere opens the same path.
  Close();
  if (path_.empty()) return {};
  // Round 0 checks the line reset and, if the chip still answers, tries the watchdog. Round 1
  // checks that second restart and gives up if the chip answers again, so the loop ends after two
  // probes at most.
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
    // If the watchdog cannot be triggered, the control lines get one more try; the next round
    // judges the result either way.
    if (!(*link)->WatchdogReset(ctx)) (void)esp::HardReset(ctx, *(*link)->Port(), (*link)->USB);
    (void)(*link)->Close();
  }
}

}  // namespace detail

}  // namespace device
