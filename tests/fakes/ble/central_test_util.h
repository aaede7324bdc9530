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
    auto link = device.Connect(mtu, [s = s_] {
      std::lock_guard lock(s->mu);
      ++s->lost;
      s->cv.notify_all();
    });
    if (!link) return base::Fail(link.error());
    link_ = *link;
    return {};
  }
  // A link still up ends with the central.
  ~Central() {
    if (link_) link_->Close();
  }

  Link& link() { return *link_; }
  int mtu() const { return link_->Mtu(); }

  // Turns notifications of `characteristic` on, keeping each one.
  base::Result<> Listen(std::string_view service, std::string_view characteristic) {
    std::string key = base::ToLower(characteristic);
    return link_->Subscribe(service, characteristic, [s = s_, key](std::string_view bytes) {
      std::lock_guard lock(s->mu);
      s->queues[key].emplace_back(bytes);
      s->cv.notify_all();
    });
  }

  // The next notification of `characteristic`, or nothing when none comes
  // within `limit` (a generous bound: the devices answer in milliseconds).
  std::optional<std::string> Next(std::string_view characteristic,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(s_->mu);
    auto& q = s_->queues[base::ToLower(characteristic)];
    if (!s_->cv.wait_for(lock, limit, [&] { return !q.empty(); })) return std::nullopt;
    std::string out = std::move(q.front());
    q.pop_front();
    return out;
  }

  // Notifications of `characteristic` received so far and not yet taken.
  size_t Pending(std::string_view characteristic) {
    std::lock_guard lock(s_->mu);
    return s_->queues[base::ToLower(characteristic)].size();
  }

  // Waits until the device has dropped the link; true when it did.
  bool WaitLost(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, limit, [&] { return s_->lost > 0; });
  }
  int LostCalls() {
    std::lock_guard lock(s_->mu);
    return s_->lost;
  }

 private:
  // Shared with the callbacks, which the device's thread may run late.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::deque<std::string>> queues;
    int lost = 0;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
  std::shared_ptr<Link> link_;
};

}  // namespace fakes::ble::testing
