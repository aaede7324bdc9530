// The account client against a scripted site on 127.0.0.1.

#include "account/account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "account/internal.h"
#include "base/fs.h"
#include "base/json.h"
#include "support/file_modes.h"
#include "support/local_server.h"
#include "support/temp_dir.h"

namespace account {
namespace {

using base::Json;

// A stand-in for the user's protection: each "user" is a byte; the value
// is scrambled with it and the name is bound in, so a value opens only for
// the same user and name, and the cookie file never holds it in the clear.
Sealer fixedKey(uint8_t user = 7) {
  // XOR with a fixed byte is its own inverse, so this one function both seals and opens. For user
  // 7 the byte is 7 ^ 0x5a = 0x5d. A user of 0x5a would give zero and leave the text readable, so
  // tests pick other numbers.
  auto scramble = [user](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(c ^ user ^ 0x5a);
    return out;
  };
  // Both functions capture by copy, because the Sealer lives on inside a Client after this call
  // has returned.
  return {[=](std::string_view name, std::string_view value) -> base::Result<std::string> {
            // The sealed form is the user byte, the name, a zero byte and then the scrambled
            // value. The zero byte marks where the name ends, so a value sealed for "sid" does not
            // open for "si".
            return std::string(1, static_cast<char>(user)) + std::string(name) + '\0' + scramble(value);
          },
          [=](std::string_view name, std::string_view sealed) -> base::Result<std::string> {
            // The head is rebuilt from the name asked for, not read out of the sealed bytes, so a
            // value moved under another cookie's name fails the comparison.
            const std::string head = std::string(1, static_cast<char>(user)) + std::string(name) + '\0';
            if (!sealed.starts_with(head)) return base::Fail("does not open for this user and name");
            return scramble(sealed.substr(head.size()));
          }};
}

TEST(AllowedTest, Table) {
  struct Case {
    std::string method, path;
    bool allowed;
  };
  // The cases sit on both sides of the limits: ids of 12 digits pass and 13 fail, slugs of 80
  // characters pass and 81 fail. The path with a zero byte is given its length, 9, because a plain
  // literal would end at "/api/me" and be allowed.
  const std::vector<Case> cases = {
      // One matching path for each pattern.
      {"GET", "/api/session", true},
      {"GET", "/api/me", true},
      {"GET", "/api/me/likes", true},
      {"GET", "/api/me/follows", true},
      {"GET", "/api/me/install-history", true},
      {"GET", "/api/me/notifications", true},
      {"PUT", "/api/me/follows/play/123456789012", true},
      {"DELETE", "/api/me/follows/creator/7", true},
      {"POST", "/api/me/install-history/42", true},
      {"PATCH", "/api/me/profile", true},
      {"GET", "/api/me/submissions", true},
      {"PATCH", "/api/me/notifications/9/read", true},
      {"PATCH", "/api/me/notifications/read-all", true},
      {"POST", "/api/auth/login", true},
      {"POST", "/api/auth/logout", true},
      {"POST", "/api/auth/register", true},
      {"POST", "/api/auth/phone-register", true},
      {"POST", "/api/auth/code-login", true},
      {"POST", "/api/auth/verification-code/request", true},
      {"POST", "/api/auth/phone-registration/verification-code/request", true},
      {"POST", "/api/auth/code-login/verification-code/request", true},
      {"POST", "/api/auth/password-reset/request", true},
      {"POST", "/api/auth/password-reset/phone/request", true},
      {"POST", "/api/auth/password-reset/phone/confirm", true},
      {"GET", "/api/engagement", true},
      {"PUT", "/api/engagement/official/lucky-weather/heart", true},
      {"POST", "/api/engagement/community/a/view", true},
      {"GET", "/api/comments/access", true},
      {"GET", "/api/plays/community-bc6850b5/comments", true},
      {"DELETE", "/api/plays/x-1/comments/5", true},
      {"PUT", "/api/plays/x-1/comments/5/like", true},
      {"GET", "/api/plays/" + std::string(80, 'a') + "/comments", true},
      // Any allowed method with any allowed path.
      {"DELETE", "/api/session", true},
      // Methods: exact upper case, and only the five.
      {"get", "/api/me", false},
      {"Get", "/api/me", false},
      {"HEAD", "/api/me", false},
      {"OPTIONS", "/api/me", false},
      {"", "/api/me", false},
      // Near misses of the paths.
      {"GET", "/api/plays", false},
      {"GET", "/api/me/", false},
      {"GET", "/api/me/likes/extra", false},
      {"GET", "/api/session?x=1", false},
      {"GET", "/api/me/follows/play/1234567890123", false},
      {"GET", "/api/me/follows/play/", false},
      {"GET", "/api/me/follows/user/1", false},
      {"GET", "/api/me/install-history/-1", false},
      {"PATCH", "/api/me/notifications/1/read/x", false},
      {"PATCH", "/api/me/notifications/read", false},
      {"POST", "/api/auth/password-reset/phone", false},
      {"PUT", "/api/engagement/official/Lucky-Weather/heart", false},
      {"PUT", "/api/engagement/other/x/heart", false},
      {"PUT", "/api/engagement/official/x/like", false},
      {"GET", "/api/plays/Big-Play/comments", false},
      {"GET", "/api/plays/a_b/comments", false},
      {"GET", "/api/plays/" + std::string(81, 'a') + "/comments", false},
      {"GET", "/api/plays/x/comments/1/like/2", false},
      {"GET", "/api/plays/x/comments/1234567890123", false},
      {"GET", "/api/plays/x/comments/\xD9\xA1", false},  // a non-ASCII digit
      {"GET", "/api/plays/../comments", false},
      {"GET", "/api/me\n", false},
      {"GET", std::string("/api/me\0x", 9), false},
      {"GET", "api/me", false},
      {"GET", "/API/ME", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Allowed(c.method, c.path), c.allowed) << c.method << " " << c.path;
  }
}

// Seal and Unseal wrap a Sealer's raw bytes in a marker and base64, so the result fits a JSON
// string. The two functions are checked here without a client or a file.
TEST(SealTest, MarkedEncodedAndRefused) {
  const Sealer user = fixedKey(1);
  auto sealed = detail::Seal(user, "sid", "secret-value");
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(detail::IsSealed(*sealed));
  EXPECT_EQ(sealed->find("secret-value"), std::string::npos);
  auto opened = detail::Unseal(user, "sid", *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "secret-value");

  EXPECT_FALSE(detail::Unseal(fixedKey(2), "sid", *sealed)) << "another user";
  EXPECT_FALSE(detail::Unseal(user, "other", *sealed)) << "moved to another cookie";
  // The marker is right here and the user and name match, so the refusal comes from the text after
  // the marker.
  EXPECT_FALSE(detail::Unseal(user, "sid", std::string(detail::kSealedMarker) + "%%%")) << "not base64";
  // Unseal refuses a value without the marker instead of handing it back. Code that must also read
  // plain values has to ask IsSealed first.
  EXPECT_FALSE(detail::Unseal(user, "sid", "plain"));
  EXPECT_FALSE(detail::IsSealed("plain"));
}

// The client fetches a new token and repeats a call on the strength of this test, so it must tell
// a token refusal from an ordinary one. "CSRF" counts in different letter cases, as do two Chinese
// wordings: the security token has expired, and the request's origin is invalid.
TEST(StaleTokenTest, Table) {
  EXPECT_TRUE(detail::StaleToken(R"({"detail":"CSRF token missing"})"));
  EXPECT_TRUE(detail::StaleToken(R"({"detail":"bad Csrf"})"));
  EXPECT_TRUE(detail::StaleToken(R"({"detail":"安全令牌已过期"})"));
  EXPECT_TRUE(detail::StaleToken(R"({"detail":"请求来源无效"})"));
  EXPECT_FALSE(detail::StaleToken(R"({"detail":"Forbidden"})"));
  // An empty body says nothing about the token, so it does not count as stale.
  EXPECT_FALSE(detail::StaleToken(""));
}

TEST(SetCookieTest, RecordsKeptByName) {
  const base::Time now = base::Time::FromUnix(1'800'000'000);
  // Both records have the zero time as their end. They are there to be removed by the answer
  // below.
  std::vector<detail::CookieRecord> records = {{"old", "1", "/", {}}, {"gone", "2", "/", {}}};
  // Of the seven lines three leave a record: "sid", "keep" and "until". An empty value removes
  // "gone", Max-Age=0 removes "old", "junk" has no "=" and is skipped, and the date of "late" is
  // long past at `now`. Two old records less two, plus three new ones, makes the 3 expected.
  detail::ApplySetCookies(
      records,
      {"sid=abc; Path=/api; HttpOnly", "keep=1; Max-Age=60", "until=x; Expires=Sun, 06 Nov 2033 08:49:37 GMT",
       "gone=; Path=/", "old=3; Max-Age=0", "junk", "late=y; Expires=Sun, 06 Nov 1994 08:49:37 GMT"},
      now);
  ASSERT_EQ(records.size(), 3u) << detail::EncodeSession(records);
  EXPECT_EQ(records[0].Name, "sid");
  EXPECT_EQ(records[0].Path, "/api");
  EXPECT_EQ(records[0].Expires, now.Add(std::chrono::hours(24 * 30))) << "no end given: 30 days";
  EXPECT_EQ(records[1].Name, "keep");
  // A cookie sent without a Path gets "/".
  EXPECT_EQ(records[1].Path, "/");
  EXPECT_EQ(records[1].Expires, now.Add(std::chrono::seconds(60)));
  EXPECT_EQ(records[2].Expires.RFC3339(), "2033-11-06T08:49:37Z");

  auto back = detail::DecodeSession(detail::EncodeSession(records));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 3u);
  // `now` is 2027-01-15T08:00:00Z, so the default of 30 days ends at 2027-02-14T08:00:00Z, written
  // as RFC 3339 text.
  EXPECT_EQ(Json::parse(detail::EncodeSession(records))[0],
            Json::parse(R"({"name":"sid","value":"abc","path":"/api","expires":"2027-02-14T08:00:00Z"})"));
  // The file must hold an array, so a lone object is refused. So is an array whose record lacks
  // its path and expiry, in the next check.
  EXPECT_FALSE(detail::DecodeSession(R"({"name":"x"})"));
  EXPECT_FALSE(detail::DecodeSession(R"([{"name":"x","value":"y"}])"));
}

TEST(OriginTest, NormalisedOrRefused) {
  support::TempDir dir("account-test");
  for (std::string bad : {"", "plays.example", "/api", "ftp://plays.example", "http://", "///"}) {
    auto c = Client::New(bad, "ua", dir.Path(), fixedKey());
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(c.error().message(), "bad origin \"" + bad + "\"");
  }
  // Scheme and host become lower case, the port stays and both trailing slashes go. The normalised
  // form matters because it is also what the site receives in the Origin header.
  auto c = Client::New("HTTP://Plays.Example:8080//", "ua", dir.Path(), fixedKey());
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Origin, "http://plays.example:8080");
}

// What the scripted site saw of one request.
struct Seen {
  // A header the request did not carry is recorded as an empty string, so "" in a check below
  // means that it was not sent.
  std::string method, path, query, cookie, token, origin, contentType;
};

// GoogleTest builds a new fixture for each test, with its own folder, site and token count.
// Clients made within one test share the folder, so a second client() stands for the program's
// next run.
class ClientTest : public testing::Test {
 protected:
  void SetUp() override {
    // This runs before routing, so requests to paths without a handler are recorded too. Returning
    // Unhandled lets the routes set by the test answer as usual.
    site_.srv().set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      // The query is cut from the raw target and not rebuilt from parsed parameters, so that a
      // change in its escapes would show.
      Seen s{req.method,
             req.path,
             req.target.find('?') == std::string::npos ? "" : req.target.substr(req.target.find('?') + 1),
             req.get_header_value("Cookie"),
             req.get_header_value("X-CSRF-Token"),
             req.get_header_value("Origin"),
             req.get_header_value("Content-Type")};
      // Handlers run on the server's threads while the test reads the list from its own.
      std::lock_guard lock(mu_);
      seen_.push_back(s);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    site_.srv().Get("/api/session", [this](const httplib::Request&, httplib::Response& res) {
      // Tokens are numbered from "tok-1", so a test can tell which fetch a token came from, and
      // `tokens_` gives the number of fetches. With `noToken_` set the answer is still a success,
      // but its token is empty.
      int n = ++tokens_;
      res.set_content(Json{{"csrfToken", noToken_ ? "" : "tok-" + std::to_string(n)}}.dump(), "application/json");
    });
  }

  std::unique_ptr<Client> client(Sealer keys = fixedKey()) {
    auto c = Client::New(site_.origin(), "AISolvenarPlays/0.8.0 (desktop)", dir_.Path(), std::move(keys));
    // The message after << is evaluated just when the check fails, so error() is not asked of a
    // good result.
    EXPECT_TRUE(c) << c.error().message();
    return std::move(*c);
  }
  base::Result<Response> call(Client& c, std::string method, std::string path, std::string query = "",
                              std::optional<std::string> body = std::nullopt) {
    return c.Do(base::Context::Background(), method, path, query, body);
  }
  // Returns a copy, so a test can go on reading it while later requests are added to the list.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Clears the recorded requests but not the token count, which runs on through the whole test.
  void forget() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }
  std::string sessionFile() { return dir_ / "session.json"; }

  support::TempDir dir_{"account-test"};
  support::LocalServer site_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::atomic<int> tokens_{0};
  std::atomic<bool> noToken_{false};
};

TEST_F(ClientTest, RefusedCallsNeverLeave) {
  auto c = client();
  auto r = call(*c, "GET", "/api/plays");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotAllowed));
  EXPECT_EQ(r.error().message(), "request not allowed");
  EXPECT_FALSE(call(*c, "post", "/api/auth/login", "", "{}"));
  // Not even a token fetch went out for the refused "post", so the allow list is asked before
  // anything else is sent.
  EXPECT_TRUE(seen().empty());
}

TEST_F(ClientTest, HeadersBodyAndQueryAsGiven) {
  site_.srv().Get("/api/me", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"user":null})", "application/json; charset=utf-8");
  });
  // Written on a server thread and read after the call has returned, by which time the handler is
  // done.
  std::string loginBody;
  site_.srv().Post("/api/auth/login", [&](const httplib::Request& req, httplib::Response& res) {
    loginBody = req.body;
    res.set_content("{}", "application/json");
  });
  auto c = client();
  auto r = call(*c, "GET", "/api/me", "a=1&b=%20x&c");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->ContentType, "application/json; charset=utf-8");
  EXPECT_EQ(r->Body, R"({"user":null})");
  ASSERT_TRUE(call(*c, "POST", "/api/auth/login", "", R"({"a":1})"));

  auto s = seen();
  // Two calls make three requests: the GET, the token fetch and the POST that needed it.
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].query, "a=1&b=%20x&c");
  EXPECT_EQ(s[0].contentType, "");
  EXPECT_EQ(s[0].token, "");
  // A GET carries neither token nor Origin, while the POST below carries both.
  EXPECT_EQ(s[0].origin, "");
  EXPECT_EQ(s[1].path, "/api/session") << "the token before the first POST";
  EXPECT_EQ(s[1].token, "");
  EXPECT_EQ(s[2].token, "tok-1");
  EXPECT_EQ(s[2].origin, site_.origin());
  EXPECT_EQ(s[2].contentType, "application/json");
  EXPECT_EQ(loginBody, R"({"a":1})");
}

TEST_F(ClientTest, StaleTokenRetriedExactlyOnce) {
  std::atomic<int> posts{0};
  std::atomic<bool> acceptSecond{false};
  site_.srv().Post("/api/me/install-history/7", [&](const httplib::Request& req, httplib::Response& res) {
    ++posts;
    // Just the second token is accepted, so success proves that the client fetched a new one and
    // did not resend the first.
    if (acceptSecond && req.get_header_value("X-CSRF-Token") == "tok-2") {
      res.set_content(R"({"ok":true})", "application/json");
      return;
    }
    res.status = 403;
    res.set_content(R"({"detail":"CSRF token expired"})", "application/json");
  });
  site_.srv().Post("/api/me/install-history/8", [&](const httplib::Request&, httplib::Response& res) {
    ++posts;
    res.status = 403;
    res.set_content(R"({"detail":"not yours"})", "application/json");
  });
  auto c = client();

  acceptSecond = true;
  auto r = call(*c, "POST", "/api/me/install-history/7", "", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200);
  // The client fetches tok-1, is refused, fetches tok-2 and is accepted: two posts and two
  // fetches.
  EXPECT_EQ(posts, 2);
  EXPECT_EQ(tokens_, 2);

  // Still stale with the fresh token: the second answer is final.
  acceptSecond = false;
  posts = 0;
  r = call(*c, "POST", "/api/me/install-history/7", "", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 403);
  // The call starts with the kept tok-2, is refused, fetches tok-3 and is refused again. That adds
  // one fetch, and the 403 comes back as an answer, not as an error.
  EXPECT_EQ(posts, 2);
  EXPECT_EQ(tokens_, 3);

  // A refusal that is not about the token is passed on at once.
  posts = 0;
  r = call(*c, "POST", "/api/me/install-history/8", "", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 403);
  // The detail "not yours" does not name the token, so there is no second post, and tok-3 was
  // reused without a fetch.
  EXPECT_EQ(posts, 1);
  EXPECT_EQ(tokens_, 3);
}

TEST_F(ClientTest, NoTokenNoCall) {
  noToken_ = true;
  auto c = client();
  auto r = call(*c, "POST", "/api/auth/login", "", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not start a secure session");
  // The failed call did reach the site for a token, so the list need not be empty. What must be
  // missing is the login itself.
  for (const auto& s : seen()) EXPECT_NE(s.path, "/api/auth/login");
}

TEST_F(ClientTest, RedirectIsTheAnswerAndBodyIsCut) {
  site_.srv().Get("/api/me",
                  [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/api/me/likes", 302); });
  site_.srv().Get("/api/me/likes", [](const httplib::Request&, httplib::Response& res) {
    // 4096 bytes over the limit. The answer must arrive cut to kMaxBody and still count as a
    // success.
    res.set_content(std::string(kMaxBody + 4096, 'x'), "application/json");
  });
  auto c = client();
  auto r = call(*c, "GET", "/api/me");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 302);
  // The redirect's target has a handler above and would be recorded, so a followed redirect would
  // show as a second request.
  ASSERT_EQ(seen().size(), 1u) << "the redirect was not followed";

  r = call(*c, "GET", "/api/me/likes");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body.size(), kMaxBody);
}

TEST_F(ClientTest, SessionKeptSealedAcrossClientsAndForgottenOnLogout) {
  site_.srv().Post("/api/auth/code-login", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "sid=s3cr3t-session; Path=/; HttpOnly");
    res.set_content(R"({"user":{"name":"A"}})", "application/json");
  });
  site_.srv().Post("/api/auth/logout", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":true})", "application/json");
  });
  site_.srv().Get("/api/me",
                  [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  {
    // The client is gone at the end of this block, so later clients can know the session from the
    // file alone.
    auto c = client();
    ASSERT_TRUE(call(*c, "POST", "/api/auth/code-login", "", "{}"));
  }
  struct stat st {};
  ASSERT_EQ(::stat(sessionFile().c_str(), &st), 0);
  if (support::kPosixFileModes) {
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  auto text = base::ReadFile(sessionFile());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("s3cr3t-session"), std::string::npos) << *text;
  auto records = detail::DecodeSession(*text);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_TRUE(detail::IsSealed((*records)[0].Value));

  // Another user's key cannot open it: no cookie is sent.
  forget();
  // This client cannot open the record but leaves the file as it is: the right user's client below
  // still finds its cookie there.
  ASSERT_TRUE(call(*client(fixedKey(9)), "GET", "/api/me"));
  EXPECT_EQ(seen().back().cookie, "");

  // The same user's next run sends it.
  forget();
  auto c = client();
  ASSERT_TRUE(call(*c, "GET", "/api/me"));
  EXPECT_EQ(seen().back().cookie, "sid=s3cr3t-session");

  // The test does not call SignOut. The accepted logout call by itself makes the client forget the
  // session and delete the file.
  ASSERT_TRUE(call(*c, "POST", "/api/auth/logout", "", "{}"));
  EXPECT_FALSE(base::Exists(sessionFile()));
  forget();
  ASSERT_TRUE(call(*c, "POST", "/api/auth/code-login", "", "{}"));
  auto s = seen();
  // The logout had already fetched a token, so a fetch before this login shows that the kept one
  // was dropped along with the cookies.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].path, "/api/session") << "a new token after signing out";
  EXPECT_EQ(s[0].cookie, "") << "no cookie survives signing out";
}

TEST_F(ClientTest, OldPlainFileReadThenSealed) {
  // Values in the clear, without the sealed marker, are still accepted on loading. The zero time
  // of the first record means that no end is known, so it is kept, while the second ended in 2001
  // and is dropped.
  dir_.Write("session.json", R"([{"name":"sid","value":"plain-one","path":"/","expires":"0001-01-01T00:00:00Z"},)"
                             R"({"name":"old","value":"x","path":"/","expires":"2001-01-01T00:00:00Z"}])");
  site_.srv().Get("/api/me", [](const httplib::Request&, httplib::Response& res) {
    // The new cookie makes the client save its session, and saving writes the whole file again,
    // which seals the old value as well.
    res.set_header("Set-Cookie", "seen=1");
    res.set_content("{}", "application/json");
  });
  auto c = client();
  ASSERT_TRUE(call(*c, "GET", "/api/me"));
  EXPECT_EQ(seen().back().cookie, "sid=plain-one") << "the expired record is not loaded";
  auto text = base::ReadFile(sessionFile());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("plain-one"), std::string::npos) << *text;
  auto records = detail::DecodeSession(*text);
  ASSERT_TRUE(records);
  for (const auto& r : *records) EXPECT_TRUE(detail::IsSealed(r.Value)) << r.Name;
}

TEST_F(ClientTest, DamagedFileIsEmptyAndNoKeyNoFile) {
  dir_.Write("session.json", "{not json");
  site_.srv().Get("/api/me", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "sid=v");
    res.set_content("{}", "application/json");
  });
  // Neither sealing nor opening works, as on a system that gives the user no key.
  Sealer noKey{[](std::string_view, std::string_view) -> base::Result<std::string> { return base::Fail("no key"); },
               [](std::string_view, std::string_view) -> base::Result<std::string> { return base::Fail("no key"); }};
  auto c = client(noKey);
  // A file that does not parse does not stop the client from being made; it starts with no
  // cookies.
  ASSERT_TRUE(call(*c, "GET", "/api/me"));
  EXPECT_EQ(seen().back().cookie, "");
  // Saving gives up when sealing fails and leaves the old file untouched, even a damaged one.
  EXPECT_EQ(*base::ReadFile(sessionFile()), "{not json") << "without a key nothing is written in the clear";
  ASSERT_TRUE(call(*c, "GET", "/api/me"));
  // The cookie from the first answer lives in the client's memory, so the session lasts as long as
  // this client does.
  EXPECT_EQ(seen().back().cookie, "sid=v") << "the live session still works";
}

}  // namespace
}  // namespace account
