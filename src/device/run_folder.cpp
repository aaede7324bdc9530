// What the factory restore and the firmware backup share: one run folder
// per run under the backup folder, a log, the connection to the device (on
// the named port, or one plugged in while the job waits), its admission,
// and the reads that back the device up.

#include <fmt/format.h>

#include <ctime>

#include "base/codes.h"
#include "base/digest.h"
#include "base/fs.h"
#include "base/strings.h"
#include "device/admit.h"
#include "device/internal.h"
#include "esp/target.h"
#include "factory/factory.h"
#include "platform/platform.h"

namespace device {

using base::Error;
using base::Fail;
namespace codes = base::codes;

namespace detail {

namespace {

using namespace std::chrono_literals;

// Used when the runner's WaitTimeout is zero or negative; the constructor makes that choice.
constexpr auto kWaitTimeout = 150s;
constexpr int kOpenAttempts = 10;
constexpr int kRestoreBaud = 460800;
// Reads this small report no progress.
constexpr uint32_t kQuietRead = 16 * 1024;

// Lives directly in the backup folder, because lines are logged before session() has made a run
// folder. run() empties it at the start, so it holds one run's lines.
constexpr char kLastConnectionLog[] = "last-connection.log";

// Files holding flash contents hold the device's keys as well: only their
// owner may read them. Logs and reports hold nothing secret.
constexpr mode_t kFlashCopyMode = 0600;
constexpr mode_t kTextMode = 0644;

Error coded(std::string_view code, std::string message) { return Error::Coded(code, std::move(message)); }

}  // namespace

std::string reportText(std::initializer_list<std::pair<std::string_view, std::string>> lines) {
  std::string out;
  for (const auto& [key, value] : lines) out += fmt::format("{}={}\n", key, value);
  return out;
}

// SizeName gives an empty name for a size it cannot name, and that becomes "unknown" so the text
// is never blank.
std::string sizeText(int64_t size) {
  std::string name = esp::SizeName(size);
  return name.empty() ? "unknown" : name;
}

// The result is dropped on purpose: a text file that can't be written does not end the run. The
// path is built on folder_, which session() sets.
void RunFolderJob::writeText(std::string_view name, std::string_view text) const {
  (void)base::WriteFileAtomic(base::JoinPath(folder_, std::string(name)), text, kTextMode);
}

// port_ is copied from the member req_, not from the parameter, which has been moved from by then.
// This needs req_ to be declared before port_ in the class, since members are initialised in
// declaration order.
RunFolderJob::RunFolderJob(const Runner& runner, Request req)
    : runner_(runner),
      req_(std::move(req)),
      port_(req_.Port),
      timeout_(runner.WaitTimeout > 0ms ? runner.WaitTimeout : kWaitTimeout) {}

// Both handles are still null if Run() was never called, hence the tests. The stop hook is removed
// before the job's own context is cancelled.
RunFolderJob::~RunFolderJob() {
  if (stop_) stop_->RemoveOnDone(stopWatch_);
  if (stoppable_) stoppable_->Cancel();
}

// Sets up two contexts. stoppable_ is a child of ctx_ and is also cancelled by stop, while ctx_
// itself is untouched by stop. Work that a stop may interrupt takes stoppable_; work that must go
// on once writing has started takes ctx_.
base::Result<> RunFolderJob::Run(const base::Ctx& ctx, const Emit& emit, const base::Ctx& stop) {
  emit_ = emit ? emit : [](const Event&) {};
  stop_ = stop;
  ctx_ = ctx ? ctx : base::Context::Background();
  stoppable_ = base::Context::WithCancel(ctx_);
  // The hook holds its own copy of stoppable_ instead of this, so it never reaches into the job
  // object.
  if (stop_) stopWatch_ = stop_->OnDone([s = stoppable_] { s->Cancel(); });
  return guard([&]() -> base::Result<> {
    auto outcome = run();
    if (!outcome) return Fail(outcome.error());
    emit_(Event{.Type = EventType::Complete,
                .MAC = outcome->MAC,
                .Session = outcome->Session,
                .File = outcome->File,
                .CardID = outcome->CardID,
                .Restarted = outcome->Restarted});
    return {};
  });
}

RunFolderJob::TimePoint RunFolderJob::now() const {
  return runner_.Clock.Now ? runner_.Clock.Now() : std::chrono::steady_clock::now();
}

void RunFolderJob::pause(std::chrono::milliseconds d) const {
  if (runner_.Clock.Sleep) {
    runner_.Clock.Sleep(d);
  } else {
    stoppable_->Sleep(d);
  }
}

// Uses local time from the wall clock, unlike now(), which is steady by default and fit only for
// measuring waits. A result that does not fit in 64 bytes, terminator included, comes back empty,
// because strftime then returns 0.
std::string RunFolderJob::wallText(const char* format) const {
  auto wall = runner_.Clock.Wall ? runner_.Clock.Wall() : std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(wall);
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &local);
  return std::string(buf, n);
}

// Strips trailing blanks and line ends, so "ready \r\n" is kept as "ready", and a line with
// nothing left is dropped. Lines also stay in lines_, from which session() fills the run's log. A
// failed append is ignored.
void RunFolderJob::logLine(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' || line.back() == '\n')) {
    line.remove_suffix(1);
  }
  if (line.empty()) return;
  lines_.emplace_back(line);
  if (!logPath_.empty()) (void)base::AppendFile(logPath_, lines_.back() + "\n", kTextMode);
  emit_(logEvent(line));
}

void RunFolderJob::stage(JobStage s) { emit_(Event{.Type = EventType::Stage, .Stage = s}); }

void RunFolderJob::hint(std::string code, std::string port) {
  emit_(Event{.Type = EventType::Hint, .Code = std::move(code), .Port = std::move(port)});
}

// Once writeStarted_ is set this succeeds whatever the contexts say: the message promises that
// nothing was written, which would no longer hold.
base::Result<> RunFolderJob::checkCancel() const {
  if (writeStarted_) return {};
  if ((stop_ && stop_->Done()) || ctx_->Done()) {
    return Fail(coded(codes::kCancelled, "Stopped before anything was written"));
  }
  return {};
}

// An error that already has a code passes through unchanged. Otherwise the code depends on the
// phase: an uncoded "timeout" during "read" becomes "read failed: timeout", with kConnect before
// writing starts and kWrite after.
Error RunFolderJob::fail(std::string_view operation, const Error& err) const {
  if (!err.code().empty()) return err;
  // A stop ends the device's current operation too: that is the stop the
  // user asked for, not a failure of the device.
  if (auto cancelled = checkCancel(); !cancelled) return cancelled.error();
  return coded(writeStarted_ ? codes::kWrite : codes::kConnect, fmt::format("{} failed: {}", operation, err.message()))
      .WithCause(err);
}

base::Result<> RunFolderJob::checkFree(uint64_t need, std::string_view message) {
  auto free = runner_.FreeSpace ? runner_.FreeSpace(folder_) : platform::FreeSpace(folder_);
  // Not knowing the free space is no reason to refuse.
  if (free && *free < need) return Fail(coded(codes::kDiskSpace, std::string(message)));
  return {};
}

// Uncoded errors are sorted in order: a stop first, since it can make the connector fail too, then
// a port permission problem, then a plain connection failure.
base::Result<std::unique_ptr<Device>> RunFolderJob::open(const std::string& port, ResetMode mode, int attempts) {
  const Connector connect = runner_.Connect ? runner_.Connect : Connector(connectSerial);
  auto dev = connect(stoppable_, port, mode, attempts, [this](std::string_view line) { raw(line); });
  if (dev) return dev;
  if (!dev.error().code().empty()) return Fail(dev.error());
  if (auto cancelled = checkCancel(); !cancelled) return Fail(cancelled.error());
  if (permissionDenied(dev.error())) return Fail(portPermissionError(port).WithCause(dev.error()));
  return Fail(coded(codes::kConnect, dev.error().message()).WithCause(dev.error()));
}

// The callbacks keep this, logName and suffix by reference or view, so the job and the characters
// behind both views must outlive the returned Rules.
Rules RunFolderJob::rules(FlashNeed flash, std::string_view logName, std::string_view suffix) {
  return Rules{
      .Baud = kRestoreBaud,
      .Flash = flash,
      .Identified = [this, logName, suffix](const Identity& id) -> base::Result<> {
        // Logged before session() switches logs, so this line reaches the run's own log through
        // the copy made there.
        log("ESP32-C3 locked on {}, MAC {}", port_, base::ToLower(id.MAC));
        stamp_ = wallText("%Y%m%d-%H%M%S");
        if (auto s = session(stamp_ + "-" + compactMAC(id.MAC) + std::string(suffix), std::string(logName)); !s) {
          return s;
        }
        stage(JobStage::Checking);
        return {};
      },
      .Stopped = [this]() -> std::optional<Error> {
        if (auto c = checkCancel(); !c) return c.error();
        return std::nullopt;
      },
  };
}

// folder_ and logPath_ change only after the directory exists; if making it fails, later lines
// still go to the earlier log.
base::Result<> RunFolderJob::session(const std::string& name, const std::string& logName) {
  const std::string dir = base::JoinPath(req_.BackupDir, name);
  if (auto made = base::MakeNewDir(dir, 0755); !made) return Fail(coded(codes::kBackup, made.error().message()));
  folder_ = dir;
  logPath_ = base::JoinPath(dir, logName);
  // Carries over everything logged before the folder existed, so the run's log is complete from
  // its first line.
  std::string so_far;
  for (const auto& line : lines_) so_far += line + "\n";
  (void)base::AppendFile(logPath_, so_far, kTextMode);
  log("Backup folder: {}", dir);
  return {};
}

base::Result<std::string> RunFolderJob::readTo(Device& dev, uint32_t offset, uint32_t size, const std::string& name) {
  esp::Progress progress = size > kQuietRead ? percentProgress(emit_) : esp::Progress();
  // Before writing starts a stop may end the read; afterwards only the caller's own context can.
  const base::Ctx& ctx = writeStarted_ ? ctx_ : stoppable_;
  auto data = dev.Read(ctx, offset, size, progress);
  if (!data) return Fail(fail("read", data.error()));
  // A short read is refused before any file is made: 4000 bytes for a request of 4096 fails with
  // kBackup.
  if (data->size() != size) {
    return Fail(coded(codes::kBackup, fmt::format("Backup {} has {} of {} bytes", name, data->size(), size)));
  }
  // Written whole under a temporary name and then renamed, so that a file
  // with this name is never a partial copy.
  if (auto w = base::WriteFileAtomic(base::JoinPath(folder_, name), *data, kFlashCopyMode); !w) {
    return Fail(coded(codes::kBackup, w.error().message()));
  }
  return data;
}

base::Result<RestoreOutcome> RunFolderJob::run() {
  if (auto made = base::MakeDirs(req_.BackupDir, 0755); !made) {
    return Fail(coded(codes::kBackup, made.error().message()));
  }
  logPath_ = base::JoinPath(req_.BackupDir, kLastConnectionLog);
  (void)base::WriteFile(logPath_, "", kTextMode);
  stage(JobStage::Preparing);

  // Runs before any port is opened, so a failure here leaves the device untouched.
  if (auto prepared = prepare(); !prepared) return Fail(prepared.error());

  std::unique_ptr<Device> dev;
  if (!port_.empty()) {
    stage(JobStage::Connecting);
    auto opened = open(port_, ResetMode::Download, kOpenAttempts);
    if (!opened) return Fail(opened.error());
    dev = std::move(*opened);
  } else {
    auto caught = autoConnect();
    if (!caught) return Fail(caught.error());
    dev = std::move(*caught);
  }

  // Declared after dev, so it is destroyed first, while the device still exists, on every way out
  // of work(). It gets ctx_, which a stop does not cancel.
  DeviceCloser closer(ctx_, *dev);
  return work(*dev);
}

}  // namespace detail

}  // namespace device
