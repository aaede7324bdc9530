// The batch download against the fake community site over real loopback
// HTTP, in a library synced without firmware.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/digest.h"
#include "base/fs.h"
#include "base/strings.h"
#include "fakes/site.h"
#include "support/sync_clock.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "syncer/internal.h"
#include "syncer/manager.h"

namespace syncer::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test its own site, a manager and a library synced once, so the plays have their
// records but no images yet. Waits run on clock_ instead of real time. The site is declared before
// the manager and therefore outlives it when the members are destroyed.
class BatchTest : public testing::Test {
 protected:
  void SetUp() override {
    // An image of 96 * 1024 = 98,304 bytes takes about 49 seconds at the 2000 bytes per second
    // some tests set, which leaves ample time to act while it is still arriving.
    auto site = fakes::Site::Start({.plays = 80, .firmwareSize = 96 * 1024});
    ASSERT_TRUE(site) << site.error().message();
    site_ = std::move(*site);
    Client client = Client::New(site_->Origin());
    client.Sleep = clock_.sleeper();
    manager_ = std::make_unique<Manager>(client, kCatalogWorkers, kFirmwareWorkers);
    // The throttle keeps its own clock and sleeper, apart from the client's; without this line its
    // waits would take real time.
    detail::TestAccess::throttle(*manager_).setClock(clock_.now(), clock_.sleeper());
    sync();
    auto idx = library::Library{root_}.LoadIndex();
    ASSERT_TRUE(idx) << idx.error().message();
    for (const auto& p : idx->Plays) {
      if (p.Downloadable) {
        offered_.push_back(p.Slug);
      } else {
        noFirmware_ = p.Slug;
      }
    }
    // The longest slice used is plays(2, 50), which reaches offered_[51] and so needs 52 entries.
    ASSERT_GE(offered_.size(), 52u);
    ASSERT_FALSE(noFirmware_.empty());
  }

  // Also called again after the site's data was changed, to bring the records in the library up to
  // date. It waits until the manager is idle, since a batch is refused while a sync runs.
  void sync() {
    ASSERT_TRUE(manager_->Start(root_));
    manager_->WaitIdle();
    ASSERT_EQ(manager_->Snapshot().Phase, Phase::Done);
  }

  // offered_[from], ... offered_[from + n - 1]
  std::vector<std::string> plays(size_t from, size_t n) const {
    // The range is not checked: from + n must not exceed the size of offered_.
    return {offered_.begin() + static_cast<std::ptrdiff_t>(from),
            offered_.begin() + static_cast<std::ptrdiff_t>(from + n)};
  }

  // Downloads one play's image through a single fetch.
  void fetchOne(const std::string& slug) {
    ASSERT_TRUE(manager_->FetchOne(root_, slug));
    // FetchOne returns while the download is still going, and StartBatch would answer "busy" until
    // it has ended.
    ASSERT_TRUE(support::WaitFor([&] { return !manager_->Fetch().Running; }));
    ASSERT_TRUE(manager_->Fetch().Done) << manager_->Fetch().Error;
  }

  // Running is cleared under the same lock that sets EndedAt and empties Current and
  // ThrottledUntil, so once it reads false the rest of the record is final. The record stays
  // readable until the next batch replaces it.
  BatchState finished() {
    EXPECT_TRUE(support::WaitFor([&] { return !manager_->Batch().Running; }));
    return manager_->Batch();
  }

  // The site's record of a play as its meta.json keeps it.
  RemotePlay record(const std::string& slug) {
    // Read from disk on each call, so the result follows the latest sync and not the site's
    // present state.
    auto meta = readMeta(root_, slug);
    EXPECT_TRUE(meta && meta->Remote) << slug;
    auto r = decodeRemotePlay(meta && meta->Remote ? *meta->Remote : "null");
    EXPECT_TRUE(r && r->Firmware) << slug;
    return r ? *r : RemotePlay{};
  }

  // The play's firmware.bin has the size and SHA-256 its record lists, and
  // its meta.json records them.
  void expectImage(const std::string& slug) {
    const RemotePlay r = record(slug);
    ASSERT_TRUE(r.Firmware);
    auto bytes = base::ReadFile(library::Library{root_}.FirmwarePath(slug));
    ASSERT_TRUE(bytes) << slug;
    EXPECT_EQ(static_cast<int64_t>(bytes->size()), r.Firmware->Size) << slug;
    // The listed digest is lowered first, so its letter case in the record does not matter.
    EXPECT_EQ(base::HexText(base::SHA256(*bytes)), base::ToLower(r.Firmware->SHA256)) << slug;
    auto local = LocalFirmware(root_, slug);
    ASSERT_TRUE(local) << slug;
    EXPECT_EQ(local->first, base::ToLower(r.Firmware->SHA256));
  }

  // Download temporaries still in the library's temporary folder.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    const std::string tmp = library::Library{root_}.TempDir();
    // The folder may be absent, and directory_iterator throws on a path that does not exist.
    if (fs::exists(tmp)) {
      for (const auto& e : fs::directory_iterator(tmp)) out.push_back(e.path());
    }
    return out;
  }

  // Looks at the file alone; expectImage also checks its content and what meta.json says of it.
  bool hasImage(const std::string& slug) const { return fs::exists(library::Library{root_}.FirmwarePath(slug)); }

  // The path the site serves a play's image at.
  std::string imagePath(const std::string& slug) {
    std::string url = record(slug).Firmware->URL;
    // Site rules match on the path, so an absolute URL loses its origin, while one that is already
    // a path is returned as it is.
    if (url.starts_with(site_->Origin())) url.erase(0, site_->Origin().size());
    return url;
  }

  support::TempDir dir_{"batch-test"};
  const std::string root_ = dir_ / "library";
  std::unique_ptr<fakes::Site> site_;
  std::unique_ptr<Manager> manager_;
  FakeClock clock_;
  std::vector<std::string> offered_;  // plays with installable firmware, catalogue order
  std::string noFirmware_;
};

TEST_F(BatchTest, QueuedPlaysAreDownloadedAndCurrentOnesSkipped) {
  const std::vector<std::string> asked = plays(0, 16);
  // The first, a middle and the last play, so that skipping is tried at both ends of the list and
  // within it.
  const std::vector<std::string> current = {asked[0], asked[7], asked[15]};
  for (const auto& slug : current) fetchOne(slug);
  // The single fetches above must not count in the ready list that is compared at the end.
  manager_->ResetReady();
  const int64_t version = manager_->Ready().second;
  site_->ClearLog();

  ASSERT_TRUE(manager_->StartBatch(root_, asked));
  const BatchState b = finished();
  EXPECT_EQ(b.Total, 16);
  EXPECT_EQ(b.Skipped, 3);
  // Done starts at the 3 current plays and rises by the 13 downloaded ones, so it reaches Total
  // although fewer images were fetched.
  EXPECT_EQ(b.Done, 16);
  EXPECT_EQ(b.Failed, 0);
  EXPECT_EQ(b.ErrorCode, "");
  EXPECT_EQ(b.Current, "");
  EXPECT_TRUE(b.ThrottledUntil.IsZero());
  EXPECT_FALSE(b.EndedAt.IsZero());

  for (const auto& slug : asked) expectImage(slug);
  EXPECT_EQ(site_->CountMatching("/files/firmware/*"), 13) << "current images are not fetched again";
  std::vector<std::string> downloaded;
  for (const auto& slug : asked) {
    if (std::find(current.begin(), current.end(), slug) == current.end()) downloaded.push_back(slug);
  }
  std::sort(downloaded.begin(), downloaded.end());
  auto [ready, after] = manager_->Ready();
  // Plays that were already current are counted as done but not marked ready, so they must be
  // missing here.
  EXPECT_EQ(ready, downloaded);
  EXPECT_GT(after, version);
}

TEST_F(BatchTest, PlanningTakesEachPlayOnceAndAtMostForty) {
  struct Case {
    std::string name;
    std::vector<std::string> asked;
    std::vector<std::string> taken;  // in the order asked
  } cases[] = {
      {"the same play three times", {offered_[0], offered_[0], offered_[0]}, {offered_[0]}},
      {"invalid, unknown and firmware-less plays",
       {"Bad-Slug", "../x", "", "no-such-play", noFirmware_, offered_[1]},
       {offered_[1]}},
      {"fifty plays", plays(2, 50), plays(2, 40)},
      {"nothing to take", {"no-such-play"}, {}},
  };
  // The cases share one library, so each takes plays that earlier ones left without an image: 0,
  // then 1, then 2 to 41. An overlap would be counted as skipped and break the zero expected
  // below.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(manager_->StartBatch(root_, c.asked));
    const BatchState b = finished();
    EXPECT_EQ(b.Total, static_cast<int64_t>(c.taken.size()));
    EXPECT_EQ(b.Done, b.Total);
    EXPECT_EQ(b.Skipped, 0);
    EXPECT_FALSE(b.EndedAt.IsZero());
    for (const auto& slug : c.asked) {
      // These names have no play folder, and "../x" would even lead to a path outside it. The play
      // without firmware is not passed over: it must still have no image.
      if (!library::ValidSlug(slug) || slug == "no-such-play") continue;
      const bool taken = std::find(c.taken.begin(), c.taken.end(), slug) != c.taken.end();
      EXPECT_EQ(hasImage(slug), taken) << slug;
      if (taken) expectImage(slug);
    }
  }
}

// Nothing to download: the batch has ended when StartBatch returns.
TEST_F(BatchTest, AllCurrentEndsAtOnce) {
  const std::vector<std::string> asked = plays(0, 2);
  for (const auto& slug : asked) fetchOne(slug);
  site_->ClearLog();
  ASSERT_TRUE(manager_->StartBatch(root_, asked));
  // Read directly instead of through finished(), since waiting would hide a batch that ends late.
  const BatchState b = manager_->Batch();
  EXPECT_FALSE(b.Running);
  EXPECT_EQ(b.Total, 2);
  EXPECT_EQ(b.Done, 2);
  EXPECT_EQ(b.Skipped, 2);
  EXPECT_FALSE(b.EndedAt.IsZero());
  EXPECT_EQ(site_->Requests().size(), 0u);
  // A new sync is refused as busy while a batch counts as running, so its start proves that the
  // flag was never left set.
  EXPECT_TRUE(manager_->Start(root_)) << "nothing is left running";
  manager_->WaitIdle();
}

TEST_F(BatchTest, RateLimitWaitsAndTriesTheSamePlayAgain) {
  // The throttle's waits jump the test clock; the first one notes what the
  // batch showed while it waited.
  std::optional<BatchState> waiting;
  base::Time waitedAt;
  const auto now = clock_.now();
  const auto jump = clock_.sleeper();
  // Runs on the batch's own task. It may ask for Batch() because batchDownload releases its lock
  // before it waits. It captures locals by reference, so the batch must be over before this test
  // returns.
  detail::TestAccess::throttle(*manager_).setClock(now, [&](const base::Ctx& ctx, Duration d) {
    if (!waiting) {
      waiting = manager_->Batch();
      waitedAt = now();
    }
    return jump(ctx, d);
  });
  site_->AddRule({.path = "/files/firmware/*", .status = 429, .retryAfter = "120", .times = 1});
  site_->ClearLog();

  const std::vector<std::string> asked = plays(0, 3);
  ASSERT_TRUE(manager_->StartBatch(root_, asked));
  const BatchState b = finished();
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(waiting->Running);
  EXPECT_EQ(waiting->Current, asked[0]);
  EXPECT_EQ(waiting->Failed, 0);
  const Duration ahead = waiting->ThrottledUntil.Sub(waitedAt);
  // The throttle opens 120 seconds after the refusal; the lower bound leaves room for the moment
  // that passes before the wait begins.
  EXPECT_GT(ahead, 119s);
  EXPECT_LE(ahead, 120s);

  EXPECT_EQ(b.Failed, 0);
  EXPECT_EQ(b.Done, 3);
  EXPECT_TRUE(b.ThrottledUntil.IsZero());
  const auto log = site_->Requests();
  // One refused request, its repetition and one for each of the other two plays.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].status, 429);
  EXPECT_EQ(log[1].path, log[0].path) << "the same play again";
  EXPECT_EQ(log[1].status, 200);
  for (const auto& slug : asked) expectImage(slug);
}

TEST_F(BatchTest, CancelWhileWaitingForTheThrottle) {
  manager_->CancelBatch();  // none runs: nothing happens
  EXPECT_TRUE(manager_->Batch().EndedAt.IsZero());

  // Waits that last until the batch is cancelled.
  std::atomic<bool> inWait{false};
  // Blocks until the context is cancelled, then returns false for an interrupted wait;
  // batchDownload then gives up without a result and runBatch leaves its loop.
  detail::TestAccess::throttle(*manager_).setClock(clock_.now(), [&](const base::Ctx& ctx, Duration) {
    inWait = true;
    ctx->Wait();
    return false;
  });
  // Closes the throttle before the batch starts, so the wait comes ahead of the very first
  // request.
  const base::Time until = detail::TestAccess::throttle(*manager_).hit(90s);
  site_->ClearLog();

  ASSERT_TRUE(manager_->StartBatch(root_, plays(0, 2)));
  // The batch stores ThrottledUntil before it enters the wait, so from here on the values checked
  // below hold still.
  ASSERT_TRUE(support::WaitFor([&] { return inWait.load(); }));
  BatchState b = manager_->Batch();
  EXPECT_TRUE(b.Running);
  EXPECT_EQ(b.ThrottledUntil, until);
  EXPECT_EQ(b.Current, offered_[0]);
  manager_->CancelBatch();
  b = finished();
  EXPECT_FALSE(b.EndedAt.IsZero());
  EXPECT_EQ(b.Current, "");
  EXPECT_TRUE(b.ThrottledUntil.IsZero());
  // The interrupted play is counted neither as done nor as failed.
  EXPECT_EQ(b.Done, 0);
  EXPECT_EQ(b.Failed, 0);
  EXPECT_EQ(site_->Requests().size(), 0u);
}

TEST_F(BatchTest, CancelDuringADownloadKeepsFinishedImagesOnly) {
  const std::vector<std::string> asked = plays(0, 5);
  // Slows the third image only: the first two finish quickly and the cancel lands in the middle of
  // the third.
  site_->AddRule({.path = imagePath(asked[2]), .bytesPerSecond = 2000});
  // BytesDone already holds a value before the batch, so the mark is that value plus the first two
  // sizes; anything above it belongs to the third image.
  const int64_t twoImages =
      manager_->Snapshot().BytesDone + record(asked[0]).Firmware->Size + record(asked[1]).Firmware->Size;

  ASSERT_TRUE(manager_->StartBatch(root_, asked));
  // Part of the third image has arrived.
  ASSERT_TRUE(support::WaitFor([&] { return manager_->Snapshot().BytesDone > twoImages; }));
  ASSERT_EQ(manager_->Batch().Current, asked[2]);
  manager_->CancelBatch();
  const BatchState b = finished();
  EXPECT_EQ(b.Done, 2);
  EXPECT_EQ(b.Failed, 0) << "a cancelled download is not a failure";
  EXPECT_EQ(b.Current, "");

  expectImage(asked[0]);
  expectImage(asked[1]);
  // Covers the interrupted play and the two after it, which must not have been started.
  for (size_t i = 2; i < asked.size(); ++i) EXPECT_FALSE(hasImage(asked[i])) << asked[i];
  EXPECT_FALSE(LocalFirmware(root_, asked[2]));
  // A partial image could be left under another name beside its destination, so the play's folder
  // is searched as well as the library's temporary one.
  for (const auto& e : fs::recursive_directory_iterator(library::Library{root_}.PlayDir(asked[2]))) {
    const std::string name = e.path().filename();
    EXPECT_FALSE(name.starts_with("firmware") || name.find("tmp") != std::string::npos) << e.path();
  }
  EXPECT_THAT(temporaries(), testing::IsEmpty());
}

TEST_F(BatchTest, FailedPlaysAreCountedAndTheBatchGoesOn) {
  const std::vector<std::string> asked = plays(0, 4);
  // The site's controls pick plays by ID, while the rest of the test names them by slug.
  const auto id = [&](const std::string& slug) { return record(slug).ID; };
  ASSERT_TRUE(site_->Control({{"wrongDigest", {id(asked[1])}}, {"offsiteFirmware", {id(asked[2])}}}));
  sync();  // the records now list what the site serves

  ASSERT_TRUE(manager_->StartBatch(root_, asked));
  const BatchState b = finished();
  EXPECT_EQ(b.Total, 4);
  EXPECT_EQ(b.Done, 2);
  // The two failures lie between two plays that succeed, so the image of asked[3] proves that the
  // batch went on after them.
  EXPECT_EQ(b.Failed, 2);
  // One fixed code stands for both failures, although their causes differ.
  EXPECT_EQ(b.ErrorCode, "network");
  expectImage(asked[0]);
  expectImage(asked[3]);
  EXPECT_FALSE(hasImage(asked[1]));
  EXPECT_FALSE(hasImage(asked[2]));
}

TEST_F(BatchTest, BusyRefusalsBothWays) {
  EXPECT_EQ(manager_->StartBatch("", plays(0, 1)).error().message(), "no library");

  // No batch during a sync.
  site_->AddRule({.path = "/api/plays", .times = 1, .bytesPerSecond = 2000});
  ASSERT_TRUE(manager_->Start(root_));
  auto refused = manager_->StartBatch(root_, plays(0, 2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "busy");
  EXPECT_EQ(refused.error().code(), "busy");
  // The busy check comes before the old record is reset, so a refusal leaves no trace in it.
  EXPECT_TRUE(manager_->Batch().EndedAt.IsZero()) << "the batch record is untouched";
  manager_->Cancel();
  // The cancelled sync has to end first, or the batch below would be refused as well.
  manager_->WaitIdle();

  // Nothing else during a batch.
  site_->AddRule({.path = "/files/firmware/*", .bytesPerSecond = 2000});
  ASSERT_TRUE(manager_->StartBatch(root_, plays(0, 2)));
  const State before = manager_->Snapshot();
  EXPECT_EQ(manager_->Start(root_).error().message(), "busy");
  // Neither this play nor those in the next line belong to the running batch: they are refused
  // because something runs, not because the plays overlap.
  EXPECT_EQ(manager_->FetchOne(root_, offered_[5]).error().message(), "busy");
  EXPECT_EQ(manager_->StartBatch(root_, plays(3, 2)).error().message(), "busy");
  EXPECT_EQ(manager_->Snapshot().Phase, before.Phase);
  EXPECT_FALSE(manager_->Fetch().Running);
  EXPECT_EQ(manager_->Batch().Total, 2);
  manager_->CancelBatch();
  EXPECT_FALSE(finished().Running);
}

// Shutdown ends a running batch like every other task, and starts none after.
TEST_F(BatchTest, ShutdownEndsTheBatch) {
  site_->AddRule({.path = "/files/firmware/*", .bytesPerSecond = 2000});
  ASSERT_TRUE(manager_->StartBatch(root_, plays(0, 3)));
  // Waits for the first request, so that the shutdown meets a download under way and not a batch
  // about to begin.
  ASSERT_TRUE(support::WaitFor([&] { return site_->CountMatching("/files/firmware/*") > 0; }));
  manager_->Shutdown();
  // Read without waiting: Shutdown may return only after the batch has ended.
  const BatchState b = manager_->Batch();
  EXPECT_FALSE(b.Running);
  EXPECT_FALSE(b.EndedAt.IsZero());
  EXPECT_EQ(b.Done, 0);
  // Nothing runs any more, yet the answer is "busy", because the context that spans the engine's
  // life is done.
  EXPECT_EQ(manager_->StartBatch(root_, plays(3, 1)).error().message(), "busy");
  EXPECT_THAT(temporaries(), testing::IsEmpty());
}

}  // namespace
}  // namespace syncer::detail
