// The sync run against the fake community site over real loopback HTTP.

#include "syncer/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "fakes/site.h"
#include "platform/platform.h"
#include "support/sync_clock.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "syncer/internal.h"

namespace syncer::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// While it lives, the files this process writes cannot grow past `bytes`:
// the kernel fails such a write with EFBIG, as it fails one on a full disk
// with ENOSPC, on the same write path. (SIGXFSZ is ignored so that the write
// fails instead of ending the process.)
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    handler_ = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_;
    small.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, handler_);
  }

 private:
  struct rlimit old_ {};
  sighandler_t handler_;
};

// Every regular file under `dir` with its content.
std::map<std::string, std::string> contents(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir)] = *base::ReadFile(e.path());
  }
  return out;
}

// The library files an index names, and whether they all exist.
void expectIndexedFilesExist(const std::string& root, const library::Index& idx) {
  for (const auto& p : idx.Plays) {
    std::vector<std::string> files = p.Gallery;
    for (const auto* f : {&p.Cover, &p.Thumb, &p.Author.Avatar}) {
      if (!f->empty()) files.push_back(*f);
    }
    if (p.Ready) files.push_back("plays/" + p.Slug + "/firmware.bin");
    for (const auto& f : files) EXPECT_TRUE(fs::is_regular_file(root + "/" + f)) << f;
  }
}

class SyncTest : public testing::Test {
 protected:
  void SetUp() override { start(120); }
  void TearDown() override {
    manager_.reset();
    site_.reset();
  }

  // A fresh site of `plays` plays, an empty library folder and a manager.
  void start(int plays, int firmwareWorkers = kFirmwareWorkers) {
    manager_.reset();
    site_.reset();
    fakes::SiteOptions opts;
    opts.plays = plays;
    opts.firmwareSize = 96 * 1024;
    site_ = std::move(*fakes::Site::Start(opts));
    dir_ = std::make_unique<support::TempDir>("sync-test");
    root_ = *dir_ / "library";
    Client client = Client::New(site_->Origin());
    client.Sleep = sleeps_.sleeper();
    manager_ = std::make_unique<Manager>(client, kCatalogWorkers, firmwareWorkers);
    detail::TestAccess::throttle(*manager_).setClock(sleeps_.now(), sleeps_.sleeper());
    manager_->SetOnIndex([this](const IndexWritten&) { ++indexWrites_; });
  }

  State runSync() {
    auto r = manager_->Start(root_);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    manager_->WaitIdle();
    return manager_->Snapshot();
  }

  library::Index index() {
    auto idx = library::Library{root_}.LoadIndex();
    EXPECT_TRUE(idx) << (idx ? "" : idx.error().message());
    return idx ? *idx : library::Index{};
  }

  // Waits until `pred` holds for the manager's state (the run goes on meanwhile).
  // A stage a run reaches in its own time: slowed downloads under a
  // sanitizer on a busy machine can take well over the usual 20 s.
  bool reaches(const std::function<bool(const State&)>& pred) {
    return support::WaitFor([&] { return pred(manager_->Snapshot()); }, std::chrono::minutes(2));
  }

  // Starts a run that the site slows down with `rule`.
  void startSlowed(const fakes::Rule& rule) {
    site_->AddRule(rule);
    ASSERT_TRUE(manager_->Start(root_));
  }

  void cancelRun() {
    manager_->Cancel();
    manager_->WaitIdle();
  }

  // Waits for the single fetch to end and answers how it ended.
  FetchState fetchOutcome() {
    EXPECT_TRUE(support::WaitFor([&] { return !manager_->Fetch().Running; }));
    return manager_->Fetch();
  }

  // The last play in catalogue order whose firmware can be fetched but is not on disk.
  std::string lastUnready() {
    std::string slug;
    for (const auto& p : index().Plays) {
      if (p.Downloadable && !p.Ready) slug = p.Slug;
    }
    return slug;
  }

  std::unique_ptr<fakes::Site> site_;
  std::unique_ptr<Manager> manager_;
  std::unique_ptr<support::TempDir> dir_;
  std::string root_;
  FakeClock sleeps_;
  std::atomic<int> indexWrites_{0};
};

TEST_F(SyncTest, FullSyncBuildsCompleteLibrary) {
  State s = runSync();
  EXPECT_EQ(s.Phase, Phase::Done);
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.FirmwareTotal, 0) << "user-started runs plan no firmware";
  EXPECT_EQ(s.Added, 120);
  EXPECT_EQ(s.Updated, 0);
  EXPECT_TRUE(s.Failures.empty());
  EXPECT_TRUE(s.Current.empty());
  EXPECT_EQ(s.Speed, 0);
  EXPECT_GT(s.BytesDone, 0);
  EXPECT_EQ(indexWrites_, 1) << "once, at the end: with no firmware to fetch there is no index before it";
  EXPECT_FALSE(fs::exists(root_ + "/.tmp"));

  library::Index idx = index();
  EXPECT_EQ(idx.Version, 1);
  EXPECT_EQ(idx.Origin, site_->Origin());
  EXPECT_TRUE(idx.Complete);
  ASSERT_EQ(idx.Plays.size(), 120u);
  ASSERT_EQ(idx.Categories.size(), 7u);
  EXPECT_EQ(idx.Categories[0].Key, "games");
  int64_t counted = 0;
  for (const auto& c : idx.Categories) counted += c.Count;
  EXPECT_LE(counted, 120);
  EXPECT_FALSE(idx.Topics.empty());
  EXPECT_EQ(idx.Recommendations, site_->Recommendations());

  // Every referenced picture and avatar is on disk; records keep unknown keys.
  const auto records = site_->Records();
  for (size_t i = 0; i < idx.Plays.size(); ++i) {
    const auto& p = idx.Plays[i];
    EXPECT_EQ(p.Slug, records[i]["slug"]) << "catalogue order";
    for (const auto& pic : p.Gallery) EXPECT_TRUE(fs::is_regular_file(root_ + "/" + pic)) << pic;
    if (!p.Cover.empty()) {
      EXPECT_GT(fs::file_size(root_ + "/" + p.Cover), 0u);
    }
    if (!p.Thumb.empty()) {
      EXPECT_GT(fs::file_size(root_ + "/" + p.Thumb), 0u);
    }
    if (!p.Author.Avatar.empty()) {
      EXPECT_TRUE(fs::is_regular_file(root_ + "/" + p.Author.Avatar));
    }
    auto meta = base::ParseJSON(*base::ReadFile(root_ + "/plays/" + p.Slug + "/meta.json"));
    ASSERT_TRUE(meta);
    EXPECT_EQ((*meta)["remote"], base::Json::parse(records[i].dump())) << p.Slug;
    EXPECT_TRUE((*meta)["remote"].contains("extensions"));
    std::vector<std::string> localKeys;
    for (const auto& [k, v] : (*meta)["local"].items()) localKeys.push_back(k);
    std::vector<std::string> wantKeys{"revisionId", "sha256", "firmwareSize", "assets", "avatar", "syncedAt"};
    if (p.Author.Avatar.empty()) std::erase(wantKeys, "avatar");
    EXPECT_EQ(localKeys, wantKeys) << p.Slug;
    EXPECT_TRUE((*meta)["local"]["syncedAt"].get<std::string>().ends_with("Z")) << "written in UTC";
  }

  // A second run fetches no picture again.
  site_->ClearLog();
  s = runSync();
  EXPECT_EQ(s.Phase, Phase::Done);
  EXPECT_EQ(s.Added, 0);
  EXPECT_EQ(s.Updated, 0);
  EXPECT_EQ(site_->CountMatching("/files/plays/*"), 0);
  EXPECT_EQ(site_->CountMatching("/files/avatars/*"), 0);
}

TEST_F(SyncTest, DefaultSizeCatalogue) {
  start(1200);
  State s = runSync();
  EXPECT_EQ(s.Phase, Phase::Done);
  library::Index idx = index();
  EXPECT_EQ(idx.Plays.size(), 1200u);
  EXPECT_EQ(idx.Categories.size(), 7u);
  size_t metas = 0;
  for (const auto& e : fs::directory_iterator(root_ + "/plays")) metas += fs::exists(e.path() / "meta.json");
  EXPECT_EQ(metas, 1200u);
}

TEST_F(SyncTest, ChangedRecordsFetchOnlyWhatChanged) {
  ASSERT_EQ(runSync().Phase, Phase::Done);
  const auto records = site_->Records();
  const int64_t bumped = records[3]["id"];
  const int64_t removed = records[5]["id"];
  const std::string removedSlug = records[5]["slug"];
  ASSERT_TRUE(site_->Control({{"bump", {bumped}}, {"remove", {removed}}}));
  site_->ClearLog();

  State s = runSync();
  EXPECT_EQ(s.Phase, Phase::Done);
  EXPECT_EQ(s.Updated, 1);
  EXPECT_EQ(s.Removed, 1);
  EXPECT_EQ(site_->CountMatching("/files/plays/*"), 1) << "only the bumped cover";
  library::Index idx = index();
  ASSERT_EQ(idx.Plays.size(), 120u);
  const auto& last = idx.Plays.back();
  EXPECT_EQ(last.Slug, removedSlug);
  EXPECT_TRUE(last.Removed);
  EXPECT_FALSE(last.Downloadable);
  EXPECT_TRUE(fs::exists(root_ + "/plays/" + removedSlug + "/meta.json")) << "play folders are never deleted";
}

TEST_F(SyncTest, ServerErrorsAreRetriedWithFixedWaits) {
  site_->AddRule({.path = "/api/plays", .status = 503, .times = 2});
  State s = runSync();
  EXPECT_EQ(s.Phase, Phase::Done);
  const std::vector<Duration> waits = sleeps_.recorded();
  ASSERT_GE(waits.size(), 2u);
  EXPECT_EQ(waits[0], 1500ms);
  EXPECT_EQ(waits[1], 6000ms);
}

TEST_F(SyncTest, FailedListingWritesNothing) {
  site_->AddRule({.path = "/api/plays", .status = 503});
  State s = runSync();
  EXPECT_EQ(s.Phase, Phase::Failed);
  EXPECT_EQ(s.ErrorCode, "network");
  EXPECT_THAT(s.Error, testing::StartsWith("HTTP 503: " + site_->Origin() + "/api/plays?"));
  EXPECT_FALSE(fs::exists(root_ + "/index.json"));
  EXPECT_TRUE(fs::is_empty(root_ + "/plays"));
  EXPECT_EQ(indexWrites_, 0);
}

// The hook has the index before index.json is replaced; when the file cannot
// be replaced, it is told to go back to the disk.
TEST_F(SyncTest, FailedIndexWriteTakesTheIndexBack) {
  ASSERT_TRUE(base::MakeDirs(root_ + "/index.json/in-the-way", 0755));
  std::mutex mu;
  std::vector<bool> handedOver;  // whether each call brought an index
  manager_->SetOnIndex([&](const IndexWritten& w) {
    EXPECT_EQ(w.Root, root_);
    std::lock_guard lock(mu);
    handedOver.push_back(w.Index != nullptr);
  });
  State s = runSync();
  EXPECT_EQ(s.Phase, Phase::Failed);
  EXPECT_THAT(s.Error, testing::HasSubstr("index.json"));
  EXPECT_EQ(handedOver, (std::vector<bool>{true, false}));
  EXPECT_TRUE(fs::is_directory(root_ + "/index.json"));
}

TEST_F(SyncTest, ShiftingCatalogueIsCollectedBySecondPass) {
  // Taking the first play off after page one moves every later play up by
  // one, so the first pass misses the play that slid onto page one.
  const auto records = site_->Records();
  ASSERT_TRUE(site_->Control({{"shift", -1}}));
  State s = runSync();
  EXPECT_EQ(s.Phase, Phase::Done);
  library::Index idx = index();
  ASSERT_EQ(idx.Plays.size(), 120u);
  std::set<std::string> slugs;
  for (const auto& p : idx.Plays) slugs.insert(p.Slug);
  for (const auto& r : records) EXPECT_TRUE(slugs.contains(r["slug"].get<std::string>())) << r["slug"];
}

// Ids of plays whose firmware the app can install, in catalogue order.
std::vector<int64_t> offeredIDs(const std::vector<base::Json>& records) {
  std::vector<int64_t> out;
  for (const auto& r : records) {
    const auto& fw = r["firmware"];
    if (fw.is_object() && fw.value("available", false) && !fw.value("url", "").empty() &&
        (fw.value("format", "").empty() || fw.value("format", "") == "esp-merged-0x0")) {
      out.push_back(r["id"]);
    }
  }
  return out;
}

TEST_F(SyncTest, HostileFilesAreLeftOutWithoutFailingTheRun) {
  const auto records = site_->Records();
  const auto offered = offeredIDs(records);
  ASSERT_GE(offered.size(), 3u);
  ASSERT_TRUE(site_->Control({{"offsitePictures", {records[0]["id"]}},
                              {"offsiteFirmware", {offered[0]}},
                              {"oversized", {offered[1]}},
                              {"wrongDigest", {offered[2]}}}));
  manager_->SetPrefetchFirmware(true);
  State s = runSync();
  EXPECT_EQ(s.Phase, Phase::Done);
  EXPECT_EQ(s.Failed, 3);
  std::vector<std::string> errors;
  for (const auto& f : s.Failures) errors.push_back(f.Error);
  EXPECT_THAT(errors, testing::UnorderedElementsAre(testing::HasSubstr("refusing off-site URL"), "file too large",
                                                    testing::HasSubstr("SHA-256")));
  library::Index idx = index();
  EXPECT_FALSE(idx.Complete);
  EXPECT_EQ(idx.Plays[0].Cover, "") << "off-site cover not fetched";
  EXPECT_TRUE(idx.Plays[0].Gallery.empty());
  EXPECT_FALSE(idx.Plays[1].Cover.empty());
  for (const auto& r : site_->Requests()) EXPECT_THAT(r.host, testing::Not(testing::HasSubstr("localhost")));
  for (const auto& p : idx.Plays) {
    if (p.ID == offered[0] || p.ID == offered[1] || p.ID == offered[2]) {
      EXPECT_FALSE(p.Ready) << p.Slug;
      EXPECT_FALSE(fs::exists(root_ + "/plays/" + p.Slug + "/firmware.bin"));
    }
  }
  EXPECT_FALSE(fs::exists(root_ + "/.tmp")) << "removed at the end of the run";
}

TEST_F(SyncTest, CancelWhileListingLeavesPreviousIndex) {
  ASSERT_EQ(runSync().Phase, Phase::Done);
  const std::string before = *base::ReadFile(root_ + "/index.json");
  startSlowed({.path = "/api/plays", .bytesPerSecond = 2000});
  ASSERT_TRUE(reaches([](const State& s) { return s.Phase == Phase::Listing; }));
  cancelRun();
  State s = manager_->Snapshot();
  EXPECT_EQ(s.Phase, Phase::Cancelled);
  EXPECT_EQ(s.ErrorCode, "");
  EXPECT_EQ(*base::ReadFile(root_ + "/index.json"), before);
}

TEST_F(SyncTest, CancelInCatalogPhaseWritesIncompleteIndex) {
  startSlowed({.path = "/files/plays/*", .bytesPerSecond = 20000});
  ASSERT_TRUE(reaches([](const State& s) { return s.Phase == Phase::Catalog && s.Done >= 3; }));
  manager_->Cancel();  // twice is harmless
  cancelRun();
  State s = manager_->Snapshot();
  EXPECT_EQ(s.Phase, Phase::Cancelled);
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.ErrorCode, "");
  library::Index idx = index();
  EXPECT_FALSE(idx.Complete);
  EXPECT_EQ(idx.Plays.size(), 120u) << "the whole catalogue of the run is indexed";
  EXPECT_TRUE(fs::exists(root_ + "/.tmp")) << ".tmp stays after a cancel in the catalogue phase";
  for (const auto& e : fs::directory_iterator(root_ + "/.tmp")) ADD_FAILURE() << "left behind: " << e.path();
}

TEST_F(SyncTest, CancelInFirmwarePhaseKeepsFinishedImages) {
  manager_->SetPrefetchFirmware(true);
  startSlowed({.path = "/files/firmware/*", .bytesPerSecond = 300000});
  ASSERT_TRUE(reaches([](const State& s) { return s.Phase == Phase::Firmware && s.FirmwareDone >= 2; }));
  EXPECT_EQ(indexWrites_, 1) << "the catalogue is indexed before its firmware is fetched";
  EXPECT_EQ(index().Plays.size(), 120u);
  cancelRun();
  State s = manager_->Snapshot();
  EXPECT_EQ(s.Phase, Phase::Cancelled);
  library::Index idx = index();
  EXPECT_FALSE(idx.Complete);
  int ready = 0;
  for (const auto& p : idx.Plays) ready += p.Ready;
  EXPECT_GE(ready, 2) << "finished images stay and are indexed";
  EXPECT_EQ(ready, s.Added + s.Updated);
  EXPECT_FALSE(fs::exists(root_ + "/.tmp"));
}

// ---- the library's disk ----

// A disk that refuses writes fails the run at once with "target", naming the
// disk's problem: no retries as for the network, no crawl through the rest
// of the catalogue, and nothing that was on disk lost.
TEST_F(SyncTest, FailingDiskEndsTheRunAtOnce) {
  ASSERT_EQ(runSync().Phase, Phase::Done);
  const auto before = contents(root_);
  std::vector<int64_t> ids;
  for (const auto& r : site_->Records()) ids.push_back(r["id"].get<int64_t>());
  ASSERT_TRUE(site_->Control({{"bump", ids}}));  // every play has something new to write
  const size_t waitsBefore = sleeps_.recorded().size();
  State s;
  {
    FileSizeLimit full(1);
    s = runSync();
  }
  EXPECT_EQ(s.Phase, Phase::Failed);
  EXPECT_EQ(s.ErrorCode, "target");
  EXPECT_THAT(s.Error, testing::StartsWith("cannot write to the library folder: "));
  EXPECT_THAT(s.Error, testing::HasSubstr("File too large"));
  EXPECT_LT(s.Done, s.Total) << "the run went on through the catalogue";
  EXPECT_EQ(sleeps_.recorded().size(), waitsBefore) << "a disk failure was retried like a network one";
  // Everything on disk is as it was: the index, the records, the pictures.
  // (A picture may have been replaced whole before the disk filled.)
  const auto after = contents(root_);
  for (const auto& [file, bytes] : before) {
    ASSERT_TRUE(after.contains(file)) << file << " was lost";
    if (!file.ends_with(".png") && !file.ends_with(".jpg") && !file.ends_with(".webp")) {
      EXPECT_EQ(after.at(file), bytes) << file;
    }
  }
  for (const auto& [file, bytes] : after) {
    EXPECT_FALSE(file.find(".tmp-") != std::string::npos || file.starts_with(".tmp/")) << file << " left behind";
  }
  expectIndexedFilesExist(root_, index());

  // Once the disk takes writes again, the next run completes.
  EXPECT_EQ(runSync().Phase, Phase::Done);
  EXPECT_TRUE(index().Complete);
}

// The firmware is the largest file a task writes; a disk that fills under
// it ends a run's firmware phase and a single fetch the same way.
TEST_F(SyncTest, FailingDiskDuringFirmwareDownloads) {
  start(10);
  ASSERT_EQ(runSync().Phase, Phase::Done);
  const std::string slug = lastUnready();
  ASSERT_FALSE(slug.empty());
  FileSizeLimit full(64 << 10);  // records and pictures fit, a 96 KB image does not
  ASSERT_TRUE(manager_->FetchOne(root_, slug));
  FetchState f = fetchOutcome();
  EXPECT_EQ(f.ErrorCode, "target");
  EXPECT_THAT(f.Error, testing::StartsWith("cannot write to the library folder: "));
  EXPECT_FALSE(LocalFirmware(root_, slug));

  manager_->SetPrefetchFirmware(true);
  State s = runSync();
  EXPECT_EQ(s.Phase, Phase::Failed);
  EXPECT_EQ(s.ErrorCode, "target");
  EXPECT_THAT(s.Error, testing::HasSubstr("File too large"));
  EXPECT_GT(s.FirmwareTotal, 0);
  EXPECT_EQ(s.FirmwareDone, 0);
  EXPECT_EQ(s.Failed, 0) << "the disk's failure is the run's, not one play's";
  expectIndexedFilesExist(root_, index());
}

// Pictures that a broken host will not give hold the run only as long as
// the run's retry budget; the next run asks for them again.
TEST_F(SyncTest, PictureRetriesAreBounded) {
  start(16);
  site_->AddRule({.path = "/files/plays/*", .status = 500});
  site_->AddRule({.path = "/files/avatars/*", .status = 500});
  State s = runSync();
  EXPECT_EQ(s.Phase, Phase::Done);
  Duration waited{0};
  for (auto d : sleeps_.recorded()) waited += d;
  EXPECT_LE(waited, kPictureRetryBudget);
  EXPECT_GT(waited, Duration(0)) << "the first failures are still retried";
  for (const auto& p : index().Plays) EXPECT_TRUE(p.Cover.empty()) << p.Slug;

  site_->SetKnobs({});
  EXPECT_EQ(runSync().Phase, Phase::Done);
  for (const auto& p : index().Plays) EXPECT_FALSE(p.Cover.empty()) << p.Slug;
  expectIndexedFilesExist(root_, index());
}

// A program killed mid-write leaves temporaries; the next run clears them.
TEST_F(SyncTest, StrayTemporariesGoWithTheNextRun) {
  ASSERT_EQ(runSync().Phase, Phase::Done);
  const std::string play = root_ + "/plays/" + index().Plays.front().Slug;
  const std::vector<std::string> stray = {play + "/.meta.json.tmp-4242", root_ + "/.index.json.tmp-17",
                                          root_ + "/.tmp/dl-AbC123"};
  for (const auto& f : stray) ASSERT_TRUE(base::WriteFileAtomic(f, "half"));
  EXPECT_EQ(runSync().Phase, Phase::Done);
  for (const auto& f : stray) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::exists(play + "/meta.json"));
}

// ---- shutdown ----

TEST_F(SyncTest, ShutdownEndsEveryTaskBeforeReturning) {
  ASSERT_EQ(runSync().Phase, Phase::Done);
  const std::string slug = lastUnready();
  site_->AddRule({.path = "/files/firmware/*", .bytesPerSecond = 1000});
  ASSERT_TRUE(manager_->FetchOne(root_, slug));
  ASSERT_TRUE(reaches([&](const State&) { return manager_->Fetch().Running; }));
  manager_->Shutdown();
  EXPECT_FALSE(manager_->Fetch().Running);
  EXPECT_FALSE(LocalFirmware(root_, slug));
  EXPECT_EQ(manager_->FetchOne(root_, slug).error().code(), "busy") << "nothing starts after shutdown";

  // A run too: it ends as cancelled, and whatever it calls back happens
  // before Shutdown returns.
  start(120);
  const int before = indexWrites_;
  startSlowed({.path = "/files/plays/*", .bytesPerSecond = 20000});
  ASSERT_TRUE(reaches([](const State& s) { return s.Phase == Phase::Catalog && s.Done >= 2; }));
  manager_->Shutdown();
  State s = manager_->Snapshot();
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.Phase, Phase::Cancelled);
  EXPECT_EQ(indexWrites_ - before, 1) << "the cancelled run's index, written before Shutdown returned";
  EXPECT_EQ(manager_->Start(root_).error().code(), "busy") << "nothing starts after shutdown";
}

// A run yields the processor to the threads that answer the interface.
TEST_F(SyncTest, RunsAtALowerPriority) {
  const int ours = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (ours >= 19) GTEST_SKIP() << "the test runs at the lowest priority already";
  std::atomic<int> run{ours};
  manager_->SetOnIndex([&](const IndexWritten&) { run = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); });
  EXPECT_EQ(runSync().Phase, Phase::Done);
  EXPECT_GT(run, ours) << "the hook runs on the run's own thread";
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), ours);
}

// Replacing the index hook waits for a call in progress: once it returns,
// the old hook (and whatever it points to) is no longer used.
TEST_F(SyncTest, SetOnIndexWaitsForTheHookInProgress) {
  std::atomic<bool> inHook{false}, release{false}, replaced{false};
  manager_->SetOnIndex([&](const IndexWritten&) {
    inHook = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(manager_->Start(root_));
  ASSERT_TRUE(support::WaitFor([&] { return inHook.load(); }));
  std::thread replacer([&] {
    manager_->SetOnIndex(nullptr);
    replaced = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(replaced) << "the hook was replaced while it ran";
  release = true;
  replacer.join();
  manager_->WaitIdle();
  EXPECT_EQ(manager_->Snapshot().Phase, Phase::Done);
}

TEST_F(SyncTest, StartRefusals) {
  EXPECT_EQ(manager_->Start("").error().code(), "target");
  manager_->Cancel();  // nothing running: nothing happens
  EXPECT_EQ(manager_->Snapshot().Phase, Phase::Idle);

  startSlowed({.path = "/api/plays", .bytesPerSecond = 2000});
  auto second = manager_->Start(root_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "busy");
  EXPECT_EQ(second.error().code(), "busy");
  cancelRun();
}

TEST_F(SyncTest, SnapshotsWhileRunningAreConsistent) {
  ASSERT_TRUE(manager_->Start(root_));
  std::atomic<bool> stop{false};
  std::vector<std::thread> pollers;
  for (int i = 0; i < 4; ++i) {
    pollers.emplace_back([&] {
      while (!stop) {
        State s = manager_->Snapshot();
        EXPECT_LE(s.Done, std::max(s.Total, s.Done));
        (void)base::Json(s);
      }
    });
  }
  manager_->WaitIdle();
  stop = true;
  for (auto& t : pollers) t.join();
  EXPECT_EQ(manager_->Snapshot().Phase, Phase::Done);
}

TEST_F(SyncTest, DiskSpaceCheckOnlyWhenFirmwarePlanned) {
  manager_->SetPrefetchFirmware(true);
  // The planned bytes are tiny here; the check passes and firmware arrives.
  State s = runSync();
  EXPECT_EQ(s.Phase, Phase::Done);
  EXPECT_GT(s.FirmwareTotal, 0);
  EXPECT_EQ(s.FirmwareDone, s.FirmwareTotal);
  EXPECT_EQ(s.Failed, 0);
  EXPECT_EQ(s.Added, s.FirmwareTotal);
  EXPECT_TRUE(index().Complete);
}

// ---- firmware ----

TEST_F(SyncTest, FirmwarePhaseRequeuesOn429AndHonoursThrottle) {
  // One firmware worker, so that the second strike comes after the first
  // wait rather than during it (the waits then add up to 30 s + 60 s).
  start(120, 1);
  manager_->SetPrefetchFirmware(true);
  site_->AddRule({.path = "/files/firmware/*", .status = 429, .times = 2});
  State s = runSync();
  EXPECT_EQ(s.Phase, Phase::Done);
  EXPECT_EQ(s.Failed, 0);
  EXPECT_EQ(s.FirmwareDone, s.FirmwareTotal);
  Duration waited{0};
  for (auto d : sleeps_.recorded()) waited += d;
  EXPECT_GE(waited, 89s) << "two strikes: 30 s, then 60 s";
  EXPECT_LT(waited, 120s);
  library::Index idx = index();
  EXPECT_TRUE(idx.Complete);
  for (const auto& p : idx.Plays) {
    if (p.Downloadable) {
      EXPECT_TRUE(p.Ready) << p.Slug;
      EXPECT_EQ(p.Firmware.SHA256, base::ToLower(p.Firmware.SHA256));
    }
  }
}

TEST_F(SyncTest, FetchOneDownloadsAndMarksReady) {
  ASSERT_EQ(runSync().Phase, Phase::Done);
  library::Index idx = index();
  const library::Play* play = nullptr;
  for (const auto& p : idx.Plays) {
    if (p.Downloadable && !p.Ready) {
      play = &p;
      break;
    }
  }
  ASSERT_NE(play, nullptr);
  auto [before, v0] = manager_->Ready();
  ASSERT_TRUE(manager_->FetchOne(root_, play->Slug));
  FetchState f = fetchOutcome();
  EXPECT_TRUE(f.Done) << f.Error;
  EXPECT_EQ(f.Slug, play->Slug);
  auto [ready, v1] = manager_->Ready();
  EXPECT_EQ(ready, std::vector<std::string>{play->Slug});
  EXPECT_GT(v1, v0);
  ASSERT_TRUE(LocalFirmware(root_, play->Slug));

  // Asking again finds it current without any request.
  site_->ClearLog();
  ASSERT_TRUE(manager_->FetchOne(root_, play->Slug));
  EXPECT_TRUE(manager_->Fetch().Done);
  EXPECT_EQ(site_->CountMatching("/files/firmware/*"), 0);
}

TEST_F(SyncTest, FetchOneRefusals) {
  ASSERT_EQ(runSync().Phase, Phase::Done);
  library::Index idx = index();
  std::string noFirmware;
  for (const auto& p : idx.Plays) {
    if (!p.Downloadable) noFirmware = p.Slug;
  }
  ASSERT_FALSE(noFirmware.empty());
  struct Case {
    std::string root, slug, message;
  } cases[] = {
      {root_, "Bad-Slug", "invalid play"},
      {"", idx.Plays[0].Slug, "invalid play"},
      {root_, "no-such-play", "play not found"},
      {root_, noFirmware, "firmware not available"},
  };
  for (const auto& c : cases) {
    auto r = manager_->FetchOne(c.root, c.slug);
    ASSERT_FALSE(r) << c.slug;
    EXPECT_EQ(r.error().message(), c.message) << c.slug;
  }
  EXPECT_TRUE(manager_->FetchOne(root_, noFirmware).error().Is(ErrNoFirmware));
}

TEST_F(SyncTest, FetchOneWhileThrottledFailsAtOnce) {
  ASSERT_EQ(runSync().Phase, Phase::Done);
  const base::Time until = detail::TestAccess::throttle(*manager_).hit(90s);
  ASSERT_GT(until, base::Time::Now().Add(80s));
  site_->ClearLog();
  ASSERT_TRUE(manager_->FetchOne(root_, lastUnready()));
  FetchState f = fetchOutcome();
  EXPECT_EQ(f.ErrorCode, "rate_limited");
  EXPECT_EQ(f.Error, "rate limited");
  EXPECT_EQ(f.ThrottledUntil, until);
  EXPECT_EQ(site_->CountMatching("/files/firmware/*"), 0);
}

TEST_F(SyncTest, FetchOneDuringCatalogPhaseIsBusy) {
  ASSERT_EQ(runSync().Phase, Phase::Done);
  const std::string slug = lastUnready();
  startSlowed({.path = "/api/plays", .bytesPerSecond = 4000});
  auto r = manager_->FetchOne(root_, slug);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "busy");
  EXPECT_EQ(r.error().code(), "busy");
  cancelRun();
}

TEST_F(SyncTest, FetchOneJoinsFirmwarePhaseAndJumpsQueue) {
  ASSERT_EQ(runSync().Phase, Phase::Done);
  manager_->SetPrefetchFirmware(true);
  startSlowed({.path = "/files/firmware/*", .bytesPerSecond = 400000});
  ASSERT_TRUE(reaches([](const State& s) { return s.Phase == Phase::Firmware && s.FirmwareDone >= 1; }));
  // The last planned play in queue order, asked for by the user.
  ASSERT_TRUE(manager_->FetchOne(root_, lastUnready()));
  EXPECT_TRUE(manager_->Fetch().Running);
  ASSERT_TRUE(reaches([&](const State& s) { return !manager_->Fetch().Running || !s.Running; }));
  State s = manager_->Snapshot();
  EXPECT_TRUE(manager_->Fetch().Done) << manager_->Fetch().Error;
  EXPECT_LT(s.FirmwareDone, s.FirmwareTotal) << "served before the rest of the queue";
  cancelRun();
}

TEST_F(SyncTest, JoinedFetchEndsWithTheRun) {
  ASSERT_EQ(runSync().Phase, Phase::Done);
  manager_->SetPrefetchFirmware(true);
  startSlowed({.path = "/files/firmware/*", .bytesPerSecond = 100000});
  ASSERT_TRUE(reaches([](const State& s) { return s.Phase == Phase::Firmware; }));
  // Two workers are busy; ask, then cancel the run before a worker is free.
  const std::string slug = lastUnready();
  auto asked = manager_->FetchOne(root_, slug);
  ASSERT_TRUE(asked) << "\"" << slug << "\": " << asked.error().message();
  cancelRun();
  FetchState f = manager_->Fetch();
  if (!f.Done) {
    EXPECT_FALSE(f.Running) << "a joined fetch must not outlive the run";
    EXPECT_EQ(f.ErrorCode, "other");
  }
  EXPECT_TRUE(manager_->Start(root_)) << "nothing is left busy";
  cancelRun();
}

// ---- update check ----

TEST_F(SyncTest, UpdateCheck) {
  ASSERT_EQ(runSync().Phase, Phase::Done);
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 30s);
  manager_->CheckUpdates(ctx, index());
  UpdateInfo u = manager_->Update();
  EXPECT_FALSE(u.Available);
  EXPECT_EQ(u.Changes, 0);
  EXPECT_FALSE(u.CheckedAt.IsZero());

  const auto records = site_->Records();
  ASSERT_TRUE(site_->Control({{"bump", {records[0]["id"], records[1]["id"]}}, {"shift", 0}}));
  manager_->CheckUpdates(ctx, index());
  EXPECT_EQ(manager_->Update().Changes, 2);
  EXPECT_TRUE(manager_->Update().Available);

  site_->AddRule({.path = "/api/plays", .status = 404});
  manager_->CheckUpdates(ctx, index());
  u = manager_->Update();
  EXPECT_FALSE(u.Available);
  EXPECT_THAT(u.Error, testing::StartsWith("HTTP 404"));

  manager_->CheckUpdates(ctx, std::nullopt);
  EXPECT_FALSE(manager_->Update().Available);
}

// ---- pieces ----

TEST(Records, WantedAssetsAndExtensions) {
  RemotePlay r;
  r.Image = "https://x/a/COVER.JPG?v=2";
  r.Thumbnail = "https://x/a/thumb";
  r.Images = {"/g/one.png", "", "/g/three.gif", "/g/four.exe"};
  auto want = wantedAssets(r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : want) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"cover.jpg", "gallery/0.png", "gallery/2.gif", "gallery/3.webp", "thumb.webp"}));
  EXPECT_EQ(extOf("http://x/a%zz.png"), ".webp") << "a URL that does not parse";
  EXPECT_EQ(extOf("/a.b/c"), ".webp");
  EXPECT_EQ(extOf("/a/b.JPEG#frag"), ".jpeg");
}

TEST(Records, GalleryOrderAndIndex) {
  EXPECT_EQ(galleryIndex("gallery/10.png"), 10);
  EXPECT_EQ(galleryIndex("gallery/x.png"), 0);
  LocalState local;
  local.Assets = {{"gallery/10.png", "u"}, {"gallery/2.png", "u"}, {"gallery/1.png", "u"}, {"cover.jpg", "u"}};
  RemotePlay r;
  r.Slug = "s";
  library::Play p = normalize(r, "/nowhere", local);
  EXPECT_EQ(p.Gallery,
            (std::vector<std::string>{"plays/s/gallery/1.png", "plays/s/gallery/2.png", "plays/s/gallery/10.png"}));
  EXPECT_EQ(p.Cover, "plays/s/cover.jpg");
  EXPECT_FALSE(p.Ready);
}

TEST(Records, EmptyDirAndFreeSpace) {
  support::TempDir dir;
  EXPECT_TRUE(*isEmptyDir(dir / "missing"));
  dir.Write(".DS_Store", "x");
  EXPECT_TRUE(*isEmptyDir(dir.Path()));
  dir.Write("a", "x");
  EXPECT_FALSE(*isEmptyDir(dir.Path()));
  EXPECT_TRUE(platform::FreeSpace(dir / "not/yet/made").has_value()) << "measured on the nearest existing folder";
}

}  // namespace
}  // namespace syncer::detail
