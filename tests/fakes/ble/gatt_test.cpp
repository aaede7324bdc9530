/*
 * Tests the simulated BLE device model through Probe, a small scripted device whose command
 * characteristic makes it echo, send bursts, notify late, drop the link or refuse. A test
 * connects, either directly with Connect or through the Central helper, writes a command and then
 * checks the notifications, the error and the counters that result. Notifications come from
 * another thread, so the tests wait for them with Next, WaitLost or WaitFor, and Probe keeps its
 * value under a mutex and its counts in atomics.
 */
#include "fakes/ble/gatt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/ble/central_test_util.h"
#include "support/wait_for.h"

namespace fakes::ble {
namespace {

const std::string kService = "12345678-0000-1000-8000-00805f9b34fb";
const std::string kValue = Uuid16(0xAA01);    // read and write
const std::string kCommand = Uuid16(0xAA02);  // write only
const std::string kOut = Uuid16(0xAA03);      // notify
const std::string kState = Uuid16(0xAA04);    // read only

// A device that stores what is written to kValue and answers each kCommand
// write with notifications: "echo:x" sends "x", "burst:n" sends 1 … n,
// "later" sends "late" from a timer, "drop" drops the link, "no" is refused.
class Probe final : public Device {
 public:
  // One service holds four characteristics, each with a different set of permissions, so the
  // refusal test finds a missing permission for reading, for writing and for subscribing.
  explicit Probe(DeviceInfo info = Info())
      : Device(std::move(info),
               {{kService, {{kValue, kRead | kWrite}, {kCommand, kWrite}, {kOut, kNotify}, {kState, kRead}}}}) {}
  // Shutdown belongs in this destructor: by the time the base destructor runs, mu_, value_ and the
  // overrides are already gone, and a late callback would touch dead members.
  ~Probe() override { Shutdown(); }

  static DeviceInfo Info() {
    DeviceInfo i;
    i.address = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5};
    i.name = "Probe";
    i.rssi = -42;
    // Upper case on purpose: the advertising test expects it back equal to the lower-case
    // kService.
    i.advertisedServices = {"12345678-0000-1000-8000-00805F9B34FB"};
    i.maxMtu = 247;
    return i;
  }

  std::string Kind() const override { return "probe"; }
  std::atomic<int> connects{0}, disconnects{0};

 protected:
  void OnConnect(uint64_t) override { ++connects; }
  void OnDisconnect(uint64_t) override { ++disconnects; }
  base::Result<std::string> OnRead(uint64_t, std::string_view c) override {
    // The lock covers the copy of value_ made for the result, since a write may replace the string
    // meanwhile.
    std::lock_guard lock(mu_);
    return c == kValue ? value_ : std::string("state");
  }
  base::Result<> OnWrite(uint64_t link, std::string_view c, std::string_view v) override {
    if (c == kValue) {
      std::lock_guard lock(mu_);
      value_ = std::string(v);
      return {};
    }
    if (v == "no") return base::Fail(AttError(kAttValueNotAllowed));
    if (v == "drop") {
      DropLink();
    } else if (v == "later") {
      // The link number is captured so that the late notification stays tied to the link that
      // asked for it, not to whichever one is open 20 ms later.
      After(std::chrono::milliseconds(20), [this, link] { Notify(link, kOut, "late"); });
    } else if (v.starts_with("echo:")) {
      Notify(link, kOut, std::string(v.substr(5)));
    } else if (v.starts_with("burst:")) {
      // "burst:50" leaves "50" after the six-character prefix and sends "1" to "50". Text without
      // a leading number makes std::stoi throw, so tests must pass digits.
      for (int i = 1; i <= std::stoi(std::string(v.substr(6))); ++i) Notify(link, kOut, std::to_string(i));
    }
    // An unknown command is accepted and does nothing.
    return {};
  }

 private:
  std::mutex mu_;
  std::string value_ = "initial";
};

using testing::Central;

TEST(BleAddressTest, TextAndBack) {
  EXPECT_EQ(AddressText({0x0A, 0xBB, 0x00, 0x12, 0xEF, 0xFF}), "0A:BB:00:12:EF:FF");
  auto a = ParseAddress("0a:bb:00:12:ef:ff");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(AddressText(*a), "0A:BB:00:12:EF:FF");
  // In turn: nothing at all, five bytes instead of six, the wrong separator, a digit that is not
  // hexadecimal, and a trailing colon.
  for (const char* bad : {"", "0A:BB:00:12:EF", "0A-BB-00-12-EF-FF", "0A:BB:00:12:EF:FG", "0A:BB:00:12:EF:FF:"}) {
    EXPECT_FALSE(ParseAddress(bad)) << bad;
  }
  EXPECT_EQ(Uuid16(0xFFF0), "0000fff0-0000-1000-8000-00805f9b34fb");
}

TEST(BleDeviceTest, AdvertisesUntilConnectedAndAgainAfterClose) {
  Probe probe;
  auto adverts = probe.Adverts();
  ASSERT_EQ(adverts.size(), 1u);
  EXPECT_EQ(adverts[0].id, "A0:B1:C2:D3:E4:F5");
  EXPECT_EQ(adverts[0].name, "Probe");
  EXPECT_EQ(adverts[0].rssi, -42);
  EXPECT_EQ(adverts[0].services, std::vector<std::string>{kService});

  Central c;
  ASSERT_TRUE(c.Connect(probe));
  EXPECT_TRUE(probe.Adverts().empty());
  EXPECT_EQ(probe.connects, 1);
  // One central at a time: a second one cannot connect.
  auto second = probe.Connect(517, [] {});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrNotConnectable));

  c.link().Close();
  EXPECT_EQ(probe.disconnects, 1);
  EXPECT_EQ(c.LostCalls(), 0);  // a close is the central's own doing
  EXPECT_EQ(probe.Adverts().size(), 1u);
  auto stale = c.link().Read(kService, kValue);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(ErrNotConnected));
  c.link().Close();  // harmless
  EXPECT_EQ(probe.disconnects, 1);

  // No link is open at this point, so the empty list and the failed connect below come from the
  // switch alone.
  probe.SetAdvertising(false);
  EXPECT_TRUE(probe.Adverts().empty());
  EXPECT_FALSE(probe.Connect(517, [] {}));
}

TEST(BleDeviceTest, NameInScanResponse) {
  DeviceInfo info = Probe::Info();
  info.nameInScanResponse = true;
  Probe probe(info);
  auto adverts = probe.Adverts();
  // One device gives two adverts here: the first carries the services with an empty name, the
  // second the name with no services.
  ASSERT_EQ(adverts.size(), 2u);
  EXPECT_EQ(adverts[0].name, "");
  EXPECT_EQ(adverts[0].services.size(), 1u);
  EXPECT_EQ(adverts[1].name, "Probe");
  EXPECT_TRUE(adverts[1].services.empty());
}

TEST(BleDeviceTest, MtuIsTheSmallerOfBothSides) {
  // The smaller side wins, then the result is held between 23 and 517: 185 against 247 gives 185,
  // 10 against 517 is raised to 23, and 900 against 900 is lowered to 517.
  struct Case {
    int central, device, want;
  } cases[] = {{517, 247, 247}, {185, 247, 185}, {23, 517, 23}, {10, 517, 23}, {900, 900, 517}};
  for (const Case& k : cases) {
    DeviceInfo info = Probe::Info();
    info.maxMtu = k.device;
    Probe probe(info);
    auto link = probe.Connect(k.central, [] {});
    ASSERT_TRUE(link);
    EXPECT_EQ((*link)->Mtu(), k.want) << k.central << " " << k.device;
  }
}

TEST(BleDeviceTest, OperationsAndTheirRefusals) {
  Probe probe;
  Central c;
  ASSERT_TRUE(c.Connect(probe));
  EXPECT_EQ(c.link().Services(), std::vector<std::string>{kService});
  EXPECT_EQ(c.link().Read(kService, kValue).value_or("?"), "initial");
  // UUIDs are matched without regard to case.
  ASSERT_TRUE(c.link().Write(base::ToLower(kService), "0000AA01-0000-1000-8000-00805F9B34FB", "new"));
  EXPECT_EQ(c.link().Read(kService, kValue).value_or("?"), "new");

  // Drops the text of a read so that reads and writes fit the same result column.
  auto nothing = [](base::Result<std::string> r) -> base::Result<> {
    if (!r) return base::Fail(r.error());
    return {};
  };
  // Every request runs while the table is being built, in row order, before the loop looks at the
  // results. Rows with att 0 expect an error without an ATT code and name it in `is` instead.
  struct Case {
    const char* name;
    base::Result<> result;
    uint8_t att;
    const base::Error* is;
  } cases[] = {
      {"read of a write-only", nothing(c.link().Read(kService, kCommand)), kAttReadNotPermitted, nullptr},
      {"write of a read-only", c.link().Write(kService, kState, "x"), kAttWriteNotPermitted, nullptr},
      {"subscribe to a plain value", c.link().Subscribe(kService, kValue, [](std::string_view) {}),
       kAttRequestNotSupported, nullptr},
      {"unknown characteristic", c.link().Write(kService, Uuid16(0xBEEF), "x"), 0, &ErrNoCharacteristic},
      {"unknown service", nothing(c.link().Read(Uuid16(0x1234), kValue)), 0, &ErrNoCharacteristic},
      {"value over 512 bytes", c.link().Write(kService, kValue, std::string(513, 'x')), kAttInvalidLength, nullptr},
      {"refused by the device", c.link().Write(kService, kCommand, "no"), kAttValueNotAllowed, nullptr},
  };
  for (const Case& k : cases) {
    ASSERT_FALSE(k.result) << k.name;
    EXPECT_EQ(AttCode(k.result.error()), k.att) << k.name;
    if (k.is) {
      EXPECT_TRUE(k.result.error().Is(*k.is)) << k.name;
    }
  }
  // The 513-byte write must have left the stored value alone.
  EXPECT_EQ(c.link().Read(kService, kValue).value_or("?"), "new");
  // Four writes in the table fail, but only three of them with an ATT code, which matches the
  // count; the fourth went to an unknown characteristic.
  EXPECT_EQ(probe.Stats().refusedWrites, 3);
}

TEST(BleDeviceTest, NotificationsInOrderOnlyWhenSubscribedAndCutToTheMtu) {
  Probe probe;
  Central c;
  ASSERT_TRUE(c.Connect(probe, 23));
  // Nobody listens yet. Were this one kept for later, it would come out of the first Next below,
  // where "1" is expected.
  ASSERT_TRUE(c.link().Write(kService, kCommand, "echo:unheard"));
  ASSERT_TRUE(c.Listen(kService, kOut));
  ASSERT_TRUE(c.link().Write(kService, kCommand, "burst:50"));
  for (int i = 1; i <= 50; ++i) EXPECT_EQ(c.Next(kOut).value_or("none"), std::to_string(i));
  ASSERT_TRUE(c.link().Write(kService, kCommand, "echo:" + std::string(30, 'z')));
  // A notification spends 3 bytes of the MTU on its opcode and handle, so 23 leaves 20 for the
  // value: 30 letters arrive as 20 and count as one truncation.
  EXPECT_EQ(c.Next(kOut).value_or("none"), std::string(20, 'z'));
  EXPECT_EQ(probe.Stats().truncated, 1);
  EXPECT_EQ(c.Pending(kOut), 0u);  // the one sent before subscribing never came
}

TEST(BleDeviceTest, NotificationsRunOnTheDevicesThread) {
  Probe probe;
  auto link = probe.Connect(517, [] {});
  ASSERT_TRUE(link);
  std::atomic<bool> otherThread{false}, got{false};
  const auto self = std::this_thread::get_id();
  ASSERT_TRUE((*link)->Subscribe(kService, kOut, [&](std::string_view) {
    // Stored before `got`, so once the wait below sees `got`, this flag already holds its final
    // value.
    otherThread = std::this_thread::get_id() != self;
    got = true;
  }));
  ASSERT_TRUE((*link)->Write(kService, kCommand, "echo:x"));
  ASSERT_TRUE(support::WaitFor([&] { return got.load(); }));
  EXPECT_TRUE(otherThread);
  (*link)->Close();  // before the flags the sink writes go
}

TEST(BleDeviceTest, DeviceDropsTheLink) {
  Probe probe;
  Central c;
  ASSERT_TRUE(c.Connect(probe));
  ASSERT_TRUE(c.Listen(kService, kOut));
  ASSERT_TRUE(c.link().Write(kService, kCommand, "later"));
  // Has to follow "later" within its 20 ms, so that the link goes while the timer is still
  // pending.
  ASSERT_TRUE(c.link().Write(kService, kCommand, "drop"));
  ASSERT_TRUE(c.WaitLost());
  EXPECT_FALSE(c.link().Connected());
  auto after = c.link().Write(kService, kCommand, "echo:x");
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(ErrNotConnected));
  // The timer's notification was for the old link and goes nowhere.
  EXPECT_FALSE(c.Next(kOut, std::chrono::milliseconds(100)));
  EXPECT_EQ(probe.disconnects, 0);  // the device knows what it did
  EXPECT_EQ(probe.Stats().drops, 1);

  // A new link starts clean: no subscription carries over.
  Central again;
  ASSERT_TRUE(again.Connect(probe));
  ASSERT_TRUE(again.link().Write(kService, kCommand, "echo:x"));
  // The device accepts the command and notifies on the new link, yet nothing may arrive, because
  // this central has not subscribed.
  EXPECT_FALSE(again.Next(kOut, std::chrono::milliseconds(100)));
  EXPECT_EQ(c.LostCalls(), 1);
}

TEST(BleDeviceTest, FaultKnobs) {
  Probe probe;
  {
    // Scoped to this block, so refuseConnect does not leak into the faults set next, which replace
    // these.
    LinkFaults f;
    f.refuseConnect = true;
    probe.SetFaults(f);
    auto link = probe.Connect(517, [] {});
    ASSERT_FALSE(link);
    EXPECT_TRUE(link.error().Is(ErrConnectTimeout));
  }

  // Two writes refused with the code asked for, then the next goes through.
  LinkFaults f;
  f.refuseWrites = 2;
  f.refuseCode = 0x80;
  probe.SetFaults(f);
  Central c;
  ASSERT_TRUE(c.Connect(probe));
  for (int i = 0; i < 2; ++i) {
    auto w = c.link().Write(kService, kValue, "refused");
    ASSERT_FALSE(w);
    EXPECT_EQ(AttCode(w.error()), 0x80);
  }
  ASSERT_TRUE(c.link().Write(kService, kValue, "taken"));
  EXPECT_EQ(c.link().Read(kService, kValue).value_or("?"), "taken");

  // The link drops right after the second write from now.
  f = {};
  f.dropAfterWrites = 2;
  probe.SetFaults(f);
  // The countdown of 2 lets both writes succeed; the link goes after "two", so "three" finds none.
  ASSERT_TRUE(c.link().Write(kService, kValue, "one"));
  ASSERT_TRUE(c.link().Write(kService, kValue, "two"));
  ASSERT_TRUE(c.WaitLost());
  EXPECT_EQ(probe.disconnects, 1);  // the protocol hears of it like a close
  EXPECT_FALSE(c.link().Write(kService, kValue, "three"));
  EXPECT_EQ(probe.Faults().dropAfterWrites, -1);  // spent

  // 0 drops on the next write, which fails and is not taken.
  f.dropAfterWrites = 0;
  probe.SetFaults(f);
  Central d;
  ASSERT_TRUE(d.Connect(probe));
  auto w = d.link().Write(kService, kValue, "lost");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrNotConnected));
  ASSERT_TRUE(d.WaitLost());
  // "taken", "one" and "two" count. The two refused writes, "three" on the dead link and "lost" do
  // not.
  EXPECT_EQ(probe.Stats().writes, 3);
}

}  // namespace
}  // namespace fakes::ble
