// The echo build of the program: the computer's own serial ports, and a
// radio that hears one device whose notifications repeat what is written to
// it, so that the bridge can be driven over the real local API.

#include <atomic>
#include <mutex>

#include "echo_device.h"
#include "program.h"

namespace {

// Defines programRunner and programRadio, the latter giving a radio with one in-memory device. A
// scan reports the device, and only after that can a connect succeed. Subscribing stores the
// caller's callback, and a write hands its bytes straight to that callback before returning.
class EchoPeripheral : public ble::Peripheral {
 public:
  base::Result<> Close() override { return {}; }
  int MTU() override { return echo::kMTU; }
  base::Result<std::string> Read(const std::string&, const std::string&) override { return std::string("echo"); }
  std::vector<std::string> Services() override { return {echo::kService}; }
  base::Result<> Subscribe(const std::string& service, const std::string& ch,
                           std::function<void(std::string_view)> onValue) override {
    if (service != echo::kService || ch != echo::kChar) return base::Fail("characteristic " + ch + " not found");
    std::lock_guard lock(mu_);
    // There is room for one callback, so a later subscribe replaces the earlier one.
    onValue_ = std::move(onValue);
    return {};
  }
  base::Result<> Write(const std::string& service, const std::string& ch, std::string_view value) override {
    if (service != echo::kService || ch != echo::kChar) return base::Fail("characteristic " + ch + " not found");
    std::function<void(std::string_view)> fn;
    {
      // The callback is copied under the lock but called after its release; one that subscribed
      // again would otherwise deadlock on mu_.
      std::lock_guard lock(mu_);
      fn = onValue_;
    }
    // Before any subscribe, a write succeeds and its value is dropped.
    if (fn) fn(value);
    return {};
  }

 private:
  std::mutex mu_;
  std::function<void(std::string_view)> onValue_;
};

class EchoRadio : public ble::Radio {
 public:
  base::Result<std::unique_ptr<ble::Peripheral>> Connect(const base::Ctx&, const std::string& id,
                                                         std::function<void()>) override {
    // Even the right address is unknown until a scan has run; once set, heard_ stays set.
    if (id != echo::kAddress || !heard_) return base::Fail(ble::ErrUnknownDevice);
    return std::make_unique<EchoPeripheral>();
  }
  base::Result<> Enable() override { return {}; }
  base::Result<> Scan(const base::Ctx& ctx, std::function<void(const ble::Advert&)> onAdvert) override {
    // Set before the advert goes out, so that a caller connecting as soon as it hears the device
    // is not refused.
    heard_ = true;
    onAdvert({echo::kAddress, echo::kName, -50, {echo::kService}});
    // Holds the scan open until its context ends, which counts as success.
    ctx->Wait();
    return {};
  }

 private:
  std::atomic<bool> heard_{false};
};

}  // namespace

device::Runner programRunner() { return {}; }

std::unique_ptr<ble::Radio> programRadio(const std::string&) { return std::make_unique<EchoRadio>(); }
