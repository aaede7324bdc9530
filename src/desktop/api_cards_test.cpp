// The card routes in process through the real core: how a save body is
// read, and the picture dialog, whose native picker the test stands in for.

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/base64.h"
#include "base/fs.h"
#include "desktop/api.h"
#include "support/server_parts.h"

namespace desktop {
namespace {

using base::Json;

// GoogleTest builds a new fixture for each test, so a picker hook set in one test is gone in the
// next.
class CardRoutesTest : public testing::Test {
 protected:
  // Posts in process and returns the parsed answer. The status is tied to the body: a document
  // with "code" must come with 400, one without it with 200, so the tests compare JSON alone. A
  // body that does not parse fails the test and reads as null.
  Json post(const std::string& path, const std::string& body = "") {
    Response res = parts_.Serve("POST", path, body);
    auto doc = base::ParseJSON(res.body);
    EXPECT_TRUE(doc) << res.body;
    EXPECT_EQ(res.status, doc && doc->contains("code") ? 400 : 200) << res.body;
    return doc ? *doc : Json();
  }
  // The whole refusal document: comparing with it also fails on an extra key.
  static Json refusal(std::string_view code, std::string_view message) {
    return Json{{"code", code}, {"error", message}};
  }

  support::ServerParts parts_;
  // A reference into the server inside parts_. Members are initialised in declaration order, so
  // parts_ must stay above it.
  NativeHooks& hooks_ = parts_.Server().Hooks;
  support::TempDir dir_{"card-routes"};
};

TEST_F(CardRoutesTest, SaveBodyIsMergedIntoTheRecord) {
  // The PNG signature followed by plain text; the save takes it although no picture could be drawn
  // from it.
  const std::string png = "\x89PNG\r\n\x1a\n-avatar";
  Json first = {{"sn", "5c0ffee12345"},
                {"name", "Ada"},
                {"title", "Engineer"},
                {"intro", nullptr},  // null: absent
                {"updatedAt", 5},    // never taken from the request
                {"avatar", base::EncodeBase64(png)},
                {"fullscreen", ""}};
  EXPECT_EQ(post("/api/solvenar/save", first.dump()), (Json{{"ok", true}}));
  // The key and the serial number are in capitals here, yet they reach the record saved above. The
  // empty score is stored as empty, the null title leaves "Engineer", and the avatar this body
  // lacks is kept.
  EXPECT_EQ(post("/api/solvenar/save", R"({"SN":"5C0FFEE12345","score":"","title":null})"), (Json{{"ok", true}}));

  Json got = post("/api/solvenar/load", R"({"sn":"5C0FFEE12345"})");
  ASSERT_TRUE(got["record"].is_object()) << got.dump();
  Json record = got["record"];
  // Far above the 5 that the request sent, so the time is not the client's. It differs from run to
  // run and is erased to let the rest be compared whole.
  EXPECT_GT(record["updatedAt"].get<int64_t>(), 1'600'000'000'000);
  record.erase("updatedAt");
  // The null intro and the empty fullscreen leave no key, while plimAvatar reads as empty though
  // neither save named it.
  EXPECT_EQ(record, (Json{{"name", "Ada"},
                          {"title", "Engineer"},
                          {"score", ""},
                          {"plimAvatar", ""},
                          {"avatar", base::EncodeBase64(png)}}));
  // A well-formed number without a record is no error: the answer is 200 with null.
  EXPECT_EQ(post("/api/solvenar/load", R"({"sn":"5C0FFEE12346"})"), (Json{{"record", nullptr}}));
}

TEST_F(CardRoutesTest, RefusalsCarryTheRequestCode) {
  // A null want checks only the code. The bad numbers have eleven characters, path characters or a
  // "z" where twelve hexadecimal digits pass; the bad Base64 breaks at its space, index 3 after
  // "not"; the picture is one byte over the limit.
  struct Case {
    const char* path;
    std::string body;
    Json want;
  } cases[] = {
      {"/api/solvenar/load", R"({"sn":"5c0ffee1234"})", refusal("request", "invalid SN")},
      {"/api/solvenar/load", "", refusal("request", "invalid SN")},
      {"/api/solvenar/save", R"({"sn":"../../../../x"})", refusal("request", "invalid SN")},
      {"/api/solvenar/product", R"({"sn":"5c0ffee1234z"})", refusal("request", "invalid SN")},
      {"/api/solvenar/product", "", refusal("request", "invalid SN")},
      {"/api/solvenar/save", R"({"sn":"5c0ffee12345","avatar":"not base64!!"})",
       refusal("request", "avatar: invalid Base64 at offset 3")},
      {"/api/solvenar/save",
       Json{{"sn", "5c0ffee12345"},
            {"fullscreen", base::EncodeBase64(std::string(cards::kMaxFullscreenBytes + 1, 'j'))}}
           .dump(),
       refusal("request", "the full-screen picture is larger than 131072 bytes")},
      {"/api/solvenar/save", R"({"sn":"5c0ffee12345","name":1})", Json()},
  };
  for (const auto& c : cases) {
    Json got = post(c.path, c.body);
    if (c.want.is_null()) {
      EXPECT_EQ(got.value("code", ""), "request") << c.body;  // the decoder's own message
    } else {
      EXPECT_EQ(got, c.want) << c.path << " " << c.body;
    }
  }
  // Bodies none of them can read.
  for (const char* path : {"/api/solvenar/load", "/api/solvenar/save", "/api/solvenar/product"}) {
    // An array, a number where text belongs and a cut-off document. The empty body is not among
    // them: it reads as an empty serial number and gets "invalid SN" above.
    for (const char* body : {R"(["5c0ffee12345"])", R"({"sn":5})", "{"}) {
      EXPECT_EQ(post(path, body).value("code", ""), "request") << path << " " << body;
    }
  }
  // Some refused saves carried a valid serial number, so this also shows that the pictures are
  // checked before the folder is made.
  EXPECT_FALSE(base::Exists(parts_.StateDir() + "/solvenar")) << "nothing was saved";
}

TEST_F(CardRoutesTest, PictureDialog) {
  EXPECT_EQ(post("/api/image/choose"), refusal("no_picker", "native file picker unavailable"));

  // The hook captures both by reference, so assigning chosen changes the next pick without setting
  // the hook again.
  std::string asked, chosen;
  hooks_.ChooseImage = [&](const std::string& title) -> base::Result<std::string> {
    asked = title;
    return chosen;
  };
  // chosen is still empty, which the route takes as a cancelled dialog: an object without "name"
  // or "data".
  EXPECT_EQ(post("/api/image/choose", "{}"), Json::object()) << "cancelled";
  EXPECT_EQ(asked, "选择图片 / Choose a picture");

  // The answer carries the file's own name without its folder, and the bytes unchanged.
  chosen = dir_.Write("photos/cat.jpg", std::string("\xFF\xD8\xFF\xE0 a picture", 14));
  EXPECT_EQ(post("/api/image/choose"),
            (Json{{"name", "cat.jpg"}, {"data", base::EncodeBase64(std::string("\xFF\xD8\xFF\xE0 a picture", 14))}}));

  // 50 MiB, without writing them.
  chosen = dir_.Write("huge.png", "");
  // Asserted, because a file left empty would not test the size limit below.
  ASSERT_EQ(::truncate(chosen.c_str(), 50 << 20), 0);
  EXPECT_EQ(post("/api/image/choose"), refusal("other", "the picture is too large"));
  chosen = dir_.Path();
  EXPECT_EQ(post("/api/image/choose"), refusal("other", "the picture is too large")) << "a folder";
  chosen = dir_ / "gone.png";
  EXPECT_EQ(post("/api/image/choose")["code"], "other");

  // A picker that fails is told apart from a cancelled one: its message reaches the client.
  hooks_.ChooseImage = [](const std::string&) -> base::Result<std::string> { return base::Fail("no display"); };
  EXPECT_EQ(post("/api/image/choose"), refusal("other", "no display"));
}

}  // namespace
}  // namespace desktop
