// The community relay through the real program over loopback, against the
// fake community site: sign-in by code, the kept session, refusals and the
// site's odd answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "fakes/site.h"
#include "support/app_client.h"
#include "support/build_path.h"
#include "support/temp_dir.h"

namespace {

using base::Json;
using testing::HasSubstr;

// Starts the program as a process of its own and posts it calls wrapped in JSON: method, path,
// query and body go in, the site's status and data come back. Two statuses are in play, the
// relay's own HTTP status and the site's inside the reply, and the checks keep them apart. The
// state directory outlives each process, so a test can restart the program and see what was kept.
// Sign-in reads its code directly from the fake site.
constexpr const char* kPhone = "+8613800138000";

class AccountTest : public testing::Test {
 protected:
  // The environment is set before any program starts, because a child process receives its copy at
  // launch.
  void SetUp() override {
    // The program keeps its sealing key under $XDG_DATA_HOME; no Secret
    // Service is reached from the tests.
    ::setenv("XDG_DATA_HOME", (tmp_ / "data").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    auto site = fakes::Site::Start({.plays = 12, .seed = 3, .firmwareSize = 32 * 1024});
    ASSERT_TRUE(site) << site.error().message();
    site_ = std::move(*site);
    // Without a cooldown the same phone can ask for a second code at once, as the sign-in test
    // does.
    ASSERT_TRUE(site_->Control({{"codeCooldown", 0}}));
  }

  // An empty origin selects the fake site. A program that fails to start is reported but still
  // returned, since a fatal assertion cannot be used in a function that returns a value.
  std::unique_ptr<App> start(const std::string& origin = "") {
    auto app = std::make_unique<App>(BuildPath(SOLVENAR_BIN), state_, origin.empty() ? site_->Origin() : origin);
    EXPECT_TRUE(app->ok());
    return app;
  }
  static Reply relay(const App& app, const Json& req) { return app.post("/api/community", req); }
  // A relayed call the site answered; its relay answer.
  static Json relayed(const App& app, const Json& req) {
    // 200 here says only that the site answered. A refusal by the site, such as 401, still passes
    // and is found in the reply's "status".
    Reply r = relay(app, req);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  std::string sessionFile() const { return state_ + "/session.json"; }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Asks for a code, then logs in with it. A fatal assertion here ends only this helper, not the
  // calling test, so the caller should confirm the session for itself, for instance through
  // /api/me.
  void signIn(const App& app) {
    Json sent = relayed(app, {{"method", "POST"},
                              {"path", "/api/auth/code-login/verification-code/request"},
                              {"body", {{"phone", kPhone}, {"channel", "phone"}, {"locale", "zh"}}}});
    ASSERT_EQ(sent["status"], 200) << sent.dump();
    const std::string code = site_->Code(kPhone);
    ASSERT_EQ(code.size(), 6u);
    Json in = relayed(app, {{"method", "POST"},
                            {"path", "/api/auth/code-login"},
                            {"body",
                             {{"phone", kPhone},
                              {"channel", "phone"},
                              {"verification_code", code},
                              {"terms_accepted", true},
                              {"locale", "zh"}}}});
    ASSERT_EQ(in["status"], 200) << in.dump();
    // The middle four digits, 0013, are masked; the country code, 138 and the last four stay.
    EXPECT_EQ(in["data"]["user"]["maskedPhone"], "+86138****8000");
  }

  support::TempDir tmp_{"account-app"};
  // Built from tmp_, so it must stay declared after it: members are initialised in order of
  // declaration.
  const std::string state_ = tmp_ / "state";
  std::unique_ptr<fakes::Site> site_;
};

TEST_F(AccountTest, SignInByCodeKeptAcrossRestartsUntilSignOut) {
  auto app = start();
  EXPECT_EQ(app->state()["origin"], site_->Origin());
  Json me = relayed(*app, {{"path", "/api/me"}});
  EXPECT_EQ(me["status"], 401);

  // A wrong code is the site's answer, relayed as it came.
  Json sent = relayed(*app, {{"method", "POST"},
                             {"path", "/api/auth/code-login/verification-code/request"},
                             {"body", {{"phone", kPhone}, {"channel", "phone"}}}});
  ASSERT_EQ(sent["status"], 200);
  // Sends 000000 unless that happens to be the code issued, and then 111111, so the code is wrong
  // whatever the site drew.
  Json wrong = relayed(*app, {{"method", "POST"},
                              {"path", "/api/auth/code-login"},
                              {"body",
                               {{"phone", kPhone},
                                {"channel", "phone"},
                                {"verification_code", site_->Code(kPhone) == "000000" ? "111111" : "000000"},
                                {"terms_accepted", true}}}});
  EXPECT_EQ(wrong["status"], 400);
  EXPECT_THAT(wrong["data"]["detail"].get<std::string>(), HasSubstr("验证码"));

  signIn(*app);
  me = relayed(*app, {{"path", "/api/me"}});
  ASSERT_EQ(me["status"], 200) << me.dump();

  // The session file: the user's alone, and no cookie value in the clear.
  struct stat st {};
  ASSERT_EQ(::stat(sessionFile().c_str(), &st), 0);
  // The mask drops the file-type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = read(sessionFile());
  const Json sessions = site_->State()["account"]["sessions"];
  ASSERT_EQ(sessions.size(), 1u);
  // The real session value comes from the site's own state and is looked for in the whole file,
  // not just in the value field.
  EXPECT_EQ(text.find(sessions[0].get<std::string>()), std::string::npos) << text;
  Json records = Json::parse(text);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["name"], "sp_session");
  EXPECT_THAT(records[0]["value"].get<std::string>(), testing::StartsWith("sealed:v1:"));

  // A restart keeps the session.
  EXPECT_EQ(app->process().Stop(SIGTERM), 0);
  // start() launches the new program before the assignment destroys the old App. Without the
  // explicit stop above, two programs would briefly share one state directory.
  app = start();
  me = relayed(*app, {{"path", "/api/me"}});
  EXPECT_EQ(me["status"], 200) << me.dump();

  // Signing out forgets it, in this run and the next.
  Json out = relayed(*app, {{"method", "POST"}, {"path", "/api/auth/logout"}});
  EXPECT_EQ(out["status"], 200);
  struct stat gone {};
  // A failing stat means that the file itself is gone, not merely emptied.
  EXPECT_NE(::stat(sessionFile().c_str(), &gone), 0);
  EXPECT_EQ(relayed(*app, {{"path", "/api/me"}})["status"], 401);
  EXPECT_EQ(app->process().Stop(SIGTERM), 0);
  app = start();
  EXPECT_EQ(relayed(*app, {{"path", "/api/me"}})["status"], 401);
}

TEST_F(AccountTest, RefusedCallsNeverReachTheSite) {
  auto app = start();
  // Drops any requests made during start-up, so that the final check covers the cases below alone.
  site_->ClearLog();
  // An empty error means that the message is not compared, only the status and the code.
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string code, error;
  };
  // A readable request for something not permitted gets 403; a body that cannot be read as a
  // request gets 400. The lower-case "get" shows that methods match by exact case, since GET on
  // the same path is relayed in other tests.
  const std::vector<Case> cases = {
      {"catalogue path", R"({"path":"/api/plays"})", 403, "request", "request not allowed"},
      {"lower-case method", R"({"method":"get","path":"/api/me"})", 403, "request", "request not allowed"},
      {"longer id", R"({"method":"PUT","path":"/api/me/follows/play/1234567890123"})", 403, "request",
       "request not allowed"},
      {"upper-case slug", R"({"path":"/api/plays/Big-Play/comments"})", 403, "request", "request not allowed"},
      {"extra segment", R"({"path":"/api/me/likes/all"})", 403, "request", "request not allowed"},
      {"query in the path", R"({"path":"/api/me?x=1"})", 403, "request", "request not allowed"},
      {"no path", R"({"method":"GET"})", 403, "request", "request not allowed"},
      {"empty body", "", 400, "request", ""},
      {"not an object", "[]", 400, "request", ""},
      {"path not text", R"({"path":5})", 400, "request", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The body is sent as raw text because some cases are not JSON objects, or not JSON at all.
    Reply r = app->call("POST", "/api/community", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    Json j = r.json();
    EXPECT_EQ(j["code"], c.code) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(j["error"], c.error);
    }
  }
  // The message is evaluated only when the check fails, so front() is never called on an empty
  // list.
  EXPECT_TRUE(site_->Requests().empty()) << site_->Requests().front().path;
}

TEST_F(AccountTest, SiteAnswersRelayedAsTheyCame) {
  auto app = start();
  const Json play = site_->Records().front();
  // Any source other than "official" goes under "community" in the engagement paths.
  const std::string kind = play["source"] == "official" ? "official" : "community";
  const std::string view = "/api/engagement/" + kind + "/" + play["slug"].get<std::string>() + "/view";

  // A page that is not JSON becomes its status's reason phrase.
  ASSERT_TRUE(site_->Control(
      {{"addRules", {{{"path", "/api/me"}, {"status", 502}, {"body", "<html>bad gateway</html>"}, {"times", 1}}}}}));
  // The rule applies once, so this call uses it up and the next starts afresh.
  EXPECT_EQ(relayed(*app, {{"path", "/api/me"}}), Json::parse(R"({"status":502,"data":{"detail":"Bad Gateway"}})"));
  // An empty body is not JSON either, so it too is replaced by the phrase for its status.
  ASSERT_TRUE(site_->Control({{"addRules", {{{"path", "/api/me"}, {"status", 429}, {"body", ""}, {"times", 1}}}}}));
  EXPECT_EQ(relayed(*app, {{"path", "/api/me"}}),
            Json::parse(R"({"status":429,"data":{"detail":"Too Many Requests"}})"));

  // A POST without a body sends an empty object; a stale token is fetched
  // again once, and the call goes through.
  Json first = relayed(*app, {{"method", "POST"}, {"path", view}});
  ASSERT_EQ(first["status"], 200) << first.dump();
  EXPECT_EQ(site_->Count("/api/session"), 1);
  ASSERT_TRUE(site_->Control({{"staleToken", true}}));
  Json again = relayed(*app, {{"method", "POST"}, {"path", view}});
  EXPECT_EQ(again["status"], 200) << again.dump();
  // The view path is hit twice for this call, but the count rises by one: the refused attempt must
  // not register as a view.
  EXPECT_EQ(again["data"]["views"], first["data"]["views"].get<int64_t>() + 1);
  // One token fetch served the calls so far, and the stale token adds exactly one more.
  EXPECT_EQ(site_->Count("/api/session"), 2);
  EXPECT_EQ(site_->Count(view), 3) << "one refused attempt, one retry";

  // The query goes as given.
  site_->ClearLog();
  // The colon is already encoded as %3A. Decoding it, or encoding the percent sign again, would
  // make the logged query differ; the reply's key has the plain colon.
  const std::string targets = "targets=" + kind + "%3A" + play["slug"].get<std::string>();
  Json eng = relayed(*app, {{"path", "/api/engagement"}, {"query", targets}});
  EXPECT_EQ(eng["status"], 200);
  EXPECT_TRUE(eng["data"]["engagement"].contains(kind + ":" + play["slug"].get<std::string>())) << eng.dump();
  ASSERT_EQ(site_->Requests().size(), 1u);
  EXPECT_EQ(site_->Requests()[0].query, targets);
  EXPECT_EQ(site_->Requests()[0].userAgent, "AISolvenarPlays/0.8.0 (desktop)");

  // A site that is gone: a network failure.
  site_->Stop();
  // Uses relay, not relayed, because with no answer from the site the relay's own status is 400.
  Reply down = relay(*app, {{"path", "/api/me"}});
  EXPECT_EQ(down.status, 400);
  EXPECT_EQ(down.json()["code"], "network");
}

TEST_F(AccountTest, SitePagesOpenOnTheAccountOrigin) {
  auto app = start();
  EXPECT_EQ(app->post("/api/open-site", {{"target", "terms"}}).json(), Json({{"ok", true}}));
  EXPECT_EQ(app->post("/api/open-site", {{"target", "help"}}).json()["error"], "not available");
  EXPECT_EQ(app->process().Stop(SIGTERM), 0);
  // Read after the program has exited, when it can write no more to stderr.
  EXPECT_THAT(app->process().Stderr(), HasSubstr("open " + site_->Origin() + "/legal/terms/"));
}

TEST_F(AccountTest, WithoutAnOriginThereIsNoAccount) {
  // Built directly, since start() would turn the empty origin into the fake site's. The program
  // must still start and answer for its state; only the account calls are refused.
  auto app = std::make_unique<App>(BuildPath(SOLVENAR_BIN), state_, "");
  ASSERT_TRUE(app->ok());
  EXPECT_EQ(app->state()["origin"], "");
  Reply r = relay(*app, {{"path", "/api/me"}});
  EXPECT_EQ(r.status, 400);
  // The code is the same as for a site that cannot be reached, so only the message tells the two
  // apart.
  EXPECT_EQ(r.json(), Json({{"code", "network"}, {"error", "community account unavailable"}}));
  EXPECT_EQ(app->post("/api/open-site", {{"target", "account"}}).json()["error"], "not available");
  EXPECT_EQ(app->process().Stop(SIGTERM), 0);
  EXPECT_THAT(app->process().Stderr(), HasSubstr("account: bad origin \"\""));
}

}  // namespace
