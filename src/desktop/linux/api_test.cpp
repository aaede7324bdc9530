// The route table and its body rule, and the routes that need a native
// hook, in process through the real core.

#include "desktop/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "fakes/ble/sim_radio.h"
#include "support/func_jobs.h"
#include "support/server_parts.h"
#include "support/wait_for.h"

namespace desktop {
namespace {

using testing::HasSubstr;

// The smallest body type that can show each decoding rule: one text field and one integer field,
// each bound to its JSON key in kMembers. The field defaults are what a case expects when a key is
// missing or null.
struct TwoKeys {
  std::string Name;
  int64_t Count = 0;
  static constexpr auto kMembers =
      std::tuple{base::Member("name", &TwoKeys::Name), base::Member("count", &TwoKeys::Count)};
};

// Each case goes through the same DecodeBody call. Nothing but white space counts as an empty
// object, and so does null, while a list, a bare text or a second document after the first is
// refused.
TEST(DecodeBodyTest, OneRuleForEveryBody) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::string wantName;
    int64_t wantCount;
  } cases[] = {
      {"empty", "", true, "", 0},
      {"white space", " \r\n\t", true, "", 0},
      {"null", "null", true, "", 0},
      {"both keys", R"({"name":"a","count":3})", true, "a", 3},
      {"unknown keys skipped", R"({"name":"a","extra":[1,2]})", true, "a", 0},
      {"key case ignored, last wins", R"({"Name":"a","NAME":"b"})", true, "b", 0},
      {"null member keeps the default", R"({"name":null})", true, "", 0},
      {"array", "[1]", false, "", 0},
      {"text", R"("name")", false, "", 0},
      {"wrong type", R"({"count":"3"})", false, "", 0},
      {"malformed", R"({"name":)", false, "", 0},
      {"trailing garbage", R"({} {})", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeBody<TwoKeys>(c.body);
    // Stops the test when the outcome is not the expected one, since the lines below read the
    // decoded value. The failure prints the decoder's message where there is one.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message());
    if (!got) continue;
    EXPECT_EQ(got->Name, c.wantName);
    EXPECT_EQ(got->Count, c.wantCount);
  }
}

// Checks the lookup on a small table with one path and two methods. A known path with an
// unregistered method gives 405, an unknown path gives 404, and a body that does not decode gives
// 400 without reaching the handler.
TEST(RoutesTest, TableDispatch) {
  support::ServerParts parts;
  const Api api{parts.Core(), parts.Server().Hooks, "en"};
  Routes r;
  r.Get("/api/a", [](const Api&) { return Reply(200, "get a"); });
  r.Post<TwoKeys>("/api/a", [](const Api&, const TwoKeys& b) { return Reply(200, b.Name); });
  // A second handler for the same method and path is rejected with an exception when it is
  // registered, so a clash shows up before any request is served.
  EXPECT_THROW(r.Get("/api/a", [](const Api&) { return Ok(); }), std::logic_error);

  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "/api/a", "", 200, "\"get a\"\n"},          {"POST", "/api/a", R"({"name":"x"})", 200, "\"x\"\n"},
      {"POST", "/api/a", R"({"name":1})", 400, ""},       {"PUT", "/api/a", "", 405, "Method not allowed\n"},
      {"GET", "/api/b", "", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    Request req{.method = c.method, .path = c.path, .body = c.body};
    Response res = r.Serve(api, req);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    // Cases with an empty `answer` compare the status alone; the code of the 400 answer is checked
    // after the loop.
    if (!c.answer.empty()) {
      EXPECT_EQ(res.body, c.answer) << c.method << " " << c.path;
    }
  }
  Response refused = r.Serve(api, Request{.method = "POST", .path = "/api/a", .body = R"({"name":1})"});
  EXPECT_EQ(base::ParseJSON(refused.body)->value("code", ""), "request");
}

// Clients see these bodies byte for byte, so the trailing newline, the key order and the escaped
// angle brackets are all compared. The code comes from the caller, from the error itself, or is
// "other" when neither gives one.
TEST(RoutesTest, ReplyAndRefusalBodies) {
  Response ok = Ok();
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  EXPECT_EQ(ok.headers.Get("Content-Type"), "application/json; charset=utf-8");
  Response bad = Refuse("busy", base::Error("a <task> runs"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"code\":\"busy\",\"error\":\"a \\u003ctask\\u003e runs\"}\n");
  EXPECT_EQ(Refuse(base::Error("plain")).body, "{\"code\":\"other\",\"error\":\"plain\"}\n");
  EXPECT_EQ(Answer(base::Fail(base::Error::Coded("path", "bad folder"))).body,
            "{\"code\":\"path\",\"error\":\"bad folder\"}\n");
}

// Routes through the whole server, with restore and backup jobs that only
// record what they are asked to do.
class RouteFixture : public testing::Test {
 protected:
  // Returns the parsed answer of a POST. If the answer is not JSON, the test is marked as failed
  // and a null document is returned, which then differs from what the caller expects.
  base::Json post(const std::string& path, const std::string& body = "") {
    Response res = parts_.Serve("POST", path, body);
    auto doc = base::ParseJSON(res.body);
    EXPECT_TRUE(doc) << res.body;
    return doc ? *doc : base::Json();
  }

  // One function takes jobs of either kind and is told which kind it is, so the record keeps the
  // kind beside the request. It is called once the routes start jobs, after the fixture has been
  // built.
  flasher::JobSource recorder() {
    return support::FuncJobs([this](device::JobKind kind, const device::Request& req, const base::Ctx&,
                                    const device::Emit&, const base::Ctx&) -> base::Result<> {
      std::lock_guard lock(mu_);
      // The request is only passed by reference, so a copy is stored for the test to read after
      // the job has ended.
      restores_.emplace_back(kind, req);
      return {};
    });
  }
  // The kind and request of the last job, once it has ended.
  std::pair<device::JobKind, device::Request> lastRestore() {
    // The start route can answer while the job is still going. Reading the list before the device
    // is idle could return the previous job or none.
    EXPECT_TRUE(support::WaitFor([&] { return !parts_.Core().DeviceActive(); }));
    std::lock_guard lock(mu_);
    // With no job recorded the kind is None, which matches neither Restore nor Backup, so the
    // caller's check fails instead of reading the end of an empty vector.
    return restores_.empty() ? std::pair{device::JobKind::None, device::Request{}} : restores_.back();
  }

  // Keep mu_ and restores_ above parts_: members are destroyed in reverse order, and the jobs run
  // by the server parts write to both.
  std::mutex mu_;
  std::vector<std::pair<device::JobKind, device::Request>> restores_;
  support::ServerParts parts_{recorder()};
  // Refers to the server's own hooks and so has to follow parts_. Tests assign to it to give the
  // server a picker or a file manager.
  NativeHooks& hooks_ = parts_.Server().Hooks;
  support::TempDir dir_{"api-routes"};
};

// The routes behind the window's pickers and the user's file manager,
// which the headless program cannot show.
class NativeRoutesTest : public RouteFixture {};

TEST_F(NativeRoutesTest, PickersAnswerTheChoiceAndSaveBackupFolder) {
  std::string asked;
  // The fake picker notes what it was asked and returns a fixed folder. It captures `asked` by
  // reference, so each call overwrites the text of the one before.
  hooks_.ChooseDir = [&](const std::string& title, const std::string& current) -> base::Result<std::string> {
    asked = title + "|" + current;
    return dir_ / "chosen";
  };
  EXPECT_EQ(post("/api/library/choose"), (base::Json{{"dir", dir_ / "chosen"}}));
  // The text ends at the bar because no library folder is set in the fresh settings.
  EXPECT_EQ(asked, "选择玩法存储目录 / Choose library folder|");

  EXPECT_EQ(post("/api/backup/choose"), (base::Json{{"ok", true}}));
  EXPECT_THAT(asked, HasSubstr("Choose backup folder|" + settings::DefaultBackupDir()));
  // The answer says just ok, so the stored settings are read to see that the choice was saved.
  EXPECT_EQ(parts_.Store().Get().BackupDir, dir_ / "chosen");

  // Replaces the picker with one that returns empty text, as when the user cancels. The route
  // still answers ok, and the saved folder must not be overwritten by the empty one.
  hooks_.ChooseDir = [](const std::string&, const std::string&) -> base::Result<std::string> { return ""; };
  EXPECT_EQ(post("/api/backup/choose"), (base::Json{{"ok", true}})) << "a cancelled picker changes nothing";
  EXPECT_EQ(parts_.Store().Get().BackupDir, dir_ / "chosen");

  // An error from the picker is passed on to the client with its message, under the code used for
  // errors without one.
  hooks_.ChooseFile = [](const std::string&) -> base::Result<std::string> { return base::Fail("no display"); };
  EXPECT_EQ(post("/api/file/choose"), (base::Json{{"code", "other"}, {"error", "no display"}}));
}

TEST_F(NativeRoutesTest, RevealShowsTheAskedFolder) {
  // Asked before any hook is assigned, so the route refuses at once. Moved below the assignment,
  // this would no longer test the missing hook.
  EXPECT_EQ(post("/api/reveal", R"({"target":"library"})"),
            (base::Json{{"code", "other"}, {"error", "not available"}}));
  std::vector<std::string> shown;
  hooks_.Reveal = [&](const std::string& path) -> base::Result<> {
    shown.push_back(path);
    return {};
  };
  // Both folders lie in the test's temporary folder, so the expected paths are known and the
  // user's own folders are not touched.
  ASSERT_TRUE(parts_.Store().Update([&](settings::Settings& s) {
    s.LibraryDir = dir_ / "lib";
    s.BackupDir = dir_ / "backups";
  }));
  EXPECT_EQ(post("/api/reveal", R"({"target":"play","slug":"snake"})"), (base::Json{{"ok", true}}));
  EXPECT_EQ(post("/api/reveal", R"({"target":"backup"})"), (base::Json{{"ok", true}}));
  // The slug is checked before a path is built from it: "../x" is refused, and nothing is added to
  // `shown`.
  EXPECT_EQ(post("/api/reveal", R"({"target":"play","slug":"../x"})")["error"], "invalid play");
  // Two of the three requests since the hook was set reach it, in the order they were sent.
  EXPECT_EQ(shown, (std::vector<std::string>{dir_ / "lib/plays/snake", dir_ / "backups"}));
  EXPECT_TRUE(base::IsDir(dir_ / "backups")) << "the backup folder is made before it is shown";
}

// The factory restore, the firmware backup and the catalogue of their
// images. The backup folder is the test's own, never the user's.
class BackupRoutesTest : public RouteFixture {
 protected:
  void SetUp() override {
    // Runs before each test of this class. If the update fails, the fatal failure keeps the test
    // body from running at all.
    ASSERT_TRUE(parts_.Store().Update([&](settings::Settings& s) { s.BackupDir = dir_ / "backups"; }));
  }
};

// Starts each job through its route and reads back what the recorder was given. An empty body and
// a null both leave the full backup on; just an explicit false turns it off.
TEST_F(BackupRoutesTest, RestoreAndBackupStartTheirJobs) {
  struct Case {
    std::string body;
    bool fullBackup;
  } cases[] = {
      {"", true},
      {R"({"fullBackup":null})", true},
      {R"({"fullBackup":true})", true},
      {R"({"fullBackup":false})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(post("/api/restore/start", c.body), (base::Json{{"ok", true}})) << c.body;
    // Waits for the job to end before reading it, which also clears the way for the start in the
    // next round.
    const auto [kind, req] = lastRestore();
    EXPECT_EQ(kind, device::JobKind::Restore) << c.body;
    EXPECT_EQ(req.FullBackup, c.fullBackup) << c.body;
  }
  // A value of the wrong type is a refused request and starts no restore, so the record below is
  // the backup's.
  EXPECT_EQ(post("/api/restore/start", R"({"fullBackup":"no"})")["code"], "request");

  EXPECT_EQ(post("/api/firmware-backup/start"), (base::Json{{"ok", true}}));
  const auto [kind, backup] = lastRestore();
  EXPECT_EQ(kind, device::JobKind::Backup);
  // The client sends no folder. The job gets the one from the settings that SetUp stored.
  EXPECT_EQ(backup.BackupDir, dir_ / "backups");

  // The jobs above have ended, so there is no restore left to stop, and the route says so with a
  // code of its own.
  EXPECT_EQ(post("/api/restore/cancel"),
            (base::Json{{"code", "not_cancellable"}, {"error", "the restore can no longer be stopped"}}));
}

// A path sent by the client is acted on only when the catalogue lists it. The test tries an
// unlisted path on the three routes first, then the listed image, and deletes it at the end.
TEST_F(BackupRoutesTest, CatalogueNamesOnlyListedImages) {
  Response empty = parts_.Serve("GET", "/api/backups");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]\n");

  const std::string run = dir_ / "backups/20240102-030405-aabbccddeeff-firmware-backup";
  const std::string image = dir_.Write("backups/20240102-030405-aabbccddeeff-firmware-backup/a-full-flash.bin", "x");
  // The parent of this path is a file the file manager would open.
  const std::string unlisted = dir_.Write("evil.desktop", "[Desktop Entry]") + "/y";
  auto listed = base::ParseJSON(parts_.Serve("GET", "/api/backups").body);
  ASSERT_TRUE(listed);
  // The list must hold exactly one entry before its first element is read. The file outside the
  // backup folder is not part of it.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["path"], image);
  EXPECT_EQ((*listed)[0]["kind"], "backup");

  // A port is included so that the restore route can refuse for one reason only, the path that is
  // not in the catalogue.
  const std::string unlistedBody = base::EncodeJSON(base::Json{{"path", unlisted}, {"port", "/dev/ttyACM0"}});
  // The missing hook is reported before the path is looked up, which is why this is not "backup
  // not found".
  EXPECT_EQ(post("/api/backups/reveal", unlistedBody), (base::Json{{"code", "other"}, {"error", "not available"}}));
  std::vector<std::string> shown;
  hooks_.Reveal = [&](const std::string& path) -> base::Result<> {
    shown.push_back(path);
    return {};
  };
  for (const char* route : {"/api/backups/reveal", "/api/backups/restore", "/api/backups/delete"}) {
    EXPECT_EQ(post(route, unlistedBody), (base::Json{{"code", "not_found"}, {"error", "backup not found"}})) << route;
  }
  // The three refusals must not have opened anything on the way.
  EXPECT_TRUE(shown.empty());

  const std::string listedBody = base::EncodeJSON(base::Json{{"path", image}});
  EXPECT_EQ(post("/api/backups/reveal", listedBody), (base::Json{{"ok", true}}));
  // The file manager gets the parent folder of the image, which is the folder of that backup run.
  EXPECT_EQ(shown, (std::vector<std::string>{run}));
  // The image is found this time, and the missing port is what stops the restore. The image is
  // therefore still there for the delete that follows.
  EXPECT_EQ(post("/api/backups/restore", listedBody)["code"], "port");
  EXPECT_EQ(post("/api/backups/delete", listedBody), (base::Json{{"ok", true}}));
  EXPECT_EQ(parts_.Serve("GET", "/api/backups").body, "[]\n");
}

// The batch routes read their list of plays from "slugs" and answer the
// core's refusals.
class BatchRoutesTest : public RouteFixture {};

// Runs the refusals first, while no library folder is set, and then sets one to see a batch
// accepted. A list of the wrong shape is refused at decoding, before the library folder matters.
TEST_F(BatchRoutesTest, RequestsAndRefusals) {
  struct Case {
    std::string body;
    base::Json answer;
  } cases[] = {
      {R"({"slugs":"snake"})", {{"code", "request"}}},
      {R"({"slugs":[1]})", {{"code", "request"}}},
      {R"({"slugs":["snake"]})", {{"code", "target"}, {"error", "no library folder"}}},
      {"", {{"code", "target"}, {"error", "no library folder"}}},
  };
  for (const auto& c : cases) {
    base::Json got = post("/api/batch/start", c.body);
    // The expected answer for a decoding error holds just the code, so the free text is removed
    // before the comparison.
    if (c.answer["code"] == "request") got.erase("error");
    EXPECT_EQ(got, c.answer) << c.body;
  }

  // A library without these plays: nothing is taken and the batch has ended.
  ASSERT_TRUE(parts_.Store().Update([&](settings::Settings& s) { s.LibraryDir = dir_ / "lib"; }));
  // Unusable slugs do not refuse the request: they are left out, and the batch ends with nothing
  // in it.
  EXPECT_EQ(post("/api/batch/start", R"({"slugs":["snake","Bad-Slug"],"slug":"x"})"), (base::Json{{"ok", true}}));
  auto state = base::ParseJSON(parts_.Serve("GET", "/api/state").body);
  ASSERT_TRUE(state);
  const base::Json& batch = (*state)["batch"];
  EXPECT_EQ(batch["running"], false);
  EXPECT_EQ(batch["total"], 0);
  // The zero time is what an unset end looks like, so a different value shows that the batch was
  // closed and not just never started.
  EXPECT_NE(batch["endedAt"], "0001-01-01T00:00:00Z");
  // A cancel with no batch running is accepted as a request with nothing to do.
  EXPECT_EQ(post("/api/batch/cancel"), (base::Json{{"ok", true}}));
}

// "/api/ble/" behind the token reaches the bridge through the common rules
// (methods, unknown paths, the body limit and its decoding), and the state
// document tells whether there is one.
TEST(BleRoutesTest, TheBridgeBehindTheToken) {
  support::ServerParts parts;
  // Sends a request below "/api/ble/" and parses the answer. Text that is not JSON becomes null,
  // so a comparison fails instead of reading a failed parse.
  auto json = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    return base::ParseJSON(parts.Serve(method, "/api/ble/" + path, body).body).value_or(nullptr);
  };
  auto stateBLE = [&] { return base::ParseJSON(parts.Serve("GET", "/api/state").body)->at("ble"); };
  // The server's own refusal while no bridge is set. Its text differs from the one a bridge
  // without a radio gives, so the checks below can tell which of the two answered.
  const base::Json unavailable{{"code", "ble_unavailable"}, {"error", "bluetooth is not available"}};

  EXPECT_EQ(stateBLE(), false);
  // The state route is the exception to the refusal: it answers even without a bridge, with just
  // "supported".
  EXPECT_EQ(parts.Serve("GET", "/api/ble/state").body, "{\"supported\":false}\n");
  for (const char* path : {"scan", "connect", "events", "write"}) EXPECT_EQ(json("POST", path), unavailable) << path;
  EXPECT_EQ(json("GET", "devices"), unavailable);

  // A bridge over no radio: it answers for itself.
  ble::Bridge bridge(nullptr);
  parts.Server().BLE = &bridge;
  EXPECT_EQ(stateBLE(), true);
  // The bridge answers with three fields where the server alone gave one, which shows that the
  // request was handed over.
  EXPECT_EQ(parts.Serve("GET", "/api/ble/state").body, "{\"supported\":false,\"ready\":false,\"scanning\":false}\n");
  EXPECT_EQ(json("POST", "scan", R"({"seconds":5})"),
            (base::Json{{"code", "ble_unavailable"}, {"error", "bluetooth is not supported in this build"}}));
  EXPECT_EQ(json("GET", "devices"), (base::Json{{"scanning", false}, {"devices", base::Json::array()}}));
  EXPECT_EQ(json("POST", "events", R"({"conn":1,"wait":25})"),
            (base::Json{{"events", base::Json::array()}, {"connected", false}}))
      << "no current connection: at once";
  EXPECT_EQ(json("POST", "close", R"({"conn":0,"extra":[1]})"), (base::Json{{"ok", true}})) << "unknown keys pass";
  // The last argument leaves the token out. The request is turned away with 403 although the
  // bridge is set and the route exists.
  EXPECT_EQ(parts.Serve("GET", "/api/ble/state", "", false).status, 403);

  // The method is judged before the path: a PUT or DELETE gets 405 even on an unknown route, while
  // GET and POST on the wrong route get 404. The oversized body is all spaces, which would pass as
  // an empty body if it were shorter, so the size alone causes its refusal.
  struct Case {
    std::string name, method, path, body;
    int status;
    std::string text;  // the plain-text answer, or the JSON error code
  } cases[] = {
      {"GET of a POST route", "GET", "scan", "", 404, "404 page not found\n"},
      {"POST of a GET route", "POST", "state", "", 404, "404 page not found\n"},
      {"other method", "PUT", "state", "", 405, "Method not allowed\n"},
      {"other method, unknown route", "DELETE", "nothing", "", 405, "Method not allowed\n"},
      {"the folder itself", "GET", "", "", 404, "404 page not found\n"},
      {"a route with a slash more", "GET", "state/", "", 404, "404 page not found\n"},
      {"route names are exact", "GET", "State", "", 404, "404 page not found\n"},
      {"not an object", "POST", "events", "[1]", 400, "request"},
      {"cut off", "POST", "events", R"({"conn":)", 400, "request"},
      {"wrong type", "POST", "events", R"({"conn":"1"})", 400, "request"},
      {"a fraction for an integer", "POST", "events", R"({"after":1.5})", 400, "request"},
      {"a text for a number", "POST", "scan/stop", R"({"seconds":"3"})", 400, "request"},
      {"data not a list", "POST", "write", R"({"data":"AA=="})", 400, "request"},
      {"data not Base64", "POST", "write", R"({"data":["AA==","dGhyZWU"]})", 400, "request"},
      {"over the body limit", "POST", "close", std::string(kMaxBody + 1, ' '), 400, "request"},
      {"empty body", "POST", "events", "", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response res = parts.Serve(c.method, "/api/ble/" + c.path, c.body);
    EXPECT_EQ(res.status, c.status);
    // For a 400 `text` is the expected error code inside a JSON body; for other statuses it is the
    // whole plain-text answer. An empty `text` on a 200 leaves the body unchecked.
    if (c.status == 400) {
      EXPECT_EQ(res.headers.Get("Content-Type"), "application/json; charset=utf-8");
      auto doc = base::ParseJSON(res.body).value_or(nullptr);
      EXPECT_EQ(doc.value("code", ""), c.text) << res.body;
      // The wording is left open, but a refusal has to carry some message.
      EXPECT_FALSE(doc.value("error", "").empty());
    } else if (!c.text.empty()) {
      EXPECT_EQ(res.body, c.text);
    }
  }
}

// Seconds in a request of any size become the bridge's durations (which it
// cuts to its own bounds) without overflow.
TEST(BleRoutesTest, ScanSecondsOfAnySize) {
  support::ServerParts parts;
  // The simulated radio knows no devices. It is there so that a scan can start, unlike with the
  // bridge over no radio in the test above.
  ble::Bridge bridge(std::make_unique<fakes::ble::SimRadio>(std::vector<std::shared_ptr<fakes::ble::Device>>{}));
  parts.Server().BLE = &bridge;
  // 1e300 is far beyond what an integer duration can hold, -4 lies below zero, 0.5 is a fraction,
  // and "{}" leaves the value out. Each must start a scan, not be refused.
  for (const char* body : {R"({"seconds":1e300})", R"({"seconds":-4})", R"({"seconds":0.5})", "{}"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(parts.Serve("POST", "/api/ble/scan", body).body, "{\"ok\":true}\n");
  }
  // The scans above were started one after another without a stop between them, and the bridge
  // still reports that it is scanning.
  EXPECT_EQ(base::ParseJSON(parts.Serve("GET", "/api/ble/state").body)->value("scanning", false), true);
  EXPECT_EQ(parts.Serve("POST", "/api/ble/scan/stop").body, "{\"ok\":true}\n");
  // Closes the bridge explicitly while its radio and the server still exist.
  bridge.Close();
}

}  // namespace
}  // namespace desktop
