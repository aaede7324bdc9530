#pragma once

// The Bluetooth bridge: the local API under "/api/ble/" through which the
// interface, which has no Bluetooth of its own, borrows the radio. It keeps
// the devices a scan hears, holds at most one connection, runs reads, writes
// and subscriptions on it and queues notifications for the interface's long
// polls. It moves bytes only: the device protocols run in the interface.

#include <chrono>
#include <memory>

#include "base/context.h"
#include "base/time.h"
#include "ble/radio.h"
#include "desktop/http.h"

namespace ble {

// The bridge's time: every instant it reads and every wait it makes (the
// long poll's timer, the scan's deadline ticker, the connect limit). The
// program runs on the system clock; tests step a fake one.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual base::Time Now() = 0;
  // Waits until `ctx` ends or `d` has passed on this clock; true when the
  // time ran out first.
  virtual bool Sleep(const base::Ctx& ctx, std::chrono::nanoseconds d) = 0;
  // A context that ends when `parent` does or once `d` has passed on this clock.
  virtual base::Ctx After(const base::Ctx& parent, std::chrono::nanoseconds d) = 0;
};

std::shared_ptr<Clock> SystemClock();

class Bridge : public desktop::Handler {
 public:
  // `radio` may be null (a build without Bluetooth): then scan and connect
  // answer "ble_unavailable".
  explicit Bridge(std::unique_ptr<Radio> radio, std::shared_ptr<Clock> clock = SystemClock());
  // Closes the bridge first.
  ~Bridge() override;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Answers one request under "/api/ble/"; safe from many threads at once.
  desktop::Response ServeHTTP(const desktop::Request& req) override;

  // Stops the scan, closes the connection and waits until the scan's tasks
  // have ended; the radio is not used after it returns unless asked again.
  void Close();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ble
