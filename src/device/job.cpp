#include "device/job.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/digest.h"
#include "base/fs.h"
#include "base/strings.h"
#include "esp/flash.h"

namespace device {

using base::Error;
using base::Fail;

namespace {

constexpr size_t kMaxLogLine = 2000;
constexpr int64_t kMaxImage = 8 * 1024 * 1024;
constexpr size_t kBootloaderArea = 32768;

uint32_t u32At(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

void emitLog(const Emit& emit, std::string_view line) { emit(LogEvent(line)); }

void emitStage(const Emit& emit, std::string stage) { emit(Event{.Type = "stage", .Stage = std::move(stage)}); }

void emitProgress(const Emit& emit, int percent) { emit(Event{.Type = "progress", .Percent = percent}); }

// The call chain where a crash was caught (the thrower's frames are unwound
// by then), one frame a line. Best effort: names come from the dynamic
// symbol table, so functions local to a file show as addresses.
std::string stackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  if (!symbols) return "(no stack trace)";
  std::string out;
  for (int i = 1; i < n; ++i) {  // frame 0 is this function
    std::string line = symbols[i];
    // "binary(mangled+0x12) [0xaddr]": demangle the name part.
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && name) line.replace(open + 1, plus - open - 1, name);
      std::free(name);
    }
    out += line;
    if (i + 1 < n) out += '\n';
  }
  std::free(symbols);
  return out;
}

bool allowedFlashSize(int64_t size) {
  constexpr int64_t MiB = 1024 * 1024;
  return size == 8 * MiB || size == 16 * MiB || size == 32 * MiB;
}

base::Result<> flashImage(const base::Ctx& ctx, const Request& req, const Emit& emit, const Connector& connect) {
  auto image = validateImage(req);
  if (!image) return Fail(image.error());

  emitStage(emit, "connecting");
  auto opened = connect(ctx, req.Port, kDefaultReset, 4, [&](std::string_view line) { emitLog(emit, line); });
  if (!opened) {
    if (permissionDenied(opened.error())) {
      return Fail(CodedError("port_permission",
                             fmt::format("No permission to open {}. Install the .deb package (it adds a udev rule) "
                                         "and replug the device, or add yourself to the dialout group and log in "
                                         "again.",
                                         req.Port))
                      .WithCause(opened.error()));
    }
    return Fail(CodedError("connect", opened.error().message()).WithCause(opened.error()));
  }
  std::unique_ptr<Device> dev = std::move(*opened);
  // The device is closed when the job returns, and early when the context ends.
  auto stop = closeOnDone(ctx, *dev);
  struct Closer {
    std::function<void()>& stop;
    Device& dev;
    ~Closer() {
      stop();
      dev.Close();
    }
  } closer{stop, *dev};
  auto fail = [](const char* code, std::string message, const Error& cause) {
    return Fail(CodedError(code, std::move(message)).WithCause(cause));
  };

  auto chip = dev->Chip(ctx);
  if (!chip) return fail("connect", chip.error().message(), chip.error());
  if (!isESP32C3(*chip)) {
    return Fail(CodedError("wrong_chip", fmt::format("Detected {}; AI Solvenar uses ESP32-C3", *chip)));
  }

  auto sec = dev->Security(ctx);
  if (!sec) {
    return fail("secure", fmt::format("Could not confirm the security settings: {}", sec.error().message()),
                sec.error());
  }
  if (sec->secureBoot || sec->flashEncryption) {
    return Fail(CodedError("secure", "Secure Boot or Flash Encryption is enabled on this device"));
  }

  auto mac = dev->MAC(ctx);
  if (!mac) return fail("connect", mac.error().message(), mac.error());

  auto size = dev->Prepare(ctx, req.Baud != 0 ? req.Baud : kDefaultBaud);
  if (!size) return fail("connect", size.error().message(), size.error());
  std::string sizeName = esp::SizeName(*size);
  if (!allowedFlashSize(*size)) {
    return Fail(CodedError("flash_size", fmt::format("Flash size {} is smaller than the 8 MB AI Solvenar flash",
                                                     sizeName.empty() ? "unknown" : sizeName)));
  }
  emit(Event{.Type = "identified", .Chip = *chip, .MAC = *mac, .Flash = sizeName});

  if (!req.ExpectMAC.empty()) {
    if (compactMAC(*mac) != compactMAC(req.ExpectMAC)) {
      return Fail(CodedError("wrong_device", fmt::format("This backup belongs to {}, but the connected device is {}",
                                                         req.ExpectMAC, *mac)));
    }
    if (static_cast<int64_t>(image->size()) != *size) {
      return Fail(CodedError(
          "image", fmt::format("The backup is {} bytes but the device flash is {} bytes", image->size(), *size)));
    }
  }

  backupCardID(ctx, *dev, *image, *mac, req.BackupDir, emit);

  emitStage(emit, "writing");
  std::vector<esp::Segment> segments{{0, std::move(*image)}};
  int last = -1;
  auto progress = [&](int64_t done, int64_t total) {
    int percent = total == 0 ? 0 : static_cast<int>(done * 100 / total);
    if (percent == last) return;
    last = percent;
    emitProgress(emit, percent);
  };
  if (auto w = dev->Write(ctx, segments, progress); !w) {
    return fail("write", fmt::format("Write failed: {}", w.error().message()), w.error());
  }

  emitStage(emit, "verifying");
  if (auto v = verify(ctx, *dev, segments); !v) return fail("write", v.error().message(), v.error());

  emitProgress(emit, 100);
  emitStage(emit, "resetting");
  auto reset = dev->Reset(ctx);
  if (!reset) emitLog(emit, "The device did not restart by itself; unplug and replug USB");
  emit(Event{.Type = "complete", .MAC = *mac, .Restarted = reset.has_value()});
  return {};
}

}  // namespace

void to_json(base::Json& j, const Request& r) {
  j = base::Json::object();
  j["command"] = r.Command;
  base::SetUnlessZero(j, "port", r.Port);
  base::SetUnlessZero(j, "image", r.Image);
  base::SetUnlessZero(j, "sha256", r.SHA256);
  base::SetUnlessZero(j, "size", r.Size);
  base::SetUnlessZero(j, "baud", r.Baud);
  base::SetUnlessZero(j, "backupDir", r.BackupDir);
  base::SetUnlessZero(j, "firmwareDir", r.FirmwareDir);
  base::SetUnlessZero(j, "fullBackup", r.FullBackup);
  base::SetUnlessZero(j, "expectMac", r.ExpectMAC);
}

void to_json(base::Json& j, const Event& e) {
  j = base::Json::object();
  j["type"] = e.Type;
  base::SetUnlessZero(j, "stage", e.Stage);
  base::SetUnlessZero(j, "percent", e.Percent);
  base::SetUnlessZero(j, "message", e.Message);
  base::SetUnlessZero(j, "code", e.Code);
  base::SetUnlessZero(j, "chip", e.Chip);
  base::SetUnlessZero(j, "mac", e.MAC);
  base::SetUnlessZero(j, "flash", e.Flash);
  base::SetUnlessZero(j, "port", e.Port);
  base::SetUnlessZero(j, "session", e.Session);
  base::SetUnlessZero(j, "file", e.File);
  base::SetUnlessZero(j, "cardid", e.CardID);
  base::SetUnlessZero(j, "status", e.Status);
  base::SetUnlessZero(j, "overwrite", e.Overwrite);
  base::SetUnlessZero(j, "restarted", e.Restarted);
}

base::Error CodedError(std::string code, std::string message) {
  return base::Error::Coded(std::move(code), std::move(message));
}

Event LogEvent(std::string_view line) {
  line = base::TrimSpace(line);
  if (line.size() > kMaxLogLine) {
    // Cut on a character boundary so that the line stays valid UTF-8.
    size_t n = kMaxLogLine;
    while (n > 0 && (static_cast<uint8_t>(line[n]) & 0xC0) == 0x80) --n;
    line = line.substr(0, n);
  }
  return Event{.Type = "log", .Message = std::string(line)};
}

base::Result<> Runner::Flash(const base::Ctx& ctx, const Request& req, const Emit& emit) const {
  if (!portPresent(req.Port)) {
    return Fail(CodedError("no_device", fmt::format("No device on {}. Plug in the AI Solvenar, refresh the list and "
                                                    "choose it again.",
                                                    req.Port)));
  }
  Connector connect = Connect ? Connect : Connector(ConnectSerial);
  Emit report = emit ? emit : [](const Event&) {};
  return guard([&] { return flashImage(ctx, req, report, connect); });
}

base::Result<> guard(const std::function<base::Result<>()>& job) {
  try {
    return job();
  } catch (const std::exception& e) {
    return Fail(fmt::format("internal error: {}\n{}", e.what(), stackTrace()));
  } catch (...) {
    return Fail(fmt::format("internal error: {}\n{}", "unknown exception", stackTrace()));
  }
}

std::function<void()> closeOnDone(const base::Ctx& ctx, Device& dev) {
  // The watcher waits on a child of the job's context: the job's end wakes
  // it, and so does stop (which cancels the child after marking itself).
  struct Watch {
    base::Ctx wake;
    std::mutex mu;
    bool stopped = false;
    std::thread thread;
    ~Watch() {
      {
        std::lock_guard lock(mu);
        stopped = true;
      }
      wake->Cancel();
      if (thread.joinable()) thread.join();
    }
  };
  auto w = std::make_shared<Watch>();
  w->wake = base::Context::WithCancel(ctx);
  Watch* raw = w.get();  // the watch outlives its thread: its destructor joins it
  w->thread = std::thread([raw, &dev] {
    raw->wake->Wait();
    std::lock_guard lock(raw->mu);
    if (!raw->stopped) dev.Close();
  });
  return [w] {
    {
      std::lock_guard lock(w->mu);
      w->stopped = true;
    }
    w->wake->Cancel();
    if (w->thread.joinable() && w->thread.get_id() != std::this_thread::get_id()) w->thread.join();
  };
}

base::Result<std::string> validateImage(const Request& req) {
  auto image = [](std::string message) { return Fail(CodedError("image", std::move(message))); };
  int fd = ::open(req.Image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return image(base::ErrnoError("open " + req.Image, errno).message());
  // One byte over the limit is enough to tell a file that is too large.
  constexpr size_t kReadLimit = static_cast<size_t>(kMaxImage) + 1;
  struct stat st {};
  size_t hint = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  std::string data(std::min(hint + 1, kReadLimit), '\0');
  size_t got = 0;
  while (got < kReadLimit) {
    if (got == data.size()) data.resize(std::min(kReadLimit, std::max<size_t>(data.size() * 2, 65536)));
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return image(base::ErrnoError("read " + req.Image, err).message());
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(got);

  if (data.empty()) return image("Firmware file is empty");
  if (static_cast<int64_t>(data.size()) > kMaxImage) return image("Firmware is larger than the 8 MB AI Solvenar flash");
  if (req.Size > 0 && req.Size != static_cast<int64_t>(data.size())) {
    return Fail(CodedError("checksum", "Firmware size does not match the catalog"));
  }
  // Without an expected digest nothing can vouch for the file.
  if (req.SHA256.empty() || base::HexText(base::SHA256(data)) != base::ToLower(req.SHA256)) {
    return Fail(CodedError("checksum", "Firmware SHA-256 mismatch"));
  }
  if (data.size() < 16 || static_cast<uint8_t>(data[0]) != 0xE9) return image("Not an ESP firmware image");
  int chip = static_cast<uint8_t>(data[12]) | static_cast<uint8_t>(data[13]) << 8;
  if (chip != 0x0005) {
    return Fail(CodedError("image_chip", fmt::format("Firmware is not built for ESP32-C3 (chip id 0x{:04x})", chip)));
  }
  if (auto b = checkBootloader(std::string_view(data).substr(0, kBootloaderArea)); !b) {
    return image(b.error().message());
  }
  return data;
}

base::Result<> checkBootloader(std::string_view b) {
  if (b.size() < 24) return Fail("bootloader image is truncated");
  uint64_t pos = 24;
  uint8_t sum = 0xEF;
  int segments = static_cast<uint8_t>(b[1]);
  for (int i = 0; i < segments; ++i) {
    if (pos + 8 > b.size()) return Fail(fmt::format("bootloader segment {} is truncated", i));
    uint64_t length = u32At(b, pos + 4);
    pos += 8;
    if (pos + length > b.size()) return Fail(fmt::format("bootloader segment {} is truncated", i));
    for (char c : b.substr(pos, length)) sum ^= static_cast<uint8_t>(c);
    pos += length;
  }
  uint64_t at = pos / 16 * 16 + 15;
  if (at >= b.size()) return Fail("bootloader checksum is missing");
  if (static_cast<uint8_t>(b[at]) != sum) return Fail("bootloader checksum mismatch");
  return {};
}

base::Result<> verify(const base::Ctx& ctx, Device& dev, const std::vector<esp::Segment>& segments) {
  for (const auto& s : segments) {
    auto digest = dev.MD5(ctx, static_cast<uint32_t>(s.Offset), static_cast<uint32_t>(s.Data.size()));
    if (!digest) return Fail(Error::Wrap(digest.error(), fmt::format("verify at 0x{:x}", s.Offset)));
    if (!base::EqualFold(*digest, base::HexText(base::MD5(s.Data)))) {
      return Fail(fmt::format("verify at 0x{:x} failed: the flash does not match", s.Offset));
    }
  }
  return {};
}

void backupCardID(const base::Ctx& ctx, Device& dev, std::string_view image, const std::string& mac,
                  const std::string& folder, const Emit& emit) {
  if (folder.empty() || image.size() <= kCardIDOffset) return;
  auto area = dev.Read(ctx, kCardIDOffset, kCardIDSize, {});
  if (!area) {
    emitLog(emit, "Could not back up cardid: " + area.error().message());
    return;
  }
  std::string status = cardIDStatus(*area);
  bool unchanged = image.size() >= kCardIDOffset + kCardIDSize &&
                   image.substr(kCardIDOffset, kCardIDSize) == std::string_view(*area).substr(0, kCardIDSize);
  emit(Event{.Type = "cardid", .Status = status, .Overwrite = !unchanged});
  if (status == "blank_ff" || status == "blank_00" || unchanged) return;

  std::string macDir = mac;
  std::erase(macDir, ':');
  const std::string dir = base::JoinPath(base::JoinPath(folder, "cardid"), macDir);
  const std::string name = base::HexText(base::SHA256(*area)).substr(0, 16);
  const std::string path = base::JoinPath(dir, name + ".bin");
  auto keep = [&]() -> base::Result<> {
    if (auto r = base::MakeDirs(dir, 0755); !r) return r;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return {};  // the same area was kept before
    // Written whole under a temporary name, then renamed: a copy that exists
    // is complete. Owner-only, since the area holds the device's keys.
    return base::WriteFileAtomic(path, *area);
  };
  if (auto r = keep(); !r) {
    emitLog(emit, "Could not back up cardid: " + r.error().message());
    return;
  }
  emitLog(emit, "cardid backed up to " + path);
}

std::string cardIDStatus(std::string_view area) {
  if (area.size() != kCardIDSize) return "bad_length";
  if (std::all_of(area.begin(), area.end(), [](char c) { return c == '\xFF'; })) return "blank_ff";
  if (std::all_of(area.begin(), area.end(), [](char c) { return c == '\0'; })) return "blank_00";
  for (std::string_view key : {"ProductKey", "DeviceKey", "DeviceSecret"}) {
    if (area.find(key) == std::string_view::npos) return "unknown";
  }
  return "keys";
}

std::string compactMAC(std::string_view mac) {
  std::string out;
  for (char c : mac) {
    if (c != ':' && c != '-') out.push_back(c);
  }
  return base::ToLower(out);
}

}  // namespace device
