/*
 * Calls the scheme handler, the picker builders and the web-address check directly, with no GTK
 * window and no event loop. The scheme tests go through one helper that builds the headers, adds
 * the server's token on request and hands everything to ServeScheme, whose answer is then compared
 * by status, headers and body. The fixture holds the server together with its settings store, so a
 * test can post a setting through the scheme and read the stored value back. The picker and
 * address tests need no server and stand alone.
 */
#include "window/shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "support/server_parts.h"

namespace window {
namespace {

using testing::HasSubstr;

class SchemeTest : public testing::Test {
 protected:
  // The token is left out unless asked for, so a test reaches the API only by opting in and the
  // page addresses are checked as a plain load would request them.
  desktop::Response serve(const std::string& uri, const std::string& method = "GET", bool token = false,
                          std::string body = "") {
    desktop::Headers h;
    if (token) h.Set("X-Plays-Token", server_->Token());
    return ServeScheme(*server_, method, uri, h, std::move(body), base::Context::Background());
  }

  support::ServerParts parts_;
  // Its initializer calls Server() on parts_, and members are built in declaration order, so
  // parts_ has to stay declared first.
  desktop::Server* server_ = &parts_.Server();
};

TEST_F(SchemeTest, AddressesMapToServerPaths) {
  struct Case {
    std::string uri;
    int status;
    std::string bodyHas;
  } cases[] = {
      {"plays://app/", 200, "name=\"plays-token\""},
      {"plays://app", 200, "name=\"plays-token\""},
      {"PLAYS://app/index.html", 200, "name=\"plays-token\""},
      {"plays://app/app%2Ecss", 200, ""},              // escapes are decoded
      {"plays://app/app.css?v=2", 200, ""},            // the query is not part of the path
      {"plays://app/app.css#top", 200, ""},            // nor the fragment
      {"plays://app/%zz", 404, "404 page not found"},  // a malformed escape stays as written
      {"plays://app/a%00b", 400, "Bad Request"},
      {"plays://other/", 403, "Invalid Host"},
      {"plays://app.evil/", 403, "Invalid Host"},
      {"plays://app:80/", 403, "Invalid Host"},
      {"http://app/", 400, "Bad Request"},
      {"plays://app/api/state", 403, "Forbidden"},  // the token is still required
  };
  for (const auto& c : cases) {
    auto res = serve(c.uri);
    EXPECT_EQ(res.status, c.status) << c.uri;
    // An empty bodyHas is contained in every body, so the .css rows check only the status and the
    // two headers.
    EXPECT_THAT(res.body, HasSubstr(c.bodyHas)) << c.uri;
    // The scheme's own refusals included.
    EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff") << c.uri;
    EXPECT_EQ(res.headers.Get("Content-Security-Policy"), desktop::SecurityPolicy()) << c.uri;
  }
}

TEST_F(SchemeTest, IndexCarriesTokenAndHeaders) {
  auto res = serve("plays://app/");
  EXPECT_THAT(res.body, HasSubstr("content=\"" + server_->Token() + "\""));
  EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(res.headers.Get("Content-Security-Policy"), desktop::SecurityPolicy());

  // HEAD has to describe the page as GET would, so the content type stays while the body is
  // dropped.
  auto head = serve("plays://app/", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(head.body.empty());
}

TEST_F(SchemeTest, MethodHeadersAndBodyReachTheAPI) {
  auto state = serve("plays://app/api/state", "GET", true);
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(base::ParseJSON(state.body)->value("language", ""), "auto");

  auto set = serve("plays://app/api/settings", "POST", true, R"({"language":"en"})");
  EXPECT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(parts_.Store().Get().Language, "en");

  // Sent with a valid token, so the method alone is refused; the store must still hold the "en"
  // that the POST before it saved.
  auto wrongMethod = serve("plays://app/api/settings", "PUT", true, R"({"language":"zh"})");
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(parts_.Store().Get().Language, "en");
}

TEST(PickerSpecTest, FiltersAndStartingFolder) {
  auto dir = FolderPicker("Choose", "/home/u/Plays");
  EXPECT_TRUE(dir.folder);
  // The picker opens in the parent of the current folder: /home/u/Plays gives /home/u, with the
  // current folder itself among the entries.
  EXPECT_EQ(dir.startFolder, "/home/u");
  EXPECT_TRUE(dir.filterName.empty());
  EXPECT_EQ(FolderPicker("Choose", "").startFolder, "");

  auto fw = FirmwarePicker("Firmware");
  EXPECT_FALSE(fw.folder);
  EXPECT_EQ(fw.title, "Firmware");
  EXPECT_EQ(fw.filterName, "Firmware (*.bin)");
  EXPECT_THAT(fw.patterns, testing::UnorderedElementsAre("*.bin", "*.BIN"));

  auto img = ImagePicker("Picture");
  EXPECT_EQ(img.filterName, "Images (*.png;*.jpg;*.jpeg;*.webp;*.gif;*.bmp;*.heic)");
  EXPECT_THAT(img.patterns, testing::IsSupersetOf(
                                {"*.png", "*.jpg", "*.jpeg", "*.webp", "*.gif", "*.bmp", "*.heic", "*.JPG", "*.HEIC"}));
  // Twice the seven extensions of the filter name: 7 * 2 = 14, a lower-case and an upper-case
  // pattern for each.
  EXPECT_EQ(img.patterns.size(), 14u);
}

TEST(CheckWebURLTest, OnlyWebAddressesLeave) {
  for (const char* ok : {"https://plays.solvenar.example/p/x", "http://127.0.0.1:8080/", "HTTPS://A.example/"}) {
    EXPECT_TRUE(CheckWebURL(ok)) << ok;
  }
  for (const char* bad :
       {"file:///etc/passwd", "/home/u", "javascript:alert(1)", "https://", "ftp://x/", "--help", "plays://app/"}) {
    EXPECT_FALSE(CheckWebURL(bad)) << bad;
  }
}

}  // namespace
}  // namespace window
