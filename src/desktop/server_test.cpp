#include "desktop/server.h"
#include "syncer/manager.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace desktop {
namespace {

class ServerTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/server_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    store_ = std::move(*settings::Store::Open(dir_));
    server_ = std::move(*Server::New("0.8.0", *store_, *sync_, flash_, {}));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Response get(const std::string& path, const std::string& method = "GET", Headers headers = {}) {
    Request req;
    req.method = method;
    req.path = path;
    req.headers = std::move(headers);
    return server_->ServeHTTP(req);
  }

  std::string dir_;
  std::unique_ptr<settings::Store> store_;
  // Never reached: these tests start no sync.
  std::unique_ptr<syncer::Manager> sync_ =
      std::make_unique<syncer::Manager>(syncer::Client::New("http://127.0.0.1:9"), 8, 2);
  flasher::Manager flash_{flasher::FromDevice({})};
  std::unique_ptr<Server> server_;
};

void expectSecurityHeaders(const Response& res) {
  EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.headers.Get("Content-Security-Policy"), SecurityPolicy());
}

TEST_F(ServerTest, TokenIsFreshHex) {
  EXPECT_EQ(server_->Token().size(), 48u);
  EXPECT_EQ(server_->Token().find_first_not_of("0123456789abcdef"), std::string::npos);
  auto other = Server::New("0.8.0", *store_, *sync_, flash_, {});
  EXPECT_NE((*other)->Token(), server_->Token());
}

TEST_F(ServerTest, APIRequiresExactToken) {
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
  Headers h;
  h.Set("x-plays-token", server_->Token());  // header names are case-insensitive
  Response res = get("/api/no-such-route", "GET", h);
  EXPECT_NE(res.status, 403);
  EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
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
  EXPECT_NE(a.body.find("name=\"plays-version\" content=\"0.8.0\""), std::string::npos);

  server_->ChooseDir = [](const std::string&, const std::string&) -> base::Result<std::string> { return ""; };
  EXPECT_NE(get("/").body.find("name=\"plays-native\" content=\"true\""), std::string::npos);
}

TEST_F(ServerTest, StaticFilesFromMemory) {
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
    EXPECT_EQ(res.headers.Get("Cache-Control"), "no-cache") << c.path;
    expectSecurityHeaders(res);
  }
  EXPECT_EQ(get("/missing.js").body, "404 page not found\n");
  EXPECT_NE(get("/app.js").body.find("X-Plays-Token"), std::string::npos);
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
  EXPECT_EQ(res.body, get("/app.js").body.substr(0, 10));
  h.Set("Range", "bytes=999999-");
  EXPECT_EQ(get("/app.js", "GET", h).status, 416);
}

TEST_F(ServerTest, ReplyAndFailBodies) {
  Response ok = Server::Reply(200, base::Json{{"ok", true}});
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  EXPECT_EQ(ok.headers.Get("Content-Type"), "application/json; charset=utf-8");
  Response bad = Server::FailWith("busy", base::Error("a <task> runs"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"code\":\"busy\",\"error\":\"a \\u003ctask\\u003e runs\"}\n");
}

}  // namespace
}  // namespace desktop
