/*
 * Runs the Radio that NewRadio builds against a mock BlueZ on a private D-Bus, with an emulated
 * GATT device behind it, so no Bluetooth hardware is involved. Start brings up bus, mock, device
 * and radio in that order, and the radio learns the bus address from an environment variable. A
 * test then enables the adapter, scans until the device is listed and connects; an address not
 * listed is refused. Callbacks may run on other threads, so they record into a Seen under its
 * mutex, and tests poll with WaitFor rather than assume timing. Fixed sleeps are kept mostly for
 * proving that nothing more happens.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "ble/bluez/bluez.h"
#include "fakes/ble/gatt.h"
#include "fakes/bluez/mock_bluez.h"
#include "support/wait_for.h"

namespace ble::bluez {
namespace {

using namespace std::chrono_literals;
using fakes::ble::Uuid16;
using fakes::bluez::MockBluez;
using fakes::bluez::MockOptions;
using fakes::bluez::PrivateBus;
using support::WaitFor;

const std::string kService = "12345678-0000-1000-8000-00805f9b34fb";
const std::string kOther = Uuid16(0x180a);
const std::string kValue = Uuid16(0xAA01);    // read, write, notify
const std::string kCommand = Uuid16(0xAA02);  // write: "burst:n" notifies 1..n on kOut, "tell:x" notifies x on kValue
const std::string kOut = Uuid16(0xAA03);      // notify
// The default address bytes in Probe::Info, written in upper case. Connect compares by this exact
// spelling, as the lower-case attempt further down shows.
const std::string kAddress = "A0:B1:C2:D3:E4:F5";

// The emulated peripheral. Its second service holds one read-only characteristic, so that lookups
// are tried across more than one service.
class Probe final : public fakes::ble::Device {
 public:
  explicit Probe(fakes::ble::DeviceInfo info)
      : Device(std::move(info), {{kService,
                                  {{kValue, fakes::ble::kRead | fakes::ble::kWrite | fakes::ble::kNotify},
                                   {kCommand, fakes::ble::kWrite},
                                   {kOut, fakes::ble::kNotify}}},
                                 {kOther, {{Uuid16(0x2a29), fakes::ble::kRead}}}}) {}
  // Called here because value_, mu_ and this class's overrides no longer exist once the base
  // destructor runs.
  ~Probe() override { Shutdown(); }
  static fakes::ble::DeviceInfo Info(std::string name = "Probe",
                                     fakes::ble::Address a = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5}) {
    fakes::ble::DeviceInfo i;
    i.address = a;
    i.name = std::move(name);
    i.rssi = -42;
    // The first UUID is upper case on purpose: the scan test expects it back as the lower-case
    // kService.
    i.advertisedServices = {"12345678-0000-1000-8000-00805F9B34FB", Uuid16(0x180a)};
    i.maxMtu = 247;
    return i;
  }
  std::string Kind() const override { return "probe"; }

 protected:
  void OnConnect(uint64_t) override {}
  void OnDisconnect(uint64_t) override {}
  // The lock pairs with the one in OnWrite. Of the characteristics declared readable, the only one
  // besides kValue is 0x2a29, which answers "maker".
  base::Result<std::string> OnRead(uint64_t, std::string_view c) override {
    std::lock_guard lock(mu_);
    return c == kValue ? value_ : std::string("maker");
  }
  // A write to kValue stores the bytes and notifies nobody; "tell:" notifies on kValue and leaves
  // the stored value alone. That keeps reads and notifications distinguishable. With "burst:5",
  // substr(6) is "5", so kOut sends "1" to "5" in order, on the link that wrote.
  base::Result<> OnWrite(uint64_t link, std::string_view c, std::string_view v) override {
    if (c == kValue) {
      std::lock_guard lock(mu_);
      value_ = std::string(v);
    } else if (v.starts_with("burst:")) {
      for (int i = 1; i <= std::stoi(std::string(v.substr(6))); ++i) Notify(link, kOut, std::to_string(i));
    } else if (v.starts_with("tell:")) {
      Notify(link, kValue, std::string(v.substr(5)));
    }
    return {};
  }

 private:
  std::mutex mu_;
  std::string value_ = "initial";
};

// What the callbacks of a scan or a link received.
struct Seen {
  // Guards the two vectors; lost is atomic instead, so the link-lost callback needs no lock. The
  // mutex is not recursive, so Adverts() and Values() must not be called while holding it.
  std::mutex mu;
  std::vector<Advert> adverts;
  std::vector<std::string> values;
  std::atomic<int> lost{0};
  size_t Adverts() {
    std::lock_guard lock(mu);
    return adverts.size();
  }
  std::vector<std::string> Values() {
    std::lock_guard lock(mu);
    return values;
  }
};

class BluezRadioTest : public testing::Test {
 protected:
  // The radio finds its bus the way every D-Bus client does.
  static std::unique_ptr<Radio> RadioOn(const std::string& address) {
    // The final 1 overwrites an address set earlier, which tests that build several radios in a
    // row depend on.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    return NewRadio();
  }
  void TearDown() override { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

  void Start(MockOptions options = {}) {
    auto b = PrivateBus::Start();
    ASSERT_TRUE(b) << b.error().message();
    bus_ = std::move(*b);
    auto m = MockBluez::Start(bus_->Address(), options);
    ASSERT_TRUE(m) << m.error().message();
    mock_ = std::move(*m);
    probe_ = std::make_shared<Probe>(Probe::Info());
    mock_->AddDevice(probe_);
    radio_ = RadioOn(bus_->Address());
  }

  // Scans on its own thread until `enough` says so; answers what Scan returned.
  base::Result<> ScanUntil(Seen& seen, const std::function<bool()>& enough) {
    auto ctx = base::Context::WithCancel(base::Context::Background());
    base::Result<> result;
    std::thread t([&] {
      result = radio_->Scan(ctx, [&](const Advert& a) {
        std::lock_guard lock(seen.mu);
        seen.adverts.push_back(a);
      });
    });
    // Not fatal on a timeout: the cancel and join below must still run, since destroying a
    // joinable std::thread terminates the process.
    EXPECT_TRUE(WaitFor(enough));
    ctx->Cancel();
    t.join();
    return result;
  }

  // The scan is what makes kAddress known to the radio; without it Connect fails with
  // ErrUnknownDevice. The lost callback keeps a reference to seen, so callers declare it before
  // the peripheral, which is then destroyed first. Returns null on failure.
  std::unique_ptr<Peripheral> ConnectProbe(Seen& seen) {
    EXPECT_TRUE(radio_->Enable());
    EXPECT_TRUE(ScanUntil(seen, [&] { return seen.Adverts() > 0; }));
    auto p = radio_->Connect(base::Context::Background(), kAddress, [&] { ++seen.lost; });
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }

  // Members are destroyed in reverse order: the radio goes before the mock it talks to, and the
  // bus goes last.
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<MockBluez> mock_;
  std::shared_ptr<Probe> probe_;
  std::unique_ptr<Radio> radio_;
};

TEST_F(BluezRadioTest, EnablePowersTheAdapterOnAndIsHarmlessAgain) {
  for (bool powered : {true, false}) {
    SCOPED_TRACE(powered);
    // Same order as the fixture's destruction: client, service, bus. In the first round all three
    // are still null.
    radio_.reset();
    mock_.reset();
    bus_.reset();
    Start({.powered = powered});
    ASSERT_TRUE(radio_->Probe());
    EXPECT_EQ(mock_->Powered(), powered) << "a probe leaves the adapter as it was";
    ASSERT_TRUE(radio_->Enable());
    // The mock applies a property change on its own loop, after the reply.
    EXPECT_TRUE(WaitFor([&] { return mock_->Powered(); }));
    ASSERT_TRUE(radio_->Enable());
  }
}

TEST_F(BluezRadioTest, ScanReportsEveryAdvertisementUntilStopped) {
  Start();
  // The nameless device, listed as 0A:00:00:00:00:01, exercises the empty-name branch in the loop
  // below.
  auto quiet = std::make_shared<Probe>(Probe::Info("", {0x0A, 0, 0, 0, 0, 1}));
  mock_->AddDevice(quiet);
  ASSERT_TRUE(radio_->Enable());
  Seen seen;
  auto count = [&](const std::string& id) {
    std::lock_guard lock(seen.mu);
    return std::ranges::count_if(seen.adverts, [&](const Advert& a) { return a.ID == id; });
  };
  // The probe's RSSI never moves: only a filter with duplicates reports it again.
  ASSERT_TRUE(ScanUntil(seen, [&] { return count(kAddress) >= 3 && count("0A:00:00:00:00:01") >= 1; }));
  // Read after Scan has returned, so discovering being false shows that Scan stops discovery
  // before it returns, not some time later.
  auto stats = mock_->Stats();
  EXPECT_EQ(stats.filterTransport, "le");
  EXPECT_TRUE(stats.filterDuplicates);
  EXPECT_EQ(stats.startDiscovery, 1);
  EXPECT_EQ(stats.stopDiscovery, 1);
  EXPECT_FALSE(stats.discovering);

  std::lock_guard lock(seen.mu);
  for (const auto& a : seen.adverts) {
    if (a.ID == kAddress) {
      EXPECT_EQ(a.Name, "Probe");
      EXPECT_EQ(a.RSSI, -42);
      EXPECT_EQ(a.Services, (std::vector<std::string>{kService, kOther}));
    } else {
      EXPECT_EQ(a.Name, "");  // not the alias BlueZ makes from the address
    }
  }
  const size_t total = seen.adverts.size();
  // Released by hand so that a late callback could append and be caught, not just block. It must
  // be locked again before the guard's destructor unlocks it.
  seen.mu.unlock();
  std::this_thread::sleep_for(300ms);
  seen.mu.lock();
  EXPECT_EQ(seen.adverts.size(), total) << "a callback ran after Scan returned";
}

TEST_F(BluezRadioTest, ScanEndsWithTheReasonWhenTheAdapterGoes) {
  Start();
  ASSERT_TRUE(radio_->Enable());
  // The order matters: Enable at the top of the loop can turn a powered-off adapter back on, but
  // could not succeed after a removal. Each name is also the text expected in the error.
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"powered off", [&] { mock_->SetPowered(false); }},
      {"removed", [&] { mock_->RemoveAdapter(); }},
  };
  for (const auto& [name, knock] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(radio_->Enable());
    Seen seen;
    auto ctx = base::Context::WithCancel(base::Context::Background());
    base::Result<> scanned;
    // ScanUntil does not fit here because it cancels the context. Bridge records a scan error only
    // when its context was not cancelled, so the error has to come from the adapter's loss alone.
    std::thread t([&] {
      scanned = radio_->Scan(ctx, [&](const Advert& a) {
        std::lock_guard lock(seen.mu);
        seen.adverts.push_back(a);
      });
    });
    // An advert proves the scan is running before the adapter is taken away.
    EXPECT_TRUE(WaitFor([&] { return seen.Adverts() > 0; }));
    knock();
    t.join();  // ends without a cancel
    ASSERT_FALSE(scanned);
    EXPECT_NE(scanned.error().message().find(name), std::string::npos) << scanned.error().message();
  }
}

TEST_F(BluezRadioTest, ConnectReadsWritesAndNotifies) {
  Start();
  Seen seen;
  auto p = ConnectProbe(seen);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Services(), (std::vector<std::string>{kService, kOther}));
  EXPECT_EQ(p->MTU(), 247);

  auto v = p->Read(kService, kValue);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, "initial");
  ASSERT_TRUE(p->Write(kService, kValue, "changed"));
  EXPECT_EQ(p->Read(kService, kValue).value_or("?"), "changed");
  EXPECT_EQ(p->Read(kOther, Uuid16(0x2a29)).value_or("?"), "maker");
  auto missing = p->Read(kService, Uuid16(0xBEEF));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "characteristic " + Uuid16(0xBEEF) + " not found");

  // Both subscriptions write to one list; the tag tells which characteristic a value came from.
  auto keep = [&](std::string_view tag) {
    return [&seen, tag = std::string(tag)](std::string_view bytes) {
      std::lock_guard lock(seen.mu);
      seen.values.push_back(tag + std::string(bytes));
    };
  };
  ASSERT_TRUE(p->Subscribe(kService, kOut, keep("out:")));
  ASSERT_TRUE(p->Subscribe(kService, kValue, keep("value:")));
  ASSERT_TRUE(p->Write(kService, kCommand, "burst:5"));
  ASSERT_TRUE(WaitFor([&] { return seen.Values().size() >= 5; }));
  // A read changes Value just as a notification does; it is not one.
  EXPECT_EQ(p->Read(kService, kValue).value_or("?"), "changed");
  ASSERT_TRUE(p->Write(kService, kCommand, "tell:news"));
  ASSERT_TRUE(WaitFor([&] { return seen.Values().size() >= 6; }));
  // Leaves time for a stray value to arrive. Had the read been taken for a notification,
  // "value:changed" would show up as a seventh entry.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(seen.Values(), (std::vector<std::string>{"out:1", "out:2", "out:3", "out:4", "out:5", "value:news"}));

  // Every write is a write request, whatever the flags allow.
  for (const auto& t : mock_->Stats().writeTypes) EXPECT_EQ(t, "request");
  // The three are "changed", "burst:5" and "tell:news".
  EXPECT_EQ(mock_->Stats().writeTypes.size(), 3u);

  ASSERT_TRUE(p->Close());
  EXPECT_TRUE(WaitFor([&] { return !probe_->Connected(); }));
  EXPECT_EQ(seen.lost, 0);
  EXPECT_FALSE(p->Read(kService, kValue));
}

TEST_F(BluezRadioTest, LostLinkIsReportedOnceAndNotAfterClose) {
  Start();
  Seen seen;
  auto p = ConnectProbe(seen);
  ASSERT_TRUE(p);
  probe_->DropLink();
  ASSERT_TRUE(WaitFor([&] { return seen.lost > 0; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(seen.lost, 1);
  EXPECT_FALSE(p->Read(kService, kValue));
  // Closing a link that is already lost must succeed: the bridge's closeConn calls Close without
  // asking whether the link is alive.
  EXPECT_TRUE(p->Close());

  // A link the bridge closes is not reported lost.
  Seen again;
  // No new scan is needed, as the device is still listed from ConnectProbe.
  auto q = radio_->Connect(base::Context::Background(), kAddress, [&] { ++again.lost; });
  ASSERT_TRUE(q) << q.error().message();
  ASSERT_TRUE((*q)->Close());
  probe_->DropLink();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(again.lost, 0);
}

TEST_F(BluezRadioTest, ConnectToAnAddressNotListedIsUnknown) {
  Start({.pollEvery = 50ms});
  ASSERT_TRUE(radio_->Enable());
  auto never = radio_->Connect(base::Context::Background(), kAddress, [] {});
  ASSERT_FALSE(never);
  // Bridge tells this error apart from other connect failures and answers it with its own
  // not-found code.
  EXPECT_TRUE(never.error().Is(ErrUnknownDevice));

  Seen seen;
  ASSERT_TRUE(ScanUntil(seen, [&] { return seen.Adverts() > 0; }));
  auto lowerCase = radio_->Connect(base::Context::Background(), "a0:b1:c2:d3:e4:f5", [] {});
  ASSERT_FALSE(lowerCase);
  EXPECT_TRUE(lowerCase.error().Is(ErrUnknownDevice));

  mock_->ForgetDevices();  // BlueZ dropped the device it no longer hears
  auto forgotten = radio_->Connect(base::Context::Background(), kAddress, [] {});
  ASSERT_FALSE(forgotten);
  EXPECT_TRUE(forgotten.error().Is(ErrUnknownDevice)) << forgotten.error().message();
}

TEST_F(BluezRadioTest, ConnectThatNeverCompletesIsCancelledAtTheContext) {
  Start();
  ASSERT_TRUE(radio_->Enable());
  Seen seen;
  ASSERT_TRUE(ScanUntil(seen, [&] { return seen.Adverts() > 0; }));
  mock_->SetConnectHangs(true);
  // Plays the part of the bridge's own connect limit, with 500ms in place of 25s.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 500ms);
  auto p = radio_->Connect(ctx, kAddress, [] {});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "connection timed out");
  // The attempt was called off with Disconnect; a later one works.
  EXPECT_GE(mock_->Stats().disconnects, 1);
  mock_->SetConnectHangs(false);
  auto q = radio_->Connect(base::Context::Background(), kAddress, [] {});
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_TRUE((*q)->Close());
}

TEST_F(BluezRadioTest, EnableFailsClearlyWithoutAdapterBlueZOrBus) {
  struct Case {
    const char* name;
    bool bus, bluez, adapter;
    const char* says;
  };
  // Each row takes away one more layer. The radio must name the outermost one missing, in the same
  // words from Probe and Enable, because the bridge shows a probe failure as the enable error.
  for (const Case& c : {Case{"no adapter", true, true, false, "no Bluetooth adapter found"},
                        Case{"no BlueZ", true, false, false, "BlueZ (org.bluez) is not running"},
                        Case{"no bus", false, false, false, "cannot reach the D-Bus system bus"}}) {
    SCOPED_TRACE(c.name);
    radio_.reset();
    mock_.reset();
    bus_.reset();
    std::string address = "unix:path=/nonexistent/solvenar-test-bus";
    if (c.bus) {
      auto b = PrivateBus::Start();
      ASSERT_TRUE(b);
      bus_ = std::move(*b);
      address = bus_->Address();
    }
    if (c.bluez) {
      auto m = MockBluez::Start(address);
      ASSERT_TRUE(m);
      mock_ = std::move(*m);
      // BlueZ keeps running without an adapter, which separates this case from "no BlueZ".
      if (!c.adapter) mock_->RemoveAdapter();
    }
    radio_ = RadioOn(address);
    auto probed = radio_->Probe();
    ASSERT_FALSE(probed);
    EXPECT_NE(probed.error().message().find(c.says), std::string::npos) << probed.error().message();
    auto r = radio_->Enable();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.says), std::string::npos) << r.error().message();
    // The radio itself does not hold back repeated attempts; the three-second pause after a
    // failure belongs to the bridge.
    EXPECT_FALSE(radio_->Enable());  // tries again, fails again
  }
}

TEST_F(BluezRadioTest, BusGoingAwayEndsScanAndLinkWithErrors) {
  Start();
  Seen seen;
  auto p = ConnectProbe(seen);
  ASSERT_TRUE(p);

  auto ctx = base::Context::WithCancel(base::Context::Background());
  base::Result<> scanned;
  std::thread t([&] { scanned = radio_->Scan(ctx, [](const Advert&) {}); });
  // Gives the scan time to start, so that the kill hits a running scan as well as an open link.
  std::this_thread::sleep_for(200ms);
  bus_->Kill();
  t.join();  // returns by itself
  ASSERT_FALSE(scanned);
  EXPECT_NE(scanned.error().message().find("D-Bus"), std::string::npos) << scanned.error().message();
  EXPECT_TRUE(WaitFor([&] { return seen.lost == 1; }));
  EXPECT_FALSE(p->Read(kService, kValue));
  EXPECT_FALSE(p->Write(kService, kValue, "x"));
  EXPECT_TRUE(p->Close());
  // An Enable that succeeded earlier must not be answered from memory once the bus has gone.
  EXPECT_FALSE(radio_->Enable());  // tries again: the bus is gone
}

}  // namespace
}  // namespace ble::bluez
