#include "base/url.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::string_literals;

TEST(UrlTest, Parse) {
  struct Case {
    std::string text;
    UrlOptions options;
    std::string want;  // the URL written back; empty: refused
    std::string host = "", port = "";
  };
  const UrlOptions any{.anyScheme = true};
  const UrlOptions spaces{.allowSpace = true, .encode = true};
  for (const Case& c : std::vector<Case>{
           {"http://example.com", {}, "http://example.com/", "example.com", ""},
           {"HTTP://Plays.Example:8080", {}, "http://plays.example:8080/", "plays.example", "8080"},
           {"https://a.example:0443/x?y#z", {}, "https://a.example:443/x?y#z", "a.example", "443"},
           {"http://a.example:/x", {}, "http://a.example/x", "a.example", ""},
           {"http://[::1]:8080/x", {}, "http://[::1]:8080/x", "[::1]", "8080"},
           {"http://[FE80::1%25eth0]/", {}, "http://[fe80::1%25eth0]/", "[fe80::1%25eth0]", ""},
           {"http://[::ffff:127.0.0.1]/", {}, "http://[::ffff:127.0.0.1]/", "[::ffff:127.0.0.1]", ""},
           {"http://[1:2:3:4:5:6:7:8]/", {}, "http://[1:2:3:4:5:6:7:8]/", "[1:2:3:4:5:6:7:8]", ""},
           {"http://user:pw@a.example/", {}, "http://user:pw@a.example/", "a.example", ""},
           {"http://site.example:8080@evil.example/x",
            {},
            "http://site.example:8080@evil.example/x",
            "evil.example",
            ""},
           // The host is what follows the userinfo, whatever the userinfo holds.
           {"http://a.example\\@b.example/", {}, "http://a.example\\@b.example/", "b.example", ""},
           {"http://a.example/b/../../c/./d", {}, "http://a.example/c/d", "a.example", ""},
           {"http://a.example/%7E/%zz", {}, "http://a.example/%7E/%zz", "a.example", ""},
           {"http://a.example/my pic.png?q=a b#f g", spaces, "http://a.example/my%20pic.png?q=a+b#f%20g", "a.example"},
           {"http://a.example/\xC3\xA9", {.encode = true}, "http://a.example/%C3%A9", "a.example"},
           {"http://a.example/\xC3\xA9", {}, "http://a.example/\xC3\xA9", "a.example"},
           {"ftp://files.example/x", any, "ftp://files.example/x", "files.example"},
           // Refused.
           {"ftp://files.example/x", {}, ""},
           {"", {}, ""},
           {"plays.example", {}, ""},
           {"/api", {}, ""},
           {"http://", {}, ""},
           {"http:///x", {}, ""},
           {"///", {}, ""},
           {"::not a url", any, ""},
           {"http:example.com", {}, ""},
           {"http://a.example:65536/", {}, ""},
           {"http://a.example:8o/", {}, ""},
           {"http://a.example:-1/", {}, ""},
           {"http://a@b@c.example/", {}, ""},
           {"http://a b.example/", spaces, ""},
           {"http://a.example/my pic.png", {}, ""},
           {"http://a.example/x\r\nHost: evil", {}, ""},
           {"http://a.example/\x7f", {}, ""},
           {"http://a.example/\0x"s, {}, ""},
           {"http://a%2eexample/", {}, ""},
           {"http://[::1/", {}, ""},
           {"http://[::1]x/", {}, ""},
           {"http://[12345::]/", {}, ""},
           {"http://[1:2:3:4:5:6:7:8:9]/", {}, ""},
           {"http://[1::2::3]/", {}, ""},
           {"http://[::1.2.3.256]/", {}, ""},
           {"http://[1:2]/", {}, ""},
       }) {
    SCOPED_TRACE(c.text);
    auto u = ParseUrl(c.text, c.options);
    if (c.want.empty()) {
      EXPECT_FALSE(u) << u->String();
      continue;
    }
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->String(), c.want);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
  }
}

TEST(UrlTest, Parts) {
  auto u = ParseUrl("https://me@Example.COM:8443/a/b?c=d&e#top");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->userinfo, "me");
  EXPECT_EQ(u->HostPort(), "example.com:8443");
  EXPECT_EQ(u->EffectivePort(), 8443);
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "c=d&e");
  EXPECT_EQ(u->fragment, "top");
  EXPECT_EQ(u->Target(), "/a/b?c=d&e");

  EXPECT_EQ(ParseUrl("http://a.example")->EffectivePort(), 80);
  EXPECT_EQ(ParseUrl("https://a.example")->EffectivePort(), 443);
  auto bare = ParseUrl("http://a.example/x?#");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->query, "") << "an empty query is still a query";
  EXPECT_EQ(bare->String(), "http://a.example/x?#");
}

// RFC 3986 section 5.4, against its base, and what the clients resolve.
TEST(UrlTest, Resolve) {
  auto base = ParseUrl("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  struct Case {
    std::string ref, want;  // want empty: refused
  };
  for (const Case& c : std::vector<Case>{
           // 5.4.1 normal examples ("g:h" has no authority, which this type requires).
           {"g:h", ""},
           {"g", "http://a/b/c/g"},
           {"./g", "http://a/b/c/g"},
           {"g/", "http://a/b/c/g/"},
           {"/g", "http://a/g"},
           {"//g", "http://g/"},
           {"?y", "http://a/b/c/d;p?y"},
           {"g?y", "http://a/b/c/g?y"},
           {"#s", "http://a/b/c/d;p?q#s"},
           {"g#s", "http://a/b/c/g#s"},
           {"g?y#s", "http://a/b/c/g?y#s"},
           {";x", "http://a/b/c/;x"},
           {"g;x", "http://a/b/c/g;x"},
           {"g;x?y#s", "http://a/b/c/g;x?y#s"},
           {"", "http://a/b/c/d;p?q"},
           {".", "http://a/b/c/"},
           {"./", "http://a/b/c/"},
           {"..", "http://a/b/"},
           {"../", "http://a/b/"},
           {"../g", "http://a/b/g"},
           {"../..", "http://a/"},
           {"../../", "http://a/"},
           {"../../g", "http://a/g"},
           // 5.4.2 abnormal examples.
           {"../../../g", "http://a/g"},
           {"../../../../g", "http://a/g"},
           {"/./g", "http://a/g"},
           {"/../g", "http://a/g"},
           {"g.", "http://a/b/c/g."},
           {".g", "http://a/b/c/.g"},
           {"g..", "http://a/b/c/g.."},
           {"..g", "http://a/b/c/..g"},
           {"./../g", "http://a/b/g"},
           {"./g/.", "http://a/b/c/g/"},
           {"g/./h", "http://a/b/c/g/h"},
           {"g/../h", "http://a/b/c/h"},
           {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
           {"g;x=1/../y", "http://a/b/c/y"},
           {"g?y/./x", "http://a/b/c/g?y/./x"},
           {"g?y/../x", "http://a/b/c/g?y/../x"},
           {"g#s/./x", "http://a/b/c/g#s/./x"},
           {"g#s/../x", "http://a/b/c/g#s/../x"},
           {"http:g", ""},  // strict: a scheme without an authority
           // Absolute references replace the base.
           {"HTTPS://Other.Example:444/x/../y", "https://other.example:444/y"},
           {"//user@other.example:81?z", "http://user@other.example:81/?z"},
           {"//", ""},
           {"//:80/", ""},
           {"http://x.example/a\tb", ""},
       }) {
    SCOPED_TRACE(c.ref);
    auto u = ResolveUrl(*base, c.ref);
    if (c.want.empty()) {
      EXPECT_FALSE(u) << u->String();
      continue;
    }
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->String(), c.want);
  }
}

TEST(UrlTest, ResolveEncodesWhatItIsAskedTo) {
  auto base = ParseUrl("http://site.example:8080/api/plays?x=1");
  ASSERT_TRUE(base);
  const UrlOptions encode{.allowSpace = true, .encode = true};
  EXPECT_EQ(ResolveUrl(*base, "/files/my pic.png", encode)->String(), "http://site.example:8080/files/my%20pic.png");
  EXPECT_EQ(ResolveUrl(*base, "pics/a b.webp?q=a b", encode)->String(),
            "http://site.example:8080/api/pics/a%20b.webp?q=a+b");
  EXPECT_EQ(ResolveUrl(*base, "/caf\xC3\xA9", encode)->String(), "http://site.example:8080/caf%C3%A9");
  EXPECT_EQ(ResolveUrl(*base, "/already%20encoded", encode)->String(), "http://site.example:8080/already%20encoded");
  EXPECT_FALSE(ResolveUrl(*base, "/files/my pic.png")) << "spaces only when allowed";
  EXPECT_FALSE(ResolveUrl(*base, "ftp://site.example:8080/x")) << "http and https only unless asked";
  EXPECT_TRUE(ResolveUrl(*base, "ftp://site.example:8080/x", {.anyScheme = true}));
}

}  // namespace
}  // namespace base
