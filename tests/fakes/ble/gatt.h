#pragma once

// Simulated Bluetooth LE peripherals: the GATT server side of a device as a
// radio sees it, for the bridge's tests, the interface library's tests, the
// browser tests and the demo. A simulated radio hosts devices of this kind:
// its scan polls Adverts(), its connect calls Connect() and wraps the Link.
//
// What a radio sees of a device:
//   Address()        six bytes, as text "AA:BB:CC:DD:EE:FF" (most significant first)
//   Adverts()        what one advertising interval carries: the packets a
//                    scan hears (name, RSSI, service UUIDs); none while the
//                    device is connected or not advertising
//   Connect(mtu, lost)  one link at a time; gives a Link whose MTU is the
//                    smaller of the central's and the device's (at least 23)
//   Link             Services(), Read, Write (with response: may be refused
//                    with an ATT error), Subscribe (notifications or
//                    indications to a sink), Close
//
// Threads: every operation may be called from any thread. The device answers
// on the caller's thread; notifications, timers and the lost-link callback
// run on the device's own thread, one at a time and in order, never under a
// lock of the model. A sink must not block for long: it holds up the
// device's other notifications.
//
// Lifetime: a device outlives the links it gave; a Link left over after its
// device is gone must not be used.
//
// Fault knobs (LinkFaults, settable at any time with SetFaults):
//   latency          every read, write and subscribe answers this late
//   notifyDelay      every notification is delivered this late (a slow device)
//   dropAfterWrites  the device drops the link right after accepting this many
//                    more writes (0: at once on the next write, which fails)
//   refuseWrites     the next n writes are refused with ATT error refuseCode
//   refuseConnect    connects fail as if the device had gone out of range
//
// UUID arguments are 36-character UUID texts, compared without regard to case.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace fakes::ble {

using Address = std::array<uint8_t, 6>;

// "AA:BB:CC:DD:EE:FF": upper-case pairs, most significant byte first.
std::string AddressText(const Address& a);
// The reverse; either case is read.
base::Result<Address> ParseAddress(std::string_view text);

// A 16-bit id on the Bluetooth base UUID, as lower-case UUID text.
std::string Uuid16(uint16_t id);

// Characteristic properties (a bit set).
enum Prop : uint8_t {
  kRead = 0x01,
  kWrite = 0x02,  // write with response
  kNotify = 0x04,
  kIndicate = 0x08,
};

struct Characteristic {
  std::string uuid;
  uint8_t props = 0;
};

struct Service {
  std::string uuid;
  std::vector<Characteristic> characteristics;
};

// One advertising packet as a scan hears it.
struct Advert {
  std::string id;    // the address text
  std::string name;  // "" when the packet carries none
  int rssi = 0;
  std::vector<std::string> services;  // lower-case UUID texts
};

// ATT error codes the devices answer with.
inline constexpr uint8_t kAttReadNotPermitted = 0x02;
inline constexpr uint8_t kAttWriteNotPermitted = 0x03;
inline constexpr uint8_t kAttRequestNotSupported = 0x06;
inline constexpr uint8_t kAttInvalidOffset = 0x07;
inline constexpr uint8_t kAttInvalidLength = 0x0D;
inline constexpr uint8_t kAttUnlikely = 0x0E;
inline constexpr uint8_t kAttValueNotAllowed = 0x13;

// The payload of an error that is an ATT error response.
struct AttStatus {
  uint8_t code = 0;
};
// An error carrying AttStatus{code}, "ATT error 0x0d".
base::Error AttError(uint8_t code);
// The ATT code of `e`, or 0 when it is not an ATT error.
uint8_t AttCode(const base::Error& e);

// The link is gone (closed, dropped or replaced): "not connected".
extern const base::Error ErrNotConnected;
// The device is connected to another central, or not advertising: "device not connectable".
extern const base::Error ErrNotConnectable;
// Connecting failed (refuseConnect): "connection timed out".
extern const base::Error ErrConnectTimeout;
// No such service or characteristic: "no such characteristic".
extern const base::Error ErrNoCharacteristic;

// Receives the bytes of each notification.
using Sink = std::function<void(std::string_view bytes)>;

struct LinkFaults {
  std::chrono::milliseconds latency{0};
  std::chrono::milliseconds notifyDelay{0};
  int dropAfterWrites = -1;  // -1: never
  int refuseWrites = 0;
  uint8_t refuseCode = kAttUnlikely;
  bool refuseConnect = false;
};

// What the model has seen, for tests.
struct LinkStats {
  int connects = 0;
  int reads = 0;
  int writes = 0;         // writes accepted
  int refusedWrites = 0;  // writes answered with an error
  int notifications = 0;  // notifications delivered to a sink
  int truncated = 0;      // notifications longer than the link allowed, cut to MTU - 3
  int drops = 0;          // links the device ended by itself
};

struct DeviceInfo {
  Address address{};
  std::string name;
  int rssi = -60;
  std::vector<std::string> advertisedServices;
  int maxMtu = 517;
  // The name travels in the scan response, apart from the services.
  bool nameInScanResponse = false;
};

class Device;

// One connection to a device, as the radio holds it.
class Link {
 public:
  int Mtu() const { return mtu_; }
  bool Connected() const;
  std::vector<std::string> Services() const;
  base::Result<std::string> Read(std::string_view service, std::string_view characteristic);
  base::Result<> Write(std::string_view service, std::string_view characteristic, std::string_view value);
  // Turns notifications (or indications) on; the sink gets each one's bytes.
  base::Result<> Subscribe(std::string_view service, std::string_view characteristic, Sink sink);
  // Ends the link from the central's side; the lost-link callback is not
  // called, and no sink runs once Close has returned (it waits for one under
  // way, so a sink must not wait for the thread that closes). Harmless when
  // the link has already ended.
  void Close();

  Link(Device& device, uint64_t number, int mtu) : device_(device), number_(number), mtu_(mtu) {}

 private:
  Device& device_;
  const uint64_t number_;
  const int mtu_;
};

class Device {
 public:
  virtual ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  std::string Address() const;
  std::string Name() const;
  // The packets of one advertising interval; empty while connected or silent.
  std::vector<Advert> Adverts() const;
  std::vector<Service> Services() const { return services_; }
  // A short word naming the protocol: "installer", "blufi" or "workcard".
  virtual std::string Kind() const = 0;

  void SetName(std::string name);
  void SetRssi(int rssi);
  void SetAdvertising(bool on);

  LinkFaults Faults() const;
  void SetFaults(LinkFaults faults);
  LinkStats Stats() const;

  // Connects a central that asks for `mtu`. `lost` runs once, on the device's
  // thread, if the device drops the link later.
  base::Result<std::shared_ptr<Link>> Connect(int mtu, std::function<void()> lost);
  bool Connected() const;

  // Ends the link from the device's side (out of range, a restart): the
  // central's lost-link callback runs. Harmless without a link.
  void DropLink();

 protected:
  Device(DeviceInfo info, std::vector<Service> services);

  // The protocol's side, called on the radio's thread without any lock of
  // the model held. `link` numbers the connection; a device compares it to
  // tell a stale call from the current link.
  virtual void OnConnect(uint64_t link) = 0;
  // The central closed the link, or a fault knob dropped it. Not called for
  // DropLink, which the device does itself.
  virtual void OnDisconnect(uint64_t link) = 0;
  virtual base::Result<std::string> OnRead(uint64_t link, std::string_view characteristic) = 0;
  virtual base::Result<> OnWrite(uint64_t link, std::string_view characteristic, std::string_view value) = 0;

  // Sends a notification on `link` if the central subscribed to the
  // characteristic; dropped otherwise or once the link has ended. Delivered
  // on the device's thread in the order of the calls.
  void Notify(uint64_t link, std::string_view characteristic, std::string bytes);
  // Runs `fn` on the device's thread after `delay`. Timers outlive links.
  uint64_t After(std::chrono::milliseconds delay, std::function<void()> fn);
  void CancelTimer(uint64_t id);
  // The current link's number and MTU, 0 and 0 without one.
  uint64_t CurrentLink() const;
  int LinkMtu(uint64_t link) const;
  // Stops the device's thread; every concrete device calls it first in its
  // destructor, before its own state goes.
  void Shutdown();

 private:
  friend class Link;
  struct Task {
    std::chrono::steady_clock::time_point due;
    uint64_t seq;
    std::function<void()> fn;
  };

  const Characteristic* find(std::string_view service, std::string_view characteristic) const;
  bool current(uint64_t link) const;
  base::Result<std::string> read(uint64_t link, std::string_view service, std::string_view characteristic);
  base::Result<> write(uint64_t link, std::string_view service, std::string_view characteristic,
                       std::string_view value);
  base::Result<> subscribe(uint64_t link, std::string_view service, std::string_view characteristic, Sink sink);
  void close(uint64_t link);
  void endLink();
  void pause() const;
  uint64_t schedule(std::chrono::milliseconds delay, std::function<void()> fn);
  void run();

  const std::string address_;
  const std::vector<Service> services_;
  const int maxMtu_;

  // Model state.
  mutable std::mutex mu_;
  DeviceInfo info_;
  bool advertising_ = true;
  LinkFaults faults_;
  LinkStats stats_;
  uint64_t link_ = 0;  // the current link's number; 0 without one
  uint64_t lastLink_ = 0;
  int mtu_ = 0;
  std::function<void()> lost_;
  // The current link's subscriptions. Notifications sent before the device
  // dropped the link still arrive (ahead of the lost-link callback); none
  // arrive once the central has closed it.
  struct Listeners {
    std::map<std::string, Sink> sinks;  // by lower-case characteristic UUID
    int mtu = 0;
    bool closed = false;
  };
  std::shared_ptr<Listeners> listeners_;

  // Held by the device's thread while it calls a sink, so that a close can
  // wait for the call to end.
  std::mutex deliverMu_;

  // The device's thread.
  std::mutex taskMu_;
  std::condition_variable taskCv_;
  std::vector<Task> tasks_;
  uint64_t taskSeq_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace fakes::ble
