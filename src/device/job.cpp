// What the device jobs share: the names of kinds, stages and events, the
// job factory, and the steps every job uses (the crash guard, progress,
// image checks, verification, the identity area's copy).

#include "device/job.h"

#include <cxxabi.h>
#if __has_include(<execinfo.h>)
#include <execinfo.h>
#endif
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/codes.h"
#include "base/digest.h"
#include "base/fs.h"
#include "base/strings.h"
#include "device/internal.h"
#include "esp/target.h"
#include "firmware/firmware.h"

namespace device {

using base::Error;
using base::Fail;
using namespace detail;
namespace codes = base::codes;

namespace {

constexpr size_t kMaxLogLine = 2000;

void emitLog(const Emit& emit, std::string_view line) { emit(logEvent(line)); }

void emitProgress(const Emit& emit, int percent) { emit(Event{.Type = EventType::Progress, .Percent = percent}); }

// The call chain where a crash was caught (the thrower's frames are unwound
// by then), one frame a line. Best effort: names come from the dynamic
// symbol table, so functions local to a file show as addresses.
std::string stackTrace() {
#if !__has_include(<execinfo.h>)
  return "(no stack trace on this system)";
#else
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
#endif
}

}  // namespace

namespace {

// The names in enumerator order; a value out of range has none.
template <class Enum, size_t N>
std::string_view nameOf(Enum value, const std::array<std::string_view, N>& names) {
  const auto i = static_cast<size_t>(value);
  return i < N ? names[i] : std::string_view();
}

constexpr std::array<std::string_view, 4> kKindNames = {"", "flash", "restore", "backup"};
constexpr std::array<std::string_view, 14> kStageNames = {
    "",       "idle",    "checking",  "preparing", "waiting", "connecting", "backup",
    "cardid", "writing", "verifying", "resetting", "done",    "failed",     "cancelled",
};
constexpr std::array<std::string_view, 7> kEventNames = {"stage",      "log",    "progress", "hint",
                                                         "identified", "cardid", "complete"};
static_assert(kKindNames.size() == size_t(JobKind::Backup) + 1);
static_assert(kStageNames.size() == size_t(JobStage::Cancelled) + 1);
static_assert(kEventNames.size() == size_t(EventType::Complete) + 1);

}  // namespace

std::string_view ToString(JobKind kind) { return nameOf(kind, kKindNames); }
std::string_view ToString(JobStage stage) { return nameOf(stage, kStageNames); }
std::string_view ToString(EventType type) { return nameOf(type, kEventNames); }

void to_json(base::Json& j, const Event& e) {
  j = base::Json::object();
  j["type"] = ToString(e.Type);
  base::SetUnlessZero(j, "stage", std::string(ToString(e.Stage)));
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

std::unique_ptr<Job> Runner::NewJob(JobKind kind, Request req) const {
  switch (kind) {
    case JobKind::Flash:
      return NewFlashJob(*this, std::move(req));
    case JobKind::Restore:
      return NewRestoreJob(*this, std::move(req));
    case JobKind::Backup:
      return NewBackupJob(*this, std::move(req));
    case JobKind::None:
      break;
  }
  return nullptr;
}

namespace detail {

Event logEvent(std::string_view line) {
  line = base::TrimSpace(line);
  if (line.size() > kMaxLogLine) {
    // Cut on a character boundary so that the line stays valid UTF-8.
    size_t n = kMaxLogLine;
    while (n > 0 && (static_cast<uint8_t>(line[n]) & 0xC0) == 0x80) --n;
    line = line.substr(0, n);
  }
  return Event{.Type = EventType::Log, .Message = std::string(line)};
}

esp::Progress percentProgress(const Emit& emit) {
  return [emit, last = -1](int64_t done, int64_t total) mutable {
    int percent = total == 0 ? 0 : static_cast<int>(done * 100 / total);
    if (percent == last) return;
    last = percent;
    emitProgress(emit, percent);
  };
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
  auto image = [](std::string message) { return Fail(Error::Coded(codes::kImage, std::move(message))); };
  auto data = base::ReadFileLimited(req.Image, esp::kFlashSize);
  if (!data) {
    if (data.error().Is(base::ErrFileTooLarge)) return image("Firmware is larger than the 8 MB AI Solvenar flash");
    return image(data.error().message());
  }
  if (data->empty()) return image("Firmware file is empty");
  if (req.Size > 0 && req.Size != static_cast<int64_t>(data->size())) {
    return Fail(Error::Coded(codes::kChecksum, "Firmware size does not match the catalog"));
  }
  // Without an expected digest nothing can vouch for the file.
  if (req.SHA256.empty() || base::HexText(base::SHA256(*data)) != base::ToLower(req.SHA256)) {
    return Fail(Error::Coded(codes::kChecksum, "Firmware SHA-256 mismatch"));
  }
  if (auto header = firmware::CheckHeader(*data); !header) {
    if (const auto* chip = header.error().As<firmware::WrongChip>()) {
      return Fail(Error::Coded(firmware::Code(header.error()),
                               fmt::format("Firmware is not built for ESP32-C3 (chip id 0x{:04x})", chip->ID)));
    }
    return image("Not an ESP firmware image");
  }
  if (auto b = firmware::CheckBootloader(*data); !b) return image(b.error().message());
  return data;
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
  constexpr size_t kOffset = esp::kCardIDOffset, kSize = esp::kCardIDSize;
  if (folder.empty() || image.size() <= kOffset) return;
  auto area = dev.Read(ctx, kOffset, kSize, {});
  if (!area) {
    emitLog(emit, "Could not back up cardid: " + area.error().message());
    return;
  }
  std::string status = cardIDStatus(*area);
  bool unchanged =
      image.size() >= kOffset + kSize && image.substr(kOffset, kSize) == std::string_view(*area).substr(0, kSize);
  emit(Event{.Type = EventType::CardID, .Status = status, .Overwrite = !unchanged});
  if (status == "blank_ff" || status == "blank_00" || unchanged) return;

  std::string macDir = mac;
  std::erase(macDir, ':');
  const std::string dir = base::JoinPath(base::JoinPath(folder, "cardid"), macDir);
  const std::string name = base::HexText(base::SHA256(*area)).substr(0, 16);
  const std::string path = base::JoinPath(dir, name + ".bin");
  auto keep = [&]() -> base::Result<> {
    if (auto r = base::MakeDirs(dir, 0755); !r) return r;
    if (base::Exists(path)) return {};  // the same area was kept before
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
  if (area.size() != size_t(esp::kCardIDSize)) return "bad_length";
  if (std::all_of(area.begin(), area.end(), [](char c) { return c == '\xFF'; })) return "blank_ff";
  if (std::all_of(area.begin(), area.end(), [](char c) { return c == '\0'; })) return "blank_00";
  for (std::string_view key : {"ProductKey", "DeviceKey", "DeviceSecret"}) {
    if (area.find(key) == std::string_view::npos) return "unknown";
  }
  return "keys";
}

Error portPermissionError(const std::string& port) {
  return Error::Coded(codes::kPortPermission,
                      fmt::format("No permission to open {}. Install the .deb package (it adds a udev rule) and replug "
                                  "the device, or add yourself to the dialout group and log in again.",
                                  port));
}

std::string compactMAC(std::string_view mac) {
  std::string out;
  for (char c : mac) {
    if (c != ':' && c != '-') out.push_back(c);
  }
  return base::ToLower(out);
}

}  // namespace detail

}  // namespace device
