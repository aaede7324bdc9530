// The route table and its body rule, and the routes that need a native
// hook, in process through the real core.

#include "desktop/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "support/server_parts.h"
#include "support/wait_for.h"

namespace desktop {
namespace {

using testing::HasSubstr;

// A body type for the tests: kMembers ties each JSON key to the field that DecodeBody fills. One
// text and one integer field let a case give a value of the wrong type.
struct TwoKeys {
  std::string Name;
  int64_t Count = 0;
  static constexpr auto kMembers =
      std::tuple{base::Member("name", &TwoKeys::Name), base::Member("count", &TwoKeys::Count)};
};

// A blank body and a bare null both decode as if no key was sent, so the defaults of TwoKeys stay.
// Any other value that is not an object is refused. In the "last wins" case "Name" and "NAME" both
// match the key "name", so "a" is stored first and then replaced by "b".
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
    // This must be an ASSERT: going on after a wrong outcome would read the value of a failed
    // result. Where failure is expected, the next line skips the value checks, so wantName and
    // wantCount mean nothing in those cases.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message());
    if (!got) continue;
    EXPECT_EQ(got->Name, c.wantName);
    EXPECT_EQ(got->Count, c.wantCount);
  }
}

// Uses a route table of its own, so the outcome depends on the three handlers registered here and
// not on the server's routes. GET and POST on "/api/a" are separate entries, while the prefix
// route takes whatever method comes, as the DELETE case shows.
TEST(RoutesTest, TableDispatch) {
  support::ServerParts parts;
  const Api api{parts.Core(), parts.Server().Hooks, "en"};
  Routes r;
  r.Get("/api/a", [](const Api&) { return Reply(200, "get a"); });
  r.Post<TwoKeys>("/api/a", [](const Api&, const TwoKeys& b) { return Reply(200, b.Name); });
  r.Prefix("/api/p/", [](const Api&, const Request& req) { return Reply(200, req.method + " " + req.path); });
  // Registering the same method and path twice throws at registration. The POST on this path above
  // was accepted because its method differs.
  EXPECT_THROW(r.Get("/api/a", [](const Api&) { return Ok(); }), std::logic_error);

  // An empty `answer` leaves the body unchecked. The 400 case uses this, as its body is a JSON
  // refusal whose code is looked at after the loop.
  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "/api/a", "", 200, "\"get a\"\n"},          {"POST", "/api/a", R"({"name":"x"})", 200, "\"x\"\n"},
      {"POST", "/api/a", R"({"name":1})", 400, ""},       {"PUT", "/api/a", "", 405, "Method not allowed\n"},
      {"GET", "/api/b", "", 404, "404 page not found\n"}, {"DELETE", "/api/p/x", "", 200, "\"DELETE /api/p/x\"\n"},
  };
  for (const auto& c : cases) {
    Request req{.method = c.method, .path = c.path, .body = c.body};
    Response res = r.Serve(api, req);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    if (!c.answer.empty()) {
      EXPECT_EQ(res.body, c.answer) << c.method << " " << c.path;
    }
  }
  // Sends the refused body again and reads just the code, so the wording of the decoding error
  // stays free to change.
  Response refused = r.Serve(api, Request{.method = "POST", .path = "/api/a", .body = R"({"name":1})"});
  EXPECT_EQ(base::ParseJSON(refused.body)->value("code", ""), "request");
}

TEST(RoutesTest, ReplyAndRefusalBodies) {
  Response ok = Ok();
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  EXPECT_EQ(ok.headers.Get("Content-Type"), "application/json; charset=utf-8");
  Response bad = Refuse("busy", base::Error("a <task> runs"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"code\":\"busy\",\"error\":\"a \\u003ctask\\u003e runs\"}\n");
  EXPECT_EQ(Refuse(base::Error("plain")).body, "{\"code\":\"other\",\"error\":\"plain\"}\n");
  // A failed result passed to Answer comes out as a refusal that keeps the error's own code, here
  // "path".
  EXPECT_EQ(Answer(base::Fail(base::Error::Coded("path", "bad folder"))).body,
            "{\"code\":\"path\",\"error\":\"bad folder\"}\n");
}

// Routes through the whole server, with restore and backup jobs that only
// record what they are asked to do.
class RouteFixture : public testing::Test {
 protected:
  // Posts through the server and parses the answer. An answer that is not JSON records a failure
  // and yields a null document, so the caller's comparison still runs without touching a failed
  // parse.
  base::Json post(const std::string& path, const std::string& body = "") {
    Response res = parts_.Serve("POST", path, body);
    auto doc = base::ParseJSON(res.body);
    EXPECT_TRUE(doc) << res.body;
    return doc ? *doc : base::Json();
  }

  // Backups arrive through the Restore function as well, so one list holds both kinds of job and
  // Command tells them apart. The function captures `this` and runs later, when a route starts a
  // job.
  flasher::Runner recorder() {
    flasher::Runner jobs;
    jobs.Restore = [this](const base::Ctx&, const device::Request& req, const device::Emit&,
                          const base::Ctx&) -> base::Result<> {
      // The job can run on another thread than the test, so the list is guarded by the mutex that
      // lastRestore also takes.
      std::lock_guard lock(mu_);
      restores_.push_back(req);
      return {};
    };
    return jobs;
  }
  // The request of the last restore or backup, once it has ended.
  device::Request lastRestore() {
    // Starting a job answers before the job has to be done. Waiting until the device is idle makes
    // sure that its request is recorded and that the next start does not meet a running job.
    EXPECT_TRUE(support::WaitFor([&] { return !parts_.Core().DeviceActive(); }));
    std::lock_guard lock(mu_);
    // With nothing recorded a default request is returned, because back() on an empty vector is
    // undefined. The caller's checks then report the missing job.
    return restores_.empty() ? device::Request{} : restores_.back();
  }

  // The order of these members matters. The jobs built by recorder() use mu_ and restores_, so
  // both are declared before parts_: they are built earlier and destroyed later than the server
  // parts that run the jobs.
  std::mutex mu_;
  std::vector<device::Request> restores_;
  support::ServerParts parts_{recorder()};
  // A reference into the server, not a copy: a hook assigned by a test takes effect for the next
  // request.
  NativeHooks& hooks_ = parts_.Server().Hooks;
  support::TempDir dir_{"api-routes"};
};

// The routes behind the window's pickers and the user's file manager,
// which the headless program cannot show.
class NativeRoutesTest : public RouteFixture {};

// The two folder routes treat the choice differently. The library route hands it back in "dir",
// while the backup route stores it in the settings and answers just ok.
TEST_F(NativeRoutesTest, PickersAnswerTheChoiceAndSaveBackupFolder) {
  std::string asked;
  hooks_.ChooseDir = [&](const std::string& title, const std::string& current) -> base::Result<std::string> {
    // Title and current folder are joined by a bar, so one comparison covers both. Nothing after
    // the bar means that no folder was set yet.
    asked = title + "|" + current;
    return dir_ / "chosen";
  };
  EXPECT_EQ(post("/api/library/choose"), (base::Json{{"dir", dir_ / "chosen"}}));
  EXPECT_EQ(asked, "选择玩法存储目录 / Choose library folder|");

  EXPECT_EQ(post("/api/backup/choose"), (base::Json{{"ok", true}}));
  // With no backup folder stored, the picker is opened at the default one.
  EXPECT_THAT(asked, HasSubstr("Choose backup folder|" + settings::DefaultBackupDir()));
  EXPECT_EQ(parts_.Store().Get().BackupDir, dir_ / "chosen");

  // An empty choice stands for a cancelled picker. The folder stored by the earlier call must
  // still be there afterwards.
  hooks_.ChooseDir = [](const std::string&, const std::string&) -> base::Result<std::string> { return ""; };
  EXPECT_EQ(post("/api/backup/choose"), (base::Json{{"ok", true}})) << "a cancelled picker changes nothing";
  EXPECT_EQ(parts_.Store().Get().BackupDir, dir_ / "chosen");

  // A picker that fails is told apart from a cancelled one: its message reaches the client under
  // the code "other".
  hooks_.ChooseFile = [](const std::string&) -> base::Result<std::string> { return base::Fail("no display"); };
  EXPECT_EQ(post("/api/file/choose"), (base::Json{{"code", "other"}, {"error", "no display"}}));
}

TEST_F(NativeRoutesTest, RevealShowsTheAskedFolder) {
  // This has to come before the hook is set below, as it checks the refusal given when there is no
  // file manager to call.
  EXPECT_EQ(post("/api/reveal", R"({"target":"library"})"),
            (base::Json{{"code", "other"}, {"error", "not available"}}));
  std::vector<std::string> shown;
  hooks_.Reveal = [&](const std::string& path) -> base::Result<> {
    shown.push_back(path);
    return {};
  };
  ASSERT_TRUE(parts_.Store().Update([&](settings::Settings& s) {
    s.LibraryDir = dir_ / "lib";
    s.BackupDir = dir_ / "backups";
  }));
  // The path shown for a play is built from the library folder, "plays" and the slug, which gives
  // lib/plays/snake here.
  EXPECT_EQ(post("/api/reveal", R"({"target":"play","slug":"snake"})"), (base::Json{{"ok", true}}));
  EXPECT_EQ(post("/api/reveal", R"({"target":"backup"})"), (base::Json{{"ok", true}}));
  // A slug that would climb out of the plays folder is refused before the hook is called, which is
  // why `shown` holds two paths after three requests.
  EXPECT_EQ(post("/api/reveal", R"({"target":"play","slug":"../x"})")["error"], "invalid play");
  EXPECT_EQ(shown, (std::vector<std::string>{dir_ / "lib/plays/snake", dir_ / "backups"}));
  EXPECT_TRUE(base::IsDir(dir_ / "backups")) << "the backup folder is made before it is shown";
}

// The factory restore, the firmware backup and the catalogue of their
// images. The backup folder is the test's own, never the user's.
class BackupRoutesTest : public RouteFixture {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test goes on with another
    // backup folder.
    ASSERT_TRUE(parts_.Store().Update([&](settings::Settings& s) { s.BackupDir = dir_ / "backups"; }));
  }
};

TEST_F(BackupRoutesTest, RestoreAndBackupStartTheirJobs) {
  // The full backup is on unless the client turns it off: a missing key and a null both keep the
  // default of true, and an explicit false is needed to skip it.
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
    // lastRestore also waits for the job to end, so the next round of the loop can start its own.
    const device::Request req = lastRestore();
    EXPECT_EQ(req.Command, device::JobKind::Restore) << c.body;
    EXPECT_EQ(req.FullBackup, c.fullBackup) << c.body;
  }
  // Text in place of a boolean is refused while the body is decoded, not taken as true or false.
  EXPECT_EQ(post("/api/restore/start", R"({"fullBackup":"no"})")["code"], "request");

  EXPECT_EQ(post("/api/firmware-backup/start"), (base::Json{{"ok", true}}));
  const device::Request backup = lastRestore();
  // The same recorder takes the backup, so Command is what proves that the route asked for the
  // right job. The folder comes from the settings, as the request body was empty.
  EXPECT_EQ(backup.Command, device::JobKind::Backup);
  EXPECT_EQ(backup.BackupDir, dir_ / "backups");

  // No restore is running by now, so the cancel is refused instead of being answered with ok.
  EXPECT_EQ(post("/api/restore/cancel"),
            (base::Json{{"code", "not_cancellable"}, {"error", "the restore can no longer be stopped"}}));
}

TEST_F(BackupRoutesTest, CatalogueNamesOnlyListedImages) {
  Response empty = parts_.Serve("GET", "/api/backups");
  EXPECT_EQ(empty.status, 200);
  // With no backups the answer is an empty list, not null, so a client can loop over it directly.
  EXPECT_EQ(empty.body, "[]\n");

  const std::string run = dir_ / "backups/20240102-030405-aabbccddeeff-firmware-backup";
  const std::string image = dir_.Write("backups/20240102-030405-aabbccddeeff-firmware-backup/a-full-flash.bin", "x");
  // The parent of this path is a file the file manager would open.
  const std::string unlisted = dir_.Write("evil.desktop", "[Desktop Entry]") + "/y";
  auto listed = base::ParseJSON(parts_.Serve("GET", "/api/backups").body);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["path"], image);
  EXPECT_EQ((*listed)[0]["kind"], "backup");

  // The body names a port so that the restore route has no other reason to refuse than the
  // unlisted path.
  const std::string unlistedBody = base::EncodeJSON(base::Json{{"path", unlisted}, {"port", "/dev/ttyACM0"}});
  // Without a hook the answer is "not available" even for an unlisted path, so the hook is checked
  // before the catalogue.
  EXPECT_EQ(post("/api/backups/reveal", unlistedBody), (base::Json{{"code", "other"}, {"error", "not available"}}));
  std::vector<std::string> shown;
  hooks_.Reveal = [&](const std::string& path) -> base::Result<> {
    shown.push_back(path);
    return {};
  };
  for (const char* route : {"/api/backups/reveal", "/api/backups/restore", "/api/backups/delete"}) {
    EXPECT_EQ(post(route, unlistedBody), (base::Json{{"code", "not_found"}, {"error", "backup not found"}})) << route;
  }
  EXPECT_TRUE(shown.empty());

  const std::string listedBody = base::EncodeJSON(base::Json{{"path", image}});
  EXPECT_EQ(post("/api/backups/reveal", listedBody), (base::Json{{"ok", true}}));
  // What is shown is the folder of the run that holds the image, not the image file.
  EXPECT_EQ(shown, (std::vector<std::string>{run}));
  // A listed image passes the lookup, so the refusal is now about the port that this body leaves
  // out.
  EXPECT_EQ(post("/api/backups/restore", listedBody)["code"], "port");
  // Deleting comes last because the requests before it need the image in the catalogue. The empty
  // list that follows proves that the entry is gone.
  EXPECT_EQ(post("/api/backups/delete", listedBody), (base::Json{{"ok", true}}));
  EXPECT_EQ(parts_.Serve("GET", "/api/backups").body, "[]\n");
}

// The batch routes read their list of plays from "slugs" and answer the
// core's refusals.
class BatchRoutesTest : public RouteFixture {};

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
    // Decoding errors are compared by code alone, so their text is dropped first. The other
    // refusals are compared whole.
    if (c.answer["code"] == "request") got.erase("error");
    EXPECT_EQ(got, c.answer) << c.body;
  }

  // A library without these plays: nothing is taken and the batch has ended.
  ASSERT_TRUE(parts_.Store().Update([&](settings::Settings& s) { s.LibraryDir = dir_ / "lib"; }));
  // Neither slug leads to a play in this library, yet the request is accepted and the batch ends
  // with a total of 0. The extra key "slug" is skipped like other unknown keys.
  EXPECT_EQ(post("/api/batch/start", R"({"slugs":["snake","Bad-Slug"],"slug":"x"})"), (base::Json{{"ok", true}}));
  auto state = base::ParseJSON(parts_.Serve("GET", "/api/state").body);
  ASSERT_TRUE(state);
  const base::Json& batch = (*state)["batch"];
  EXPECT_EQ(batch["running"], false);
  EXPECT_EQ(batch["total"], 0);
  // This text is the zero time, so any other value shows that the end of the batch was recorded.
  EXPECT_NE(batch["endedAt"], "0001-01-01T00:00:00Z");
  // Cancelling a batch that has already ended answers ok, unlike the restore cancel, which
  // refuses.
  EXPECT_EQ(post("/api/batch/cancel"), (base::Json{{"ok", true}}));
}

// "/api/ble/" behind the token goes to the bridge whatever the method, and
// the state document tells whether there is one.
TEST(BleRoutesTest, HandedToTheBridgeAfterTheToken) {
  // Stands in for the bridge and notes method, path and body of each request that reaches it. It
  // is declared before the server parts, so it outlives the server that points to it.
  struct Recorder : Handler {
    std::vector<std::string> seen;
    Response ServeHTTP(const Request& req) override {
      seen.push_back(req.method + " " + req.path + " " + req.body);
      return Reply(200, "bridge");
    }
  } bridge;
  support::ServerParts parts;
  // Fetches the state document anew on each call, so the same check works before and after the
  // bridge is set.
  auto stateBLE = [&] { return base::ParseJSON(parts.Serve("GET", "/api/state").body)->at("ble"); };
  EXPECT_EQ(stateBLE(), false);
  // Without a bridge the server answers this one route itself, so a client can ask for support
  // without getting an error. The scan route is refused with a code.
  EXPECT_EQ(parts.Serve("GET", "/api/ble/state").body, "{\"supported\":false}\n");
  for (const char* method : {"POST", "PUT"}) {
    EXPECT_EQ(parts.Serve(method, "/api/ble/scan").body,
              "{\"code\":\"ble_unavailable\",\"error\":\"bluetooth is not available\"}\n");
  }

  parts.Server().BLE = &bridge;
  EXPECT_EQ(stateBLE(), true);
  EXPECT_EQ(parts.Serve("PUT", "/api/ble/scan", "x").body, "\"bridge\"\n");
  // The body is one byte over kMaxBody and still reaches the bridge.
  EXPECT_EQ(parts.Serve("POST", "/api/ble/", std::string(kMaxBody + 1, ' ')).body, "\"bridge\"\n")
      << "the bridge applies its own body limit";
  EXPECT_EQ(parts.Serve("GET", "/api/ble/state", "", false).status, 403);
  EXPECT_EQ(parts.Serve("GET", "/api/blex").status, 404) << "only the folder is the bridge's";
  // Two requests are expected, the PUT and the oversized POST. The one without a token and the one
  // for "/api/blex" must not have reached the bridge.
  ASSERT_EQ(bridge.seen.size(), 2u);
  EXPECT_EQ(bridge.seen[0], "PUT /api/ble/scan x");
}

}  // namespace
}  // namespace desktop
