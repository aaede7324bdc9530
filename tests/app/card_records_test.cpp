// The card records and the product lookup through the real program over
// loopback: the routes' answers, SNs that must never become paths, records
// that outlive the program, and saves cut short by SIGKILL.
//
// The kills use the test hook SOLVENAR_KILL_AT="<step>:<n>" (base/fs.cpp):
// the n-th time one of the program's atomic writes reaches "created",
// "written" or "renamed", the program ends itself with SIGKILL.

#include <signal.h>
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "fakes/site.h"
#include "fakes/site_product.h"
#include "support/app_client.h"
#include "support/build_path.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

// An avatar as the editor makes it, 45,152 bytes, that names its save.
std::string avatarBytes(int save) {
  std::string bytes = "avatar of save " + std::to_string(save) + "\n";
  bytes.resize(45'152, '.');
  return bytes;
}
std::string avatarBase64(int save) { return base::EncodeBase64(avatarBytes(save)); }

class CardsAppTest : public testing::Test {
 protected:
  void SetUp() override {
    // This process reads the kill hook at its first file write: let that
    // happen now, while the variable is unset.
    ASSERT_TRUE(base::WriteFileAtomic(tmp_ / "first-write", "x"));
    auto site = fakes::Site::Start({.plays = 0});
    ASSERT_TRUE(site) << site.error().message();
    site_ = std::move(*site);
  }

  std::unique_ptr<App> start(const std::string& killAt = "") {
    if (!killAt.empty()) setenv("SOLVENAR_KILL_AT", killAt.c_str(), 1);
    auto app = std::make_unique<App>(BuildPath(SOLVENAR_BIN), state_, site_->Origin(),
                                     std::vector<std::string>{"-product-service", site_->Origin()});
    unsetenv("SOLVENAR_KILL_AT");
    return app;
  }

  support::TempDir tmp_{"cards-app"};
  const std::string state_ = tmp_ / "state";
  std::unique_ptr<fakes::Site> site_;
};

TEST_F(CardsAppTest, RoutesOverLoopback) {
  auto app = start();
  ASSERT_TRUE(app->ok());

  // The editions the flag's service names, and a card it does not know.
  struct Case {
    std::string_view sn;
    const char* product;
  } editions[] = {{fakes::product::kStandardSN, "standard"},
                  {"5C0FFEE12346", "plim"},
                  {fakes::product::kKovoSN, "kovo"},
                  {"0000000000AB", "unknown"}};
  for (const auto& c : editions) {
    EXPECT_EQ(app->post("/api/solvenar/product", {{"sn", c.sn}}).json(), (Json{{"product", c.product}})) << c.sn;
  }
  EXPECT_EQ(site_->Count("/v1/toys/sn/5c0ffee12346/product"), 1);

  EXPECT_EQ(app->post("/api/solvenar/load", {{"sn", "5c0ffee12345"}}).json(), (Json{{"record", nullptr}}));
  Reply saved = app->post("/api/solvenar/save", {{"sn", "5c0ffee12345"},
                                                 {"name", "Ada"},
                                                 {"sleepMin", "05"},
                                                 {"volume", "100"},
                                                 {"avatar", base::EncodeBase64(avatarBytes(0))}});
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.json(), (Json{{"ok", true}}));
  Reply loaded = app->post("/api/solvenar/load", {{"sn", "5C0FFEE12345"}});
  EXPECT_EQ(loaded.status, 200);
  EXPECT_EQ(loaded.headers["Content-Type"], "application/json; charset=utf-8");
  Json record = loaded.json()["record"];
  EXPECT_EQ(record.value("name", ""), "Ada");
  EXPECT_EQ(record.value("sleepMin", ""), "05");
  EXPECT_EQ(record.value("volume", ""), "100");
  EXPECT_EQ(record.value("avatar", ""), base::EncodeBase64(avatarBytes(0)));
  EXPECT_FALSE(record.contains("fullscreen"));
  EXPECT_TRUE(fs::is_directory(state_ + "/solvenar/5C0FFEE12345"));
}

TEST_F(CardsAppTest, SNsThatBreakTheRuleAreRefused) {
  auto app = start();
  ASSERT_TRUE(app->ok());
  const char* bad[] = {"../..",         "../../../../tmp/x", "../5c0ffee12",
                       "5c0ffee1234",   "5c0ffee123456",     "5c0ffee1234g",
                       "5C0FFEE1234Z",  " 5c0ffee12345",     "",
                       "5c0ffee12345\n"};
  for (const char* sn : bad) {
    for (const char* route : {"/api/solvenar/load", "/api/solvenar/save", "/api/solvenar/product"}) {
      Reply r = app->post(route, {{"sn", sn}, {"name", "x"}, {"avatar", base::EncodeBase64("PNG")}});
      EXPECT_EQ(r.status, 400) << route << " " << sn;
      EXPECT_EQ(r.json(), (Json{{"code", "request"}, {"error", "invalid SN"}})) << route << " " << sn;
    }
  }
  // Both cases obey the rule.
  for (const char* sn : {"abcdef012345", "ABCDEF012345", "aBcDeF012345"}) {
    EXPECT_EQ(app->post("/api/solvenar/save", {{"sn", sn}, {"name", sn}}).json(), (Json{{"ok", true}})) << sn;
  }
  EXPECT_EQ(site_->CountMatching("/v1/*"), 0) << "no lookup was sent";
  // Nothing was made but the one card's folder and the index.
  EXPECT_THAT(base::ListDir(state_ + "/solvenar").value_or(std::vector<std::string>{}),
              testing::ElementsAre("ABCDEF012345", "synced.json"));
  EXPECT_THAT(base::ListDir(tmp_.Path()).value_or(std::vector<std::string>{}),
              testing::ElementsAre("first-write", "state"));
  Json last = app->post("/api/solvenar/load", {{"sn", "abcdef012345"}}).json();
  EXPECT_EQ(last["record"].value("name", ""), "aBcDeF012345");
}

TEST_F(CardsAppTest, RecordOutlivesTheProgram) {
  const Json save = {{"sn", "5c0ffee12346"},
                     {"name", "PlimWork"},
                     {"plimAvatar", "avatar-05"},
                     {"fullscreen", base::EncodeBase64("\xFF\xD8 jpeg")}};
  {
    auto app = start();
    ASSERT_TRUE(app->ok());
    ASSERT_EQ(app->post("/api/solvenar/save", save).json(), (Json{{"ok", true}}));
    EXPECT_EQ(app->process().Stop(SIGTERM), 0);
  }
  auto app = start();
  ASSERT_TRUE(app->ok());
  Json record = app->post("/api/solvenar/load", {{"sn", "5C0FFEE12346"}}).json()["record"];
  ASSERT_TRUE(record.is_object()) << record.dump();
  record.erase("updatedAt");
  EXPECT_EQ(record, (Json{{"name", "PlimWork"}, {"plimAvatar", "avatar-05"}, {"fullscreen", save["fullscreen"]}}));
}

TEST_F(CardsAppTest, KilledWhileSaving) {
  // A save writes the avatar, then the index. Whatever step the kill hits,
  // the next start finds a whole index, holding the last save that was
  // answered or one that came after it, and the avatar of one of those.
  const std::string sn = "5c0ffee12345";
  {
    auto app = start();
    ASSERT_TRUE(app->ok());
    ASSERT_EQ(app->post("/api/solvenar/save", {{"sn", sn}, {"name", "save-0"}, {"avatar", avatarBase64(0)}}).json(),
              (Json{{"ok", true}}));
    EXPECT_EQ(app->process().Stop(SIGTERM), 0);
  }
  int killed = 0, saves = 0;
  int foundName = 0, foundAvatar = 0;  // the saves whose texts and avatar the last look found
  for (long n = 1; n <= 5; ++n) {
    for (const char* step : {"created", "written", "renamed"}) {
      const std::string point = std::string(step) + ":" + std::to_string(n);
      SCOPED_TRACE(point);
      std::set<int> names{foundName}, avatars{foundAvatar};  // what the disk may hold now
      auto app = start(point);
      ASSERT_TRUE(app->ok());
      for (int i = 0; i < 2 * n + 2 && !app->process().Wait(1ms); ++i) {
        const int save = ++saves;
        Reply r = app->post("/api/solvenar/save",
                            {{"sn", sn}, {"name", "save-" + std::to_string(save)}, {"avatar", avatarBase64(save)}});
        if (r.status == 200) {
          names.clear();
          avatars.clear();
        }
        names.insert(save);
        avatars.insert(save);
      }
      if (app->process().Wait(2s)) {
        ++killed;
      } else {
        EXPECT_EQ(app->process().Stop(SIGTERM), 0);
      }
      auto index = base::ReadFile(state_ + "/solvenar/synced.json");
      ASSERT_TRUE(index);
      ASSERT_TRUE(base::ParseJSON(*index)) << *index;

      auto again = start();
      ASSERT_TRUE(again->ok());
      Json record = again->post("/api/solvenar/load", {{"sn", sn}}).json()["record"];
      ASSERT_TRUE(record.is_object()) << record.dump();
      const std::string name = record.value("name", "");
      const std::string avatar = record.value("avatar", "");
      auto which = [&](const std::set<int>& saves, auto&& matches) {
        for (int s : saves) {
          if (matches(s)) return s;
        }
        return -1;
      };
      const int nameOf = which(names, [&](int s) { return name == "save-" + std::to_string(s); });
      const int avatarOf = which(avatars, [&](int s) { return avatar == avatarBase64(s); });
      EXPECT_NE(nameOf, -1) << "record " << name << " after save " << saves;
      EXPECT_NE(avatarOf, -1) << "an avatar of " << avatar.size() << " base64 bytes after save " << saves;
      foundName = std::max(nameOf, 0);
      foundAvatar = std::max(avatarOf, 0);
      // The load swept what the killed write left.
      for (const auto& e : fs::recursive_directory_iterator(state_ + "/solvenar")) {
        EXPECT_FALSE(base::IsAtomicTemporary(e.path().filename().string())) << e.path();
      }
      EXPECT_EQ(again->process().Stop(SIGTERM), 0);
    }
  }
  EXPECT_EQ(killed, 15) << "every kill point is reached";
}

}  // namespace
