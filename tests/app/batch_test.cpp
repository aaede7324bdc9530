// The batch firmware download through the real program's local API, over
// loopback, against the fake community site.

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/json.h"
#include "fakes/site.h"
#include "support/app_client.h"
#include "support/build_path.h"
#include "support/temp_dir.h"

namespace {

using base::Json;

// Takes one run of the program through choosing a library, syncing the catalogue and running two
// batches. The first batch must finish all its plays; the second is slowed at the site so that it
// can be cancelled in mid-download. The stages depend on their order: the sync supplies the slugs,
// and the two batches take separate slices of them.
TEST(BatchAppTest, DownloadsAndCancelsThroughTheAPI) {
  // 96 KiB is 98,304 bytes. At the 2000 bytes a second set further down, one image would take
  // about 49 seconds, so the cancel lands long before it could finish.
  auto site = fakes::Site::Start({.plays = 30, .seed = 3, .firmwareSize = 96 * 1024});
  ASSERT_TRUE(site) << site.error().message();
  support::TempDir tmp{"batch-app"};
  App app(BuildPath(SOLVENAR_BIN), tmp / "state", (*site)->Origin());
  ASSERT_TRUE(app.ok());
  const std::string lib = tmp / "lib";
  ASSERT_EQ(app.post("/api/library/set", {{"dir", lib}}).json(), Json({{"ok", true}}));
  ASSERT_EQ(app.post("/api/sync/start", Json::object()).json(), Json({{"ok", true}}));
  ASSERT_EQ(app.waitSyncEnd()["sync"]["phase"], "done");

  std::vector<std::string> offered;
  const Json catalog = app.get("/api/catalog");
  for (const auto& p : catalog["plays"]) {
    if (p["downloadable"] == true) offered.push_back(p["slug"]);
  }
  // Four plays for the first batch and three for the second; with fewer, the iterator ranges below
  // would run past the end.
  ASSERT_GE(offered.size(), 7u);
  // A state without "running" counts as still running, so the wait goes on instead of ending
  // early.
  const auto batchEnded = [](const Json& s) { return !s["batch"].value("running", true); };

  // Four plays, watched to the end.
  std::vector<std::string> first(offered.begin(), offered.begin() + 4);
  ASSERT_EQ(app.post("/api/batch/start", {{"slugs", first}}).json(), Json({{"ok", true}}));
  Json s = app.waitState(batchEnded);
  // This refers into s, so it is good only until s is assigned again for the second batch.
  const Json& b = s["batch"];
  EXPECT_EQ(b["total"], 4) << b.dump();
  EXPECT_EQ(b["done"], 4);
  EXPECT_EQ(b["failed"], 0);
  EXPECT_EQ(b["skipped"], 0);
  EXPECT_FALSE(b.contains("current"));
  EXPECT_FALSE(b.contains("errorCode"));
  EXPECT_NE(b["endedAt"], "0001-01-01T00:00:00Z");
  // The ready list is compared as an ordered array, so the expected slugs must be sorted too.
  std::sort(first.begin(), first.end());
  EXPECT_EQ(app.get("/api/ready")["slugs"], Json(first));
  const Json after = app.get("/api/catalog");
  for (const auto& p : after["plays"]) {
    if (std::find(first.begin(), first.end(), p["slug"]) != first.end()) {
      EXPECT_EQ(p["ready"], true) << p["slug"];
    }
  }
  EXPECT_EQ(s["library"]["ready"], 4);

  // Three more, on a site that hands out images slowly; cancelled during the first.
  ASSERT_TRUE((*site)->Control({{"addRules", {{{"path", "/files/firmware/*"}, {"bytesPerSecond", 2000}}}}}));
  const std::vector<std::string> second(offered.begin() + 4, offered.begin() + 7);
  ASSERT_EQ(app.post("/api/batch/start", {{"slugs", second}}).json(), Json({{"ok", true}}));
  // Waiting for the first slug to be current ensures that the cancel meets a download in progress,
  // not a batch yet to begin.
  s = app.waitState([&](const Json& st) { return st["batch"].value("current", "") == second[0]; });
  EXPECT_EQ(s["batch"]["running"], true);
  EXPECT_EQ(app.post("/api/batch/start", {{"slugs", second}}).json(), Json({{"code", "busy"}, {"error", "busy"}}));
  ASSERT_EQ(app.post("/api/batch/cancel", Json::object()).json(), Json({{"ok", true}}));
  s = app.waitState(batchEnded);
  EXPECT_EQ(s["batch"]["total"], 3) << s["batch"].dump();
  EXPECT_EQ(s["batch"]["done"], 0);
  EXPECT_EQ(s["batch"]["failed"], 0);
  EXPECT_FALSE(s["batch"].contains("current"));
  for (const auto& slug : second) {
    // A cancelled download must not leave a partial image under the final name either.
    EXPECT_FALSE(std::filesystem::exists(lib + "/plays/" + slug + "/firmware.bin")) << slug;
  }

  EXPECT_EQ(app.process().Stop(SIGTERM), 0);
}

}  // namespace
