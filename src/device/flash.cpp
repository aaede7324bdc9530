// The flash job: one firmware file, checked, written to the device over USB
// with its identity area kept, then verified and the device restarted.

#include <fmt/format.h>

#include <memory>
#include <thread>

#include "base/codes.h"
#include "device/admit.h"
#include "device/internal.h"
#include "esp/target.h"

namespace device::detail {

namespace {

using base::Error;
using base::Fail;
namespace codes = base::codes;

// A connection resets the chip and tries this many times.
constexpr int kConnectAttempts = 4;

void emitLog(const Emit& emit, std::string_view line) { emit(logEvent(line)); }

void emitStage(const Emit& emit, JobStage stage) { emit(Event{.Type = EventType::Stage, .Stage = stage}); }

// Compresses a segment on its own thread, so that the work overlaps the
// connection, which mostly waits on the device. The segment must stay
// unchanged until Take; a job that ends early waits for the thread.
class DeflateAhead {
 public:
  explicit DeflateAhead(const esp::Segment& segment)
      : thread_([this, &segment] {
          if (auto d = esp::Deflate(segment.Data)) result_ = std::make_shared<const esp::Deflated>(std::move(*d));
        }) {}
  ~DeflateAhead() { join(); }
  DeflateAhead(const DeflateAhead&) = delete;
  DeflateAhead& operator=(const DeflateAhead&) = delete;

  // The compressed segment; empty when compression failed (the write then
  // compresses again and reports the failure).
  std::shared_ptr<const esp::Deflated> Take() {
    join();
    return std::move(result_);
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::shared_ptr<const esp::Deflated> result_;
  std::thread thread_;
};

base::Result<> flashImage(const base::Ctx& ctx, const Request& req, const Emit& emit, const Connector& connect) {
  auto validated = validateImage(req);
  if (!validated) return Fail(validated.error());
  std::vector<esp::Segment> segments{{0, std::move(*validated)}};
  const std::string& image = segments[0].Data;
  DeflateAhead deflated(segments[0]);

  emitStage(emit, JobStage::Connecting);
  auto opened = connect(ctx, req.Port, ResetMode::Download, kConnectAttempts,
                        [&](std::string_view line) { emitLog(emit, line); });
  if (!opened) {
    if (permissionDenied(opened.error())) return Fail(portPermissionError(req.Port).WithCause(opened.error()));
    return Fail(Error::Coded(codes::kConnect, opened.error().message()).WithCause(opened.error()));
  }
  std::unique_ptr<Device> dev = std::move(*opened);
  DeviceCloser closer(ctx, *dev);
  auto fail = [](std::string_view code, std::string message, const Error& cause) {
    return Fail(Error::Coded(code, std::move(message)).WithCause(cause));
  };

  auto admitted = Admit(ctx, *dev, {.Baud = req.Baud != 0 ? req.Baud : kDefaultBaud}, emit);
  if (!admitted) return Fail(admitted.error());
  const std::string& mac = admitted->MAC;

  if (!req.ExpectMAC.empty()) {
    if (compactMAC(mac) != compactMAC(req.ExpectMAC)) {
      return Fail(
          Error::Coded(codes::kWrongDevice,
                       fmt::format("This backup belongs to {}, but the connected device is {}", req.ExpectMAC, mac)));
    }
    if (static_cast<int64_t>(image.size()) != admitted->FlashSize) {
      return Fail(Error::Coded(codes::kImage, fmt::format("The backup is {} bytes but the device flash is {} bytes",
                                                          image.size(), admitted->FlashSize)));
    }
  }

  backupCardID(ctx, *dev, image, mac, req.BackupDir, emit);

  emitStage(emit, JobStage::Writing);
  segments[0].Packed = deflated.Take();
  if (auto w = dev->Write(ctx, segments, percentProgress(emit)); !w) {
    return fail(codes::kWrite, fmt::format("Write failed: {}", w.error().message()), w.error());
  }

  emitStage(emit, JobStage::Verifying);
  if (auto v = verify(ctx, *dev, segments); !v) return fail(codes::kWrite, v.error().message(), v.error());

  emit(Event{.Type = EventType::Progress, .Percent = 100});
  emitStage(emit, JobStage::Resetting);
  auto reset = dev->Reset(ctx);
  if (!reset) emitLog(emit, "The device did not restart by itself; unplug and replug USB");
  emit(Event{.Type = EventType::Complete, .MAC = mac, .Restarted = reset.has_value()});
  return {};
}

// Installs one firmware file on the device of the request's port.
class FlashJob final : public Job {
 public:
  FlashJob(const Runner& runner, Request req) : runner_(runner), req_(std::move(req)) {}
  JobKind Kind() const override { return JobKind::Flash; }

  base::Result<> Run(const base::Ctx& ctx, const Emit& emit, const base::Ctx&) override {
    if (!portPresent(runner_, req_.Port)) {
      return Fail(
          Error::Coded(codes::kNoDevice, fmt::format("No device on {}. Plug in the AI Solvenar, refresh the list and "
                                                     "choose it again.",
                                                     req_.Port)));
    }
    Connector connect = runner_.Connect ? runner_.Connect : Connector(connectSerial);
    Emit report = emit ? emit : [](const Event&) {};
    return guard([&] { return flashImage(ctx, req_, report, connect); });
  }

 private:
  const Runner runner_;
  const Request req_;
};

}  // namespace

std::unique_ptr<Job> NewFlashJob(const Runner& runner, Request req) {
  return std::make_unique<FlashJob>(runner, std::move(req));
}

}  // namespace device::detail
