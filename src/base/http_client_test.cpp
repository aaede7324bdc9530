/*
 * Drives HttpClient over real sockets against an HTTP server that most tests start in their own
 * process on 127.0.0.1. Handlers are registered on that server first, many of them echoing what
 * reached them, so that a reply shows what the client really sent. Do is used where the whole
 * reply matters; Open followed by Read or ReadAll where the header block and the body must succeed
 * or fail separately. The TLS test alone depends on sites named by environment variables and is
 * skipped without them.
 */
#include "base/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/local_server.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Site = support::LocalServer;

// The method stays at its default, "GET"; tests that need another method, a body or a time limit
// change the returned request.
HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

const Ctx bg = Context::Background();

TEST(HttpClientTest, RequestAndResponseParts) {
  Site site;
  // Request fields come back as response fields, so one exchange checks sending and receiving.
  site.srv().Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Agent", req.get_header_value("User-Agent"));
    res.set_header("X-Custom", req.get_header_value("x-custom"));
    res.set_header("Retry-After", "120");
    res.status = 429;
    res.set_content("slow down", "text/plain");
  });
  // Joins method, body and content type with bars. An absent Content-Type reads as empty text, so
  // nothing follows the last bar.
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + "|" + req.body + "|" + req.get_header_value("Content-Type"), "text/plain");
  };
  site.srv().Post("/echo-body", echo);
  site.srv().Put("/echo-body", echo);

  HttpClient c({.userAgent = "Agent/1"});
  auto req = get(site.url("/echo"));
  req.headers.Add("X-Custom", "yes");
  auto r = c.Do(bg, req, 1024);
  ASSERT_TRUE(r) << r.error().message();
  // An HTTP error status is still a successful Result; only a failed exchange makes it an error.
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->headers.Get("retry-after"), "120");
  EXPECT_EQ(r->headers.Get("RETRY-AFTER"), "120");
  EXPECT_EQ(r->headers.Get("x-agent"), "Agent/1");
  EXPECT_EQ(r->headers.Get("X-Custom"), "yes");
  EXPECT_EQ(r->body, "slow down");

  req.headers.Set("User-Agent", "Other/2");
  r = c.Do(bg, req, 1024);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers.Get("X-Agent"), "Other/2");

  for (std::string method : {"POST", "PUT"}) {
    HttpRequest post = get(site.url("/echo-body"));
    post.method = method;
    post.body = "a=1&b=2";
    r = c.Do(bg, post, 1024);
    ASSERT_TRUE(r) << r.error().message();
    // libcurl by default labels a POST body as form data, so the client has to suppress that
    // header itself.
    EXPECT_EQ(r->body, method + "|a=1&b=2|") << "no content type unless asked for";
    post.headers.Set("Content-Type", "application/json");
    r = c.Do(bg, post, 1024);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, method + "|a=1&b=2|application/json");
  }

  auto bad = get(site.url("/echo"));
  // Sent as it stands, this value would end its line and start a second field called "Injected",
  // so Open must refuse it.
  bad.headers.Add("X-Bad", "a\r\nInjected: 1");
  EXPECT_FALSE(c.Open(bg, bad));
}

TEST(HttpClientTest, Redirects) {
  Site site;
  // The number is the count of redirects still to come: /hop/2 leads to /hop/1, then to /hop/0,
  // which answers.
  site.srv().Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("arrived", "text/plain");
      return;
    }
    res.set_redirect("/hop/" + std::to_string(n - 1));
  });
  HttpClient c;
  // Exactly at the default limit of ten: /hop/10 takes ten redirects to reach /hop/0, while
  // /hop/11 below would need an eleventh.
  auto ten = c.Open(bg, get(site.url("/hop/10")));
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(ten->status(), 200);
  EXPECT_EQ(ten->url(), site.url("/hop/0"));
  EXPECT_EQ(*ten->ReadAll(100), "arrived");

  auto eleven = c.Open(bg, get(site.url("/hop/11")));
  ASSERT_FALSE(eleven);
  // The error names the URL first asked for, not the hop where following stopped.
  EXPECT_THAT(eleven.error().message(), StartsWith("Get \"" + site.url("/hop/11") + "\": "));

  // With no redirects allowed, the 302 itself is the answer, and its Location keeps the relative
  // form the server sent.
  HttpClient manual({.maxRedirects = 0});
  auto one = manual.Open(bg, get(site.url("/hop/1")));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status(), 302);
  EXPECT_EQ(one->headers().Get("location"), "/hop/0");
}

TEST(HttpClientTest, Cookies) {
  Site site;
  site.srv().Get("/login", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "sid=abc123; Path=/; HttpOnly");
  });
  // Replies with the Cookie header it received, so an empty body means that the client sent none.
  site.srv().Get("/who", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Cookie"), "text/plain");
  });
  HttpClient c({.cookies = true});
  ASSERT_TRUE(c.Do(bg, get(site.url("/login")), 100));
  EXPECT_EQ(c.Do(bg, get(site.url("/who")), 100)->body, "sid=abc123");

  auto text = c.ExportCookies();
  ASSERT_TRUE(text) << text.error().message();
  // The Netscape form separates its fields with tabs and ends each line with the cookie's name and
  // value.
  EXPECT_THAT(*text, HasSubstr("sid\tabc123"));

  HttpClient restored({.cookies = true});
  EXPECT_EQ(restored.Do(bg, get(site.url("/who")), 100)->body, "");
  // libcurl writes HttpOnly cookies, as this one is, on lines starting with "#HttpOnly_". The
  // import therefore can't skip every line that begins with "#", yet must pass over the real
  // comment put in front.
  ASSERT_TRUE(restored.ImportCookies("# a comment line\n" + *text));
  EXPECT_EQ(restored.Do(bg, get(site.url("/who")), 100)->body, "sid=abc123");
  ASSERT_TRUE(restored.ClearCookies());
  EXPECT_EQ(restored.Do(bg, get(site.url("/who")), 100)->body, "");

  // Cookies are off by default: the login's Set-Cookie is not kept, and there is no store to
  // export.
  HttpClient plain;
  ASSERT_TRUE(plain.Do(bg, get(site.url("/login")), 100));
  EXPECT_EQ(plain.Do(bg, get(site.url("/who")), 100)->body, "");
  EXPECT_FALSE(plain.ExportCookies());
}

TEST(HttpClientTest, BodyStreamingAndLimits) {
  Site site;
  // One MiB, large enough that the first chunk handed to a sink is only part of the body.
  std::string big(1 << 20, 'x');
  site.srv().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  HttpClient c;
  auto r = c.Open(bg, get(site.url("/big")));
  ASSERT_TRUE(r);
  size_t seen = 0;
  // Stopping from the sink still counts as success, and it uses up the body: the second Read below
  // fails although most of the data was never delivered.
  ASSERT_TRUE(r->Read([&](std::string_view chunk) {
    seen += chunk.size();
    return false;  // enough
  }));
  EXPECT_GT(seen, 0u);
  EXPECT_LT(seen, big.size());
  EXPECT_FALSE(r->Read([](std::string_view) { return true; })) << "a body is read once";

  // The limit is inclusive: 1048575 bytes is one too few for this body, 1048576 is enough.
  auto over = c.Do(bg, get(site.url("/big")), big.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_THAT(over.error().message(), HasSubstr("exceeds"));
  auto exact = c.Do(bg, get(site.url("/big")), big.size());
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body, big);
}

TEST(HttpClientTest, TimeLimitsAndCancellation) {
  Site site;
  site.srv().Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    site.Stall();
    res.set_content("late", "text/plain");
  });
  site.srv().Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      // httplib calls the provider again with the number of bytes written so far. The first call,
      // at offset 0, sends five bytes; the next, at offset 5, stalls with the body unfinished.
      if (offset == 0) return sink.write("first", 5);
      site.Stall();
      sink.done();
      return true;
    });
  });

  // The limit covers the body too, not only the wait for headers.
  HttpClient quick({.timeout = 300ms});
  auto r = quick.Open(bg, get(site.url("/trickle")));
  ASSERT_TRUE(r) << r.error().message();
  // "first" may already have arrived, but ReadAll reports the failure instead of a partial body.
  auto body = r->ReadAll(100);
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().message(), HasSubstr("timed out"));

  HttpClient c;
  auto req = get(site.url("/hang"));
  // The request's own limit replaces the client's, which is 180 seconds here.
  req.timeout = 300ms;
  auto hung = c.Open(bg, req);
  ASSERT_FALSE(hung);
  EXPECT_THAT(hung.error().message(), HasSubstr("timed out"));

  auto done = Context::WithCancel(bg);
  // Cancelled before the call, so Open has to notice the context without waiting for the server or
  // the time limit.
  done->Cancel();
  auto early = c.Open(done, get(site.url("/hang")));
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(ErrCanceled));

  // A deadline ends a body that is still arriving.
  auto limited = Context::WithTimeout(bg, 200ms);
  auto open = c.Open(limited, get(site.url("/trickle")));
  ASSERT_TRUE(open);
  auto cut = open->ReadAll(100);
  ASSERT_FALSE(cut);
  // A context's deadline is recognised by its error value, while the client's own time limit is
  // checked above by its "timed out" text.
  EXPECT_TRUE(cut.error().Is(ErrDeadlineExceeded)) << cut.error().message();
}

TEST(HttpClientTest, NetworkErrorsNameTheRequest) {
  int port;
  {
    // The server is gone when this block ends, which leaves a port number where nothing is
    // expected to listen.
    Site gone;
    port = std::stoi(gone.url("").substr(std::string("http://127.0.0.1:").size()));
  }
  HttpClient c;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto r = c.Open(bg, get(url));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("Get \"" + url + "\": "));

  // libcurl can also read local files through such URLs, so the scheme must be refused by the
  // client.
  EXPECT_FALSE(c.Open(bg, get("file:///etc/passwd"))) << "only http and https";
}

// HTTPS with a trust file, against fake sites started outside the test (the
// fake-community-site program with --tls-trust-out): the Windows test
// program cannot serve TLS itself, and the Linux build tests the same in
// fake_site_test. SP_TEST_TLS names "ORIGIN TRUSTFILE" of a site whose
// certificate names 127.0.0.1 and localhost; SP_TEST_TLS_MISNAMED names one
// served on another address, whose certificate does not name it.
TEST(HttpClientTest, TrustFile) {
  // Splits at the first space, so the trust file's path may itself contain spaces. An unset
  // variable or a value without a space gives two empty strings, which lead to the skip below.
  auto site = [](const char* name) -> std::pair<std::string, std::string> {
    const char* v = std::getenv(name);
    std::string text = v ? v : "";
    auto sp = text.find(' ');
    if (sp == std::string::npos) return {};
    return {text.substr(0, sp), text.substr(sp + 1)};
  };
  auto [origin, trust] = site("SP_TEST_TLS");
  auto [misnamed, misnamedTrust] = site("SP_TEST_TLS_MISNAMED");
  if (origin.empty() || misnamed.empty()) GTEST_SKIP() << "SP_TEST_TLS and SP_TEST_TLS_MISNAMED name no sites";
  const std::string path = "/api/plays?limit=1&offset=0";

  HttpClient trusting({.trustFile = trust});
  std::string localhost = "https://localhost:" + origin.substr(origin.rfind(':') + 1);
  for (const auto& o : {origin, localhost}) {
    auto r = trusting.Do(bg, get(o + path), 1 << 20);
    ASSERT_TRUE(r) << o << ": " << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_THAT(r->body, HasSubstr("\"plays\""));
  }

  HttpClient system;
  auto unknown = system.Do(bg, get(origin + path), 1 << 20);
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), StartsWith("Get \"" + origin + path + "\": "));
  EXPECT_THAT(unknown.error().message(), HasSubstr("certificate"));

  // One client separates the two checks. For `origin` the authority is wrong; for `misnamed` the
  // authority is right, so only the host name can make it fail.
  HttpClient other({.trustFile = misnamedTrust});
  auto wrongAuthority = other.Do(bg, get(origin + path), 1 << 20);
  ASSERT_FALSE(wrongAuthority) << "another site's certificate is no authority for this one";
  EXPECT_THAT(wrongAuthority.error().message(), HasSubstr("certificate"));
  auto wrongName = other.Do(bg, get(misnamed + path), 1 << 20);
  ASSERT_FALSE(wrongName) << "a trusted certificate that names another host";
  EXPECT_THAT(wrongName.error().message(), HasSubstr("certificate"));

  // A trust file that does not exist makes the exchange fail; it must not go ahead unverified.
  HttpClient missing({.trustFile = trust + ".missing"});
  EXPECT_FALSE(missing.Do(bg, get(origin + path), 1 << 20));
}

TEST(HttpClientTest, ManyThreadsAtOnce) {
  Site site;
  site.srv().Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(req.matches[1]), "text/plain");
  });
  HttpClient c;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Unique to each request, because i stays below 100: thread 3 asks for 300 to 319. A reply
        // delivered to the wrong thread therefore shows up as a wrong body.
        std::string n = std::to_string(t * 100 + i);
        auto r = c.Do(bg, get(site.url("/n/" + n)), 100);
        if (r && r->status == 200 && r->body == n) ++good;
      }
    });
  }
  // Joining comes before the count is read and before the client and server that the threads use
  // by reference are destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 12 * 20);
}

}  // namespace
}  // namespace base
