#pragma once

// What the Bluetooth bridge needs of a Bluetooth LE central: a `Radio` that
// scans and connects, and the `Peripheral` a connect gives. The platform's
// stack sits behind these (BlueZ on Linux); tests and the demo put
// simulated devices behind them.
//
// Addresses are six bytes as upper-case hexadecimal pairs joined by ":",
// most significant first ("0A:1B:2C:3D:4E:5F"), compared exactly. Service
// and characteristic arguments are full 128-bit UUID texts, 36 characters,
// lower case. Callbacks come on the radio's own threads and must not block
// for long; none of them is called after the call that installed it has
// ended (Scan) or the peripheral has been closed (Subscribe, lost link).

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ble {

// A connect to an address that no scan has heard since the radio started.
extern const base::Error ErrUnknownDevice;  // "device not found; scan again"

// One advertisement as heard.
struct Advert {
  std::string ID;                     // the device address
  std::string Name;                   // the advertised local name; empty when it carried none
  int RSSI = 0;                       // dBm; 0 when the report carried no strength
  std::vector<std::string> Services;  // advertised service UUIDs, lower case
};

// One connected device. The bridge runs one operation at a time on it.
class Peripheral {
 public:
  virtual ~Peripheral() = default;

  // Disconnects. The lost-link callback of the connect is not called for it.
  virtual base::Result<> Close() = 0;
  // The link's ATT MTU in bytes.
  virtual int MTU() = 0;
  virtual base::Result<std::string> Read(const std::string& service, const std::string& characteristic) = 0;
  // The device's service UUIDs, lower case, in discovery order.
  virtual std::vector<std::string> Services() = 0;
  // Turns notifications (or indications) on; `onValue` gets each value's
  // bytes, valid for the call only.
  virtual base::Result<> Subscribe(const std::string& service, const std::string& characteristic,
                                   std::function<void(std::string_view value)> onValue) = 0;
  // One write with response.
  virtual base::Result<> Write(const std::string& service, const std::string& characteristic,
                               std::string_view value) = 0;
};

class Radio {
 public:
  virtual ~Radio() = default;

  // Connects to `id` and discovers its services and characteristics, giving
  // up when `ctx` ends. `onLost` is called at most once, from the radio's
  // thread, when the link drops later without a Close. An address no scan
  // has heard gives ErrUnknownDevice (or an error wrapping it).
  virtual base::Result<std::unique_ptr<Peripheral>> Connect(const base::Ctx& ctx, const std::string& id,
                                                            std::function<void()> onLost) = 0;
  // Makes the radio usable; harmless once it has succeeded.
  virtual base::Result<> Enable() = 0;
  // Whether Enable could succeed, changing nothing (an adapter that is off
  // stays off): the reason it could not, such as a missing stack or adapter.
  virtual base::Result<> Probe() { return {}; }
  // Scans until `ctx` ends, calling `onAdvert` for every advertisement, and
  // returns once the radio has really stopped: no error after a stop through
  // `ctx`, the reason when the radio ended the scan by itself.
  virtual base::Result<> Scan(const base::Ctx& ctx, std::function<void(const Advert&)> onAdvert) = 0;
};

}  // namespace ble
