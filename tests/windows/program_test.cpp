// The Windows program under Wine, driven from Linux as a user's interface
// drives it: over its local API on loopback, against the fake community
// site running here. The program is the file SOLVENAR_WINDOWS_PROGRAM names
// (scripts/test sets it after the Windows build), started through Wine in
// the prefix WINEPREFIX names; EMULATOR_BIN is this build's ESP32-C3 emulator.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/fs.h"
#include "base/json.h"
#include "fakes/site.h"
#include "support/app_client.h"
#include "support/build_path.h"
#include "support/emulator_process.h"
#include "support/temp_dir.h"

namespace {

using base::Json;

// A start script for the program under Wine: the tests' Process starts
// programs directly, and Wine wants the program as its argument.
class WineProgram {
 public:
  WineProgram() {
    const char* exe = std::getenv("SOLVENAR_WINDOWS_PROGRAM");
    if (!exe || !*exe) return;
    script_ = tmp_ / "solvenar-plays-wine";
    std::ofstream(script_) << "#!/bin/sh\nexec /usr/lib/wine/wine64 '" << exe << "' \"$@\"\n";
    std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
  }
  const std::string& Path() const { return script_; }

 private:
  support::TempDir tmp_{"wine-program"};
  std::string script_;
};

// The Linux path of a folder and the name the Windows program knows it by
// (Wine's drive Z: is the Linux root).
std::string windowsName(const std::string& linuxPath) {
  std::string out = "Z:" + linuxPath;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

class WindowsProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    if (program_.Path().empty()) GTEST_SKIP() << "SOLVENAR_WINDOWS_PROGRAM is not set (scripts/test sets it)";
  }
  WineProgram program_;
  support::TempDir tmp_{"windows-program"};
};

// A whole catalogue into a library on a Windows path with a name outside
// the code page, then firmware images fetched and checked, all through the
// program's own HTTP client, file functions and listener on Windows.
TEST_F(WindowsProgramTest, SyncsALargeCatalogueAndFetchesFirmware) {
  auto site = fakes::Site::Start({.plays = 1200, .seed = 11, .firmwareSize = 64 * 1024});
  ASSERT_TRUE(site) << site.error().message();
  App app(program_.Path(), windowsName(tmp_ / "state"), (*site)->Origin());
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app.state()["platform"], "windows");

  const std::string lib = tmp_ / "玩法库";
  ASSERT_EQ(app.post("/api/library/set", {{"dir", windowsName(lib)}}).json(), Json({{"ok", true}}));
  ASSERT_EQ(app.post("/api/sync/start", Json::object()).json(), Json({{"ok", true}}));
  // A whole catalogue through Wine on a busy machine takes minutes at worst.
  const Json synced = app.waitSyncEnd(std::chrono::minutes(5));
  ASSERT_EQ(synced["sync"]["phase"], "done") << synced["sync"].dump();
  const Json catalog = app.get("/api/catalog");
  ASSERT_EQ(catalog["plays"].size(), 1200u);
  EXPECT_TRUE(std::filesystem::is_directory(lib + "/plays")) << "the library is where the Windows name points";

  std::vector<std::string> wanted;
  for (const auto& p : catalog["plays"]) {
    if (p["downloadable"] == true && wanted.size() < 3) wanted.push_back(p["slug"]);
  }
  ASSERT_EQ(wanted.size(), 3u);
  ASSERT_EQ(app.post("/api/batch/start", {{"slugs", wanted}}).json(), Json({{"ok", true}}));
  const Json s = app.waitState([](const Json& st) { return !st["batch"].value("running", true); }, nullptr,
                               std::chrono::minutes(5));
  EXPECT_EQ(s["batch"]["done"], 3) << s["batch"].dump();
  EXPECT_EQ(s["batch"]["failed"], 0);
  for (const auto& slug : wanted) {
    auto bytes = base::FileSize(lib + "/plays/" + slug + "/firmware.bin");
    EXPECT_TRUE(bytes && *bytes > 0) << slug;
  }
}

// Runs a Wine tool in the test's prefix; true when it succeeds.
bool wine(const std::string& args) {
  return std::system(("/usr/lib/wine/wine64 " + args + " >/dev/null 2>&1").c_str()) == 0;
}

// The emulator's pseudo-terminal as COM7 of the prefix, with the records a
// USB serial/JTAG device leaves in a Windows registry, so that the program
// lists it as it lists a plugged-in device.
bool mapAsCOM7(const std::string& pty) {
  if (!std::regex_match(pty, std::regex("/dev/pts/[0-9]+"))) return false;
  return wine("reg add 'HKLM\\Software\\Wine\\Ports' /v COM7 /d " + pty + " /f") &&
         // The port mapping is read when the prefix's server starts.
         std::system("/usr/lib/wine/wineserver -k >/dev/null 2>&1") >= 0 &&
         wine(
             "reg add 'HKLM\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_303A&PID_1001\\EMU7\\Device "
             "Parameters' /v PortName /d COM7 /f") &&
         wine(
             "reg add 'HKLM\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_303A&PID_1001\\EMU7' /v "
             "FriendlyName /d 'USB JTAG/serial debug unit (COM7)' /f");
}

// A play's firmware installed through the program's serial port on
// Windows, over the COM port, onto the emulated device, which then holds
// the image byte for byte.
TEST_F(WindowsProgramTest, InstallsOverACOMPort) {
  auto site = fakes::Site::Start({.plays = 20, .seed = 5, .firmwareSize = 128 * 1024});
  ASSERT_TRUE(site) << site.error().message();
  Emulator dev(BuildPath(EMULATOR_BIN), tmp_ / "flash.bin", {});
  ASSERT_TRUE(mapAsCOM7(dev.path())) << dev.path();
  App app(program_.Path(), windowsName(tmp_ / "state"), (*site)->Origin());
  ASSERT_TRUE(app.ok());
  const std::string lib = tmp_ / "lib";
  ASSERT_EQ(app.post("/api/library/set", {{"dir", windowsName(lib)}}).json(), Json({{"ok", true}}));
  ASSERT_EQ(app.post("/api/backup/set", {{"dir", windowsName(tmp_ / "backups")}}).status, 200);
  ASSERT_EQ(app.post("/api/sync/start", Json::object()).json(), Json({{"ok", true}}));
  ASSERT_EQ(app.waitSyncEnd()["sync"]["phase"], "done");

  const Json ports = app.get("/api/ports");
  ASSERT_TRUE(ports.is_array() && !ports.empty()) << ports.dump();
  EXPECT_EQ(ports[0], Json({{"path", "COM7"},
                            {"vid", 0x303A},
                            {"pid", 0x1001},
                            {"serial", "EMU7"},
                            {"label", "USB JTAG/serial debug unit"},
                            {"recommended", true}}));

  std::string slug;
  const Json catalog = app.get("/api/catalog");
  for (const auto& p : catalog["plays"]) {
    if (p["downloadable"] == true) {
      slug = p["slug"];
      break;
    }
  }
  ASSERT_FALSE(slug.empty());
  ASSERT_EQ(app.post("/api/firmware/fetch", {{"slug", slug}}).status, 200);
  app.waitState([](const Json& s) { return !s["fetch"].value("running", true); });
  const std::string image = base::ReadFile(lib + "/plays/" + slug + "/firmware.bin").value_or("");
  ASSERT_FALSE(image.empty());

  ASSERT_EQ(app.post("/api/flash/start", {{"slug", slug}, {"port", "COM7"}}).status, 200);
  const Json task = app.waitTask().end["flash"];
  EXPECT_EQ(task["stage"], "done") << task.dump(2);
  EXPECT_EQ(task["port"], "COM7");
  EXPECT_EQ(task["chip"], "ESP32-C3");
  const std::string flash = dev.stop();
  ASSERT_GE(flash.size(), image.size());
  EXPECT_TRUE(flash.compare(0, image.size(), image) == 0) << "the flash does not hold the image";
}

}  // namespace
