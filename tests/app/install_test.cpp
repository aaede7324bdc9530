// USB installs through the local API of the demo build: the program lists
// emulated ESP32-C3 devices (our emulator on pseudo-terminals) as USB ports,
// and every install goes through the real serial layer to them.

#include <signal.h>
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/fs.h"
#include "fakes/site.h"
#include "support/app_client.h"
#include "support/build_path.h"
#include "support/emulator_process.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using base::Json;
using testing::HasSubstr;
namespace fs = std::filesystem;

// The area ends at 0x356000 + 0x4000 = 0x35A000. An image has to be longer than that to overwrite
// all of it, which is why the identity test asks for 0x360000 bytes while the other tests use far
// smaller images.
constexpr size_t kCardID = 0x356000, kCardIDSize = 16 * 1024;

// Fixture shared by the install tests. A test starts the site first, then its emulators, then the
// program, because the program needs the site's origin and the ports' paths. As locals are
// destroyed in reverse order, the program also goes away before the devices and the site it uses.
class InstallTest : public testing::Test {
 protected:
  void SetUp() override {}
  // startApp sets the variable in the test process itself, so without this the port list would
  // still be there for the next test run in the same process.
  void TearDown() override { ::unsetenv("SOLVENAR_EMULATED_PORTS"); }

  // ADD_FAILURE records the error but does not stop the test, so a null result has to be checked
  // by the caller with ASSERT_TRUE.
  std::unique_ptr<fakes::Site> startSite(int64_t firmwareSize) {
    auto site = fakes::Site::Start({.plays = 4, .seed = 3, .firmwareSize = firmwareSize});
    if (!site) ADD_FAILURE() << site.error().message();
    return site ? std::move(*site) : nullptr;
  }

  // The demo program offering `ports`, with a synced library in the test's
  // folder, its backups in another, and one play's firmware fetched.
  std::unique_ptr<App> startApp(const fakes::Site& site, const std::vector<std::string>& ports) {
    // Paths are joined with colons: {"a", "b"} becomes "a:b", and no ports gives an empty string.
    // The variable is set before App is constructed, so that the started program can inherit it.
    std::string list;
    for (const auto& p : ports) list += (list.empty() ? "" : ":") + p;
    ::setenv("SOLVENAR_EMULATED_PORTS", list.c_str(), 1);
    auto app = std::make_unique<App>(BuildPath(DEMO_BIN), root_ + "/state", site.Origin());
    if (!app->ok()) return nullptr;
    // The order matters: the library folder is chosen before the sync that fills it. No firmware
    // is fetched here; that takes a call to fetchOne, and StartRefusals relies on it when it
    // expects "not_ready" right after startApp.
    EXPECT_EQ(app->post("/api/library/set", {{"dir", root_ + "/lib"}}).status, 200);
    EXPECT_EQ(app->post("/api/backup/set", {{"dir", root_ + "/backups"}}).status, 200);
    EXPECT_EQ(app->post("/api/sync/start", Json::object()).status, 200);
    EXPECT_EQ(app->waitSyncEnd()["sync"]["phase"], "done");
    return app;
  }

  // Fetches the firmware of the first play that offers one; its slug.
  std::string fetchOne(const App& app) {
    Json catalog = app.get("/api/catalog");
    for (const auto& p : catalog["plays"]) {
      if (!p.contains("firmware")) continue;
      const std::string slug = p["slug"];
      EXPECT_EQ(app.post("/api/firmware/fetch", {{"slug", slug}}).status, 200);
      // A state without "running" counts as still running, so the wait cannot end before the fetch
      // has reported itself. On the next line a missing "done" counts as a failure.
      Json s = app.waitState([](const Json& s) { return !s["fetch"].value("running", true); });
      EXPECT_TRUE(s["fetch"].value("done", false)) << s["fetch"].dump();
      return slug;
    }
    // Reached only when the loop found no play with a "firmware" field. The empty slug lets
    // callers stop with an ASSERT.
    ADD_FAILURE() << "no play offers firmware";
    return "";
  }

  // A file that cannot be read gives an empty string, not a test failure.
  std::string firmwareOf(const std::string& slug) const {
    return base::ReadFile(root_ + "/lib/plays/" + slug + "/firmware.bin").value_or("");
  }

  // Must stay declared before root_: members are initialised in declaration order, and root_ takes
  // its value from tmp_.
  support::TempDir tmp_{"install-test"};
  const std::string root_ = tmp_.Path();
};

TEST_F(InstallTest, InstallsAPlayOnTheEmulatedDevice) {
  auto site = startSite(256 * 1024);
  ASSERT_TRUE(site);
  Emulator dev(BuildPath(EMULATOR_BIN), root_ + "/flash.bin", {});
  auto app = startApp(*site, {dev.path()});
  ASSERT_TRUE(app);

  // The emulated device is listed as the recommended port.
  Json ports = app->get("/api/ports");
  ASSERT_TRUE(ports.is_array() && !ports.empty()) << ports.dump();
  // The whole object is compared, so an extra field fails the test just as a missing or different
  // one does.
  EXPECT_EQ(ports[0], Json({{"path", dev.path()},
                            {"vid", 0x303A},
                            {"pid", 0x1001},
                            {"serial", "EMU-" + dev.path()},
                            {"label", "Emulated ESP32-C3"},
                            {"recommended", true}}));

  const std::string slug = fetchOne(*app);
  ASSERT_FALSE(slug.empty());
  ASSERT_EQ(app->post("/api/flash/start", {{"slug", slug}, {"port", dev.path()}}).status, 200);
  // While it runs, other starts and a change of backup folder are refused.
  Reply again = app->post("/api/flash/start", {{"slug", slug}, {"port", dev.path()}});
  EXPECT_EQ(again.json(), Json({{"code", "busy"}, {"error", "busy"}}));
  Reply backup = app->post("/api/backup/set", {{"dir", root_ + "/elsewhere"}});
  EXPECT_EQ(backup.json(), Json({{"code", "busy"}, {"error", "a device job is running"}}));

  // Returns the final state together with the stages and percentages seen on the way. The
  // reference below points into run.end, so run has to stay in scope.
  auto run = app->waitTask();
  const Json& task = run.end["flash"];
  EXPECT_EQ(task["stage"], "done") << task.dump(2);
  EXPECT_EQ(task["kind"], "flash");
  EXPECT_EQ(task["slug"], slug);
  EXPECT_EQ(task["port"], dev.path());
  EXPECT_EQ(task["percent"], 100);
  EXPECT_EQ(task["chip"], "ESP32-C3");
  EXPECT_EQ(task["mac"], "58:cf:79:1a:2b:3c");
  EXPECT_EQ(task["flash"], "8MB");
  EXPECT_EQ(task.value("restarted", false), true) << task.dump(2);
  EXPECT_TRUE(task["logs"].is_array());
  // The stages in their order (a fast poll may miss a short one, never reorder them).
  const std::vector<std::string> order = {"checking", "connecting", "writing", "verifying", "resetting", "done"};
  // Walks the expected order once, moving forward only. Seeing checking, writing, done moves the
  // index 0, 2, 5; a repeated stage matches where it stands. Seeing connecting after writing would
  // run the index from 2 to 6, past the end, and fail.
  size_t at = 0;
  for (const auto& s : run.stages) {
    while (at < order.size() && order[at] != s) ++at;
    ASSERT_LT(at, order.size()) << "stage " << s << " out of order";
  }
  // Equal neighbours are accepted, only a falling percentage fails.
  EXPECT_TRUE(std::is_sorted(run.percents["writing"].begin(), run.percents["writing"].end()));

  const std::string image = firmwareOf(slug);
  // stop() hands back the flash contents. The flash is larger than the image, so just the first
  // image.size() bytes are compared, and EXPECT_TRUE keeps the binary data out of a failure
  // message.
  const std::string flash = dev.stop();
  ASSERT_GE(flash.size(), image.size());
  EXPECT_TRUE(flash.compare(0, image.size(), image) == 0) << "the flash does not hold the image";

  // Reset clears the finished record.
  EXPECT_EQ(app->post("/api/flash/reset", Json::object()).status, 200);
  EXPECT_EQ(app->state()["flash"]["stage"], "idle");
  EXPECT_EQ(app->process().Stop(SIGTERM), 0);
}

// One program serves all the cases in turn, with no reset between them, so this also shows that a
// failed job does not block the next start. The starts themselves answer 200; the failure appears
// in the finished task.
TEST_F(InstallTest, FailuresEndWithTheirCode) {
  auto site = startSite(64 * 1024);
  ASSERT_TRUE(site);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string code, text;
  } cases[] = {
      {"wrong chip", {"-chip-id", "9"}, "wrong_chip", "Detected ESP32-S3; AI Solvenar uses ESP32-C3"},
      {"secure boot", {"-secure-boot"}, "secure", "Secure Boot or Flash Encryption is enabled on this device"},
      {"4 MB flash",
       {"-jedec", "0x1640C8", "-flash-size", "0x400000"},
       "flash_size",
       "Flash size 4MB is smaller than the 8 MB AI Solvenar flash"},
      {"block refused every time", {"-reject-block", "1", "-reject-times", "1000"}, "write", "Write failed: "},
      {"unplugged", {}, "no_device", "No device on "},
  };
  std::vector<std::unique_ptr<Emulator>> devs;
  std::vector<std::string> paths;
  for (const auto& c : cases) {
    // The size is read before the new element is added, so the flash files are 0.bin, 1.bin and so
    // on. cases, devs and paths share the same index.
    devs.push_back(std::make_unique<Emulator>(BuildPath(EMULATOR_BIN),
                                              root_ + "/" + std::to_string(devs.size()) + ".bin", c.args));
    paths.push_back(devs.back()->path());
  }
  auto app = startApp(*site, paths);
  ASSERT_TRUE(app);
  const std::string slug = fetchOne(*app);
  ASSERT_FALSE(slug.empty());

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Stopped only now, after the program was started with this port in its list, so the port
    // disappears between being offered and being used.
    if (c.code == "no_device") devs[i]->stop();
    ASSERT_EQ(app->post("/api/flash/start", {{"slug", slug}, {"port", paths[i]}}).status, 200) << c.name;
    // Copied, not bound to a reference: the result of waitTask() is a temporary that is gone after
    // this statement.
    Json task = app->waitTask().end["flash"];
    EXPECT_EQ(task["stage"], "failed") << c.name;
    EXPECT_EQ(task["errorCode"], c.code) << c.name << ": " << task.dump(2);
    EXPECT_THAT(task.value("error", ""), HasSubstr(c.text)) << c.name;
  }

  // Files that are not what they claim, checked before any port is opened.
  const std::string junk = root_ + "/notes.txt";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the program reads it.
  std::ofstream(junk) << "not firmware at all\n";
  ASSERT_EQ(app->post("/api/flash/file", {{"path", junk}, {"port", paths[0]}}).status, 200);
  Json task = app->waitTask().end["flash"];
  EXPECT_EQ(task["errorCode"], "image") << task.dump(2);

  std::string image = firmwareOf(slug);
  // XOR with a non-zero value is certain to change the byte, while the length stays the same, so
  // only the content differs. This damages the library's copy, so it comes after the cases that
  // need the intact image.
  image[image.size() / 2] ^= 0x5A;
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/lib/plays/" + slug + "/firmware.bin", image));
  ASSERT_EQ(app->post("/api/flash/start", {{"slug", slug}, {"port", paths[0]}}).status, 200);
  task = app->waitTask().end["flash"];
  EXPECT_EQ(task["errorCode"], "checksum") << task.dump(2);
  EXPECT_EQ(app->process().Stop(SIGTERM), 0);
}

// Unlike the failures above, these requests are turned down at once with status 400, and no job
// has to be awaited.
TEST_F(InstallTest, StartRefusals) {
  auto site = startSite(64 * 1024);
  ASSERT_TRUE(site);
  auto app = startApp(*site, {});
  ASSERT_TRUE(app);
  Json catalog = app->get("/api/catalog");
  const std::string notFetched = catalog["plays"][0]["slug"];

  struct Case {
    std::string path;
    Json body;
    std::string code, text;
  } cases[] = {
      {"/api/flash/start", {{"slug", "no-such-play"}, {"port", "/dev/ttyACM0"}}, "not_found", "play not found"},
      {"/api/flash/start", {{"slug", "../x"}, {"port", "/dev/ttyACM0"}}, "not_found", "invalid play"},
      // The firmware is checked before the port.
      {"/api/flash/start", {{"slug", notFetched}}, "not_ready", "firmware not downloaded"},
      {"/api/flash/file", {{"port", "/dev/ttyACM0"}}, "image", "choose a firmware file"},
      {"/api/flash/file", {{"path", root_ + "/missing.bin"}}, "port", "choose a serial port"},
      {"/api/flash/file", {{"path", root_ + "/missing.bin"}, {"port", "/dev/ttyACM0"}}, "image", "No such file"},
      {"/api/backup/set", {{"dir", "relative/dir"}}, "path", "choose an absolute folder path"},
      {"/api/backup/set", {{"dir", "  "}}, "path", "choose an absolute folder path"},
      {"/api/wireless/plan", {{"slug", notFetched}}, "not_ready", "firmware not downloaded"},
      {"/api/file/choose", Json::object(), "no_picker", "native file picker unavailable"},
      {"/api/backup/choose", Json::object(), "no_picker", "native folder picker unavailable"},
  };
  // The table has to run before fetchOne, since two rows expect "not_ready". Its rows also fix the
  // order of checks for a file: a missing path is reported as "port" when no port is given, and as
  // "No such file" once there is one.
  for (const auto& c : cases) {
    Reply r = app->post(c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body.dump();
    EXPECT_EQ(r.json().value("code", ""), c.code) << c.path << " " << c.body.dump();
    EXPECT_THAT(r.json().value("error", ""), HasSubstr(c.text)) << c.path << " " << c.body.dump();
  }
  // A port is still needed once the firmware is there; the fake site's
  // http:// address is no place a device downloads from.
  const std::string slug = fetchOne(*app);
  Reply port = app->post("/api/flash/start", {{"slug", slug}});
  EXPECT_EQ(port.json(), Json({{"code", "port"}, {"error", "choose a serial port"}}));
  Reply plan = app->post("/api/wireless/plan", {{"slug", slug}});
  EXPECT_EQ(plan.json(), Json({{"code", "wireless_image"}, {"error", "the firmware URL is not HTTPS"}}));

  // The default backup folder, written with a trailing separator, is stored
  // as "no choice" (after another folder was chosen): the state then shows
  // the default again.
  const std::string def = app->state()["restore"]["defaultBackupDir"];
  // Makes sure another folder is in force first; otherwise seeing the default afterwards would
  // prove nothing.
  ASSERT_EQ(app->state()["restore"]["backupDir"], root_ + "/backups");
  ASSERT_EQ(app->post("/api/backup/set", {{"dir", def + "/"}}).status, 200);
  EXPECT_EQ(app->state()["restore"]["backupDir"], def);
  auto settings = base::ParseJSON(base::ReadFile(root_ + "/state/settings.json").value_or(""));
  ASSERT_TRUE(settings);
  // The state shows the default folder either way, so only the settings file can tell "no choice"
  // from a stored path.
  EXPECT_FALSE(settings->contains("backupDir")) << settings->dump();
  EXPECT_EQ(app->process().Stop(SIGTERM), 0);
}

TEST_F(InstallTest, IdentityAreaIsCopiedOnceWhenOverwritten) {
  // Images long enough to cover the whole identity area.
  auto site = startSite(0x360000);
  ASSERT_TRUE(site);
  // The seed ends exactly where the identity area ends, with 0xFF, the value of erased flash, in
  // front of it.
  std::string seeded(kCardID + kCardIDSize, '\xFF');
  std::string area = "ProductKey=a1b2c3;DeviceKey=solvenar-0042;DeviceSecret=s3cr3t;";
  // Padded to the full 16 KiB so that the replacement keeps the seed's length, and so that area
  // can later be compared with the whole saved copy.
  area.resize(kCardIDSize, '\0');
  seeded.replace(kCardID, kCardIDSize, area);
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/seed.bin", seeded));
  Emulator dev(BuildPath(EMULATOR_BIN), root_ + "/flash.bin",
               {"-flash-file", root_ + "/seed.bin", "-mac", "aa:bb:cc:dd:ee:ff"});
  auto app = startApp(*site, {dev.path()});
  ASSERT_TRUE(app);
  const std::string slug = fetchOne(*app);
  ASSERT_FALSE(slug.empty());

  // The folder is named after the device's MAC address without its colons.
  const std::string copies = root_ + "/backups/cardid/aabbccddeeff";
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(app->post("/api/flash/start", {{"slug", slug}, {"port", dev.path()}}).status, 200);
    Json task = app->waitTask().end["flash"];
    ASSERT_EQ(task["stage"], "done") << task.dump(2);
    // The first install replaces the provisioned area; the second finds the
    // image's own bytes there and leaves them.
    EXPECT_EQ(task.value("cardidOverwritten", false), round == 0) << task.dump(2);
    EXPECT_EQ(task.value("cardid", ""), round == 0 ? "keys" : "unknown");
  }
  // Two installs but one file: the second round added no copy. The comparison with area shows that
  // the file holds the bytes from before the first install, padding included.
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(copies)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(base::ReadFile(files[0]).value_or(""), area);
  EXPECT_EQ(files[0].extension(), ".bin");
  EXPECT_EQ(app->process().Stop(SIGTERM), 0);
}

}  // namespace
