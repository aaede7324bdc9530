// The state document between polls: the same bytes while nothing changes,
// a new body whenever any kind of state changes, and never a document
// older than the poll that asked for it.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "base/json.h"
#include "fakes/site.h"
#include "support/func_jobs.h"
#include "support/server_parts.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace desktop {
namespace {

// The routes run over a fake site with three plays. Members are destroyed in reverse order, so the
// server goes before the site whose origin it was given.
class StateCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    auto site = fakes::Site::Start({.plays = 3, .firmwareSize = 4096});
    // A fatal failure in SetUp skips the test body, so no test runs with a null site_ or parts_.
    ASSERT_TRUE(site) << site.error().message();
    site_ = std::move(*site);
    parts_ = std::make_unique<support::ServerParts>(recorder(), site_->Origin());
  }

  // Keeps no record: each device job succeeds at once, so a restore can run to its end without a
  // device.
  flasher::JobSource recorder() {
    return support::FuncJobs([](device::JobKind, const device::Request&, const base::Ctx&, const device::Emit&,
                                const base::Ctx&) -> base::Result<> { return {}; });
  }

  // The document without the library's free space, which moves whenever
  // anything on the machine writes to that disk (other suites run alongside).
  base::Json settled(const std::string& body) {
    base::Json d = doc(body);
    // A body that did not parse is null here, and contains is false for null, so the lookup does
    // not add a "library" key to it.
    if (d.contains("library")) d["library"].erase("free");
    return d;
  }

  // Returns the raw text, so that callers can compare bytes as well as documents. It uses EXPECT
  // because the ASSERT macros need a function that returns nothing.
  std::string poll() {
    Response res = parts_->Serve("GET", "/api/state");
    EXPECT_EQ(res.status, 200) << res.body;
    return res.body;
  }
  base::Json doc(const std::string& body) {
    auto parsed = base::ParseJSON(body);
    EXPECT_TRUE(parsed) << body;
    return parsed ? *parsed : base::Json();
  }
  // Does not check the status; the callers compare the document with ok instead.
  base::Json post(const std::string& path, const base::Json& body = base::Json::object()) {
    return doc(parts_->Serve("POST", path, base::EncodeJSON(body)).body);
  }

  std::unique_ptr<fakes::Site> site_;
  std::unique_ptr<support::ServerParts> parts_;
  support::TempDir dir_{"state-cache"};
  ble::Bridge bridge_{nullptr};  // only its presence matters here
};

// The steps share one server and their order matters: the sync fills the folder that the second
// step chose, the download takes its slug from the synced catalogue, and the batch uses that slug
// again. The last two steps set fields of the server itself, and the folder hook is never called:
// its presence alone turns "native" true.
TEST_F(StateCacheTest, BodyFollowsEveryKindOfChange) {
  const std::string lib = dir_.Path() + "/lib", backups = dir_.Path() + "/backups";
  // Outside the table because the lambdas capture it by reference: the download step fills it and
  // the batch step reads it later.
  std::string slug;
  const base::Json ok = {{"ok", true}};
  struct Step {
    const char* name;
    std::function<void()> change;
    std::function<bool(const base::Json&)> shows;  // the new document shows the change
  } steps[] = {
      {"language",
       [&] {
         EXPECT_EQ(post("/api/settings", {{"language", "en"}}), ok);
       },
       [](const base::Json& d) { return d["language"] == "en"; }},
      {"library folder",
       [&] {
         // No mode is sent, so the route switches to the new folder, which has no index until the
         // next step syncs.
         EXPECT_EQ(post("/api/library/set", {{"dir", lib}}), ok);
       },
       [&](const base::Json& d) { return d["library"]["dir"] == lib && d["library"]["hasIndex"] == false; }},
      {"sync and index",
       [&] {
         // The start answers before the sync has ended, so the step polls until "running" is
         // false. The three plays come from SetUp.
         EXPECT_EQ(post("/api/sync/start"), ok);
         EXPECT_TRUE(support::WaitFor([&] { return !doc(poll())["sync"]["running"].get<bool>(); }));
       },
       [](const base::Json& d) { return d["sync"]["phase"] == "done" && d["library"]["plays"] == 3; }},
      {"download and ready set",
       [&] {
         slug = doc(parts_->Serve("GET", "/api/catalog").body)["plays"][0]["slug"];
         EXPECT_EQ(post("/api/firmware/fetch", {{"slug", slug}}), ok);
         EXPECT_TRUE(support::WaitFor([&] { return !doc(poll())["fetch"]["running"].get<bool>(); }));
       },
       [&](const base::Json& d) {
         return d["fetch"]["done"] == true && d["ready"].get<int64_t>() > 0 && d["library"]["ready"] == 1;
       }},
      {"batch",
       [&] {
         // The check below takes the year-one time to mean that no batch has ended yet.
         EXPECT_EQ(post("/api/batch/start", {{"slugs", {slug}}}), ok);
         EXPECT_TRUE(support::WaitFor([&] { return !doc(poll())["batch"]["running"].get<bool>(); }));
       },
       [](const base::Json& d) { return d["batch"]["endedAt"] != "0001-01-01T00:00:00Z"; }},
      {"backup folder",
       [&] {
         EXPECT_EQ(post("/api/backup/set", {{"dir", backups}}), ok);
       },
       [&](const base::Json& d) { return d["restore"]["backupDir"] == backups; }},
      {"device job",
       [&] {
         // Without the full backup only the restore job is asked for. The wait asks Core directly
         // instead of polling the document.
         EXPECT_EQ(post("/api/restore/start", {{"fullBackup", false}}), ok);
         EXPECT_TRUE(support::WaitFor([&] { return !parts_->Core().DeviceActive(); }));
       },
       [](const base::Json& d) { return d["flash"]["endedAt"] != "0001-01-01T00:00:00Z"; }},
      {"window pickers",
       [&] { parts_->Server().Hooks.ChooseDir = [](const std::string&, const std::string&) { return std::string(); }; },
       [](const base::Json& d) { return d["native"] == true; }},
      {"bluetooth bridge", [&] { parts_->Server().BLE = &bridge_; },
       [](const base::Json& d) { return d["ble"] == true; }},
  };

  std::string before = poll();
  const std::string again = poll();
  EXPECT_EQ(settled(again), settled(before)) << "nothing changed: the same document";
  // Free space may move between the two polls, and that alone makes a new body, so the bytes are
  // compared only when it stood still.
  if (doc(again)["library"]["free"] == doc(before)["library"]["free"]) {
    EXPECT_EQ(again, before) << "the same document: the same bytes";
  }
  for (const auto& step : steps) {
    step.change();
    const std::string after = poll();
    // Compared without the free space, which could otherwise pass for the change that the step
    // should have made.
    EXPECT_NE(settled(after), settled(before)) << step.name;
    EXPECT_TRUE(step.shows(doc(after))) << step.name << ": " << after;
    // Each step is measured against the one before it, so a step that changes nothing cannot pass
    // on an earlier difference.
    before = after;
  }
}

// Polls in flight while the state changes: every poll that starts after a
// change shows it, however the polls share their builds.
TEST_F(StateCacheTest, NoPollSeesAnOlderDocumentThanItsRequest) {
  // These four keep builds running, so the pollers below often arrive during one that may have
  // read the old language.
  std::atomic<bool> stop{false};
  std::vector<std::thread> background;
  for (int i = 0; i < 4; ++i) {
    background.emplace_back([&] {
      while (!stop) poll();
    });
  }
  // The language alternates, zh on even rounds and en on odd ones, so from the second round on a
  // document left from the round before shows the wrong one.
  for (int round = 0; round < 40; ++round) {
    const std::string language = round % 2 ? "en" : "zh";
    // Set before the pollers exist, so each of their polls begins after the change. The test would
    // catch a Serve that handed a newcomer the build already under way instead of waiting for the
    // next.
    ASSERT_TRUE(parts_->Core().SetLanguage(language));
    std::vector<std::thread> pollers;
    std::atomic<int> stale{0};
    for (int i = 0; i < 6; ++i) {
      pollers.emplace_back([&] {
        if (doc(poll())["language"] != language) ++stale;
      });
    }
    // Joined before the next round changes the language; a poll still in flight could otherwise
    // show the newer one and be counted as stale.
    for (auto& t : pollers) t.join();
    EXPECT_EQ(stale, 0) << "round " << round;
  }
  stop = true;
  for (auto& t : background) t.join();
}

}  // namespace
}  // namespace desktop
