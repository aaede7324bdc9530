#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "base/fs.h"
#include "build_info.h"
#include "core/core.h"
#include "fakes/site.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace core {
namespace {

namespace fs = std::filesystem;

// A library synced from the fake site, with the firmware of every play that
// offers one fetched after the index was written. The site serves plain
// HTTP; the core under test sees the same library through a client of an
// HTTPS origin, as a device would be told, and starts as a program does
// after a restart: with a sync manager that has fetched nothing.
class FetchedLibraryTest : public testing::Test {
 protected:
  void SetUp() override {
    auto site = fakes::Site::Start({.plays = 12, .seed = 5, .firmwareSize = 96 * 1024});
    ASSERT_TRUE(site) << site.error().message();
    site_ = std::move(*site);
    syncer::Manager fetcher(syncer::Client::New(site_->Origin()), 4, 2);
    auto started = fetcher.Start(lib());
    ASSERT_TRUE(started) << started.error().message();
    fetcher.WaitIdle();
    for (const auto& r : site_->Records()) {
      const base::Json& fw = r["firmware"];
      const std::string slug = r["slug"];
      if (fw.is_null()) noFirmware_ = slug;
      if (!fw.is_object() || !fw.value("available", false) || fw.value("format", "") != "esp-merged-0x0") continue;
      if (fw["url"].get<std::string>().starts_with("http")) continue;  // only site-relative addresses
      if (merged_.empty()) {
        merged_ = slug;
      } else if (notFetched_.empty()) {
        notFetched_ = slug;
        continue;
      }
      auto fetched = fetcher.FetchOne(lib(), slug);
      ASSERT_TRUE(fetched) << fetched.error().message();
      ASSERT_TRUE(support::WaitFor([&] { return !fetcher.Fetch().Running; }));
      ASSERT_TRUE(fetcher.Fetch().Done) << fetcher.Fetch().Error;
      fetched_.push_back(slug);
    }
    ASSERT_GE(fetched_.size(), 2u);
    ASSERT_FALSE(noFirmware_.empty());
    ASSERT_FALSE(notFetched_.empty());

    auto store = settings::Store::Open(root_ + "/state");
    ASSERT_TRUE(store);
    store_ = std::move(*store);
    ASSERT_TRUE(store_->Update([&](settings::Settings& s) { s.LibraryDir = lib(); }));
    core_ = std::make_unique<Core>(build::kVersion, *store_, sync_, flash_, device::Runner{});
  }

  std::string lib() const { return root_ + "/lib"; }

  support::TempDir tmp_{"core-test"};
  const std::string root_ = tmp_.Path();
  std::unique_ptr<fakes::Site> site_;
  std::string merged_, notFetched_, noFirmware_;
  std::vector<std::string> fetched_;
  std::unique_ptr<settings::Store> store_;
  syncer::Manager sync_{syncer::Client::New("https://plays.solvenar.test"), 4, 2};
  flasher::Manager flash_{flasher::FromDevice({})};
  std::unique_ptr<Core> core_;
};

TEST_F(FetchedLibraryTest, PlansAMergedImageAndRefusesWhatADeviceCannotUse) {
  auto plan = core_->PlanWireless(merged_);
  ASSERT_TRUE(plan) << plan.error().message();
  const std::string image = *base::ReadFile(lib() + "/plays/" + merged_ + "/firmware.bin");
  EXPECT_THAT(plan->URL, testing::StartsWith("https://plays.solvenar.test/"));
  EXPECT_EQ(plan->Size, static_cast<int64_t>(image.size()));
  EXPECT_EQ(plan->AppOffset, 0x10000);
  EXPECT_EQ(plan->SHA256, base::HashFile(lib() + "/plays/" + merged_ + "/firmware.bin")->SHA256);
  EXPECT_EQ(base::EncodeJSON(base::Json(*plan)).find("{\"url\":"), 0u);

  // A sound image on disk that is not the one recorded: another play's.
  const std::string other = fetched_[1];
  ASSERT_TRUE(base::WriteFileAtomic(lib() + "/plays/" + other + "/firmware.bin", image));

  struct Case {
    std::string slug, code;
  } cases[] = {
      {other, "checksum"},
      {notFetched_, "not_ready"},
      {noFirmware_, "not_ready"},
      {"no-such-play", "other"},
  };
  for (const auto& c : cases) {
    auto refused = core_->PlanWireless(c.slug);
    ASSERT_FALSE(refused) << c.slug;
    EXPECT_EQ(refused.error().code(), c.code) << c.slug << ": " << refused.error().message();
  }
}

std::set<std::string> readyPlays(const library::Index& idx) {
  std::set<std::string> ready;
  for (const auto& p : idx.Plays) {
    if (p.Ready) ready.insert(p.Slug);
  }
  return ready;
}

// index.json predates the fetches; what the program shows after a restart
// comes from the disk: the catalogue, its counts, and a play whose firmware
// the sync manager reports ready later.
TEST_F(FetchedLibraryTest, ShowsFirmwareOnDiskAsReadyAfterARestart) {
  auto written = library::Library{lib()}.LoadIndex();
  ASSERT_TRUE(written);
  ASSERT_TRUE(readyPlays(*written).empty()) << "the index was written before any firmware was fetched";

  auto cached = core_->Index();
  ASSERT_TRUE(cached) << cached.error().message();
  const std::set<std::string> fetched(fetched_.begin(), fetched_.end());
  EXPECT_EQ(readyPlays(*cached->index), fetched);
  EXPECT_EQ(core_->LibraryInfo().Ready, static_cast<int64_t>(fetched.size()));
  const base::Json catalog = base::Json::parse(**core_->Catalog());
  for (const auto& p : catalog["plays"]) {
    EXPECT_EQ(p["ready"].get<bool>(), fetched.contains(p["slug"].get<std::string>())) << p["slug"];
  }

  // Another play's firmware arrives; once the sync manager counts it ready,
  // the core shows it too. (Its image is current, so no request is made.)
  syncer::Manager fetcher(syncer::Client::New(site_->Origin()), 4, 2);
  ASSERT_TRUE(fetcher.FetchOne(lib(), notFetched_));
  ASSERT_TRUE(support::WaitFor([&] { return !fetcher.Fetch().Running; }));
  ASSERT_TRUE(fetcher.Fetch().Done) << fetcher.Fetch().Error;
  ASSERT_TRUE(sync_.FetchOne(lib(), notFetched_));
  ASSERT_TRUE(sync_.Fetch().Done);
  cached = core_->Index();
  ASSERT_TRUE(cached);
  EXPECT_TRUE(readyPlays(*cached->index).contains(notFetched_));
  EXPECT_EQ(core_->LibraryInfo().Ready, static_cast<int64_t>(fetched.size() + 1));
}

}  // namespace
}  // namespace core
