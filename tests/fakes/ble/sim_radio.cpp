/*
 * Presents simulated devices as a Bluetooth adapter would. Scan collects the devices' advert
 * packets, merges them into one report per device and passes those on; Connect opens a link and
 * wraps it in a SimPeripheral that forwards to it. Both use `heard_` under `mu_`: an id has to be
 * recorded by Scan before Connect accepts it.
 */
#include "fakes/ble/sim_radio.h"

#include <algorithm>
#include <map>
#include <utility>

namespace fakes::ble {

namespace {

class SimPeripheral : public ::ble::Peripheral {
 public:
  explicit SimPeripheral(std::shared_ptr<Link> link) : link_(std::move(link)) {}
  // Letting go of the peripheral closes the link even if the caller never did; after an explicit
  // Close the link is closed a second time.
  ~SimPeripheral() override { link_->Close(); }

  base::Result<> Close() override {
    link_->Close();
    return {};
  }
  int MTU() override { return link_->Mtu(); }
  base::Result<std::string> Read(const std::string& service, const std::string& characteristic) override {
    return link_->Read(service, characteristic);
  }
  std::vector<std::string> Services() override { return link_->Services(); }
  base::Result<> Subscribe(const std::string& service, const std::string& characteristic,
                           std::function<void(std::string_view value)> onValue) override {
    return link_->Subscribe(service, characteristic, std::move(onValue));
  }
  base::Result<> Write(const std::string& service, const std::string& characteristic, std::string_view value) override {
    return link_->Write(service, characteristic, value);
  }

 private:
  const std::shared_ptr<Link> link_;
};

// One report per device: the packets of an interval merged, the name from
// whichever carried it and the service UUIDs in order of first sight.
std::vector<::ble::Advert> merge(const std::vector<Advert>& packets) {
  std::vector<::ble::Advert> out;
  std::map<std::string, size_t> index;
  for (const Advert& p : packets) {
    // Inserts only for an id not seen yet, mapping it to the slot that push_back fills next; later
    // packets of that device find the same slot.
    auto [it, fresh] = index.try_emplace(p.id, out.size());
    if (fresh) out.push_back({p.id, "", p.rssi, {}});
    ::ble::Advert& a = out[it->second];
    if (a.Name.empty()) a.Name = p.name;
    for (const std::string& s : p.services) {
      if (std::ranges::find(a.Services, s) == a.Services.end()) a.Services.push_back(s);
    }
  }
  return out;
}

}  // namespace

SimRadio::SimRadio(std::vector<std::shared_ptr<Device>> devices) : devices_(std::move(devices)) {}

base::Result<> SimRadio::Scan(const base::Ctx& ctx, std::function<void(const ::ble::Advert&)> onAdvert) {
  // The body runs before the first sleep, so one round is heard in any case. Cancelling ends the
  // scan with success, not an error.
  do {
    std::vector<Advert> packets;
    for (const auto& d : devices_) {
      auto adverts = d->Adverts();
      packets.insert(packets.end(), adverts.begin(), adverts.end());
    }
    auto reports = merge(packets);
    {
      std::lock_guard lock(mu_);
      // Recorded before the callbacks run, so onAdvert may connect at once. The lock is released
      // by then because Connect takes the same mutex.
      for (const auto& r : reports) heard_.insert(r.ID);
    }
    for (const auto& r : reports) onAdvert(r);
  } while (ctx->Sleep(kAdvertInterval));
  return {};
}

base::Result<std::unique_ptr<::ble::Peripheral>> SimRadio::Connect(const base::Ctx& ctx, const std::string& id,
                                                                   std::function<void()> onLost) {
  {
    std::lock_guard lock(mu_);
    if (!heard_.contains(id)) return base::Fail(::ble::ErrUnknownDevice);
  }
  auto it = std::ranges::find_if(devices_, [&](const auto& d) { return d->Address() == id; });
  if (it == devices_.end()) return base::Fail(::ble::ErrUnknownDevice);
  if (auto err = ctx->Err()) return base::Fail(*err);
  auto link = (*it)->Connect(kCentralMtu, std::move(onLost));
  if (!link) return base::Fail(link.error());
  return std::make_unique<SimPeripheral>(std::move(*link));
}

}  // namespace fakes::ble
