// The core's end: the tasks that call back into it stop before it goes.

#include "core/core.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_info.h"
#include "fakes/site.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace core {
namespace {

class CoreFixture : public testing::Test {
 protected:
  void SetUp() override {
    auto site = fakes::Site::Start({.plays = 120, .firmwareSize = 96 * 1024});
    ASSERT_TRUE(site) << site.error().message();
    site_ = std::move(*site);
    sync_ = std::make_unique<syncer::Manager>(syncer::Client::New(site_->Origin()), syncer::kCatalogWorkers,
                                              syncer::kFirmwareWorkers);
    auto store = settings::Store::Open(tmp_ / "state");
    ASSERT_TRUE(store);
    store_ = std::move(*store);
    ASSERT_TRUE(store_->Update([&](settings::Settings& s) { s.LibraryDir = lib_; }));
    core_ = std::make_unique<Core>(build::kVersion, *store_, *sync_, flash_, device::Runner{});
  }

  support::TempDir tmp_{"core-test"};
  const std::string lib_ = tmp_ / "library";
  std::unique_ptr<fakes::Site> site_;
  std::unique_ptr<syncer::Manager> sync_;
  flasher::Manager flash_{flasher::FromDevice({})};
  std::unique_ptr<settings::Store> store_;
  std::unique_ptr<Core> core_;
};

class ShutdownTest : public CoreFixture {};

// A sync running when the program ends calls the core back as it stops (its
// index invalidates the core's cache): that happens before the core is
// gone, and the sync has ended when the core's destructor returns.
TEST_F(ShutdownTest, EndingTheCoreDuringASyncStopsTheSyncFirst) {
  site_->AddRule({.path = "/files/plays/*", .bytesPerSecond = 20000});
  ASSERT_TRUE(core_->StartSync());
  ASSERT_TRUE(support::WaitFor([&] {
    auto s = sync_->Snapshot();
    return s.Phase == syncer::Phase::Catalog && s.Done >= 2;
  }));
  core_.reset();
  syncer::State s = sync_->Snapshot();
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.Phase, syncer::Phase::Cancelled);
  auto idx = library::Library{lib_}.LoadIndex();
  ASSERT_TRUE(idx) << idx.error().message();
  EXPECT_FALSE(idx->Complete) << "the stopping run indexed what it had done";
  // The manager no longer starts anything that could call a core.
  EXPECT_EQ(sync_->Start(lib_).error().code(), "busy");
}

// The update check is ended, not waited out.
TEST_F(ShutdownTest, ShutdownEndsTheUpdateCheck) {
  ASSERT_TRUE(core_->StartSync());
  sync_->WaitIdle();
  ASSERT_EQ(sync_->Snapshot().Phase, syncer::Phase::Done);
  site_->AddRule({.path = "/api/plays", .bytesPerSecond = 10});
  core_->CheckUpdatesInBackground();
  ASSERT_TRUE(support::WaitFor([&] { return sync_->Update().Checking; }));
  core_->Shutdown();
  syncer::UpdateInfo u = sync_->Update();
  EXPECT_FALSE(u.Checking);
  EXPECT_THAT(u.Error, testing::HasSubstr("context canceled"));
  core_->CheckUpdatesInBackground();  // nothing starts after shutdown
  EXPECT_FALSE(sync_->Update().Checking);
}

// The batch's refusals as the interface receives them.
class BatchTest : public CoreFixture {};

TEST_F(BatchTest, RefusalsCarryTheirCodes) {
  site_->AddRule({.path = "/api/plays", .times = 1, .bytesPerSecond = 2000});
  ASSERT_TRUE(core_->StartSync());
  auto busy = core_->StartBatch({"snake"});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code(), "busy");
  EXPECT_EQ(busy.error().message(), "busy");
  core_->CancelSync();
  sync_->WaitIdle();

  ASSERT_TRUE(store_->Update([](settings::Settings& s) { s.LibraryDir.clear(); }));
  auto none = core_->StartBatch({"snake"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), "target");
  EXPECT_EQ(none.error().message(), "no library folder");
  EXPECT_TRUE(core_->BatchState().EndedAt.IsZero()) << "refusals start nothing";
}

}  // namespace
}  // namespace core
