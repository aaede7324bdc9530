/*
 * Checks the Set-Cookie parser and the jar against one fixed clock, so that expiry gives the same
 * result on any day. What the jar holds is seen through Header and Export alone. The table test
 * uses a fresh jar for each row, while the other jar tests build up state call by call, so the
 * order of their calls matters.
 */
#include "base/cookie_jar.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::string_literals;

// Expected times are derived from this value: Max-Age=100 has to be exported as 1700000100,
// 1600000000 is past and 1800000000 is still to come.
const Time now = Time::FromUnix(1'700'000'000);

// Throws on a URL that does not parse, so a typo in a test fails there instead of reading an empty
// result.
Url url(std::string_view text) {
  auto u = ParseUrl(text);
  if (!u) throw std::runtime_error("bad test URL");
  return *u;
}

TEST(ParseSetCookieTest, Attributes) {
  // Mixes stray spaces, odd letter case and a second '=' in one header. SameSite is an attribute
  // the parser does not know and must pass over.
  auto c = ParseSetCookie(
      " sid = a=b ; Domain=.Example.com; path=/api; SECURE; HttpOnly; Max-Age=60; "
      "Expires=Wed, 21 Oct 2015 07:28:00 GMT; SameSite=Lax",
      now);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "sid");
  EXPECT_EQ(c->value, "a=b");
  // The dot and the capital stay, since the parser keeps attributes as written; Store is what
  // lowers and strips them.
  EXPECT_EQ(c->domain, ".Example.com");
  EXPECT_EQ(c->path, "/api");
  EXPECT_TRUE(c->secure);
  EXPECT_TRUE(c->httpOnly);
  EXPECT_EQ(c->maxAge, 60);
  ASSERT_TRUE(c->expires);
  // This date lies before `now` and is still returned: the parser does not judge expiry, nor
  // choose between Max-Age and Expires.
  EXPECT_EQ(c->expires->Unix(), 1445412480);

  auto bare = ParseSetCookie("x=", now);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->value, "");
  EXPECT_FALSE(bare->maxAge);
  // An unreadable attribute drops itself, not the cookie; the arrow would have nothing to read if
  // the result were empty.
  EXPECT_FALSE(ParseSetCookie("x=1; Max-Age=soon; Expires=never", now)->maxAge);
  EXPECT_FALSE(ParseSetCookie("x=1; Expires=never", now)->expires);
  // Without a '=' or without a name there is no cookie, whereas "x=" above is one with an empty
  // value.
  EXPECT_FALSE(ParseSetCookie("novalue", now));
  EXPECT_FALSE(ParseSetCookie("=v", now));
  EXPECT_FALSE(ParseSetCookie("", now));
}

// What a request is sent after an answer set cookies.
TEST(CookieJarTest, StoreAndSend) {
  // A row stores `set` as the answer from `from`, then compares the whole Cookie header for `to`,
  // so order and separators count as well.
  struct Case {
    std::string what;
    std::string from;
    std::vector<std::string> set;
    std::string to;
    std::string want;
    int later = 0;  // seconds after setting that the request goes
  };
  // An empty `want` does not tell a refused cookie from one that is stored but not sent.
  // Neighbouring rows often differ in one detail: from "/api/login" the default path is "/api",
  // which reaches "/api/plays" but not "/apix". The address row changes the port between the two
  // URLs, as ports play no part in matching.
  for (const Case& c : std::vector<Case>{
           {"host only", "http://a.example/login", {"sid=1; Path=/"}, "http://a.example/x", "sid=1"},
           {"host only, not its subdomains", "http://a.example/", {"sid=1"}, "http://w.a.example/", ""},
           {"domain, its subdomains",
            "http://www.a.example/",
            {"d=1; Domain=.A.example"},
            "http://x.a.example/",
            "d=1"},
           {"domain, itself", "http://www.a.example/", {"d=1; Domain=a.example"}, "http://a.example/", "d=1"},
           {"domain, not a suffix of a label",
            "http://www.a.example/",
            {"d=1; Domain=a.example"},
            "http://ba.example/",
            ""},
           {"domain its host's own", "http://a.example/", {"d=1; Domain=a.example"}, "http://w.a.example/", "d=1"},
           {"another site's domain", "http://a.example/", {"d=1; Domain=b.example"}, "http://b.example/", ""},
           {"a top-level domain", "http://a.example/", {"d=1; Domain=example"}, "http://a.example/", ""},
           {"an address is its own domain",
            "http://127.0.0.1:8080/",
            {"d=1; Domain=127.0.0.1"},
            "http://127.0.0.1:9090/",
            "d=1"},
           {"default path", "http://a.example/api/login", {"p=1"}, "http://a.example/api/plays", "p=1"},
           {"default path, elsewhere", "http://a.example/api/login", {"p=1"}, "http://a.example/apix", ""},
           {"path attribute", "http://a.example/", {"p=1; Path=/api/"}, "http://a.example/api", "p=1"},
           {"path attribute, deeper", "http://a.example/", {"p=1; Path=/api"}, "http://a.example/api/x", "p=1"},
           {"path attribute, a longer name", "http://a.example/", {"p=1; Path=/api"}, "http://a.example/apix", ""},
           {"a relative path attribute", "http://a.example/api/x", {"p=1; Path=v2"}, "http://a.example/api/y", "p=1"},
           {"Secure over plain HTTP", "http://a.example/", {"s=1; Secure"}, "https://a.example/", ""},
           {"Secure, sent over HTTPS", "https://a.example/", {"s=1; Secure"}, "https://a.example/", "s=1"},
           {"Secure, never over HTTP", "https://a.example/", {"s=1; Secure"}, "http://a.example/", ""},
           {"Secure on this machine", "http://localhost:8080/", {"s=1; Secure"}, "http://localhost:8080/", "s=1"},
           {"Max-Age=0 deletes", "http://a.example/", {"a=1", "a=; Max-Age=0"}, "http://a.example/", ""},
           {"a past expiry deletes",
            "http://a.example/",
            {"a=1", "a=1; Expires=Thu, 01 Jan 1970 00:00:01 GMT"},
            "http://a.example/",
            ""},
           {"Max-Age before Expires",
            "http://a.example/",
            {"a=1; Max-Age=60; Expires=Thu, 01 Jan 1970 00:00:01 GMT"},
            "http://a.example/",
            "a=1"},
           {"ends with its age", "http://a.example/", {"a=1; Max-Age=60"}, "http://a.example/", "", 61},
           {"lives its age", "http://a.example/", {"a=1; Max-Age=60"}, "http://a.example/", "a=1", 59},
           {"deleting another path's cookie keeps it",
            "http://a.example/",
            {"a=1; Path=/", "a=; Max-Age=0; Path=/x"},
            "http://a.example/",
            "a=1"},
           {"no name", "http://a.example/", {"junk", "=v"}, "http://a.example/", ""},
           {"a control character", "http://a.example/", {"a=1\x01"}, "http://a.example/", ""},
           {"longer paths first",
            "http://a.example/",
            {"a=1; Path=/", "b=2; Path=/x"},
            "http://a.example/x/y",
            "b=2; a=1"},
           {"a replaced cookie keeps its place",
            "http://a.example/",
            {"a=1", "b=2", "a=3"},
            "http://a.example/",
            "a=3; b=2"},
           {"__Host- as it promises",
            "https://a.example/",
            {"__Host-x=1; Secure; Path=/"},
            "https://a.example/",
            "__Host-x=1"},
           {"__Host- with a domain",
            "https://a.example/",
            {"__Host-x=1; Secure; Path=/; Domain=a.example"},
            "https://a.example/",
            ""},
           {"__Secure- without Secure", "https://a.example/", {"__Secure-x=1"}, "https://a.example/", ""},
       }) {
    SCOPED_TRACE(c.what);
    // Built anew for each row, so that no cookie or order number carries over.
    CookieJar jar;
    jar.Store(url(c.from), c.set, now);
    // Only the request's clock moves. With Max-Age=60 the rows ask at 59 and 61 seconds, on either
    // side of the end.
    EXPECT_EQ(jar.Header(url(c.to), now.Add(std::chrono::seconds(c.later))), c.want);
  }
}

TEST(CookieJarTest, PlainHttpLeavesSecureCookiesAlone) {
  CookieJar jar;
  jar.Store(url("https://a.example/"), {"sid=safe; Secure"}, now);
  // Same name, host and path as the Secure cookie, so put drops it.
  jar.Store(url("http://a.example/"), {"sid=forged"}, now);
  EXPECT_EQ(jar.Header(url("https://a.example/"), now), "sid=safe");
  // Empty on both counts: the Secure value is withheld from plain HTTP, and the refused one was
  // not stored beside it.
  EXPECT_EQ(jar.Header(url("http://a.example/"), now), "");
}

// The lines libcurl writes and reads.
TEST(CookieJarTest, ExportsTheNetscapeForm) {
  CookieJar jar;
  jar.Store(url("http://127.0.0.1:8080/login"), {"sid=abc123; Path=/; HttpOnly"}, now);
  // Expected below with the path "/p", its closing slash gone, and the end at 1700000000 + 100.
  jar.Store(url("https://www.a.example/"), {"d=v; Domain=a.example; Path=/p/; Secure; Max-Age=100"}, now);
  // Ends at second 5, so the export made at second 10 leaves it out.
  jar.Store(url("http://a.example/"), {"gone=1; Max-Age=5"}, now);
  EXPECT_EQ(jar.Export(now.Add(std::chrono::seconds(10))),
            "#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t0\tsid\tabc123\n"
            ".a.example\tTRUE\t/p\tTRUE\t1700000100\td\tv\n");
  jar.Clear();
  // Asked at `now`, when the short-lived cookie would still be valid, so empty text shows that
  // Clear removed it too.
  EXPECT_EQ(jar.Export(now), "");
}

TEST(CookieJarTest, ImportsWhatLibcurlAndTheAccountWrite) {
  CookieJar jar;
  // Succeeds although some lines are unusable: the one with "soon" for an expiry and the one
  // without tabs are skipped. The "empty" line has six fields and gets an empty value; the first
  // cookie line ends in \r\n.
  ASSERT_TRUE(
      jar.Import("# Netscape HTTP Cookie File\n"
                 "# https://curl.se/docs/http-cookies.html\n"
                 "\n"
                 "#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t0\tsid\tabc123\r\n"
                 ".a.example\tTRUE\t/p\tTRUE\t1800000000\td\tv\n"
                 "plays.example\tFALSE\t/api\tTRUE\t0\tsession\tsealed\n"
                 "a.example\tFALSE\t/\tFALSE\t1600000000\told\tx\n"
                 "a.example\tFALSE\t/\tFALSE\t0\tempty\n"
                 "a.example\tFALSE\t/\tFALSE\tsoon\tbad\tx\n"
                 "not a cookie line\n"
                 "Set-Cookie: any=1\n"
                 "set-cookie: scoped=2; Domain=.b.example; Path=/q\n",
                 now));
  // Both paths are "/", so the order of import decides; the cookie without a domain goes to every
  // host and, imported later, comes second.
  EXPECT_EQ(jar.Header(url("http://127.0.0.1:1234/x"), now), "sid=abc123; any=1");
  // The "/p" cookie leads because its path is longer.
  EXPECT_EQ(jar.Header(url("https://w.a.example/p/x"), now), "d=v; any=1") << "subdomains of a TRUE line only";
  // A cookie with an empty value is still sent, with its '='.
  EXPECT_EQ(jar.Header(url("http://a.example/p"), now), "empty=; any=1") << "the Secure one stays on HTTPS";
  EXPECT_EQ(jar.Header(url("https://plays.example/api/session"), now), "session=sealed; any=1");
  EXPECT_EQ(jar.Header(url("https://plays.example/other"), now), "any=1");
  EXPECT_EQ(jar.Header(url("http://x.b.example/q"), now), "scoped=2; any=1");

  // What it exports it imports again, unchanged.
  const std::string text = jar.Export(now);
  CookieJar again;
  ASSERT_TRUE(again.Import(text, now));
  // Compares text, so the order of lines, the flags and the expiry times must survive as well.
  EXPECT_EQ(again.Export(now), text);

  // The `s` suffix keeps the NUL inside the string. As a plain literal the text would end at "v"
  // and import without error.
  EXPECT_FALSE(jar.Import("a.example\tFALSE\t/\tFALSE\t0\tn\tv\0x\n"s, now));
}

TEST(CookieJarTest, ImportedCookiesAreReplacedAndDeletedLikeSetOnes) {
  CookieJar jar;
  ASSERT_TRUE(jar.Import("a.example\tFALSE\t/\tFALSE\t0\tsid\told\n", now));
  // Without attributes this cookie is host-only with path "/", just like the imported FALSE line,
  // so put finds the same entry and replaces it.
  jar.Store(url("http://a.example/"), {"sid=new"}, now);
  EXPECT_EQ(jar.Header(url("http://a.example/"), now), "sid=new");
  // The expiry of 1 is long past, so the entry is erased; with 0 the line would set sid=x for the
  // session.
  ASSERT_TRUE(jar.Import("a.example\tFALSE\t/\tFALSE\t1\tsid\tx\n", now)) << "an expired line deletes";
  EXPECT_EQ(jar.Header(url("http://a.example/"), now), "");
}

}  // namespace
}  // namespace base
