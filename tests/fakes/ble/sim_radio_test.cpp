#include "fakes/ble/sim_radio.h"

#include <gtest/gtest.h>

#include <atomic>

#include "fakes/ble/installer.h"
#include "support/wait_for.h"

namespace fakes::ble {
namespace {

std::shared_ptr<installer::InstallerDevice> device() {
  installer::InstallerOptions o;
  o.device.address = {0x24, 0x0A, 0xC4, 0x00, 0x00, 0x01};
  o.device.rssi = -48;
  o.device.nameInScanResponse = true;
  return std::make_shared<installer::InstallerDevice>(std::move(o));
}

// Scans until the first interval has been heard.
std::vector<::ble::Advert> scanOnce(SimRadio& radio) {
  std::vector<::ble::Advert> heard;
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto done = radio.Scan(ctx, [&](const ::ble::Advert& a) {
    heard.push_back(a);
    ctx->Cancel();
  });
  EXPECT_TRUE(done);
  return heard;
}

// A name sent in the scan response arrives merged into the advertisement's
// report; only heard devices can be connected, and a connected device is
// silent until it is let go.
TEST(SimRadioTest, ScanMergesPacketsAndConnectNeedsAHeardDevice) {
  auto d = device();
  SimRadio radio({d});
  auto bg = base::Context::Background();
  auto early = radio.Connect(bg, d->Address(), [] {});
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(::ble::ErrUnknownDevice));

  auto heard = scanOnce(radio);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].ID, "24:0A:C4:00:00:01");
  EXPECT_EQ(heard[0].Name, "AI-SOLVENAR-OTA-a1b2c3d4e5f6");
  EXPECT_EQ(heard[0].RSSI, -48);
  EXPECT_EQ(heard[0].Services, std::vector<std::string>{installer::kService});
  EXPECT_FALSE(radio.Connect(bg, "24:0A:C4:00:00:09", [] {}));

  auto p = radio.Connect(bg, d->Address(), [] {});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)->MTU(), SimRadio::kCentralMtu);
  EXPECT_EQ((*p)->Read(installer::kService, installer::kInfo).value_or("").substr(0, 4), "AISR");
  EXPECT_TRUE(d->Adverts().empty());
  ASSERT_TRUE((*p)->Close());
  EXPECT_FALSE((*p)->Read(installer::kService, installer::kInfo));
  EXPECT_EQ(scanOnce(radio).size(), 1u);
}

// The lost-link callback runs once when the device drops the link, and not
// for a link the central closed.
TEST(SimRadioTest, LostLinkOnlyWhenTheDeviceDropsIt) {
  auto d = device();
  SimRadio radio({d});
  scanOnce(radio);
  auto bg = base::Context::Background();
  std::atomic<int> lost = 0;
  auto p = radio.Connect(bg, d->Address(), [&] { ++lost; });
  ASSERT_TRUE(p);
  d->DropLink();
  ASSERT_TRUE(support::WaitFor([&] { return lost == 1; }));
  EXPECT_FALSE((*p)->Write(installer::kService, installer::kCommand, "x"));

  scanOnce(radio);
  auto again = radio.Connect(bg, d->Address(), [&] { ++lost; });
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->Close());
  d->DropLink();
  scanOnce(radio);  // the device's thread has moved on
  EXPECT_EQ(lost, 1);
}

}  // namespace
}  // namespace fakes::ble
