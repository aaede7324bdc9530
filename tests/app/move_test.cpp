// The library move through the local API of the demo build: a synced
// library taken to another file system, read and installed from there.

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "fakes/site.h"
#include "support/app_client.h"
#include "support/build_path.h"
#include "support/emulator_process.h"
#include "support/temp_dir.h"

namespace {

using base::Json;
namespace fs = std::filesystem;

class MoveTest : public testing::Test {
 protected:
  void TearDown() override { ::unsetenv("SOLVENAR_EMULATED_PORTS"); }

  // The demo program offering `port` (none when empty), with a library
  // synced from `site` in the test's folder.
  std::unique_ptr<App> startApp(const fakes::Site& site, const std::string& port) {
    if (!port.empty()) ::setenv("SOLVENAR_EMULATED_PORTS", port.c_str(), 1);
    auto app = std::make_unique<App>(BuildPath(DEMO_BIN), tmp_ / "state", site.Origin());
    if (!app->ok()) return nullptr;
    EXPECT_EQ(app->post("/api/library/set", {{"dir", lib_}}).status, 200);
    EXPECT_EQ(app->post("/api/backup/set", {{"dir", tmp_ / "backups"}}).status, 200);
    EXPECT_EQ(app->post("/api/sync/start", Json::object()).status, 200);
    EXPECT_EQ(app->waitSyncEnd()["sync"]["phase"], "done");
    return app;
  }

  support::TempDir tmp_{"move-app-test"};
  // /dev/shm is a tmpfs: another file system than the temporary folder's
  // (an absolute prefix puts the folder there).
  support::TempDir shm_{"/dev/shm/move-app-test"};
  const std::string lib_ = tmp_ / "lib";
};

bool sameFileSystem(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

TEST_F(MoveTest, MovedLibraryIsReadAndInstalledFromItsNewPlace) {
  if (sameFileSystem(tmp_.Path(), shm_.Path())) GTEST_SKIP() << "/dev/shm is on the temporary folder's file system";
  auto site = fakes::Site::Start({.plays = 12, .seed = 5, .firmwareSize = 64 * 1024});
  ASSERT_TRUE(site) << site.error().message();
  Emulator dev(BuildPath(EMULATOR_BIN), tmp_ / "flash.bin", {});
  auto app = startApp(**site, dev.path());
  ASSERT_TRUE(app);

  // One play's firmware on disk, so that the move carries an installable image.
  std::string slug;
  const Json plays = app->get("/api/catalog")["plays"];
  for (const auto& p : plays) {
    if (p.contains("firmware")) slug = p["slug"];
  }
  ASSERT_FALSE(slug.empty());
  ASSERT_EQ(app->post("/api/firmware/fetch", {{"slug", slug}}).status, 200);
  ASSERT_TRUE(app->waitState([](const Json& s) { return !s["fetch"].value("running", true); })["fetch"]["done"]);
  const std::string catalog = app->call("GET", "/api/catalog").body;
  const Json usage = app->get("/api/library/usage");
  ASSERT_GT(usage["files"].get<int64_t>(), 12);

  const std::string to = shm_ / "library";
  ASSERT_EQ(app->post("/api/library/set", {{"dir", to}, {"mode", "move"}}).json(), Json({{"ok", true}}));
  std::vector<Json> seen;
  Json end = app->waitState([](const Json& s) { return !s["sync"]["running"].get<bool>(); },
                            [&](const Json& s) { seen.push_back(s["sync"]); });
  const Json& sync = end["sync"];
  EXPECT_EQ(sync["kind"], "move");
  EXPECT_EQ(sync["phase"], "done") << sync.dump(2);
  EXPECT_FALSE(sync.contains("errorCode"));
  // Every file copied and counted, as the usage of the library said; a poll
  // that caught the move at work saw "moving" with the same totals.
  EXPECT_EQ(sync["total"], usage["files"]);
  EXPECT_EQ(sync["done"], usage["files"]);
  EXPECT_EQ(sync["bytesTotal"], usage["bytes"]);
  EXPECT_EQ(sync["bytesDone"], usage["bytes"]);
  for (const auto& s : seen) {
    if (!s["running"].get<bool>()) continue;
    EXPECT_EQ(s["phase"], "moving");
    EXPECT_LE(s["done"].get<int64_t>(), usage["files"].get<int64_t>());
  }

  // The program now reads the library at the new place, and only there.
  EXPECT_FALSE(fs::exists(lib_));
  EXPECT_EQ(end["library"]["dir"], to);
  EXPECT_EQ(app->call("GET", "/api/catalog").body, catalog);
  EXPECT_EQ(app->get("/api/library/usage")["files"], usage["files"]);
  auto settings = base::ParseJSON(base::ReadFile(tmp_ / "state/settings.json").value_or(""));
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["libraryDir"], to);

  // And installs from it.
  ASSERT_EQ(app->post("/api/flash/start", {{"slug", slug}, {"port", dev.path()}}).json(), Json({{"ok", true}}));
  Json task = app->waitTask().end["flash"];
  EXPECT_EQ(task["stage"], "done") << task.dump(2);
  const std::string image = base::ReadFile(to + "/plays/" + slug + "/firmware.bin").value_or("");
  ASSERT_FALSE(image.empty());
  const std::string flash = dev.stop();
  ASSERT_GE(flash.size(), image.size());
  EXPECT_TRUE(flash.compare(0, image.size(), image) == 0) << "the flash does not hold the moved image";
  EXPECT_EQ(app->process().Stop(SIGTERM), 0);
}

TEST_F(MoveTest, RefusedMovesChangeNothing) {
  auto site = fakes::Site::Start({.plays = 12, .seed = 5, .firmwareSize = 16 * 1024});
  ASSERT_TRUE(site) << site.error().message();
  auto app = startApp(**site, "");
  ASSERT_TRUE(app);
  tmp_.Write("full/notes.txt", "mine");

  Reply full = app->post("/api/library/set", {{"dir", tmp_ / "full"}, {"mode", "move"}});
  EXPECT_EQ(full.status, 400);
  EXPECT_EQ(full.json(), Json({{"code", "not_empty"}, {"error", "target folder is not empty"}}));

  (*site)->AddRule({.path = "/api/plays", .bytesPerSecond = 2000});
  ASSERT_EQ(app->post("/api/sync/start", Json::object()).status, 200);
  Reply busy = app->post("/api/library/set", {{"dir", tmp_ / "elsewhere"}, {"mode", "move"}});
  EXPECT_EQ(busy.status, 400);
  EXPECT_EQ(busy.json(), Json({{"code", "busy"}, {"error", "another task is running"}}));
  ASSERT_EQ(app->post("/api/sync/cancel", Json::object()).status, 200);
  app->waitSyncEnd();

  EXPECT_EQ(app->state()["library"]["dir"], lib_);
  EXPECT_TRUE(fs::exists(lib_ + "/index.json"));
  EXPECT_FALSE(fs::exists(tmp_ / "elsewhere"));
  EXPECT_EQ(base::ReadFile(tmp_ / "full/notes.txt").value_or(""), "mine");
  EXPECT_EQ(app->process().Stop(SIGTERM), 0);
}

}  // namespace
