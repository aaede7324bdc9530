/*
 * Provides a device runner over one simulated device whose flash is a string in memory and whose
 * writes block until a gate file appears. The runner lists a single port and builds a device with
 * erased flash for each connection, so nothing written survives a reconnect. A write reports zero
 * progress, waits for the gate, then copies its segments and reports completion. One mutex guards
 * the flash and the closed flag; it is not held during the wait, so another thread can read, hash
 * or close meanwhile.
 */
#include "fakes/gated_device.h"

#include <mutex>

#include "base/digest.h"
#include "base/fs.h"
#include "esp/target.h"

namespace fakes {

namespace {

using namespace std::chrono_literals;
using esp::kFlashSize;

class GatedDevice : public device::Device {
 public:
  explicit GatedDevice(std::string gate) : gate_(std::move(gate)), flash_(kFlashSize, '\xFF') {}

  base::Result<std::string> Chip(const base::Ctx&) override { return std::string("ESP32-C3"); }
  base::Result<std::string> MAC(const base::Ctx&) override { return std::string("58:cf:79:00:00:01"); }
  base::Result<esp::SecurityState> Security(const base::Ctx&) override { return esp::SecurityState{}; }
  base::Result<int64_t> Prepare(const base::Ctx&, int) override { return kFlashSize; }

  base::Result<std::string> Read(const base::Ctx&, uint32_t offset, uint32_t size, const esp::Progress&) override {
    std::lock_guard lock(mu_);
    // The sum is widened to 64 bits because offset plus size could wrap in 32 bits and pass the
    // check.
    if (offset + uint64_t{size} > flash_.size()) return base::Fail("read beyond the flash");
    return flash_.substr(offset, size);
  }

  base::Result<> Write(const base::Ctx& ctx, const std::vector<esp::Segment>& segments,
                       const esp::Progress& progress) override {
    int64_t total = 0;
    for (const auto& s : segments) total += static_cast<int64_t>(s.Data.size());
    // Reported before the wait, so an observer can tell that the write has begun while the gate is
    // still shut.
    if (progress) progress(0, total);
    // Polls every 20 ms without holding mu_; with it held, Close() could not set the flag that
    // ends this wait.
    while (!base::Exists(gate_)) {
      if (closed() || !ctx->Sleep(20ms)) return base::Fail("the port was closed");
    }
    std::lock_guard lock(mu_);
    // Segments land in order, and one that runs past the end stops the loop with the earlier ones
    // already in flash.
    for (const auto& s : segments) {
      if (s.Offset + static_cast<int64_t>(s.Data.size()) > kFlashSize) return base::Fail("write beyond the flash");
      flash_.replace(static_cast<size_t>(s.Offset), s.Data.size(), s.Data);
    }
    if (progress) progress(total, total);
    return {};
  }

  base::Result<std::string> MD5(const base::Ctx&, uint32_t offset, uint32_t size) override {
    std::lock_guard lock(mu_);
    if (offset + uint64_t{size} > flash_.size()) return base::Fail("hash beyond the flash");
    return base::HexText(base::MD5(std::string_view(flash_).substr(offset, size)));
  }

  base::Result<> Reset(const base::Ctx&) override {
    // No restart is modelled: a reset just closes the device, which also ends a write waiting at
    // its gate.
    Close();
    return {};
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

 private:
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  const std::string gate_;
  std::mutex mu_;
  std::string flash_;
  bool closed_ = false;
};

}  // namespace

device::Runner GatedRunner(std::string gateFile) {
  device::Runner r;
  r.List = [] {
    return base::Result<std::vector<device::Candidate>>(std::vector<device::Candidate>{
        {kGatedPort, "Gated ESP32-C3", esp::kUSBVendorID, esp::kUSBJTAGProductID, "GATED"}});
  };
  r.Connect = [gateFile](const base::Ctx&, const std::string& path, device::ResetMode, int,
                         const device::LogFunc&) -> base::Result<std::unique_ptr<device::Device>> {
    if (path != kGatedPort) return base::Fail("no such port: " + path);
    return std::unique_ptr<device::Device>(new GatedDevice(gateFile));
  };
  return r;
}

}  // namespace fakes
