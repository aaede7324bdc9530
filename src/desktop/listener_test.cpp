// The listener over real sockets with a site of the test's own: the
// contexts of requests, the workers, shared answers and the bounds on
// queued requests and connections.

#include "desktop/listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/net.h"
#include "support/app_client.h"
#include "support/http_conn.h"
#include "support/threads.h"
#include "support/wait_for.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using support::HttpConn;

// The listener with a site of the test's own, on a socket of its own.
class ListenerTest : public testing::Test {
 protected:
  void start(ListenerOptions options, std::function<Response(const Request&)> serve,
             std::function<bool(const Request&)> shared = nullptr) {
    auto listening = net::ListenLoopback(0);
    ASSERT_TRUE(listening) << listening.error().message();
    auto port = net::LocalPort(*listening);
    ASSERT_TRUE(port) << port.error().message();
    addr_ = "127.0.0.1:" + std::to_string(*port);
    Site site;
    site.Admit = [](const Request&, uint64_t) { return Admission{std::nullopt, 1024}; };
    site.Serve = std::move(serve);
    site.Finish = [](Response& res) { res.headers.Set("X-Finished", "yes"); };
    site.Shared = std::move(shared);
    auto listener = Listener::Take(*listening, std::move(site), options);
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

// A client may end its sending after its request and still read the answer,
// however many writes that takes.
TEST_F(ListenerTest, ClientThatEndsItsSendingGetsTheWholeAnswer) {
  const std::string large(32 << 20, 'x');  // far more than the sockets' buffers hold
  start({}, [&](const Request&) { return TextResponse(200, large); });
  HttpConn conn(addr_);
  ASSERT_TRUE(conn.Send(get()));
  conn.EndSending();
  auto answer = conn.Read(30s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(parseReply(*answer).body.size(), large.size() + 1);
}

// The workers start as requests need them, never more than the bound, and
// end once they have had nothing to do for a while: an idle listener holds
// its own thread alone.
TEST_F(ListenerTest, WorkersStartOnDemandAndEndWhenIdle) {
  auto threads = support::ThreadCount;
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
