#include "syncer/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "base/json.h"
#include "support/local_server.h"

namespace syncer {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A community site on 127.0.0.1 whose routes each test sets up; it
// records the request targets and User-Agent headers it sees.
class Site : public base::testing::LocalServer {
 public:
  Site()
      : LocalServer([this](httplib::Server& srv) {
          srv.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            std::lock_guard lock(mu_);
            targets_.push_back(req.target);
            agents_.push_back(req.get_header_value("User-Agent"));
            return httplib::Server::HandlerResponse::Unhandled;
          });
        }) {}
  ~Site() { Stop(); }

  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }
  std::vector<std::string> agents() {
    std::lock_guard lock(mu_);
    return agents_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> targets_;
  std::vector<std::string> agents_;
};

base::Json playJSON(int64_t id) {
  return base::Json{{"id", id}, {"slug", "play-" + std::to_string(id)}, {"revisionId", 1}};
}

std::string pageJSON(const std::vector<int64_t>& ids, int64_t total, bool hasMore) {
  base::Json plays = base::Json::array();
  for (auto id : ids) plays.push_back(playJSON(id));
  base::Json doc{{"ok", true}, {"plays", plays}, {"pagination", {{"total", total}, {"hasMore", hasMore}}}};
  return doc.dump();
}

std::vector<int64_t> range(int64_t from, int64_t to) {  // inclusive
  std::vector<int64_t> out;
  for (int64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

std::vector<int64_t> idsOf(const std::vector<remotePlay>& plays) {
  std::vector<int64_t> out;
  for (const auto& p : plays) out.push_back(p.ID);
  return out;
}

// Records the waits instead of waiting.
struct SleepLog {
  std::vector<Duration> waits;
  Sleeper sleeper() {
    return [this](const base::Ctx&, Duration d) {
      waits.push_back(d);
      return true;
    };
  }
};

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : client(Client::New(site.origin())) { client.Sleep = sleeps.sleeper(); }

  // Serves /api/plays from `pageFor(offset, call)` where call counts requests for that offset.
  void catalogue(std::function<std::string(int64_t offset, int call)> pageFor) {
    site.srv().Get("/api/plays", [this, pageFor](const httplib::Request& req, httplib::Response& res) {
      int64_t offset = std::stoll(req.get_param_value("offset"));
      int call;
      {
        std::lock_guard lock(mu);
        call = ++calls[offset];
      }
      res.set_content(pageFor(offset, call), "application/json");
    });
  }

  Site site;
  SleepLog sleeps;
  Client client;
  base::Ctx ctx = base::Context::Background();
  std::mutex mu;
  std::map<int64_t, int> calls;
};

TEST_F(ClientTest, ListAllPagesThroughTheCatalogue) {
  catalogue([](int64_t offset, int) {
    auto last = std::min<int64_t>(offset + 50, 120);
    return pageJSON(range(offset + 1, last), 120, last < 120);
  });
  std::vector<std::pair<int64_t, int64_t>> progress;
  auto all =
      client.listAll(ctx, {{"tag", {"must-play"}}}, [&](int64_t n, int64_t total) { progress.emplace_back(n, total); });
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(idsOf(all->Plays), range(1, 120));
  EXPECT_THAT(site.targets(),
              ElementsAre("/api/plays?limit=50&offset=0&tag=must-play", "/api/plays?limit=50&offset=50&tag=must-play",
                          "/api/plays?limit=50&offset=100&tag=must-play"));
  EXPECT_THAT(progress, ElementsAre(std::pair<int64_t, int64_t>{50, 120}, std::pair<int64_t, int64_t>{100, 120},
                                    std::pair<int64_t, int64_t>{120, 120}));
  for (const auto& ua : site.agents()) EXPECT_EQ(ua, "AISolvenarPlays/0.8.0 (offline desktop)");
  EXPECT_EQ(all->First.Pagination.Total, 120);
  EXPECT_TRUE(sleeps.waits.empty());
}

TEST_F(ClientTest, ListAllSecondPassCatchesShiftedPlays) {
  struct Case {
    const char* name;
    bool shiftsOnSecondPass;
    size_t want;
    int64_t lastID;
  };
  for (const Case& c : {Case{"found again", false, 120, 51}, Case{"still missing", true, 119, 120}}) {
    SCOPED_TRACE(c.name);
    Site s;
    Client cl = Client::New(s.origin());
    std::atomic<int> firstPages{0};
    s.srv().Get("/api/plays", [&](const httplib::Request& req, httplib::Response& res) {
      int64_t offset = std::stoll(req.get_param_value("offset"));
      int pass = offset == 0 ? ++firstPages : firstPages.load();
      // The catalogue moved while paging: play 51 slid onto the page already taken.
      bool shifted = pass == 1 || c.shiftsOnSecondPass;
      std::vector<int64_t> ids;
      if (offset == 0) ids = range(1, 50);
      if (offset == 50) ids = shifted ? range(52, 101) : range(51, 100);
      if (offset == 100) ids = shifted ? range(102, 120) : range(101, 120);
      res.set_content(pageJSON(ids, 120, offset < 100), "application/json");
    });
    auto all = cl.listAll(ctx, {});
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(all->Plays.size(), c.want);
    EXPECT_EQ(all->Plays.back().ID, c.lastID);
    EXPECT_EQ(s.targets().size(), 6u) << "two passes of three pages, never a third";
  }
}

TEST_F(ClientTest, ListAllKeepsTheFirstOfDuplicateIDs) {
  catalogue([](int64_t offset, int) {
    // Play 50 shows on both pages; the site counts 99 distinct plays.
    return offset == 0 ? pageJSON(range(1, 50), 99, true) : pageJSON(range(50, 99), 99, false);
  });
  auto ids = client.listIDs(ctx, {});
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(*ids, range(1, 99));
  EXPECT_EQ(site.targets().size(), 2u);
}

TEST_F(ClientTest, EmptyPageEndsPagingDespiteHasMore) {
  catalogue(
      [](int64_t offset, int) { return offset == 0 ? pageJSON(range(1, 10), 10, true) : pageJSON({}, 10, true); });
  auto ids = client.listIDs(ctx, {});
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(ids->size(), 10u);
  EXPECT_THAT(site.targets(), ElementsAre("/api/plays?limit=50&offset=0", "/api/plays?limit=50&offset=50"));
}

TEST_F(ClientTest, NotOKFailsWithoutRetry) {
  catalogue([](int64_t, int) { return std::string(R"({"ok": false, "plays": []})"); });
  auto all = client.listAll(ctx, {});
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "community API returned an error");
  EXPECT_EQ(site.targets().size(), 1u);
  EXPECT_TRUE(sleeps.waits.empty());
}

TEST_F(ClientTest, AbsoluteStaysOnTheOrigin) {
  Client c = Client::New("http://site.example:8080");
  struct Case {
    std::string ref;
    std::string want;  // empty: refused as off-site
  };
  for (const Case& k : std::vector<Case>{
           {"/files/x.png", "http://site.example:8080/files/x.png"},
           {"/api/plays?limit=50&offset=0", "http://site.example:8080/api/plays?limit=50&offset=0"},
           {"pics/a.webp", "http://site.example:8080/pics/a.webp"},
           {"/files/my pic.png", "http://site.example:8080/files/my%20pic.png"},
           {"http://site.example:8080/fw/a.bin", "http://site.example:8080/fw/a.bin"},
           {"http://other.example:8080/x.png", ""},
           {"https://site.example:8080/x.png", ""},
           {"http://site.example/x.png", ""},
           {"//other.example/x.png", ""},
           {"http://site.example:8080@evil.example/x", ""},
       }) {
    SCOPED_TRACE(k.ref);
    auto got = c.absolute(k.ref);
    if (k.want.empty()) {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(), "refusing off-site URL \"" + k.ref + "\"");
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, k.want);
    }
  }
  auto quoted = c.absolute("http://evil.example/\"a\"\\é");
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().message(), R"(refusing off-site URL "http://evil.example/\"a\"\\é")");

  Client broken = Client::New("::not a url");
  EXPECT_FALSE(broken.absolute("/x"));
}

TEST_F(ClientTest, OffSiteIsRefusedBeforeAnyRequestAndRetriedLikeANetworkError) {
  auto r = client.getJSON(ctx, "http://localhost:1/api/plays", [](std::string_view) { return base::Result<>{}; });
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("refusing off-site URL"));
  EXPECT_EQ(r.error().As<HTTPError>(), nullptr);
  EXPECT_THAT(sleeps.waits, ElementsAre(1500ms, 6s));
  EXPECT_TRUE(site.targets().empty());
}

TEST_F(ClientTest, StatusFailuresAndTheirRetries) {
  site.srv().Get("/busy", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  site.srv().Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  site.srv().Get("/slow-down", [](const httplib::Request&, httplib::Response& res) {
    res.status = 429;
    res.set_header("Retry-After", "15");
  });
  auto ignore = [](std::string_view) { return base::Result<>{}; };

  auto busy = client.getJSON(ctx, "/busy", ignore);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "HTTP 503: " + site.origin() + "/busy");
  ASSERT_NE(busy.error().As<HTTPError>(), nullptr);
  EXPECT_EQ(busy.error().As<HTTPError>()->Status, 503);
  EXPECT_EQ(busy.error().As<HTTPError>()->URL, site.origin() + "/busy");
  EXPECT_THAT(sleeps.waits, ElementsAre(1500ms, 6s));
  EXPECT_EQ(site.targets().size(), 3u);

  sleeps.waits.clear();
  auto gone = client.getJSON(ctx, "/gone", ignore);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().As<HTTPError>()->Status, 404);
  EXPECT_TRUE(sleeps.waits.empty());
  EXPECT_EQ(site.targets().size(), 4u);

  // 429 with Retry-After 15: the larger of 15 s and n x 10 s.
  auto limited = client.getJSON(ctx, "/slow-down", ignore);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().As<HTTPError>()->RetryAfter, 15s);
  EXPECT_THAT(sleeps.waits, ElementsAre(15s, 20s));
  EXPECT_EQ(site.targets().size(), 7u);

  // Firmware downloads leave 429 to the throttle.
  sleeps.waits.clear();
  auto once = retryLoop(
      ctx, false,
      [&]() -> base::Result<> {
        auto r = client.open(ctx, "/slow-down");
        if (!r) return base::Fail(r.error());
        return {};
      },
      sleeps.sleeper());
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().As<HTTPError>()->Status, 429);
  EXPECT_TRUE(sleeps.waits.empty());
  EXPECT_EQ(site.targets().size(), 8u);
}

TEST(RetryTest, RetryableRules) {
  base::Error net("connection refused");
  struct Case {
    const char* name;
    base::Error err;
    bool with429, without429;
  };
  for (const Case& c : std::vector<Case>{
           {"network", net, true, true},
           {"500", httpError(500, "u"), true, true},
           {"503", httpError(503, "u"), true, true},
           {"404", httpError(404, "u"), false, false},
           {"403", httpError(403, "u"), false, false},
           {"429", httpError(429, "u"), true, false},
           {"wrapped 503", base::Error::Wrap(httpError(503, "u"), "fetching"), true, true},
           {"permanent", permanent(base::Error("file too large")), false, false},
           {"wrapped permanent", base::Error::Wrap(permanent(net), "download"), false, false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retryable(c.err, true), c.with429);
    EXPECT_EQ(retryable(c.err, false), c.without429);
  }
  base::Error big("file too large");
  auto p = permanent(big);
  EXPECT_EQ(p.message(), "file too large");
  EXPECT_TRUE(p.Is(big));
}

TEST(RetryTest, LoopWaitsAndStops) {
  auto ctx = base::Context::Background();
  struct Case {
    const char* name;
    std::vector<base::Error> errors;  // one per attempt; fewer means success afterwards
    std::vector<Duration> waits;
    int attempts;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"429 without advice",
            {httpError(429, "u"), httpError(429, "u"), httpError(429, "u")},
            {10s, 20s},
            3,
            false},
           {"429 advising 25 s",
            {httpError(429, "u", 25s), httpError(429, "u", 25s), httpError(429, "u")},
            {25s, 25s},
            3,
            false},
           {"network then ok", {base::Error("reset")}, {1500ms}, 2, true},
           {"network twice then ok", {base::Error("reset"), base::Error("reset")}, {1500ms, 6s}, 3, true},
           {"permanent", {permanent(base::Error("file too large"))}, {}, 1, false},
       }) {
    SCOPED_TRACE(c.name);
    SleepLog log;
    int attempts = 0;
    auto r = retryLoop(
        ctx, true,
        [&]() -> base::Result<> {
          ++attempts;
          if (static_cast<size_t>(attempts) <= c.errors.size()) return base::Fail(c.errors[attempts - 1]);
          return {};
        },
        log.sleeper());
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(log.waits, c.waits);
    EXPECT_EQ(static_cast<bool>(r), c.ok);
  }
}

TEST(RetryTest, CancellationDuringTheWaitEndsTheLoop) {
  auto ctx = base::Context::WithCancel(base::Context::Background());
  int attempts = 0;
  auto r = retryLoop(
      ctx, true,
      [&]() -> base::Result<> {
        ++attempts;
        return base::Fail(base::Error("reset"));
      },
      [](const base::Ctx& c, Duration) {
        c->Cancel();
        return !c->Done();
      });
  EXPECT_EQ(attempts, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));

  // The real wait: a cancel from elsewhere cuts the 1.5 s short.
  auto ctx2 = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx2->Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r2 = retryLoop(ctx2, true, [] { return base::Result<>(base::Fail("reset")); });
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().Is(base::ErrCanceled));
  EXPECT_LT(took, 1500ms);
}

TEST(RetryAfterTest, Forms) {
  auto now = base::Time::FromUnix(1700000000);  // Tue, 14 Nov 2023 22:13:20 GMT
  struct Case {
    std::string text;
    Duration want;
  };
  for (const Case& c : std::vector<Case>{
           {"120", 120s},
           {"1", 1s},
           {"Tue, 14 Nov 2023 22:13:50 GMT", 30s},
           {"Tuesday, 14-Nov-23 22:13:50 GMT", 30s},
           {"Tue Nov 14 22:13:50 2023", 30s},
           {"Wed Nov  1 00:00:00 2023", 0s},  // past
           {"Wed Dec  6 22:13:20 2023", 22 * 24h},
           {"Tue, 14 Nov 2023 22:13:20 GMT", 0s},  // now
           {"Mon, 13 Nov 2023 22:13:20 GMT", 0s},
           {"Tue, 14 Nov 2023 22:13:50 PST", 0s},
           {"Tue, 31 Nov 2023 22:13:50 GMT", 0s},
           {"0", 0s},
           {"-5", 0s},
           {"soon", 0s},
           {"", 0s},
           {"12s", 0s},
           {"99999999999999999999", 0s},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseRetryAfter(c.text, now), c.want);
  }
  // A two-digit year far ahead belongs to the century before.
  EXPECT_EQ(parseRetryAfter("Sunday, 06-Nov-94 08:49:37 GMT", now), 0s);
  auto in2069 = base::Time::FromUnix(base::DaysFromCivil(2069, 11, 14) * 86400 + 22 * 3600 + 13 * 60 + 20);
  EXPECT_EQ(parseRetryAfter("Thursday, 14-Nov-69 22:13:20 GMT", now), in2069.Sub(now));  // within 50 years
}

TEST(ThrottleTest, BacksOffAndResets) {
  auto t0 = base::Time::FromUnix(1700000000);
  base::Time now = t0;
  throttle th([&] { return now; }, contextSleep);
  EXPECT_TRUE(th.Until().IsZero());
  // Each hit counts from its own moment.
  std::vector<Duration> want = {30s, 60s, 120s, 240s, 480s, 600s, 600s};
  for (size_t i = 0; i < want.size(); ++i) {
    now = t0.Add(Duration(std::chrono::hours(1) * static_cast<int>(i)));
    EXPECT_EQ(th.hit(Duration(0)), now.Add(want[i])) << "strike " << i;
  }
  th.ok();
  now = t0.Add(std::chrono::hours(10));
  EXPECT_EQ(th.hit(Duration(0)), now.Add(30s));

  // Advice beyond the cap still counts in full.
  throttle big([&] { return now; }, contextSleep);
  EXPECT_EQ(big.hit(900s), now.Add(900s));
  // A smaller delay never moves the moment earlier.
  EXPECT_EQ(big.hit(Duration(0)), now.Add(900s));
  EXPECT_EQ(big.Until(), now.Add(900s));
}

TEST(ThrottleTest, WaitSleepsInSteps) {
  auto t0 = base::Time::FromUnix(1700000000);
  base::Time now = t0;
  std::vector<Duration> slept;
  throttle* self = nullptr;
  bool extended = false;
  throttle th([&] { return now; },
              [&](const base::Ctx&, Duration d) {
                slept.push_back(d);
                now = now.Add(d);
                if (!extended) {  // another worker's 429 extends the wait
                  extended = true;
                  self->hit(60500ms);
                }
                return true;
              });
  self = &th;
  th.hit(2500ms);  // 30 s
  auto ctx = base::Context::Background();
  ASSERT_TRUE(th.wait(ctx));
  EXPECT_EQ(now, t0.Add(61500ms)) << "the second hit at t0+1s asked for 60.5 s";
  ASSERT_EQ(slept.size(), 62u);
  for (size_t i = 0; i + 1 < slept.size(); ++i) EXPECT_EQ(slept[i], 1s);
  EXPECT_EQ(slept.back(), 500ms);

  auto cancelled = base::Context::WithCancel(base::Context::Background());
  cancelled->Cancel();
  th.hit(Duration(0));
  auto r = th.wait(cancelled);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));
}

TEST_F(ClientTest, CancellationAbortsASlowBody) {
  site.srv().Get("/api/plays", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [this](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("{\"ok\":true,\"plays\":[", 20);
        return true;
      }
      site.Stall();  // the rest never comes while the test runs
      sink.done();
      return true;
    });
  });
  auto cctx = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cctx->Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = client.page(cctx, {}, 0);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled)) << r.error().message();
  EXPECT_LT(took, 10s);
  EXPECT_EQ(site.targets().size(), 1u) << "a cancelled context is not retried";
}

TEST_F(ClientTest, CancellationAbortsWhileWaitingForHeaders) {
  site.srv().Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
    site.Stall();
    res.set_content("{}", "application/json");
  });
  auto cctx = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cctx->Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = client.open(cctx, "/hang");
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));
  EXPECT_EQ(r.error().message(), "Get \"" + site.origin() + "/hang\": context canceled");
  EXPECT_LT(took, 10s);
}

TEST_F(ClientTest, JSONBodiesStopAt64MiB) {
  site.srv().Get("/huge", [&](const httplib::Request&, httplib::Response& res) {
    // Not a JSON type, so the test server spends no time compressing it.
    res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      static const std::string chunk = [] {
        std::string s;
        while (s.size() < (1 << 20)) s += "0,";
        return s;
      }();
      if (offset == 0) return sink.write("[", 1);
      if (offset > (80u << 20)) {
        sink.write("0]", 2);
        sink.done();
        return true;
      }
      return sink.write(chunk.data(), chunk.size());
    });
  });
  int decoded = 0;
  auto r = client.getJSON(ctx, "/huge", [&](std::string_view) {
    ++decoded;
    return base::Result<>{};
  });
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("exceeds 67108864 bytes"));
  EXPECT_EQ(decoded, 0);
  EXPECT_THAT(sleeps.waits, ElementsAre(1500ms, 6s)) << "retried as a malformed body";

  // Just under the ceiling is fine.
  std::string body = "[" + std::string(kMaxJSONBody - 2, ' ') + "]";
  site.srv().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  size_t got = 0;
  auto ok = client.getJSON(ctx, "/big", [&](std::string_view b) {
    got = b.size();
    return base::Result<>{};
  });
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(got, kMaxJSONBody);
}

TEST(DecodeTest, RawKeepsTheExactBytes) {
  const std::string first =
      "{ \"id\" :7,\"slug\":\"caf\\u00e9-game\" ,\n\t\"title\":{\"zh\":\"\\u6e38\\u620f\",\"en\":\"A \\\"quoted\\\" "
      "]}\"},"
      "\"unknownKey\": {\"nested\": [1, {\"x\": \"}\"}], \"n\": 1.5e3},"
      "\"firmware\":{\"available\":true,\"size\":1024,\"sha256\":\"AB\",\"url\":\"/fw/7.bin\",\"format\":\"\"}}";
  const std::string second = "{\"id\":8,\"slug\":\"b\",\"authorProfile\":null,\"firmware\":null,\"updatedAt\":null}";
  const std::string third =
      "{\"id\":9,\"emoji\":\"\\ud83d\\ude00\",\"tags\":[\"x\"],\"categoryKey\":\"\",\"category\":\"games\"}";
  const std::string body = "  {\"ok\" : true, \"pl\\u0061ys\" :\r\n [ " + first + " ,\n  " + second + "," + third +
                           "\n ], \"pagination\":{\"total\":3,\"hasMore\":false},\"taxonomyVersion\":\"t2\","
                           "\"bootstrap\":null, \"extra\": [[[]]]}  trailing bytes are ignored";
  auto r = decodeListResponse(body);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Plays.size(), 3u);
  EXPECT_EQ(r->Plays[0].raw, first);
  EXPECT_EQ(r->Plays[1].raw, second);
  EXPECT_EQ(r->Plays[2].raw, third);

  const auto& p = r->Plays[0];
  EXPECT_EQ(p.ID, 7);
  EXPECT_EQ(p.Slug, "café-game");
  EXPECT_EQ(p.Title.Zh, "游戏");
  EXPECT_EQ(p.Title.En, "A \"quoted\" ]}");
  ASSERT_TRUE(p.Firmware);
  EXPECT_EQ(p.Firmware->Size, 1024);
  EXPECT_TRUE(p.offered());
  // Missing keys read as empty, null objects as absent.
  EXPECT_FALSE(r->Plays[1].AuthorProfile);
  EXPECT_FALSE(r->Plays[1].Firmware);
  EXPECT_FALSE(r->Plays[1].UpdatedAt);
  EXPECT_FALSE(r->Plays[1].offered());
  EXPECT_TRUE(r->Plays[1].Tags.empty());
  EXPECT_EQ(r->Plays[1].RevisionID, 0);
  EXPECT_EQ(r->Plays[2].category(), "games");
  EXPECT_TRUE(r->OK);
  EXPECT_EQ(r->Pagination.Total, 3);
  EXPECT_EQ(r->TaxonomyVersion, "t2");
  EXPECT_FALSE(r->Bootstrap);

  // The raw bytes are themselves the record.
  auto again = base::ParseJSON(r->Plays[0].raw);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["unknownKey"]["nested"][1]["x"], "}");
}

TEST(DecodeTest, LastPlaysKeyWinsAndBadInputFails) {
  auto r = decodeListResponse(R"({"plays":[{"id":1}],"ok":true,"plays":[{"id":2},{"id":3}]})");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Plays.size(), 2u);
  EXPECT_EQ(r->Plays[0].raw, R"({"id":2})");

  auto nulls = decodeListResponse(R"({"ok":true,"plays":null})");
  ASSERT_TRUE(nulls);
  EXPECT_TRUE(nulls->Plays.empty());

  for (std::string bad : {"", "{", R"({"ok":true,"plays":[{"id":1},]})", R"({"ok":true,"plays":[{"id":"1"}]})",
                          R"({"ok":true,"plays":{"id":1}})", R"({"ok":"yes"})", R"({"plays":[{"id":1.5}]})",
                          R"({"plays":[{"title":"x"}]})", "[1,2]", "{\"ok\":true,\"plays\":[\"\x01\"]}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeListResponse(bad));
  }
}

TEST(DecodeTest, FirmwareOffered) {
  struct Case {
    const char* name;
    std::optional<remoteFirmware> fw;
    bool want;
  };
  remoteFirmware good{true, 10, "ab", "/fw.bin", ""};
  auto with = [&](auto change) {
    remoteFirmware f = good;
    change(f);
    return f;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", good, true},
           {"merged format", with([](auto& f) { f.Format = "esp-merged-0x0"; }), true},
           {"absent", std::nullopt, false},
           {"unavailable", with([](auto& f) { f.Available = false; }), false},
           {"no url", with([](auto& f) { f.URL.clear(); }), false},
           {"other format", with([](auto& f) { f.Format = "esp-app-0x10000"; }), false},
       }) {
    SCOPED_TRACE(c.name);
    remotePlay p;
    p.Firmware = c.fw;
    EXPECT_EQ(p.offered(), c.want);
  }
  remotePlay p;
  p.Category = "media";
  EXPECT_EQ(p.category(), "media");
  p.CategoryKey = "games";
  EXPECT_EQ(p.category(), "games");
}

TEST_F(ClientTest, Recommendations) {
  std::string answer = R"({"ok":false,"bootstrap":{"recommendations":[{"id":5},{"id":3,"why":"x"},{"id":9}]}})";
  site.srv().Get("/api/plays",
                 [&](const httplib::Request&, httplib::Response& res) { res.set_content(answer, "application/json"); });
  auto ids = client.recommendations(ctx);
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_THAT(*ids, ElementsAre(5, 3, 9));
  EXPECT_THAT(site.targets(), ElementsAre("/api/plays?bootstrap=true&limit=1"));

  answer = R"({"ok":true,"bootstrap":null})";
  ids = client.recommendations(ctx);
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
}

TEST(QueryTest, EncodesSortedAndEscaped) {
  EXPECT_EQ(encodeQuery({{"tag", {"entry:a b", "x&y"}}, {"limit", {"50"}}, {"offset", {"100"}}}),
            "limit=50&offset=100&tag=entry%3Aa+b&tag=x%26y");
}

}  // namespace
}  // namespace syncer
