/*
 * Connects to each demo device in turn, checks that its name and first answers fit its kind, and
 * then checks the set as a whole: four different addresses and the expected kinds.
 */
#include "fakes/ble/demo.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "fakes/ble/blufi.h"
#include "fakes/ble/card.h"
#include "fakes/ble/central_test_util.h"
#include "fakes/ble/installer.h"

namespace fakes::ble {
namespace {

// Each demo device advertises a name the interface classifies by, and
// answers its protocol's first read.
TEST(DemoDevicesTest, OneOfEachKind) {
  auto devices = DemoDevices({.siteOrigin = "http://127.0.0.1:9"});
  ASSERT_EQ(devices.size(), 4u);
  std::set<std::string> addresses;
  // A multiset, because two devices are of kind "workcard" and a set would fold them into one.
  std::multiset<std::string> kinds;
  for (const auto& d : devices) {
    SCOPED_TRACE(d->Name());
    addresses.insert(d->Address());
    kinds.insert(d->Kind());
    // Taken before connecting, since a connected device advertises nothing.
    auto adverts = d->Adverts();
    ASSERT_EQ(adverts.size(), 1u);
    // Leaves scope on each pass, which closes the link while the device still exists.
    testing::Central c;
    ASSERT_TRUE(c.Connect(*d));
    if (d->Kind() == "installer") {
      EXPECT_TRUE(std::regex_match(adverts[0].name, std::regex("AI-SOLVENAR-OTA-[0-9A-Fa-f]{12}")));
      EXPECT_EQ(c.link().Read(installer::kService, installer::kInfo).value_or("").substr(0, 4), "AISR");
      EXPECT_TRUE(static_cast<installer::InstallerDevice&>(*d).Knobs().fetch);
    } else if (d->Kind() == "blufi") {
      EXPECT_EQ(adverts[0].name, "BLUFI_BrenSolvenar");
      EXPECT_EQ(c.link().Services(), std::vector<std::string>{blufi::kService});
    } else {
      EXPECT_TRUE(std::regex_match(adverts[0].name, std::regex("(VRAN|PLIM-CARD)-[0-9A-F]{12}")));
      auto id = c.link().Read(card::kService, card::kIdentity);
      ASSERT_TRUE(id);
      // Twelve characters from offset 2 of the identity must appear in the name, as 5C0FFEE12345
      // does in "VRAN-5C0FFEE12345".
      EXPECT_NE(adverts[0].name.find(id->substr(2, 12)), std::string::npos);
    }
  }
  EXPECT_EQ(addresses.size(), 4u);
  EXPECT_EQ(kinds, (std::multiset<std::string>{"blufi", "installer", "workcard", "workcard"}));
  EXPECT_FALSE(static_cast<installer::InstallerDevice&>(*DemoDevices()[0]).Knobs().fetch);
}

}  // namespace
}  // namespace fakes::ble
