#pragma once

// The Bluetooth bridge: it keeps the devices a scan hears, holds at most one
// connection, runs reads, writes and subscriptions on it and queues
// notifications for the interface's long polls. It moves bytes only: the
// device protocols run in the interface, which reaches the bridge through
// the local API ("/api/ble/").

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json_members.h"
#include "base/time.h"
#include "ble/radio.h"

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

// What "state" tells: whether a radio exists, whether it is on, whether a
// scan runs, and why the radio or the last scan failed.
struct State {
  bool Supported = false;
  bool Ready = false;
  bool Scanning = false;
  std::string Error;      // the last enable (or probe) failure, until one succeeds
  std::string ScanError;  // how the last scan ended by itself, until the next scan
  static constexpr auto kMembers =
      std::tuple{base::Member("supported", &State::Supported), base::Member("ready", &State::Ready),
                 base::Member("scanning", &State::Scanning), base::MemberUnlessZero("error", &State::Error),
                 base::MemberUnlessZero("scanError", &State::ScanError)};
};

// The devices heard lately, strongest first (equal strength by address).
struct Nearby {
  bool Scanning = false;
  std::vector<Advert> Devices;
  static constexpr auto kMembers =
      std::tuple{base::Member("scanning", &Nearby::Scanning), base::Member("devices", &Nearby::Devices)};
};

// A connection as made: its number, the device's listed name, the link's MTU
// and the device's services.
struct Link {
  int64_t Conn = 0;
  std::string Name;
  int MTU = 0;
  std::vector<std::string> Services;
  static constexpr auto kMembers =
      std::tuple{base::Member("conn", &Link::Conn), base::Member("name", &Link::Name), base::Member("mtu", &Link::MTU),
                 base::Member("services", &Link::Services)};
};

// One notification: its number within the connection, where it came from
// and its bytes (empty for an empty value, which the JSON form shows as null).
struct Event {
  int64_t Seq = 0;
  std::string Service, Char;
  std::string Data;
};

// What a long poll answers: the events after the acknowledged one, and
// whether the link still lives.
struct EventBatch {
  std::vector<Event> Events;
  bool Connected = false;
  static constexpr auto kMembers =
      std::tuple{base::Member("events", &EventBatch::Events), base::Member("connected", &EventBatch::Connected)};
};

// The bridge through which the interface, which has no Bluetooth of its own,
// borrows the radio. Every operation is safe from many threads at once.
// Service and characteristic UUIDs may come in either case; device addresses
// are compared exactly. Failures carry the codes of base/codes.h
// ("ble_unavailable", "ble_not_found", "ble_connect", "ble_disconnected",
// "ble_gatt").
void to_json(base::Json& j, const Advert& a);
void to_json(base::Json& j, const State& s);
void to_json(base::Json& j, const Nearby& n);
void to_json(base::Json& j, const Link& l);
void to_json(base::Json& j, const Event& e);
void to_json(base::Json& j, const EventBatch& b);

class Bridge {
 public:
  // `radio` may be null (a build without Bluetooth): then scan and connect
  // answer "ble_unavailable".
  explicit Bridge(std::unique_ptr<Radio> radio, std::shared_ptr<Clock> clock = SystemClock());
  // Closes the bridge first.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Never turns the radio on; while it has not been turned on, asks whether
  // it could be (at most once every 3 s), so that a missing stack shows here
  // before the first scan.
  State GetState();
  // The devices heard in the last 12 s, and the linked one while its link lasts.
  Nearby Devices();
  // Turns the radio on and scans for `length` (within 3 s and 60 s); a scan
  // that runs only has its deadline moved, later or earlier.
  base::Result<> Scan(std::chrono::nanoseconds length);
  void StopScan();
  // Ends the current link, if any, and connects to `id`, giving up after 25 s
  // or when `ctx` ends.
  base::Result<Link> Connect(const base::Ctx& ctx, const std::string& id);
  // Closes connection `conn` if it is the current one; 0 closes whichever is.
  void Disconnect(int64_t conn);
  base::Result<std::string> Read(int64_t conn, const std::string& service, const std::string& ch);
  // Writes each item with response, in order, under one hold of the link;
  // the first failure ends the batch.
  base::Result<> Write(int64_t conn, const std::string& service, const std::string& ch,
                       const std::vector<std::string>& items);
  // Queues the characteristic's notifications for Events.
  base::Result<> Subscribe(int64_t conn, const std::string& service, const std::string& ch);
  // The events of connection `conn` after `after` (those up to it are
  // acknowledged and dropped), waiting up to `wait` (at most 25 s) for one.
  // A connection that is not the current one answers at once, not connected.
  // Fails only with the error of `ctx`, when it ends first.
  base::Result<EventBatch> Events(const base::Ctx& ctx, int64_t conn, int64_t after, std::chrono::nanoseconds wait);

  // Stops the scan, closes the connection and waits until the scan's tasks
  // have ended; the radio is not used after it returns unless asked again.
  void Close();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ble
