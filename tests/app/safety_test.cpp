// Data safety of the real program: killed with SIGKILL at chosen steps of
// its file writes (a sync, a settings change), stopped in the middle of a
// sync, and run on a disk that fills. Each case checks what is left on disk.
//
// The kill points are steps of the program's own writes, chosen through the
// test hook SOLVENAR_KILL_AT="<step>:<n>" (base/fs.cpp): the n-th time a
// write reaches "created", "written" or "renamed", the program ends itself
// with SIGKILL. The same point, on the same catalogue, reproduces a failure.

#include <signal.h>
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/fs.h"
#include "base/json.h"
#include "fakes/site.h"
#include "support/app_client.h"
#include "support/build_path.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

const char* const kSteps[] = {"created", "written", "renamed"};

// The program's temporary files anywhere below `dir`: the atomic writer's
// and the downloads' folder.
std::set<std::string> temporaries(const std::string& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (base::IsAtomicTemporary(name) || name == ".tmp") out.insert(e.path());
  }
  return out;
}

// A JSON file on disk, which must parse whole.
Json readJSON(const std::string& path) {
  auto text = base::ReadFile(path);
  EXPECT_TRUE(text) << path;
  auto doc = text ? base::ParseJSON(*text) : base::Result<Json>(std::unexpected(base::Error("unread")));
  EXPECT_TRUE(doc) << path << ": " << (doc ? "" : doc.error().message());
  return doc ? *doc : Json();
}

// What a killed program must leave in a library: JSON files that parse, and
// an index that names only files that exist.
void checkLibrary(const std::string& lib) {
  if (fs::exists(lib + "/plays")) {
    for (const auto& e : fs::directory_iterator(lib + "/plays")) {
      if (fs::exists(e.path() / "meta.json")) readJSON(e.path() / "meta.json");
    }
  }
  if (!fs::exists(lib + "/index.json")) return;
  Json idx = readJSON(lib + "/index.json");
  for (const auto& p : idx["plays"]) {
    std::vector<std::string> files;
    for (const char* key : {"cover", "thumb"}) {
      if (p.contains(key)) files.push_back(p[key]);
    }
    for (const auto& g : p["gallery"]) files.push_back(g);
    if (p["author"].contains("avatar")) files.push_back(p["author"]["avatar"]);
    if (p.value("ready", false)) files.push_back("plays/" + p["slug"].get<std::string>() + "/firmware.bin");
    for (const auto& f : files) EXPECT_TRUE(fs::is_regular_file(lib + "/" + f)) << "the index names a missing " << f;
  }
}

class SafetyTest : public testing::Test {
 protected:
  void SetUp() override {
    // This process reads the kill hook once, at its first file write: let
    // that happen now, while the variable is unset, not while a child's
    // start sets it.
    ASSERT_TRUE(base::WriteFileAtomic(tmp_ / "first-write", "x"));
    auto site = fakes::Site::Start({.plays = 24, .seed = 11, .firmwareSize = 64 * 1024});
    ASSERT_TRUE(site) << site.error().message();
    site_ = std::move(*site);
  }

  // The program, ended by itself at `killAt` ("" for never).
  std::unique_ptr<App> start(const std::string& killAt) {
    if (killAt.empty()) {
      unsetenv("SOLVENAR_KILL_AT");
    } else {
      setenv("SOLVENAR_KILL_AT", killAt.c_str(), 1);
    }
    auto app = std::make_unique<App>(BuildPath(SOLVENAR_BIN), state_, site_->Origin());
    unsetenv("SOLVENAR_KILL_AT");
    return app;
  }

  // Waits until the program has ended itself (true) or its sync ended
  // without reaching the kill point (false, and the program is stopped).
  static bool killedDuringSync(App& app) {
    bool killed = false;
    EXPECT_TRUE(support::WaitFor(
        [&] {
          if (app.process().Wait(1ms)) return killed = true;
          Json s = app.state();
          return s.is_object() && !s["sync"].value("running", true);
        },
        60s));
    if (!killed && app.process().Wait(200ms)) killed = true;  // it died while answering
    if (!killed) {
      EXPECT_EQ(app.process().Stop(SIGTERM), 0);
    }
    return killed;
  }

  support::TempDir tmp_{"safety-test"};
  const std::string state_ = tmp_ / "state";
  const std::string lib_ = tmp_ / "library";
  std::unique_ptr<fakes::Site> site_;
};

TEST_F(SafetyTest, KilledDuringASync) {
  {
    auto app = start("");
    ASSERT_TRUE(app->ok());
    ASSERT_EQ(app->post("/api/library/set", {{"dir", lib_}}).json(), Json({{"ok", true}}));
    EXPECT_EQ(app->process().Stop(SIGTERM), 0);
  }
  std::vector<int64_t> ids;
  for (const auto& r : site_->Records()) ids.push_back(r["id"]);

  // Every step at write counts spread over a run: the first pictures and
  // records, the middle of the catalogue, and the index writes at its end
  // (a run writes a record for each of the 24 plays, the pictures that
  // changed, then the index twice).
  int killed = 0, round = 0;
  std::set<std::string> leftBefore;
  for (long n : {1, 2, 4, 7, 11, 16, 22, 27, 31}) {
    for (const char* step : kSteps) {
      const std::string point = std::string(step) + ":" + std::to_string(n);
      SCOPED_TRACE(point);
      // Some plays change every round, so that each run has pictures to write.
      std::vector<int64_t> bump;
      for (size_t i = 0; i < 4; ++i) bump.push_back(ids[(round * 4 + i) % ids.size()]);
      ++round;
      ASSERT_TRUE(site_->Control({{"bump", bump}}));

      auto app = start(point);
      ASSERT_TRUE(app->ok());
      ASSERT_EQ(app->call("POST", "/api/sync/start", "").json(), Json({{"ok", true}}));
      if (killedDuringSync(*app)) ++killed;
      checkLibrary(lib_);
      readJSON(state_ + "/settings.json");
      // What the run before left, this run removed before its first write.
      const auto left = temporaries(lib_);
      for (const auto& t : leftBefore) {
        if (t != lib_ + "/.tmp") {
          EXPECT_FALSE(left.contains(t)) << t << " survived the next run";
        }
      }
      leftBefore = left;
    }
  }
  EXPECT_GE(killed, 20) << "too few kill points were reached";

  // A run to its end leaves no temporary at all, and a whole library.
  auto app = start("");
  ASSERT_TRUE(app->ok());
  ASSERT_EQ(app->call("POST", "/api/sync/start", "").json(), Json({{"ok", true}}));
  Json s = app->waitSyncEnd();
  EXPECT_EQ(s["sync"]["phase"], "done") << s["sync"].dump();
  EXPECT_EQ(app->process().Stop(SIGTERM), 0);
  EXPECT_THAT(temporaries(lib_), testing::IsEmpty());
  checkLibrary(lib_);
  EXPECT_EQ(readJSON(lib_ + "/index.json")["complete"], true);
}

TEST_F(SafetyTest, KilledDuringASettingsWrite) {
  int killed = 0;
  std::string acknowledged;  // the language of the last change answered "ok"
  for (long n = 1; n <= 7; ++n) {
    for (const char* step : kSteps) {
      const std::string point = std::string(step) + ":" + std::to_string(n);
      SCOPED_TRACE(point);
      auto app = start(point);
      ASSERT_TRUE(app->ok());
      // The start removed what the killed program before it left.
      for (const auto& t : temporaries(state_)) ADD_FAILURE() << t << " survived the next start";
      // Changes until the program ends itself at the n-th write.
      std::string asked;
      for (int i = 0; i < 3 * n && !app->process().Wait(1ms); ++i) {
        asked = acknowledged == "zh" ? "en" : "zh";
        Reply r = app->post("/api/settings", {{"language", asked}});
        if (r.status == 200) acknowledged = asked;
      }
      if (app->process().Wait(2s)) {
        ++killed;
      } else {
        EXPECT_EQ(app->process().Stop(SIGTERM), 0);
      }
      // The file is the last acknowledged settings or the change in flight,
      // never a mix and never broken.
      if (fs::exists(state_ + "/settings.json")) {
        const std::string language = readJSON(state_ + "/settings.json").value("language", "");
        EXPECT_TRUE(language == acknowledged || language == asked) << language;
        acknowledged = language;
      }
    }
  }
  EXPECT_GE(killed, 20) << "too few kill points were reached";
  auto app = start("");
  ASSERT_TRUE(app->ok());
  EXPECT_THAT(temporaries(state_), testing::IsEmpty());
  EXPECT_EQ(app->state()["language"], acknowledged);
  EXPECT_EQ(app->process().Stop(SIGTERM), 0);
}

// A stop request in the middle of a sync ends the run first (it indexes what
// it did, as a cancel does), then the program, which exits normally.
TEST_F(SafetyTest, StopDuringASync) {
  ASSERT_TRUE(site_->Control({{"addRules", {{{"path", "/files/plays/*"}, {"bytesPerSecond", 8000}}}}}));
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    auto app = start("");
    ASSERT_TRUE(app->ok());
    ASSERT_EQ(app->post("/api/library/set", {{"dir", lib_}}).json(), Json({{"ok", true}}));
    ASSERT_EQ(app->call("POST", "/api/sync/start", "").json(), Json({{"ok", true}}));
    app->waitState([](const Json& s) { return s["sync"]["phase"] == "catalog" && s["sync"].value("done", 0) >= 2; });
    EXPECT_EQ(app->process().Stop(sig), 0) << app->process().Stderr();
    checkLibrary(lib_);
    EXPECT_EQ(readJSON(lib_ + "/index.json")["complete"], false);
  }
}

// The library on a small disk of its own that the catalogue overflows: the
// run ends with "target" naming the disk's problem, and the library synced
// before it is still whole. The disk is a tmpfs mounted in a mount namespace
// of the program's own (unshare), so the test needs no root; where user
// namespaces are not allowed, it is skipped. It runs out of bytes (the run
// sees the free space fall and stops before the disk is full) or out of
// files (the file system refuses a new file: "No space left on device").
TEST_F(SafetyTest, FullDiskEndsTheSyncWithTarget) {
  if (std::system("unshare --user --map-root-user --mount true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no user and mount namespaces here";
  }
  struct Case {
    const char* name;
    const char* mount;  // tmpfs options
    const char* error;  // what the message says of the disk
  } cases[] = {
      {"bytes", "size=3m", "KB free on its disk"},
      {"files", "size=64m,nr_inodes=260", "No space left on device"},  // a 24-play library takes about 180
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string lib = tmp_ / (std::string("disk-") + c.name);
    fs::create_directories(lib);
    ASSERT_TRUE(site_->Control({{"plays", 24}}));
    const std::string wrapper = tmp_.Write(std::string("on-small-disk-") + c.name,
                                           std::string("#!/bin/sh\n"
                                                       "exec unshare --user --map-root-user --mount sh -c "
                                                       "'mount -t tmpfs -o ") +
                                               c.mount + " tmpfs \"$0\" && exec \"$@\"' '" + lib + "' '" +
                                               BuildPath(SOLVENAR_BIN) + "' \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    App app(wrapper, state_, site_->Origin());
    ASSERT_TRUE(app.ok()) << app.process().Stderr();
    ASSERT_EQ(app.post("/api/library/set", {{"dir", lib}}).json(), Json({{"ok", true}}));

    // First a library that fits.
    ASSERT_EQ(app.call("POST", "/api/sync/start", "").json(), Json({{"ok", true}}));
    Json s = app.waitSyncEnd();
    ASSERT_EQ(s["sync"]["phase"], "done") << s["sync"].dump();
    const std::string before = app.call("GET", "/api/catalog").body;
    const Json first = Json::parse(before);

    // Then a catalogue that does not.
    ASSERT_TRUE(site_->Control({{"plays", 600}}));
    ASSERT_EQ(app.call("POST", "/api/sync/start", "").json(), Json({{"ok", true}}));
    s = app.waitSyncEnd();
    const Json& sync = s["sync"];
    EXPECT_EQ(sync["phase"], "failed") << sync.dump();
    EXPECT_EQ(sync["errorCode"], "target") << sync.dump();
    EXPECT_THAT(sync.value("error", ""), testing::StartsWith("cannot write to the library folder: "));
    EXPECT_THAT(sync.value("error", ""), testing::HasSubstr(c.error));
    EXPECT_LT(sync["done"].get<int64_t>(), sync["total"].get<int64_t>());

    // The library from before: the same index, and its pictures still served.
    EXPECT_EQ(app.call("GET", "/api/catalog").body, before);
    int pictures = 0;
    for (const auto& p : first["plays"]) {
      if (!p.contains("cover")) continue;
      ++pictures;
      EXPECT_EQ(app.call("GET", "/media/" + p["cover"].get<std::string>()).status, 200) << p["cover"];
    }
    EXPECT_GT(pictures, 0);
    EXPECT_EQ(app.process().Stop(SIGTERM), 0);
  }
}

}  // namespace
