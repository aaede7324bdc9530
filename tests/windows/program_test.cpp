// The Windows program under Wine, driven from Linux as a user's interface
// drives it: over its local API on loopback, against the fake community
// site running here. The program is the file SOLVENAR_WINDOWS_PROGRAM names
// (scripts/test sets it after the Windows build), started through Wine in
// the prefix WINEPREFIX names.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/json.h"
#include "fakes/site.h"
#include "support/app_client.h"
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
  const Json synced = app.waitSyncEnd();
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
  const Json s = app.waitState([](const Json& st) { return !st["batch"].value("running", true); });
  EXPECT_EQ(s["batch"]["done"], 3) << s["batch"].dump();
  EXPECT_EQ(s["batch"]["failed"], 0);
  for (const auto& slug : wanted) {
    auto bytes = base::FileSize(lib + "/plays/" + slug + "/firmware.bin");
    EXPECT_TRUE(bytes && *bytes > 0) << slug;
  }
}

}  // namespace
