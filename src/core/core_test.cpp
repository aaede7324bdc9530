// The core's library folder and its move, and the core's end: the tasks
// that call back into it stop before it goes.

#include "core/core.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "build_info.h"
#include "fakes/site.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace core {
namespace {

class CoreTest : public testing::Test {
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

class ShutdownTest : public CoreTest {};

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
class BatchTest : public CoreTest {};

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

class LibraryTest : public CoreTest {
 protected:
  std::string libraryDir() const { return store_->Get().LibraryDir; }
  void expectRefused(const base::Result<>& r, const std::string& code, const std::string& message) {
    ASSERT_FALSE(r) << "accepted; expected " << code;
    EXPECT_EQ(r.error().code(), code);
    EXPECT_EQ(r.error().message(), message);
  }
};

// Which requests switch the folder at once, which move the library, and
// which are refused; a refused one leaves the setting as it was.
TEST_F(LibraryTest, SetLibraryChoosesBetweenSwitchAndMove) {
  namespace fs = std::filesystem;
  tmp_.Write("full/notes.txt", "mine");
  struct Case {
    std::string name;
    bool data;  // the current folder holds a library
    std::string dir;
    Core::LibraryChange change;
    std::string code, message;  // no code: accepted
    std::string libraryAfter;
  };
  using enum Core::LibraryChange;
  const Case cases[] = {
      {"no library to take along: a switch", false, tmp_ / "fresh", Move, "", "", tmp_ / "fresh"},
      {"the same folder, spaces and slash aside: a switch", true, "  " + lib_ + "/ ", Move, "", "", lib_},
      {"a plain switch leaves the library", true, tmp_ / "other", Switch, "", "", tmp_ / "other"},
      {"a folder with files", true, tmp_ / "full", Move, "not_empty", "target folder is not empty", lib_},
      {"inside the library", true, lib_ + "/plays/new", Move, "path", "folders must not contain each other", lib_},
      {"a relative path", true, "plays", Move, "path", "choose an absolute folder path", lib_},
      {"no path", true, " ", Switch, "path", "choose an absolute folder path", lib_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(lib_);
    fs::create_directories(lib_);
    if (c.data) fs::create_directories(lib_ + "/plays/alpha");
    ASSERT_TRUE(store_->Update([&](settings::Settings& s) { s.LibraryDir = lib_; }));
    ASSERT_EQ(core_->HasLibraryData(), c.data);

    auto r = core_->SetLibrary(c.dir, c.change);
    if (c.code.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      EXPECT_TRUE(fs::is_directory(c.libraryAfter)) << "the chosen folder was not made";
    } else {
      expectRefused(r, c.code, c.message);
    }
    EXPECT_EQ(sync_->Snapshot().Kind, syncer::Kind::None) << "a move began";
    EXPECT_EQ(libraryDir(), c.libraryAfter);
    EXPECT_EQ(fs::is_directory(lib_ + "/plays/alpha"), c.data) << "the library was touched";
  }
}

// A synced library moved with the core: the setting follows once the
// library has arrived, and the index is read from the new place.
TEST_F(LibraryTest, MoveTakesTheLibraryAlong) {
  ASSERT_TRUE(core_->StartSync());
  sync_->WaitIdle();
  ASSERT_EQ(sync_->Snapshot().Phase, syncer::Phase::Done);
  auto before = core_->Index();
  ASSERT_TRUE(before) << before.error().message();
  auto catalogBefore = core_->Catalog();
  ASSERT_TRUE(catalogBefore);
  const std::string to = tmp_ / "moved/library";

  ASSERT_TRUE(core_->SetLibrary(to, Core::LibraryChange::Move));
  sync_->WaitIdle();
  syncer::State s = sync_->Snapshot();
  EXPECT_EQ(s.Kind, syncer::Kind::Move);
  EXPECT_EQ(s.Phase, syncer::Phase::Done) << s.Error;
  EXPECT_EQ(libraryDir(), to);
  EXPECT_FALSE(std::filesystem::exists(lib_));
  EXPECT_TRUE(core_->HasLibraryData());
  auto after = core_->Index();
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_NE(after->index, before->index) << "the index of the old place was kept";
  EXPECT_EQ(**core_->Catalog(), **catalogBefore);
  EXPECT_EQ(core_->LibraryInfo().Dir, to);
}

// After a sync the core shows the index the sync wrote: its catalogue is
// what a fresh read of index.json gives.
TEST_F(LibraryTest, ShowsTheIndexASyncWrote) {
  ASSERT_FALSE(core_->Index()) << "an index before the first sync";
  ASSERT_TRUE(core_->StartSync());
  sync_->WaitIdle();
  ASSERT_EQ(sync_->Snapshot().Phase, syncer::Phase::Done);
  auto onDisk = library::Library{lib_}.LoadIndex();
  ASSERT_TRUE(onDisk) << onDisk.error().message();
  ASSERT_FALSE(onDisk->Plays.empty());
  auto catalog = core_->Catalog();
  ASSERT_TRUE(catalog) << catalog.error().message();
  EXPECT_EQ(base::Json::parse(**catalog), base::Json(*onDisk));
  EXPECT_EQ(core_->LibraryInfo().Plays, static_cast<int64_t>(onDisk->Plays.size()));
}

// While a sync, a fetch, a batch or a move runs, the folder stays; while a
// move runs, nothing that reads the library starts.
TEST_F(LibraryTest, RefusalsWhileTasksRun) {
  const std::string elsewhere = tmp_ / "elsewhere";
  ASSERT_TRUE(core_->StartSync());
  sync_->WaitIdle();  // a whole library, for the fetch and the install below
  ASSERT_EQ(sync_->Snapshot().Phase, syncer::Phase::Done);
  site_->AddRule({.path = "/api/plays", .bytesPerSecond = 2000});
  ASSERT_TRUE(core_->StartSync());
  expectRefused(core_->SetLibrary(elsewhere, Core::LibraryChange::Move), "busy", "another task is running");
  expectRefused(core_->SetLibrary(elsewhere, Core::LibraryChange::Switch), "busy", "another task is running");
  core_->CancelSync();
  sync_->WaitIdle();

  std::string slug, other;
  for (const auto& p : core_->Index()->index->Plays) {
    if (!p.Downloadable || p.Ready) continue;
    if (other.empty()) other = p.Slug;
    slug = p.Slug;
  }
  ASSERT_NE(slug, other);
  site_->AddRule({.path = "/files/firmware/*", .bytesPerSecond = 100000});
  ASSERT_TRUE(core_->FetchFirmware(slug));
  ASSERT_TRUE(core_->FetchState().Running);
  expectRefused(core_->SetLibrary(elsewhere, Core::LibraryChange::Move), "busy", "another task is running");
  ASSERT_TRUE(support::WaitFor([&] { return !core_->FetchState().Running; }, std::chrono::seconds(60)));
  ASSERT_TRUE(core_->FetchState().Done) << core_->FetchState().Error;

  ASSERT_TRUE(core_->StartBatch({other}));
  ASSERT_TRUE(core_->BatchState().Running);
  expectRefused(core_->SetLibrary(elsewhere, Core::LibraryChange::Move), "busy", "another task is running");
  core_->CancelBatch();
  ASSERT_TRUE(support::WaitFor([&] { return !core_->BatchState().Running; }));

  // A move held at its save: the library is at neither place for the core.
  std::atomic<bool> saving{false}, release{false};
  ASSERT_TRUE(sync_->Move(lib_, elsewhere, [&]() -> base::Result<> {
    saving = true;
    support::WaitFor([&] { return release.load(); });
    return {};
  }));
  ASSERT_TRUE(support::WaitFor([&] { return saving.load(); }));
  expectRefused(core_->StartFlash(slug, "/dev/ttyACM0"), "busy", "library is being moved");
  expectRefused(core_->SetLibrary(tmp_ / "third", Core::LibraryChange::Move), "busy", "another task is running");
  expectRefused(core_->StartSync(), "busy", "busy");
  expectRefused(core_->FetchFirmware(slug), "busy", "library is being moved");
  release = true;
  sync_->WaitIdle();
  EXPECT_EQ(sync_->Snapshot().Phase, syncer::Phase::Done);
}

}  // namespace
}  // namespace core
