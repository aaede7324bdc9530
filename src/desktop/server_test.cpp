/*
 * Drives the server with request values built in memory, so no socket or listener takes part. The
 * fixture's get calls ServeHTTP directly, without Admit, while one test asks SharedAnswer instead.
 * GoogleTest makes a new fixture for each test, so a hook set in one does not reach another.
 */
#include "desktop/server.h"

#include <gtest/gtest.h>

#include "build_info.h"
#include "support/server_parts.h"

namespace desktop {
namespace {

class ServerTest : public testing::Test {
 protected:
  // Sends no token unless `headers` holds one, so API paths answer 403 by default.
  Response get(const std::string& path, const std::string& method = "GET", Headers headers = {}) {
    Request req;
    req.method = method;
    req.path = path;
    req.headers = std::move(headers);
    return server_->ServeHTTP(req);
  }

  support::ServerParts parts_;
  // Points into parts_, which must stay declared above it: members are initialised in that order.
  Server* server_ = &parts_.Server();
};

void expectSecurityHeaders(const Response& res) {
  EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff");
  // Compared with the function rather than a fixed text, as the policy contains origins chosen at
  // build time.
  EXPECT_EQ(res.headers.Get("Content-Security-Policy"), SecurityPolicy());
}

TEST_F(ServerTest, TokenIsFreshHex) {
  EXPECT_EQ(server_->Token().size(), 48u);
  EXPECT_EQ(server_->Token().find_first_not_of("0123456789abcdef"), std::string::npos);
  auto other = Server::New(parts_.Core());
  // Two runs of 24 random bytes match by chance once in 2^192, so this does not fail at random.
  EXPECT_NE((*other)->Token(), server_->Token());
}

TEST_F(ServerTest, APIRequiresExactToken) {
  // No field at all, a short value, and the right token with one character more (49 against 48).
  for (const std::string& token : {std::string(), std::string("wrong"), server_->Token() + "x"}) {
    Headers h;
    if (!token.empty()) h.Set("X-Plays-Token", token);
    for (const char* method : {"GET", "POST"}) {
      Response res = get("/api/state", method, h);
      EXPECT_EQ(res.status, 403);
      EXPECT_EQ(res.body, "Forbidden\n");
      EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
      expectSecurityHeaders(res);
    }
  }
  Headers twice;  // the token is sent once
  // Both values are right, so the refusal comes from the count alone.
  twice.Add("X-Plays-Token", server_->Token());
  twice.Add("X-Plays-Token", server_->Token());
  EXPECT_EQ(get("/api/state", "GET", twice).status, 403);

  Headers h;
  h.Set("x-plays-token", server_->Token());  // header names are case-insensitive
  Response res = get("/api/no-such-route", "GET", h);
  // An unknown route is enough: whatever it answers, a status other than 403 shows that the token
  // was accepted.
  EXPECT_NE(res.status, 403);
  EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
}

// A state poll rides on an answer built for another only with the token:
// without it, it is served alone (and refused).
TEST_F(ServerTest, OnlyStatePollsWithTheTokenShareAnswers) {
  auto request = [](std::string method, std::string path, std::string token) {
    Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    if (!token.empty()) req.headers.Set("X-Plays-Token", token);
    return req;
  };
  const std::string token = server_->Token();
  // The one accepted request; each one below differs from it in a single point: the token, the
  // method or the path.
  EXPECT_TRUE(server_->SharedAnswer(request("GET", "/api/state", token)));
  EXPECT_FALSE(server_->SharedAnswer(request("GET", "/api/state", "")));
  EXPECT_FALSE(server_->SharedAnswer(request("GET", "/api/state", token + "x")));
  EXPECT_FALSE(server_->SharedAnswer(request("POST", "/api/state", token)));
  EXPECT_FALSE(server_->SharedAnswer(request("GET", "/api/catalog", token)));
}

TEST_F(ServerTest, IndexPageIsFilledIn) {
  Response a = get("/"), b = get("/index.html");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(a.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store");
  expectSecurityHeaders(a);
  for (const char* placeholder : {"__TOKEN__", "__NATIVE__", "__VERSION__"}) {
    EXPECT_EQ(a.body.find(placeholder), std::string::npos) << placeholder;
  }
  EXPECT_NE(a.body.find("name=\"plays-token\" content=\"" + server_->Token() + "\""), std::string::npos);
  EXPECT_NE(a.body.find("name=\"plays-native\" content=\"false\""), std::string::npos);
  EXPECT_NE(a.body.find(std::string("name=\"plays-version\" content=\"") + build::kVersion + "\""), std::string::npos);

  // The page tests whether the hook is set and does not call it, so a stub will do. It is looked
  // at on each request, hence no new server.
  server_->Hooks.ChooseDir = [](const std::string&, const std::string&) -> base::Result<std::string> { return ""; };
  EXPECT_NE(get("/").body.find("name=\"plays-native\" content=\"true\""), std::string::npos);
}

TEST_F(ServerTest, StaticFilesFromMemory) {
  // The dotted path is cleaned to "/app.js"; the climbing one ends as a plain lookup in the
  // built-in files, where it has no match.
  struct Case {
    const char* path;
    int status;
    const char* type;
  } cases[] = {
      {"/app.js", 200, "text/javascript; charset=utf-8"},
      {"/app.css", 200, "text/css; charset=utf-8"},
      {"/logo.svg", 200, "image/svg+xml"},
      {"/./sub/../app.js", 200, "text/javascript; charset=utf-8"},
      {"/missing.js", 404, "text/plain; charset=utf-8"},
      {"/../../etc/passwd", 404, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    Response res = get(c.path);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.headers.Get("Content-Type"), c.type) << c.path;
    // ServeHTTP sets this after serveStatic returns, so the 404 answers have it too.
    EXPECT_EQ(res.headers.Get("Cache-Control"), "no-cache") << c.path;
    expectSecurityHeaders(res);
  }
  EXPECT_EQ(get("/missing.js").body, "404 page not found\n");
  EXPECT_NE(get("/lib/api.js").body.find("X-Plays-Token"), std::string::npos);
}

TEST_F(ServerTest, OnlyGetAndHeadOutsideAPI) {
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH"}) {
    Response res = get("/app.js", method);
    EXPECT_EQ(res.status, 405) << method;
    EXPECT_EQ(res.body, "Method not allowed\n");
    expectSecurityHeaders(res);
  }
  Response head = get("/", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Cache-Control"), "no-store");
}

TEST_F(ServerTest, RangeOnStaticFile) {
  Headers h;
  h.Set("Range", "bytes=0-9");
  Response res = get("/app.js", "GET", h);
  EXPECT_EQ(res.status, 206);
  // Both ends of a range count, so 0-9 is ten bytes.
  EXPECT_EQ(res.body, get("/app.js").body.substr(0, 10));
  // The range must start past the end, which holds while the file is no longer than 999999 bytes.
  h.Set("Range", "bytes=999999-");
  EXPECT_EQ(get("/app.js", "GET", h).status, 416);
}

}  // namespace
}  // namespace desktop
