// Catching a device that is plugged in while a restore or backup waits. The
// chip's own USB serial/JTAG port may exist for only a few hundred
// milliseconds when the chip is not held in download mode, so the port list
// is polled often, a new port is reset into download mode at once, and the
// connection that follows does not reset it again.

#include <fmt/format.h>

#include <optional>

#include "base/codes.h"
#include "device/internal.h"
#include "esp/target.h"
#include "platform/serial.h"

namespace device::detail {

namespace {

using namespace std::chrono_literals;

constexpr auto kScanPause = 15ms;
constexpr auto kWindow = 4s;          // how long a captured device is looked for
constexpr auto kRecapturePause = 3s;  // between resets of one device that does not answer
constexpr auto kHintRefresh = 1s;     // between looks at the problem ports
constexpr auto kReplugHintEvery = 10s;
constexpr auto kMultipleHintEvery = 5s;
constexpr auto kNotSeenAfter = 20s;
constexpr int kCatchAttempts = 10;

}  // namespace

base::Result<std::unique_ptr<Device>> RunFolderJob::catchWindow(TimePoint deadline, std::string& lastError) {
  const TimePoint end = std::min(now() + kWindow, deadline);
  const Connector connect = runner_.Connect ? runner_.Connect : Connector(connectSerial);
  while (now() < end) {
    if (auto c = checkCancel(); !c) return base::Fail(c.error());
    auto listed = candidates(runner_);
    auto found = listed ? espressif(*listed) : std::vector<Candidate>{};
    if (found.size() != 1) {
      pause(kScanPause);
      continue;
    }
    const Candidate& c = found.front();
    auto dev =
        connect(stoppable_, c.Device, ResetMode::None, kCatchAttempts, [this](std::string_view line) { raw(line); });
    if (!dev) {
      if (auto cancelled = checkCancel(); !cancelled) return base::Fail(cancelled.error());
      lastError = "ROM handshake: " + dev.error().message();
      return std::unique_ptr<Device>();
    }
    port_ = c.Device;
    stage(JobStage::Connecting);
    log("Caught {} ({})", c.Device, c.Description);
    return dev;
  }
  return std::unique_ptr<Device>();
}

base::Result<std::unique_ptr<Device>> RunFolderJob::autoConnect() {
  const auto capture = runner_.Capture ? runner_.Capture : std::function<bool(const Candidate&)>(quickBootloaderReset);
  const auto problemPorts =
      runner_.Hints ? runner_.Hints : std::function<std::vector<std::string>()>(platform::ProblemPortHints);

  stage(JobStage::Waiting);
  log("Scanning for an Espressif USB device; a port that appears for only a few hundred ms is still caught");

  const TimePoint start = now();
  const TimePoint deadline = start + timeout_;
  std::string lastError;
  bool gaveCode43 = false, gaveMultiple = false, oneBefore = false, seenAny = false;
  std::optional<TimePoint> lastHint, lastCapture;
  TimePoint nextRefresh = start;
  std::vector<std::string> hintPorts;

  // A capture that worked opens the catch window; its device or failure ends the wait.
  auto tryCapture = [&](const Candidate& c) -> std::optional<base::Result<std::unique_ptr<Device>>> {
    lastCapture = now();
    if (!capture(c)) return std::nullopt;
    auto caught = catchWindow(deadline, lastError);
    if (!caught || *caught) return caught;
    return std::nullopt;
  };

  while (now() < deadline) {
    if (auto c = checkCancel(); !c) return base::Fail(c.error());

    if (now() >= nextRefresh) {
      hintPorts = problemPorts();
      nextRefresh = now() + kHintRefresh;
      if (hintPorts.size() == 1 && !gaveCode43) {
        gaveCode43 = true;
        hint("code43", hintPorts.front());
        log("USB Code 43 seen; watching the last known port {}. Unplug and replug the device.", hintPorts.front());
      }
    }

    auto listed = candidates(runner_);
    auto found = listed ? espressif(*listed) : std::vector<Candidate>{};
    if (!found.empty() || !hintPorts.empty()) seenAny = true;

    if (found.size() == 1) {
      bool tooSoon = oneBefore && lastCapture && now() - *lastCapture < kRecapturePause;
      if (!tooSoon) {
        if (auto result = tryCapture(found.front())) return std::move(*result);
      }
    } else if (found.empty() && hintPorts.size() == 1) {
      Candidate synthetic{hintPorts.front(), "Espressif USB (Code 43)", esp::kUSBVendorID, esp::kUSBJTAGProductID, ""};
      if (auto result = tryCapture(synthetic)) return std::move(*result);
    }

    if (found.size() <= 1) {
      if (!lastHint || now() - *lastHint >= kReplugHintEvery) {
        std::string line;
        if (!seenAny && now() - start >= kNotSeenAfter) {
          hint("not_seen");
          line = "No AI Solvenar has appeared on USB yet";
        } else {
          hint("replug");
          line = "Still waiting for the device";
        }
        if (!lastError.empty()) line += " (last error: " + lastError + ")";
        log("{}", line);
        lastHint = now();
      }
      pause(kScanPause);
      oneBefore = found.size() == 1;
    } else {
      if (!gaveMultiple || !lastHint || now() - *lastHint >= kMultipleHintEvery) {
        gaveMultiple = true;
        hint("multiple");
        log("More than one Espressif device is connected; keep only the one to restore");
        lastHint = now();
      }
      pause(kScanPause);
      oneBefore = false;
    }
  }

  std::string message =
      fmt::format("No device was caught within {} s. Close any serial monitor, then hold BOOT while plugging in USB.",
                  std::chrono::duration_cast<std::chrono::seconds>(timeout_).count());
  if (!lastError.empty()) message += " Last error: " + lastError;
  return base::Fail(base::Error::Coded(base::codes::kNotFound, std::move(message)));
}

}  // namespace device::detail
