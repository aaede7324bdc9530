#pragma once

// A stand-in for BlueZ on a private D-Bus bus, hosting simulated devices
// (fakes::ble::Device) the way BlueZ presents real ones:
//
//   /                                 org.freedesktop.DBus.ObjectManager
//   /org/bluez/hci0                   org.bluez.Adapter1: Address, Powered (settable),
//                                     Discovering, StartDiscovery, StopDiscovery,
//                                     SetDiscoveryFilter, RemoveDevice
//   /org/bluez/hci0/dev_AA_BB_..      org.bluez.Device1: Address, AddressType, Name, Alias,
//                                     RSSI, UUIDs, Connected, ServicesResolved, Paired,
//                                     Connect, Disconnect
//   .../serviceXXXX                   org.bluez.GattService1: UUID, Primary, Device
//   .../serviceXXXX/charYYYY          org.bluez.GattCharacteristic1: UUID, Service, Flags,
//                                     Value, Notifying, MTU, ReadValue, WriteValue,
//                                     StartNotify, StopNotify
//
// While discovering it polls every device's Adverts() and creates or updates
// its Device1 object. Without a discovery filter a steady RSSI is not
// reported again (only moves of 8 dBm or more are); with one, every
// advertisement is. A successful ReadValue changes Value before it answers,
// exactly as a notification does. Device objects neither connected nor heard
// for `forgetAfter` are removed. Connect connects the simulated device and
// exports its GATT objects, then reports ServicesResolved; a link the device
// drops turns Connected false and removes them.
//
// Threads: the bus loop answers calls; the mock's own worker thread does the
// device work and all object changes. Knobs are plain calls from any thread.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "fakes/ble/gatt.h"

namespace fakes::bluez {

// A dbus-daemon of its own for one test, on a socket in a temporary folder.
class PrivateBus {
 public:
  static base::Result<std::unique_ptr<PrivateBus>> Start();
  ~PrivateBus();
  const std::string& Address() const { return address_; }
  // Kills the daemon at once: every connection to it ends.
  void Kill();

 private:
  struct Impl;
  explicit PrivateBus(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::string address_;
};

struct MockOptions {
  std::chrono::milliseconds pollEvery{100};
  std::chrono::milliseconds forgetAfter{std::chrono::seconds(30)};
  bool powered = true;
};

// What the mock has seen, for tests.
struct MockStats {
  int startDiscovery = 0;
  int stopDiscovery = 0;
  bool discovering = false;
  std::string filterTransport;          // "" until a filter is set
  bool filterDuplicates = false;        // DuplicateData of the filter
  std::vector<std::string> writeTypes;  // the "type" option of every WriteValue ("" when absent)
  int connects = 0;                     // Device1.Connect calls
  int disconnects = 0;                  // Device1.Disconnect calls
};

class MockBluez {
 public:
  // Takes the name "org.bluez" on the bus at `address`.
  static base::Result<std::unique_ptr<MockBluez>> Start(const std::string& address, MockOptions options = {});
  ~MockBluez();
  MockBluez(const MockBluez&) = delete;
  MockBluez& operator=(const MockBluez&) = delete;

  void AddDevice(std::shared_ptr<fakes::ble::Device> device);

  // Knobs.
  void SetPowered(bool on);
  void RemoveAdapter();
  void AddAdapter();
  // Removes every device object that is not connected, at once.
  void ForgetDevices();
  // Device1.Connect then never answers by itself (a device that does not
  // respond); a Disconnect cancels it.
  void SetConnectHangs(bool on);
  // Waits until the worker has done everything asked of it so far.
  void Sync();

  MockStats Stats() const;
  bool Powered() const;

 private:
  struct Impl;
  explicit MockBluez(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes::bluez
