// Factory restores, firmware backups and the backups list through the local
// API of the demo build, on emulated devices reached through the real
// serial layer. The jobs are started without a port, as the interface
// starts them: they catch the device by themselves.

#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "base/digest.h"
#include "base/fs.h"
#include "factory/factory.h"
#include "fakes/site.h"
#include "support/app_client.h"
#include "support/build_path.h"
#include "support/emulator_process.h"
#include "support/temp_dir.h"

namespace {

using base::Json;
using testing::ElementsAre;
using testing::HasSubstr;

constexpr size_t kFlashSize = 8 << 20;
constexpr size_t kCardID = 0x356000, kCardIDSize = 16 * 1024;  // the identity area
constexpr char kMAC[] = "58cf791a2b3c";

class RestoreTest : public testing::Test {
 protected:
  void TearDown() override { ::unsetenv("SOLVENAR_EMULATED_PORTS"); }

  // The demo program offering `ports` (which need not exist yet), with its
  // backups in the test's folder.
  std::unique_ptr<App> startApp(const std::vector<std::string>& ports) {
    auto site = fakes::Site::Start({.plays = 2, .seed = 5});
    if (!site) {
      ADD_FAILURE() << site.error().message();
      return nullptr;
    }
    site_ = std::move(*site);
    std::string list;
    for (const auto& p : ports) list += (list.empty() ? "" : ":") + p;
    ::setenv("SOLVENAR_EMULATED_PORTS", list.c_str(), 1);
    auto app = std::make_unique<App>(BuildPath(DEMO_BIN), root_ + "/state", site_->Origin());
    if (!app->ok()) return nullptr;
    EXPECT_EQ(app->post("/api/backup/set", {{"dir", backups_}}).status, 200);
    return app;
  }

  // Flash whose every byte is known: random bytes, an identity area holding keys.
  std::string seedFlash() {
    std::mt19937_64 rng(11);
    std::string flash(kFlashSize, '\0');
    for (char& c : flash) c = static_cast<char>(rng());
    std::string area = R"({"ProductKey":"pk","DeviceKey":"dk","DeviceSecret":"ds"})";
    area.resize(kCardIDSize, '\xFF');
    flash.replace(kCardID, kCardIDSize, area);
    EXPECT_TRUE(base::WriteFile(root_ + "/seed.bin", flash));
    return flash;
  }

  support::TempDir tmp_{"restore-test"};
  const std::string root_ = tmp_.Path();
  const std::string backups_ = root_ + "/backups";
  std::unique_ptr<fakes::Site> site_;
};

TEST_F(RestoreTest, RestoresBacksUpListsAndDeletes) {
  const std::string seed = seedFlash();
  Emulator dev(BuildPath(EMULATOR_BIN), root_ + "/flash.bin", {"-flash-file", root_ + "/seed.bin"});
  const std::string otherPort = root_ + "/other-port";  // a second device, plugged in later
  auto app = startApp({dev.path(), otherPort});
  ASSERT_TRUE(app);

  // A factory restore with a full backup first.
  ASSERT_EQ(app->post("/api/restore/start", Json::object()).status, 200);
  auto restore = app->waitTask();
  const Json& r = restore.end["flash"];
  ASSERT_EQ(r["stage"], "done") << r.dump();
  EXPECT_EQ(r["kind"], "restore");
  EXPECT_EQ(r["cardid"], "keys");
  // Polling sees the longer stages only.
  EXPECT_THAT(restore.stages, testing::IsSupersetOf({"backup", "writing"}));
  const std::string session = r["session"];
  EXPECT_TRUE(base::ReadFile(session + "/full-flash-before-restore.bin").value_or("") == seed);
  EXPECT_EQ(base::FileSize(session + "/partition-table-before.bin").value_or(0), 4096);
  EXPECT_EQ(base::FileSize(session + "/cardid-before.bin").value_or(0), int64_t(kCardIDSize));
  EXPECT_EQ(base::FileSize(session + "/cardid-after.bin").value_or(0), int64_t(kCardIDSize));
  EXPECT_THAT(base::ReadFile(session + "/factory-restore-report.txt").value_or(""),
              HasSubstr("\ncardid_unchanged=yes\nresult=success\n"));

  // The four factory files are in place, and every other byte (the
  // identity area among them) is as it was.
  std::string restored = seed;
  const std::string set = root_ + "/state/factory-firmware/" + std::string(factory::kSetName);
  for (const auto& s : factory::Segments()) {
    auto data = base::ReadFile(set + "/" + s.Name);
    ASSERT_TRUE(data) << s.Name;
    restored.replace(s.Offset, data->size(), *data);
  }

  // Folders are named to the second: the backup comes a second later.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(app->post("/api/flash/reset", Json::object()).status, 200);
  ASSERT_EQ(app->post("/api/firmware-backup/start", Json::object()).status, 200);
  auto backup = app->waitTask();
  const Json& b = backup.end["flash"];
  ASSERT_EQ(b["stage"], "done") << b.dump();
  EXPECT_EQ(b["kind"], "backup");
  EXPECT_THAT(backup.stages, testing::Contains("backup"));
  const std::string image = b["file"];
  EXPECT_THAT(image, testing::EndsWith("-full-flash.bin"));
  EXPECT_TRUE(base::ReadFile(image).value_or("") == restored) << "the restore or the backup is wrong";
  EXPECT_EQ(std::system(("cd '" + std::string(b["session"]) + "' && sha256sum --status -c '" + base::BaseName(image) +
                         ".sha256'")
                            .c_str()),
            0);
  EXPECT_THAT(base::ReadFile(std::string(b["session"]) + "/firmware-backup-report.txt").value_or(""),
              HasSubstr("\nport=" + dev.path() + "\n"));
  EXPECT_TRUE(dev.stop() == restored) << "the backup changed the device";

  // Both runs are listed, newest first.
  Json list = app->get("/api/backups");
  ASSERT_TRUE(list.is_array()) << list.dump();
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["kind"], "backup");
  EXPECT_EQ(list[0]["path"], image);
  EXPECT_EQ(list[1]["kind"], "restore");
  EXPECT_EQ(list[1]["name"], "full-flash-before-restore.bin");
  for (const auto& e : list) {
    EXPECT_EQ(e["mac"], kMAC);
    EXPECT_EQ(e["size"], int64_t(kFlashSize));
  }

  // A backup goes back only onto the device it came from: another device,
  // plugged in once the first is gone, is refused before anything is written.
  Emulator other(BuildPath(EMULATOR_BIN), root_ + "/other.bin", {"-link", otherPort, "-mac", "aa:bb:cc:dd:ee:ff"});
  ASSERT_EQ(app->post("/api/flash/reset", Json::object()).status, 200);
  auto started = app->post("/api/backups/restore", {{"path", image}, {"port", otherPort}});
  ASSERT_EQ(started.status, 200) << started.body;
  auto refused = app->waitTask();
  EXPECT_EQ(refused.end["flash"]["stage"], "failed");
  EXPECT_EQ(refused.end["flash"]["errorCode"], "wrong_device") << refused.end["flash"].dump();
  EXPECT_TRUE(other.stop() == std::string(kFlashSize, '\xFF')) << "the other device was written to";

  // Deleting removes the image and its digest file, nothing else.
  ASSERT_EQ(app->post("/api/backups/delete", {{"path", image}}).status, 200);
  EXPECT_FALSE(base::Exists(image));
  EXPECT_FALSE(base::Exists(image + ".sha256"));
  EXPECT_TRUE(base::Exists(std::string(b["session"]) + "/firmware-backup-report.txt"));
  EXPECT_EQ(app->get("/api/backups").size(), 1u);
  EXPECT_EQ(app->process().Stop(SIGTERM), 0);
}

TEST_F(RestoreTest, WaitsForADevicePluggedInLaterOrUntilStopped) {
  const std::string link = root_ + "/usb-port";
  auto app = startApp({link});
  ASSERT_TRUE(app);

  // Stopped while waiting: cancelled, and no run folder.
  ASSERT_EQ(app->post("/api/restore/start", {{"fullBackup", false}}).status, 200);
  app->waitState(
      [](const Json& s) { return s["flash"]["stage"] == "waiting" && s["flash"].value("hint", "") == "replug"; });
  ASSERT_EQ(app->post("/api/restore/cancel", Json::object()).status, 200);
  auto stopped = app->waitTask();
  EXPECT_EQ(stopped.end["flash"]["stage"], "cancelled") << stopped.end["flash"].dump();
  auto entries = base::ListDir(backups_);
  ASSERT_TRUE(entries);
  EXPECT_THAT(*entries, ElementsAre("last-connection.log"));

  // A backup that waits until the device is plugged in, then catches it.
  ASSERT_EQ(app->post("/api/flash/reset", Json::object()).status, 200);
  ASSERT_EQ(app->post("/api/firmware-backup/start", Json::object()).status, 200);
  app->waitState([](const Json& s) { return s["flash"].value("hint", "") == "replug"; });
  Emulator dev(BuildPath(EMULATOR_BIN), root_ + "/flash.bin", {"-link", link, "-start-app"});
  auto caught = app->waitTask();
  ASSERT_EQ(caught.end["flash"]["stage"], "done") << caught.end["flash"].dump();
  EXPECT_THAT(base::ReadFile(std::string(caught.end["flash"]["session"]) + "/firmware-backup-report.txt").value_or(""),
              HasSubstr("\nport=" + link + "\n"));
  EXPECT_EQ(app->post("/api/restore/cancel", Json::object()).status, 400) << "nothing left to stop";
  EXPECT_EQ(app->process().Stop(SIGTERM), 0);
}

}  // namespace
