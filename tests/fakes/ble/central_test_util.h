#pragma once

// The radio's side of a simulated device, for the device tests: one link,
// with every notification kept per characteristic until a test takes it.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "fakes/ble/gatt.h"

namespace fakes::ble::testing {

// Bytes from hexadecimal text (the tests' own, well-formed literals).
inline std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

class Central {
 public:
  // Connects to `device` asking for `mtu`.
  base::Result<> Connect(Device& device, int mtu = 517) {
    auto link = device.Connect(mtu, [this] {
      std::lock_guard lock(mu_);
      ++lost_;
      cv_.notify_all();
    });
    if (!link) return base::Fail(link.error());
    link_ = *link;
    return {};
  }

  Link& link() { return *link_; }
  int mtu() const { return link_->Mtu(); }

  // Turns notifications of `characteristic` on, keeping each one.
  base::Result<> Listen(std::string_view service, std::string_view characteristic) {
    std::string key = base::ToLower(characteristic);
    return link_->Subscribe(service, characteristic, [this, key](std::string_view bytes) {
      std::lock_guard lock(mu_);
      queues_[key].emplace_back(bytes);
      cv_.notify_all();
    });
  }

  // The next notification of `characteristic`, or nothing when none comes
  // within `limit` (a generous bound: the devices answer in milliseconds).
  std::optional<std::string> Next(std::string_view characteristic,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    auto& q = queues_[base::ToLower(characteristic)];
    if (!cv_.wait_for(lock, limit, [&] { return !q.empty(); })) return std::nullopt;
    std::string out = std::move(q.front());
    q.pop_front();
    return out;
  }

  // Notifications of `characteristic` received so far and not yet taken.
  size_t Pending(std::string_view characteristic) {
    std::lock_guard lock(mu_);
    return queues_[base::ToLower(characteristic)].size();
  }

  // Waits until the device has dropped the link; true when it did.
  bool WaitLost(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return lost_ > 0; });
  }
  int LostCalls() {
    std::lock_guard lock(mu_);
    return lost_;
  }

 private:
  std::shared_ptr<Link> link_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<std::string>> queues_;
  int lost_ = 0;
};

}  // namespace fakes::ble::testing
