// The local API over real loopback HTTP: the program runs as a child process
// against the fake community site, and every exchange goes through the
// listener, the token check and the router as the interface's would.

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "base/json.h"
#include "build_info.h"
#include "fakes/site.h"
#include "support/app_client.h"
#include "support/build_path.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using base::Json;
using testing::HasSubstr;

class APITest : public testing::Test {
 protected:
  // Hands the site to the caller, or records the failure and returns null. ASSERT macros cannot be
  // used here because they return without a value, so each test has to assert the pointer before
  // it goes on.
  std::unique_ptr<fakes::Site> startSite(int plays) {
    auto site = fakes::Site::Start({.plays = plays, .seed = 7, .firmwareSize = 64 * 1024});
    if (!site) {
      ADD_FAILURE() << site.error().message();
      return nullptr;
    }
    return std::move(*site);
  }

  // Slows the first catalogue page and every play picture, so that a run
  // stays in its listing and catalogue phases long enough to be seen.
  static void slowDown(fakes::Site& site) {
    // A failed ASSERT leaves only this helper, not the test that called it. The listing rule
    // carries a count of one, while the picture rule has no count.
    ASSERT_TRUE(site.Control({{"addRules",
                               {{{"path", "/api/plays"}, {"bytesPerSecond", 60000}, {"times", 1}},
                                {{"path", "/files/plays/*"}, {"bytesPerSecond", 8000}}}}}));
  }

  // The first listed play whose record offers an installable image.
  static Json offeringPlay(const fakes::Site& site) {
    // Takes the first match in the site's own order. The nullptr at the end turns into a JSON
    // null, which the caller must test with is_null() before reading a slug from it.
    for (const auto& r : site.Records()) {
      if (offered(r["firmware"])) return r;
    }
    return nullptr;
  }

  // One play for each way a record can fail to offer firmware: null, not
  // available, or an image that is not a whole-flash one.
  static std::vector<Json> notOfferingPlays(const fakes::Site& site) {
    // Keyed by the reason, and emplace leaves an existing key alone, so the first record of each
    // reason is kept and the result has at most three entries, sorted by the reason's name.
    std::map<std::string, Json> kinds;
    for (const auto& r : site.Records()) {
      const Json& fw = r["firmware"];
      if (offered(fw)) continue;
      // Null is tested first because value() works only on an object. "format" is what remains
      // once the other two reasons are ruled out, so it also takes an available record with an
      // empty url.
      const std::string kind = fw.is_null() ? "null" : !fw.value("available", false) ? "unavailable" : "format";
      kinds.emplace(kind, r);
    }
    std::vector<Json> out;
    for (auto& [k, r] : kinds) out.push_back(r);
    return out;
  }

  // Firmware counts as offered when it is an object, is marked available, has a url and is a
  // whole-flash image. A missing or empty format passes as whole-flash; any other format string
  // does not.
  static bool offered(const Json& fw) {
    if (!fw.is_object() || !fw.value("available", false) || fw.value("url", "").empty()) return false;
    const std::string format = fw.value("format", "");
    return format.empty() || format == "esp-merged-0x0";
  }

  // The pointer leads into `catalog` itself, so the document must outlive it and stay unchanged; a
  // temporary must not be passed. Null means that no play has the slug.
  static const Json* findPlay(const Json& catalog, const std::string& slug) {
    for (const auto& p : catalog["plays"]) {
      if (p["slug"] == slug) return &p;
    }
    return nullptr;
  }

  support::TempDir tmp_{"api-test"};
  const std::string root_ = tmp_.Path();
};

TEST_F(APITest, SyncFetchAndCatalogueEndToEnd) {
  auto site = startSite(40);
  ASSERT_TRUE(site);
  // Declared after the site, so it is destroyed first and the program never outlives the server it
  // talks to.
  App app(BuildPath(SOLVENAR_BIN), root_ + "/state", site->Origin());
  ASSERT_TRUE(app.ok());

  // The state document before anything happened.
  Json s = app.state();
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  // An exact set: a key added to the state document, or dropped from it, fails here until the list
  // is changed to match.
  EXPECT_THAT(keys, testing::UnorderedElementsAre("version", "platform", "worker", "native", "language",
                                                  "systemLanguage", "origin", "installer", "library", "sync", "update",
                                                  "fetch", "batch", "ready", "flash", "restore", "ble"));
  EXPECT_EQ(s["version"], build::kVersion);
  EXPECT_EQ(s["platform"], "linux");
  EXPECT_EQ(s["worker"], true);
  EXPECT_EQ(s["native"], false);
  EXPECT_EQ(s["ble"], true) << "the bridge exists";
  EXPECT_EQ(s["installer"], "community-bc6850b5");
  EXPECT_TRUE(s["ready"].is_number_integer());
  EXPECT_EQ(s["sync"]["phase"], "idle");
  EXPECT_EQ(s["library"]["configured"], false);
  EXPECT_FALSE(s["library"].contains("syncedAt"));
  EXPECT_EQ(s["restore"]["firmware"], "AI-Solvenar-Factory-Default-v1.1.2");
  // Compared as a whole, so an extra key fails too. Before the first run the logs are null rather
  // than an empty list, and both times are the zero time of year 1.
  EXPECT_EQ(s["flash"], Json::parse(R"({"active":false,"stage":"idle","percent":0,"logs":null,)"
                                    R"("startedAt":"0001-01-01T00:00:00Z","endedAt":"0001-01-01T00:00:00Z"})"));

  const std::string lib = root_ + "/lib";
  ASSERT_EQ(app.post("/api/library/set", {{"dir", lib}}).json(), Json({{"ok", true}}));
  EXPECT_EQ(app.state()["library"]["dir"], lib);

  // First sync, watched through the state document while it runs.
  slowDown(*site);
  // Read before the sync starts; the catalogue must end up with just these plays. The count is
  // kept signed to compare directly with the JSON integers.
  const auto records = site->Records();
  const int64_t n = static_cast<int64_t>(records.size());
  std::set<std::string> phases;
  bool speedIsNumber = true;
  // Runs on the states seen while waiting. A state that is no longer running is skipped, so
  // `phases` collects only phases seen during the run and "done" never enters it.
  auto watch = [&](const Json& st) {
    const Json& sync = st["sync"];
    const std::string phase = sync.value("phase", "");
    if (!sync.value("running", false)) return;
    phases.insert(phase);
    // One sample without a numeric speed turns the flag false for the rest of the run.
    speedIsNumber = speedIsNumber && sync.contains("speed") && sync["speed"].is_number();
    // The -1 defaults make a missing count fail: without "done" the second check sees -1 >= 0, and
    // with done 3 but no "total" the first sees 3 <= -1.
    if (phase == "listing" || phase == "catalog") {
      EXPECT_LE(sync.value("done", -1), sync.value("total", -1)) << sync.dump();
      EXPECT_GE(sync.value("done", -1), 0);
    }
    // In this phase the total counts plays, so it has to equal the site's record count from the
    // first sample on. The listing phase is held only to done <= total.
    if (phase == "catalog") {
      EXPECT_EQ(sync["total"], n) << sync.dump();
    }
  };
  ASSERT_EQ(app.call("POST", "/api/sync/start", "{}").json(), Json({{"ok", true}}));
  // The default of true keeps the wait going if the running key is absent, so an incomplete
  // document is not taken for a finished sync.
  s = app.waitState([](const Json& st) { return !st["sync"].value("running", true); }, watch);
  EXPECT_TRUE(phases.contains("listing")) << testing::PrintToString(phases);
  EXPECT_TRUE(phases.contains("catalog")) << testing::PrintToString(phases);
  // The flag starts out true and would hold with no samples at all; the two phase checks above
  // prove that running states were seen.
  EXPECT_TRUE(speedIsNumber);
  EXPECT_EQ(s["sync"]["phase"], "done") << s["sync"].dump();
  EXPECT_EQ(s["sync"]["kind"], "sync");
  // After a success the key is left out altogether, not sent as an empty string.
  EXPECT_FALSE(s["sync"].contains("errorCode"));
  EXPECT_EQ(s["sync"]["firmwareTotal"], 0) << "user-started runs plan no firmware";
  EXPECT_EQ(s["library"]["hasIndex"], true);
  EXPECT_EQ(s["library"]["complete"], true);
  EXPECT_EQ(s["library"]["plays"], n);
  EXPECT_TRUE(s["library"].contains("syncedAt"));

  // The catalogue: compact, one line, the site's plays.
  Reply cat = app.call("GET", "/api/catalog");
  EXPECT_EQ(cat.status, 200);
  EXPECT_EQ(cat.headers["Content-Type"], "application/json; charset=utf-8");
  EXPECT_EQ(cat.headers["Cache-Control"], "no-store");
  EXPECT_EQ(cat.body.find('\n'), std::string::npos) << "compact, no newline added";
  Json catalog = cat.json();
  ASSERT_TRUE(catalog.is_object()) << cat.body.substr(0, 200);
  ASSERT_EQ(catalog["plays"].size(), records.size());
  // Sets ignore the order of the plays and would also hide a duplicate; the size check above
  // catches that one.
  std::set<std::string> siteSlugs, catSlugs;
  for (const auto& r : records) siteSlugs.insert(r["slug"].get<std::string>());
  for (const auto& p : catalog["plays"]) catSlugs.insert(p["slug"].get<std::string>());
  EXPECT_EQ(catSlugs, siteSlugs);

  // One play's firmware on request.
  const Json fetched = offeringPlay(*site);
  ASSERT_FALSE(fetched.is_null());
  const std::string slug = fetched["slug"];
  Json ready = app.get("/api/ready");
  EXPECT_EQ(ready["slugs"], Json::array());
  // The version is remembered before the fetch because only its growth is checked later, not by
  // how much it grows.
  const int64_t before = ready["version"];
  // The answer says only that the fetch was accepted. The download goes on afterwards, so its
  // result has to be read from the state document once "running" turns false.
  ASSERT_EQ(app.post("/api/firmware/fetch", {{"slug", slug}}).json(), Json({{"ok", true}}));
  s = app.waitState([](const Json& st) { return !st["fetch"].value("running", true); });
  EXPECT_EQ(s["fetch"]["slug"], slug);
  EXPECT_EQ(s["fetch"]["done"], true) << s["fetch"].dump();
  ready = app.get("/api/ready");
  EXPECT_EQ(ready["slugs"], Json::array({slug}));
  EXPECT_GT(ready["version"].get<int64_t>(), before);
  // In the state document "ready" is the version number of the ready set, not the list, so a
  // client can tell from it when /api/ready has to be read again.
  EXPECT_EQ(app.state()["ready"], ready["version"]);
  // The image must lie under the play's slug in the library and be as long as the site's record
  // says, so a shortened download fails here.
  EXPECT_EQ(std::filesystem::file_size(lib + "/plays/" + slug + "/firmware.bin"),
            fetched["firmware"]["size"].get<uintmax_t>());

  // A new revision of another play, then a second sync: the catalogue served
  // afterwards is the new index, not the cached one.
  const Json& bumped = records.back()["slug"] == slug ? records.front() : records.back();
  // The bumped play must differ from the fetched one, whose image is expected to stay ready. If
  // the last record is the fetched play the first is taken, and with 40 records the two are
  // different.
  ASSERT_TRUE(site->Control({{"bump", {bumped["id"]}}}));
  ASSERT_EQ(app.call("POST", "/api/sync/start", "").json(), Json({{"ok", true}}));
  s = app.waitSyncEnd();
  EXPECT_EQ(s["sync"]["phase"], "done") << s["sync"].dump();
  Reply cat2 = app.call("GET", "/api/catalog");
  ASSERT_EQ(cat2.status, 200);
  // Fetching the image and bumping a revision both alter the index, so an identical body would
  // mean that the earlier answer was served again.
  EXPECT_NE(cat2.body, cat.body);
  Json catalog2 = cat2.json();
  const Json* oldBumped = findPlay(catalog, bumped["slug"]);
  const Json* newBumped = findPlay(catalog2, bumped["slug"]);
  ASSERT_TRUE(oldBumped && newBumped);
  // One bump raises the revision by exactly one. Both pointers lead into documents that live until
  // the end of the test.
  EXPECT_EQ((*newBumped)["revisionId"].get<int64_t>(), (*oldBumped)["revisionId"].get<int64_t>() + 1);
  const Json* fetchedPlay = findPlay(catalog2, slug);
  ASSERT_TRUE(fetchedPlay);
  EXPECT_EQ((*fetchedPlay)["ready"], true) << "the new index shows the fetched image";
  const Json* beforeFetch = findPlay(catalog, slug);
  ASSERT_TRUE(beforeFetch);
  EXPECT_EQ((*beforeFetch)["ready"], false);
  // Traces how readiness moves: after the fetch the slug stood in the ready set while the index
  // still said false. The second sync wrote it into the index, so the library now counts 1 and the
  // set is empty again.
  EXPECT_EQ(app.state()["library"]["ready"], 1);
  EXPECT_EQ(app.get("/api/ready")["slugs"], Json::array()) << "an index write empties the ready set";

  // A SIGTERM must lead to an orderly end with status 0, not to death by the signal.
  EXPECT_EQ(app.process().Stop(SIGTERM), 0);
}

// Refusals that need no library, checked answer by answer.
TEST_F(APITest, RequestRefusals) {
  auto site = startSite(5);
  ASSERT_TRUE(site);
  // The program's radio is BlueZ on the system bus; here there is none.
  struct NoSystemBus {
    // The child takes its environment when it starts, so this object has to be made before the
    // App. The destructor removes the variable even when a failed ASSERT leaves the test early, so
    // later tests do not see it.
    NoSystemBus() { setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/solvenar-no-bus", 1); }
    ~NoSystemBus() { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
  } noBus;
  // The full text is compared, in the error of scan and connect and inside the body of the state
  // answer.
  const std::string noRadio =
      "cannot reach the D-Bus system bus: org.freedesktop.DBus.Error.FileNotFound: Failed "
      "to open bus (No such file or directory)";
  App app(BuildPath(SOLVENAR_BIN), root_ + "/state", site->Origin());
  ASSERT_TRUE(app.ok());

  // The padding alone is 1 MiB (1 << 20 = 1048576 bytes), so the JSON around it takes the body
  // over the limit. It asks for "zh" and the body at the limit for "en", so the language shown at
  // the end tells which of them was applied.
  const std::string tooBig = R"({"language":"zh","pad":")" + std::string(1 << 20, 'x') + "\"}";
  std::string exactlyLimit = R"({"language":"en","pad":")";
  // Fills up to the limit: the opening part is 24 bytes and the closing quote and brace are 2, so
  // 1048576 - 24 - 2 = 1048550 letters go between them.
  exactlyLimit += std::string((1 << 20) - exactlyLimit.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exactlyLimit.size(), 1u << 20);

  struct Case {
    std::string name, method, path, body;
    int status;
    std::string code;     // for JSON error bodies
    std::string message;  // the error text, or the whole plain-text / JSON body when code is empty
  } cases[] = {
      {"malformed JSON", "POST", "/api/settings", "{\"language\":", 400, "request", ""},
      {"not an object", "POST", "/api/settings", "[\"zh\"]", 400, "request", ""},
      {"wrong-typed key", "POST", "/api/settings", R"({"language": 5})", 400, "request", ""},
      {"list for a text key", "POST", "/api/flash/start", R"({"slug": "a", "port": ["x"]})", 400, "request", ""},
      {"body of exactly 1 MiB", "POST", "/api/settings", exactlyLimit, 200, "", "{\"ok\":true}\n"},
      {"body over 1 MiB", "POST", "/api/settings", tooBig, 413, "request", ""},  // refused from its length
      {"unknown language", "POST", "/api/settings", R"({"language":"fr"})", 400, "other", "invalid language"},
      {"PUT", "PUT", "/api/state", "{}", 405, "", "Method not allowed\n"},
      {"DELETE", "DELETE", "/api/state", "", 405, "", "Method not allowed\n"},
      {"GET of a POST route", "GET", "/api/sync/start", "", 404, "", "404 page not found\n"},
      {"POST of a GET route", "POST", "/api/state", "", 404, "", "404 page not found\n"},
      {"unknown route", "POST", "/api/nothing", "{}", 404, "", "404 page not found\n"},
      {"no index", "GET", "/api/catalog", "", 404, "no_index", "library has no index"},
      // The bridge of a program whose radio cannot reach a bus: it answers at once.
      {"bluetooth scan", "POST", "/api/ble/scan", "", 400, "ble_unavailable", noRadio},
      {"bluetooth connect", "POST", "/api/ble/connect", R"({"id":"0A:00:00:00:00:0A"})", 400, "ble_unavailable",
       noRadio},
      {"bluetooth, other method", "PUT", "/api/ble/scan", "", 405, "", "Method not allowed\n"},
      {"bluetooth, GET of a POST route", "GET", "/api/ble/scan", "", 404, "", "404 page not found\n"},
      {"bluetooth state", "GET", "/api/ble/state", "", 200, "",
       "{\"supported\":true,\"ready\":false,\"scanning\":false,\"error\":\"" + noRadio + "\"}\n"},
      {"bluetooth events", "POST", "/api/ble/events", R"({"conn":1,"wait":25})", 200, "",
       "{\"events\":[],\"connected\":false}\n"},
      {"folder picker", "POST", "/api/library/choose", "", 400, "no_picker", "native folder picker unavailable"},
      {"relative library", "POST", "/api/library/set", R"({"dir":"plays"})", 400, "path",
       "choose an absolute folder path"},
      {"blank library", "POST", "/api/library/set", R"({"dir":"   "})", 400, "path", "choose an absolute folder path"},
      {"sync without library", "POST", "/api/sync/start", "", 400, "no_library", "choose a library folder first"},
      {"fetch upper-case slug", "POST", "/api/firmware/fetch", R"({"slug":"Big-Play"})", 400, "invalid play",
       "invalid play"},
      {"unknown site page", "POST", "/api/open-site", R"({"target":"help"})", 400, "other", "not available"},
  };
  // The rows share one running program and go in order: the body at the limit sets the language,
  // and the refusals after it must leave that alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = app.call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.headers["Cache-Control"], "no-store");
    // A code marks a JSON error, which holds exactly "code" and "error". An empty message in the
    // row leaves the wording open, but some text must still be there.
    if (!c.code.empty()) {
      EXPECT_EQ(r.headers["Content-Type"], "application/json; charset=utf-8");
      Json j = r.json();
      EXPECT_EQ(j.size(), 2u) << r.body;
      EXPECT_EQ(j["code"], c.code) << r.body;
      if (!c.message.empty()) {
        EXPECT_EQ(j["error"], c.message);
      }
      EXPECT_TRUE(j["error"].is_string() && !j["error"].get<std::string>().empty()) << r.body;
    } else {
      // Without a code the whole body is compared, newline included. A 200 is then JSON, and the
      // router's own refusals are plain text.
      EXPECT_EQ(r.body, c.message);
      EXPECT_EQ(r.headers["Content-Type"],
                c.status == 200 ? "application/json; charset=utf-8" : "text/plain; charset=utf-8");
    }
  }
  // The body at the limit was applied; the refused ones after it changed nothing.
  EXPECT_EQ(app.state()["language"], "en");

  // Without the token, or with another one, nothing reaches the router.
  const std::string lib = root_ + "/lib";
  for (const std::string& token : {std::string(), std::string(48, '0')}) {
    SCOPED_TRACE("token '" + token + "'");
    // The body is one the server would accept with the right token, as the folder is absolute, so
    // the token check alone decides the answer.
    Reply r = app.call("POST", "/api/library/set", Json{{"dir", lib}}.dump(), token);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Forbidden\n");
    EXPECT_EQ(app.call("GET", "/api/state", "", token).status, 403);
    EXPECT_EQ(app.call("GET", "/api/ble/state", "", token).status, 403);
  }
  // A 403 is not proof enough: the setting must still be unset, and the folder must not have been
  // created on the disk.
  EXPECT_EQ(app.state()["library"]["dir"], "");
  EXPECT_FALSE(std::filesystem::exists(lib));

  // A valid language is kept and shown.
  EXPECT_EQ(app.post("/api/settings", {{"language", "zh"}}).json(), Json({{"ok", true}}));
  EXPECT_EQ(app.state()["language"], "zh");
}

// Refusals that depend on the library and on a running sync.
TEST_F(APITest, LibraryAndSyncRefusals) {
  // Many plays, together with the slowed transfers below, keep the first sync running long enough
  // for the requests that must meet a busy program.
  auto site = startSite(40);
  ASSERT_TRUE(site);
  App app(BuildPath(SOLVENAR_BIN), root_ + "/state", site->Origin());
  ASSERT_TRUE(app.ok());

  // Surrounding spaces and redundant elements are cleaned away.
  const std::string lib = root_ + "/lib";
  // The outer spaces go, "//" becomes "/", "." is dropped and "x/.." cancels out, which leaves the
  // root folder followed by /lib. Setting the library also creates the folder, as the checks below
  // show.
  EXPECT_EQ(app.post("/api/library/set", {{"dir", "  " + root_ + "//lib/./x/..  "}}).json(), Json({{"ok", true}}));
  EXPECT_EQ(app.state()["library"]["dir"], lib);
  EXPECT_TRUE(std::filesystem::is_directory(lib));

  // An empty body (with a zero length, or with no length at all) is an empty object.
  slowDown(*site);
  Reply started = app.call("POST", "/api/sync/start", "", std::nullopt, /*contentLength=*/false);
  EXPECT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.json(), Json({{"ok", true}}));
  // Has to follow at once, while the first sync is still running; after its end this request would
  // be a normal start.
  Reply second = app.call("POST", "/api/sync/start", "");
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.json()["code"], "busy") << second.body;
  // The library cannot be moved during a sync. The whole document is compared, so the error
  // carries these two keys and no others.
  Reply move = app.post("/api/library/set", {{"dir", root_ + "/elsewhere"}});
  EXPECT_EQ(move.json(), Json({{"code", "busy"}, {"error", "another task is running"}}));
  // The cases below ask about plays in the catalogue, so the sync has to have ended well first.
  Json s = app.waitSyncEnd();
  ASSERT_EQ(s["sync"]["phase"], "done") << s["sync"].dump();

  struct Case {
    std::string slug, code, message;
  };
  // The first slug is well formed but unknown; the other two are refused for their form, one for
  // its capitals and one for its path characters.
  std::vector<Case> cases = {
      {"no-such-play", "play not found", "play not found"},
      {"Big-Play", "invalid play", "invalid play"},
      {"../x", "invalid play", "invalid play"},
  };
  const auto without = notOfferingPlays(*site);
  ASSERT_FALSE(without.empty()) << "the catalogue has plays without installable firmware";
  // Every way of not offering firmware must give the same answer, so one play of each kind found
  // is added.
  for (const auto& r : without) cases.push_back({r["slug"], "no_firmware", "firmware not available"});
  for (const auto& c : cases) {
    Reply r = app.post("/api/firmware/fetch", {{"slug", c.slug}});
    EXPECT_EQ(r.status, 400) << c.slug;
    EXPECT_EQ(r.json(), Json({{"code", c.code}, {"error", c.message}})) << c.slug;
  }
  // The default of true makes a missing key fail, so the document has to say outright that nothing
  // is running.
  EXPECT_EQ(app.state()["fetch"].value("running", true), false) << "refusals start nothing";
}

}  // namespace
