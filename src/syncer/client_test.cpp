// Requests to the site: paging through the catalogue, URLs kept on the
// origin, failed answers and their retries, cancellation, body limits.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <thread>

#include "base/json.h"
#include "build_info.h"
#include "support/local_server.h"
#include "support/sync_clock.h"
#include "support/wait_for.h"
#include "syncer/internal.h"

namespace syncer::detail {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// A community site on 127.0.0.1 whose routes each test sets up; it
// records the request targets and User-Agent headers it sees.
class Site : public support::LocalServer {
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

std::vector<int64_t> idsOf(const std::vector<RemotePlay>& plays) {
  std::vector<int64_t> out;
  for (const auto& p : plays) out.push_back(p.ID);
  return out;
}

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
  FakeClock sleeps;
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
  auto all = listAll(client, ctx, {{"tag", {"must-play"}}},
                     [&](int64_t n, int64_t total) { progress.emplace_back(n, total); });
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(idsOf(all->Plays), range(1, 120));
  EXPECT_THAT(site.targets(), UnorderedElementsAre("/api/plays?limit=50&offset=0&tag=must-play",
                                                   "/api/plays?limit=50&offset=50&tag=must-play",
                                                   "/api/plays?limit=50&offset=100&tag=must-play"));
  EXPECT_THAT(progress, ElementsAre(std::pair<int64_t, int64_t>{50, 120}, std::pair<int64_t, int64_t>{100, 120},
                                    std::pair<int64_t, int64_t>{120, 120}));
  for (const auto& ua : site.agents())
    EXPECT_EQ(ua, fmt::format("AISolvenarPlays/{} (offline desktop)", build::kVersion));
  EXPECT_EQ(all->First.Pagination.Total, 120);
  EXPECT_TRUE(sleeps.waits.empty());
}

// Pages are asked for ahead, up to the catalogue's size as the first page
// gives it; the listing still ends where a walk page by page would, and what
// was asked for beyond that is dropped.
TEST_F(ClientTest, ListAllAsksAheadAndEndsInOrder) {
  std::atomic<bool> askedAhead{false};
  catalogue([&](int64_t offset, int) {
    if (offset == 50) {
      // Answered once the page after it has been asked for, or after 2 s.
      for (auto deadline = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < deadline;) {
        {
          std::lock_guard lock(mu);
          if (calls.contains(100)) {
            askedAhead = true;
            break;
          }
        }
        std::this_thread::sleep_for(1ms);
      }
    }
    // The catalogue shrank to 100 plays after the first page was served.
    if (offset == 0) return pageJSON(range(1, 50), 200, true);
    if (offset == 50) return pageJSON(range(51, 100), 200, false);
    return pageJSON(range(offset + 1, offset + 50), 200, offset < 150);
  });
  std::vector<std::pair<int64_t, int64_t>> progress;
  auto all = listAll(client, ctx, {}, [&](int64_t n, int64_t total) { progress.emplace_back(n, total); });
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_TRUE(askedAhead);
  EXPECT_EQ(idsOf(all->Plays), range(1, 100));
  EXPECT_THAT(progress, ElementsAre(std::pair<int64_t, int64_t>{50, 200}, std::pair<int64_t, int64_t>{100, 200},
                                    std::pair<int64_t, int64_t>{100, 200}, std::pair<int64_t, int64_t>{100, 200}))
      << "two passes, each ending at the page that says there is no more";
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
    auto all = listAll(cl, ctx, {});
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
  auto ids = listIDs(client, ctx, {});
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(*ids, range(1, 99));
  EXPECT_EQ(site.targets().size(), 2u);
}

TEST_F(ClientTest, EmptyPageEndsPagingDespiteHasMore) {
  catalogue(
      [](int64_t offset, int) { return offset == 0 ? pageJSON(range(1, 10), 10, true) : pageJSON({}, 10, true); });
  auto ids = listIDs(client, ctx, {});
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(ids->size(), 10u);
  EXPECT_THAT(site.targets(), ElementsAre("/api/plays?limit=50&offset=0", "/api/plays?limit=50&offset=50"));
}

TEST_F(ClientTest, NotOKFailsWithoutRetry) {
  catalogue([](int64_t, int) { return std::string(R"({"ok": false, "plays": []})"); });
  auto all = listAll(client, ctx, {});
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
    auto got = absolute(c, k.ref);
    if (k.want.empty()) {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(), "refusing off-site URL \"" + k.ref + "\"");
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, k.want);
    }
  }
  auto quoted = absolute(c, "http://evil.example/\"a\"\\é");
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().message(), R"(refusing off-site URL "http://evil.example/\"a\"\\é")");

  Client broken = Client::New("::not a url");
  EXPECT_FALSE(absolute(broken, "/x"));
}

TEST_F(ClientTest, OffSiteIsRefusedBeforeAnyRequestAndRetriedLikeANetworkError) {
  auto r = getJSON(client, ctx, "http://localhost:1/api/plays", [](std::string_view) { return base::Result<>{}; });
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

  auto busy = getJSON(client, ctx, "/busy", ignore);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "HTTP 503: " + site.origin() + "/busy");
  ASSERT_NE(busy.error().As<HTTPError>(), nullptr);
  EXPECT_EQ(busy.error().As<HTTPError>()->Status, 503);
  EXPECT_EQ(busy.error().As<HTTPError>()->URL, site.origin() + "/busy");
  EXPECT_THAT(sleeps.waits, ElementsAre(1500ms, 6s));
  EXPECT_EQ(site.targets().size(), 3u);

  sleeps.waits.clear();
  auto gone = getJSON(client, ctx, "/gone", ignore);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().As<HTTPError>()->Status, 404);
  EXPECT_TRUE(sleeps.waits.empty());
  EXPECT_EQ(site.targets().size(), 4u);

  // 429 with Retry-After 15: the larger of 15 s and n x 10 s.
  auto limited = getJSON(client, ctx, "/slow-down", ignore);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().As<HTTPError>()->RetryAfter, 15s);
  EXPECT_THAT(sleeps.waits, ElementsAre(15s, 20s));
  EXPECT_EQ(site.targets().size(), 7u);

  // Firmware downloads leave 429 to the throttle.
  sleeps.waits.clear();
  auto once = retryLoop(
      ctx, false,
      [&]() -> base::Result<> {
        auto r = open(client, ctx, "/slow-down");
        if (!r) return base::Fail(r.error());
        return {};
      },
      sleeps.sleeper());
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().As<HTTPError>()->Status, 429);
  EXPECT_TRUE(sleeps.waits.empty());
  EXPECT_EQ(site.targets().size(), 8u);
}

TEST_F(ClientTest, CancellationAbortsASlowBody) {
  auto bodyStarted = std::make_shared<std::atomic<bool>>(false);
  site.srv().Get("/api/plays", [this, bodyStarted](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [this, bodyStarted](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("{\"ok\":true,\"plays\":[", 20);
        *bodyStarted = true;
        return true;
      }
      site.Stall();  // the rest never comes while the test runs
      sink.done();
      return true;
    });
  });
  auto cctx = base::Context::WithCancel(base::Context::Background());
  // Cancelled once the body has begun to come, however long the request took.
  std::thread canceller([&] {
    support::WaitFor([&] { return bodyStarted->load(); });
    cctx->Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = page(client, cctx, {}, 0);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled)) << r.error().message();
  EXPECT_LT(took, 10s);
  EXPECT_EQ(site.targets().size(), 1u) << "a cancelled context is not retried";
}

TEST_F(ClientTest, CancellationAbortsWhileWaitingForHeaders) {
  auto asked = std::make_shared<std::atomic<bool>>(false);
  site.srv().Get("/hang", [this, asked](const httplib::Request&, httplib::Response& res) {
    *asked = true;
    site.Stall();
    res.set_content("{}", "application/json");
  });
  auto cctx = base::Context::WithCancel(base::Context::Background());
  // Cancelled once the site has the request, however long that took.
  std::thread canceller([&] {
    support::WaitFor([&] { return asked->load(); });
    cctx->Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = open(client, cctx, "/hang");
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
  auto r = getJSON(client, ctx, "/huge", [&](std::string_view) {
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
  auto ok = getJSON(client, ctx, "/big", [&](std::string_view b) {
    got = b.size();
    return base::Result<>{};
  });
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(got, kMaxJSONBody);
}

TEST_F(ClientTest, Recommendations) {
  std::string answer = R"({"ok":false,"bootstrap":{"recommendations":[{"id":5},{"id":3,"why":"x"},{"id":9}]}})";
  site.srv().Get("/api/plays",
                 [&](const httplib::Request&, httplib::Response& res) { res.set_content(answer, "application/json"); });
  auto ids = recommendations(client, ctx);
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_THAT(*ids, ElementsAre(5, 3, 9));
  EXPECT_THAT(site.targets(), ElementsAre("/api/plays?bootstrap=true&limit=1"));

  answer = R"({"ok":true,"bootstrap":null})";
  ids = recommendations(client, ctx);
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
}

TEST(QueryTest, EncodesSortedAndEscaped) {
  EXPECT_EQ(encodeQuery({{"tag", {"entry:a b", "x&y"}}, {"limit", {"50"}}, {"offset", {"100"}}}),
            "limit=50&offset=100&tag=entry%3Aa+b&tag=x%26y");
}

}  // namespace
}  // namespace syncer::detail
