// The loopback listener over real sockets: deadlines, bounds, refusals made
// from the header alone, framing, and the headers on every answer.

#include "desktop/listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "desktop/loopback.h"
#include "desktop/server.h"
#include "support/app_client.h"
#include "support/http_conn.h"
#include "support/server_parts.h"
#include "support/wait_for.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using support::HttpConn;
using testing::HasSubstr;

void expectSecurityHeaders(::Reply& r, const std::string& what = "") {
  EXPECT_EQ(r.headers["X-Content-Type-Options"], "nosniff") << what;
  EXPECT_EQ(r.headers["Content-Security-Policy"], SecurityPolicy()) << what;
}

// The program's server behind the loopback listener.
class LoopbackTest : public testing::Test {
 protected:
  void listen(ListenerOptions options = {}) {
    auto lb = Loopback::Listen(parts_.Server(), "127.0.0.1:0", options);
    ASSERT_TRUE(lb) << lb.error().message();
    loopback_ = std::move(*lb);
    loopback_->Start();
    addr_ = loopback_->Address();
  }

  // A request header naming the listener, with the token unless told
  // otherwise, and `extra` field lines.
  std::string request(const std::string& method, const std::string& path, const std::string& extra = "",
                      bool token = true) {
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: " + addr_ + "\r\n";
    if (token) r += "X-Plays-Token: " + parts_.Server().Token() + "\r\n";
    return r + extra + "\r\n";
  }

  // Sends `raw` on `conn` and reads one answer.
  static ::Reply exchange(HttpConn& conn, const std::string& raw, bool head = false) {
    EXPECT_TRUE(conn.Send(raw));
    auto answer = conn.Read(5000ms, head);
    EXPECT_TRUE(answer) << "no answer to " << raw.substr(0, 80);
    return answer ? parseReply(*answer) : ::Reply{};
  }

  std::string language() { return parts_.Core().Settings().Language; }

  support::ServerParts parts_;
  std::unique_ptr<Loopback> loopback_;
  std::string addr_;
};

TEST_F(LoopbackTest, WholeHeaderBodyAndIdleLimits) {
  ListenerOptions o;
  o.headerTimeout = o.bodyTimeout = o.idleTimeout = 300ms;
  listen(o);

  // One byte every 50 ms keeps every read short; the whole header is still late.
  const std::string header = request("GET", "/api/state", "X-Padding: " + std::string(200, 'p') + "\r\n");
  HttpConn slow(addr_);
  std::optional<std::string> answer;
  size_t sent = 0;
  while (sent < header.size() && !answer) {
    if (!slow.Send(header.substr(sent, 1))) break;
    ++sent;
    answer = slow.Read(50ms);
  }
  if (!answer) answer = slow.Read();
  EXPECT_LT(sent, header.size()) << "the whole trickled header was taken";
  ASSERT_TRUE(answer);
  ::Reply late = parseReply(*answer);
  EXPECT_EQ(late.status, 408);
  expectSecurityHeaders(late);
  EXPECT_TRUE(slow.Closed());

  // A body that stops coming.
  HttpConn body(addr_);
  ::Reply stalled = exchange(body, request("POST", "/api/settings", "Content-Length: 100\r\n") + "{\"lang");
  EXPECT_EQ(stalled.status, 408);
  expectSecurityHeaders(stalled);
  EXPECT_TRUE(body.Closed());
  EXPECT_EQ(language(), "auto");

  // Silent connections, new or kept alive after an answer, end without one.
  HttpConn silent(addr_);
  HttpConn kept(addr_);
  EXPECT_EQ(exchange(kept, request("GET", "/app.js")).status, 200);
  EXPECT_TRUE(silent.Closed());
  EXPECT_TRUE(kept.Closed());
}

TEST_F(LoopbackTest, SlowAndIdleConnectionsDoNotHoldRequests) {
  listen();  // the program's own limits: nothing here waits for one to pass

  std::vector<HttpConn> slow, idle;
  for (int i = 0; i < 40; ++i) {
    slow.emplace_back(addr_);
    ASSERT_TRUE(slow.back().Send("GET /api/state HTTP/1.1\r\nHost: " + addr_.substr(0, 5)));
  }
  for (int i = 0; i < 300; ++i) {
    idle.emplace_back(addr_);
    ASSERT_TRUE(idle.back().ok());
  }
  // More connections than the listener keeps: the oldest silent ones make room.
  for (int i = 0; i < 3; ++i) {
    HttpConn fresh(addr_);
    ASSERT_TRUE(fresh.Send(request("GET", "/api/state")));
    auto answer = fresh.Read(2000ms);
    ASSERT_TRUE(answer) << "no answer within 2 s";
    EXPECT_EQ(parseReply(*answer).status, 200);
  }
}

TEST_F(LoopbackTest, RefusesFromTheHeaderWithoutReadingTheBody) {
  listen();
  struct Case {
    std::string name, header;
    int status;
    std::string code, body;  // the JSON code, else the whole plain-text body
  } cases[] = {
      {"wrong Host", "POST /api/settings HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 300000000\r\n\r\n", 403, "",
       "Invalid Host\n"},
      {"no token", request("POST", "/api/settings", "Content-Length: 300000000\r\n", false), 403, "", "Forbidden\n"},
      {"2 MiB to the API", request("POST", "/api/settings", "Content-Length: 2097152\r\n"), 413, "request", ""},
      {"absurd length", request("POST", "/api/settings", "Content-Length: 99999999999999999999999\r\n"), 413, "request",
       ""},
      {"large body to a page", request("POST", "/media/a.png", "Content-Length: 1048576\r\n", false), 413, "",
       "Content Too Large\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConn conn(addr_);
    ::Reply r = exchange(conn, c.header);  // the header alone: the answer cannot wait for the body
    EXPECT_EQ(r.status, c.status) << r.body;
    expectSecurityHeaders(r);
    if (c.code.empty()) {
      EXPECT_EQ(r.body, c.body);
    } else {
      EXPECT_EQ(r.headers["Content-Type"], "application/json; charset=utf-8");
      EXPECT_EQ(r.json()["code"], c.code) << r.body;
      EXPECT_EQ(r.headers["Cache-Control"], "no-store");
    }
    EXPECT_TRUE(conn.Closed()) << "the body that was never read cannot be told from a next request";
  }

  // A small refused body is read past, and the connection serves on.
  HttpConn conn(addr_);
  const std::string body = R"({"language":"zh"})";
  ASSERT_TRUE(conn.Send(request("POST", "/api/settings", "Content-Length: 17\r\n", false) + body));
  auto refused = conn.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(parseReply(*refused).status, 403);
  ::Reply state = exchange(conn, request("GET", "/api/state"));
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.json()["language"], "auto");
}

TEST_F(LoopbackTest, OneHostAndAtMostOneToken) {
  listen();
  const std::string token = "X-Plays-Token: " + parts_.Server().Token() + "\r\n";
  const std::string host = "Host: " + addr_ + "\r\n";
  struct Case {
    std::string name, path, fields, body;
  } cases[] = {
      {"right Host, then another", "/", host + "Host: evil.example\r\n", "Invalid Host\n"},
      {"another Host, then the right one", "/", "Host: evil.example\r\n" + host, "Invalid Host\n"},
      {"the right Host twice", "/", host + host, "Invalid Host\n"},
      {"no Host", "/", "", "Invalid Host\n"},
      {"right token, then a wrong one", "/api/state", host + token + "X-Plays-Token: wrong\r\n", "Forbidden\n"},
      {"a wrong token, then the right one", "/api/state", host + "X-Plays-Token: wrong\r\n" + token, "Forbidden\n"},
      {"the right token twice", "/api/state", host + token + token, "Forbidden\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConn conn(addr_);
    ::Reply r = exchange(conn, "GET " + c.path + " HTTP/1.1\r\n" + c.fields + "\r\n");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, c.body);
    expectSecurityHeaders(r);
  }
}

TEST_F(LoopbackTest, EveryAnswerCarriesTheSecurityHeaders) {
  listen();
  const std::string host = "Host: " + addr_ + "\r\n";
  const std::string api =
      "POST /api/settings HTTP/1.1\r\n" + host + "X-Plays-Token: " + parts_.Server().Token() + "\r\n";
  std::string manyFields;
  for (int i = 0; i < 101; ++i) manyFields += "X-F" + std::to_string(i) + ": 1\r\n";
  struct Case {
    std::string name, raw;
    int status;
    bool closes;
    std::string code;  // of a JSON refusal
  } cases[] = {
      {"no request line", "\x01\x02 nonsense\r\n\r\n", 400, true, ""},
      {"HTTP/2 request line", "GET / HTTP/2.0\r\n" + host + "\r\n", 400, true, ""},
      {"absolute target", "GET http://" + addr_ + "/ HTTP/1.1\r\n" + host + "\r\n", 400, true, ""},
      {"NUL in the path", "GET /a%00b HTTP/1.1\r\n" + host + "\r\n", 400, true, ""},
      {"long URI", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414, true, ""},
      {"long header", "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(40000, 'b') + "\r\n\r\n", 431, true, ""},
      {"too many fields", "GET / HTTP/1.1\r\n" + host + manyFields + "\r\n", 431, true, ""},
      {"endless blank lines", std::string(40000, '\n'), 431, true, ""},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : " + addr_ + "\r\n\r\n", 400, true, ""},
      {"folded field", "GET / HTTP/1.1\r\n" + host + "X-A: 1\r\n  more\r\n\r\n", 400, true, ""},
      {"two lengths", api + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 400, true, ""},
      {"signed length", api + "Content-Length: -2\r\n\r\n{}", 400, true, ""},
      {"chunked body", api + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400, true, "request"},
      {"length and chunked", api + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}", 400, true, "request"},
      {"multipart body", api + "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: 2\r\n\r\n{}", 400,
       false, "request"},
      {"wrong Host", "GET / HTTP/1.1\r\nHost: localhost:1\r\n\r\n", 403, false, ""},
      {"no token", "GET /api/state HTTP/1.1\r\n" + host + "\r\n", 403, false, ""},
      {"escaped dots under /media/", "GET /media/%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\n" + host + "\r\n", 404, false,
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConn conn(addr_);
    ::Reply r = exchange(conn, c.raw);
    EXPECT_EQ(r.status, c.status) << r.body;
    expectSecurityHeaders(r);
    if (!c.code.empty()) {
      EXPECT_EQ(r.json()["code"], c.code) << r.body;
    }
    if (c.closes) {
      EXPECT_TRUE(conn.Closed());
    } else {
      EXPECT_EQ(exchange(conn, "GET /app.js HTTP/1.1\r\n" + host + "\r\n").status, 200) << "the connection serves on";
    }
  }
}

TEST_F(LoopbackTest, ChunkedBodyCannotSmuggleARequest) {
  listen();
  HttpConn conn(addr_);
  ::Reply r = exchange(conn, request("POST", "/api/settings", "Transfer-Encoding: chunked\r\n") + "0\r\n\r\n" +
                                 request("POST", "/api/settings", "Content-Length: 17\r\n") + R"({"language":"zh"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["code"], "request");
  EXPECT_TRUE(conn.Closed());
  EXPECT_EQ(language(), "auto");
}

TEST_F(LoopbackTest, PipelinedKeptAliveAndHeadRequests) {
  listen();
  HttpConn conn(addr_);
  ASSERT_TRUE(conn.Send(request("GET", "/app.js") + request("HEAD", "/") +
                        request("POST", "/api/settings", "Content-Length: 17\r\n") + R"({"language":"en"})" +
                        request("GET", "/api/state")));
  std::vector<::Reply> answers;
  for (bool head : {false, true, false, false}) {
    auto raw = conn.Read(5000ms, head);
    ASSERT_TRUE(raw) << "answer " << answers.size();
    answers.push_back(parseReply(*raw));
  }
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[0].headers["Content-Type"], "text/javascript; charset=utf-8");
  EXPECT_EQ(answers[0].body, parts_.Serve("GET", "/app.js").body);
  EXPECT_EQ(answers[1].status, 200);
  EXPECT_EQ(answers[1].headers["Content-Type"], "text/html; charset=utf-8");
  EXPECT_NE(answers[1].headers["Content-Length"], "0") << "HEAD tells the size of what GET would send";
  EXPECT_TRUE(answers[1].body.empty());
  EXPECT_EQ(answers[2].body, "{\"ok\":true}\n");
  EXPECT_EQ(answers[3].json()["language"], "en");
  for (auto& a : answers) expectSecurityHeaders(a);

  // The same connection later, and a body sent after "100 Continue".
  EXPECT_EQ(exchange(conn, request("GET", "/api/state")).status, 200);
  ::Reply interim = exchange(conn, request("POST", "/api/settings", "Content-Length: 17\r\nExpect: 100-continue\r\n"));
  EXPECT_EQ(interim.status, 100);
  ::Reply set = exchange(conn, R"({"language":"zh"})");
  EXPECT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(language(), "zh");

  // HTTP/1.0 closes after its answer unless asked to keep the connection.
  HttpConn old(addr_);
  const std::string old10 = "GET /app.js HTTP/1.0\r\nHost: " + addr_ + "\r\n";
  ::Reply kept = exchange(old, old10 + "Connection: keep-alive\r\n\r\n");
  EXPECT_EQ(kept.headers["Connection"], "keep-alive");
  ::Reply once = exchange(old, old10 + "\r\n");
  EXPECT_EQ(once.status, 200);
  EXPECT_EQ(once.headers["Connection"], "close");
  EXPECT_TRUE(old.Closed());
}

// The listener with a site of the test's own, on a socket of its own.
class ListenerTest : public testing::Test {
 protected:
  void start(ListenerOptions options, std::function<Response(const Request&)> serve,
             std::function<bool(const Request&)> shared = nullptr) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(fd, 64), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    Site site;
    site.Admit = [](const Request&, uint64_t) { return Admission{std::nullopt, 1024}; };
    site.Serve = std::move(serve);
    site.Finish = [](Response& res) { res.headers.Set("X-Finished", "yes"); };
    site.Shared = std::move(shared);
    auto listener = Listener::Take(fd, std::move(site), options);
    ASSERT_TRUE(listener) << listener.error().message();
    listener_ = std::move(*listener);
    listener_->Start();
  }

  // Answers once `open_` is set, counting the requests it holds.
  Response held(const Request&) {
    ++holding_;
    support::WaitFor([&] { return open_.load(); }, 30s);
    --holding_;
    return TextResponse(200, "done");
  }

  void TearDown() override {
    open_ = true;
    if (listener_) listener_->Stop();
  }

  static std::string get(const std::string& path = "/") { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

  std::string addr_;
  std::unique_ptr<Listener> listener_;
  std::atomic<int> holding_{0};
  std::atomic<bool> open_{false};
};

TEST_F(ListenerTest, RequestContextEndsWhenTheClientLeavesOrTheListenerStops) {
  std::atomic<int> ended{0};
  start({}, [&](const Request& req) {
    ++holding_;
    if (req.ctx->Wait(30s)) ++ended;
    return TextResponse(200, "late");
  });
  HttpConn leaving(addr_);
  ASSERT_TRUE(leaving.Send(get()));
  ASSERT_TRUE(support::WaitFor([&] { return holding_ == 1; }));
  leaving.Close();
  EXPECT_TRUE(support::WaitFor([&] { return ended == 1; })) << "a long poll outlives its client";

  HttpConn staying(addr_);
  ASSERT_TRUE(staying.Send(get()));
  ASSERT_TRUE(support::WaitFor([&] { return holding_ == 2; }));
  listener_->Stop();  // waits for the workers, so the request has ended by now
  EXPECT_EQ(ended, 2);
}

// The workers start as requests need them, never more than the bound, and
// end once they have had nothing to do for a while: an idle listener holds
// its own thread alone.
TEST_F(ListenerTest, WorkersStartOnDemandAndEndWhenIdle) {
  auto threads = [] {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    }
    return -1;
  };
  // ThreadSanitizer's runtime starts a thread of its own along with the
  // program's first one: let it do so before counting.
  std::thread([] {}).join();
  const int before = threads();
  ListenerOptions o;
  o.workers = 3;
  o.workerIdle = 200ms;
  start(o, [this](const Request& req) { return held(req); });
  EXPECT_EQ(threads(), before + 1) << "no worker before the first request";

  std::vector<std::unique_ptr<HttpConn>> conns;
  for (int i = 0; i < 4; ++i) {
    conns.push_back(std::make_unique<HttpConn>(addr_));
    ASSERT_TRUE(conns.back()->Send(get()));
  }
  ASSERT_TRUE(support::WaitFor([&] { return holding_ == 3; }));
  EXPECT_EQ(threads(), before + 4) << "three workers at most";
  open_ = true;
  for (auto& c : conns) {
    auto a = c->Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(parseReply(*a).status, 200);
  }
  EXPECT_TRUE(support::WaitFor([&] { return threads() == before + 1; })) << "idle workers stay";

  // And they come back for the next request.
  open_ = false;
  ASSERT_TRUE(conns[0]->Send(get()));
  ASSERT_TRUE(support::WaitFor([&] { return holding_ == 1; }));
  open_ = true;
  ASSERT_TRUE(conns[0]->Read());
}

// Requests of a shared path take the first answer that starts after they
// came: those that come while one is served wait for the next, which all of
// them share.
TEST_F(ListenerTest, SharedAnswersStartAfterTheirRequests) {
  std::atomic<int> asked{0}, started{0}, gate{0};
  start(
      {},
      [&](const Request&) {
        const int n = ++started;
        support::WaitFor([&] { return gate >= n; }, 30s);
        return TextResponse(200, "answer " + std::to_string(n));
      },
      [&](const Request& req) {
        ++asked;
        return req.path == "/shared";
      });
  const std::string addr = addr_;

  HttpConn first(addr), second(addr), third(addr);
  ASSERT_TRUE(first.Send(get("/shared")));
  ASSERT_TRUE(support::WaitFor([&] { return started == 1; }));
  ASSERT_TRUE(second.Send(get("/shared")));
  ASSERT_TRUE(third.Send(get("/shared")));
  ASSERT_TRUE(support::WaitFor([&] { return asked == 3; }));
  gate = 1;
  auto a = first.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(parseReply(*a).body, "answer 1\n");
  ASSERT_TRUE(support::WaitFor([&] { return started == 2; }));
  gate = 2;
  for (HttpConn* c : {&second, &third}) {
    auto b = c->Read();
    ASSERT_TRUE(b);
    EXPECT_EQ(parseReply(*b).body, "answer 2\n") << "came during the first answer: the second is theirs";
  }
  EXPECT_EQ(started, 2);
  gate = 100;
}

TEST_F(ListenerTest, FullQueueIsRefusedWithTheSiteHeaders) {
  ListenerOptions o;
  o.workers = 1;
  o.maxQueued = 1;
  start(o, [this](const Request& req) { return held(req); });
  HttpConn first(addr_), second(addr_), third(addr_);
  ASSERT_TRUE(first.Send(get()));
  ASSERT_TRUE(support::WaitFor([&] { return holding_ == 1; }));
  ASSERT_TRUE(second.Send(get()));
  ASSERT_TRUE(third.Send(get()));
  // One of the two waits for the worker, the other is refused at once.
  std::optional<std::string> refused;
  HttpConn* waiting = nullptr;
  support::WaitFor([&] {
    if (auto a = second.Read(10ms)) {
      refused = a;
      waiting = &third;
    } else if (auto b = third.Read(10ms)) {
      refused = b;
      waiting = &second;
    }
    return refused.has_value();
  });
  ASSERT_TRUE(refused);
  ::Reply r = parseReply(*refused);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.headers["X-Finished"], "yes");
  open_ = true;
  for (HttpConn* c : {&first, waiting}) {
    auto a = c->Read();
    ASSERT_TRUE(a);
    ::Reply ok = parseReply(*a);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.headers["X-Finished"], "yes");
  }
}

TEST_F(ListenerTest, ConnectionBoundDropsTheOldestIdleOrRefusesTheNew) {
  ListenerOptions o;
  o.maxConnections = 2;
  start(o, [this](const Request& req) { return req.path == "/hold" ? held(req) : TextResponse(200, "ok"); });

  HttpConn oldest(addr_), kept(addr_);
  ASSERT_TRUE(kept.Send(get()));
  ASSERT_TRUE(kept.Read());  // both are in, `kept` idle since its answer
  HttpConn fresh(addr_);
  ASSERT_TRUE(fresh.Send(get()));
  EXPECT_TRUE(fresh.Read()) << "a full listener must make room for a new client";
  EXPECT_TRUE(oldest.Closed());
  ASSERT_TRUE(kept.Send(get()));
  EXPECT_TRUE(kept.Read()) << "only the oldest idle connection goes";

  // When every connection has a request running, a new one is turned away.
  HttpConn busyA(addr_), busyB(addr_);
  ASSERT_TRUE(busyA.Send(get("/hold")));
  ASSERT_TRUE(busyB.Send(get("/hold")));
  ASSERT_TRUE(support::WaitFor([&] { return holding_ == 2; }));
  HttpConn refused(addr_);
  refused.Send(get());
  EXPECT_TRUE(refused.Closed());
  open_ = true;
  EXPECT_TRUE(busyA.Read());
  EXPECT_TRUE(busyB.Read());
}

}  // namespace
}  // namespace desktop
