#pragma once

// One D-Bus connection with its own event-loop thread, shared by the BlueZ
// radio and the mock BlueZ of the tests.
//
// sdbus-c++ 1.2's own loop throws out of its thread (ending the process) when
// the bus goes away, so the connection is driven by a loop of ours that turns
// that into a "closed" report. Method calls go out asynchronously from any
// thread and are waited for by the caller with an explicit time limit and a
// context, so no call waits for the library's 25 s default; signals arrive
// only through match rules installed before the loop starts, so no thread but
// the loop ever reads from the socket.

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ble::bluez {

inline constexpr char kBluezName[] = "org.bluez";
inline constexpr char kAdapterIface[] = "org.bluez.Adapter1";
inline constexpr char kDeviceIface[] = "org.bluez.Device1";
inline constexpr char kServiceIface[] = "org.bluez.GattService1";
inline constexpr char kCharIface[] = "org.bluez.GattCharacteristic1";
inline constexpr char kObjectManagerIface[] = "org.freedesktop.DBus.ObjectManager";
inline constexpr char kPropertiesIface[] = "org.freedesktop.DBus.Properties";

using Props = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Props>;
using ManagedObjects = std::map<sdbus::ObjectPath, Interfaces>;

// The payload of an error that is a D-Bus error reply: its error name.
struct DbusError {
  std::string name;
};
// "name: message", carrying DbusError{name}.
base::Error FromDbus(const sdbus::Error& e);
// The D-Bus error name of `e`, or empty text.
std::string DbusName(const base::Error& e);

class Bus {
 public:
  // Connects to the bus at `address`, or to the system bus when it is empty
  // (which honours DBUS_SYSTEM_BUS_ADDRESS), giving up after `limit`.
  static base::Result<std::unique_ptr<Bus>> Open(const std::string& address, std::chrono::milliseconds limit);
  // Stops the loop. Never from the loop thread itself.
  ~Bus();
  // Stops the loop and waits for it: no handler runs after this returns.
  // Objects on the connection must go after Stop and before the Bus.
  void Stop();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  sdbus::IConnection& Connection() { return *conn_; }
  // Installs a match rule; only before Start.
  void Match(const std::string& rule, std::function<void(sdbus::Message&)> handler);
  // Starts the loop thread. `onClosed` runs on it once if the connection ends
  // (the bus went away), never after the destructor began.
  void Start(std::function<void(const std::string& why)> onClosed);
  bool Closed() const { return closed_; }
  bool OnLoop() const { return std::this_thread::get_id() == loopId_.load(); }

  using Args = std::function<void(sdbus::MethodCall&)>;
  // Runs on the loop thread with the reply (null on failure) before the
  // caller wakes, in order with the signals around it.
  using OnReply = std::function<void(sdbus::MethodReply* reply)>;
  // Calls `method` and waits for its reply for at most `limit`, or until
  // `ctx` (may be null) ends or the connection closes.
  base::Result<sdbus::MethodReply> Call(const base::Ctx& ctx, const std::string& destination, const std::string& path,
                                        const std::string& interface, const std::string& method, const Args& args,
                                        std::chrono::milliseconds limit, OnReply onReply = {});

 private:
  explicit Bus(std::unique_ptr<sdbus::IConnection> conn);
  sdbus::IProxy& proxy(const std::string& destination, const std::string& path);
  void run();

  std::unique_ptr<sdbus::IConnection> conn_;
  std::vector<sdbus::Slot> matches_;
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> closed_{false};
  std::atomic<std::thread::id> loopId_{};
  std::function<void(const std::string&)> onClosed_;
  std::thread loop_;

  // Proxies live as long as the connection: a reply handler may still be
  // running on the loop when its caller has given up.
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies_;
};

}  // namespace ble::bluez
