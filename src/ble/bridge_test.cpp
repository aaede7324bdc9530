// The bridge's routes over a scripted radio and a clock the tests step:
// scans and their deadlines, the device list, the one connection, GATT
// operations under the link's lock, and long polls.

#include "ble/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "desktop/api.h"
#include "support/wait_for.h"

namespace ble {
namespace {

using namespace std::chrono_literals;
using base::Json;
using Duration = std::chrono::nanoseconds;

const std::string kSvc = "0000ffe0-0000-1000-8000-00805f9b34fb";
const std::string kChr = "0000ffe1-0000-1000-8000-00805f9b34fb";
const std::string kA = "0A:00:00:00:00:0A", kB = "0B:00:00:00:00:0B", kC = "0C:00:00:00:00:0C";

// Time that moves only when the test says; timers fire as it passes them.
class FakeClock : public Clock {
 public:
  base::Time Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool Sleep(const base::Ctx& ctx, Duration d) override {
    auto timer = After(ctx, d);
    timer->Wait();
    return !ctx->Done();
  }
  base::Ctx After(const base::Ctx& parent, Duration d) override {
    auto ctx = base::Context::WithCancel(parent);
    if (d <= Duration(0)) ctx->Cancel(base::ErrDeadlineExceeded);
    std::lock_guard lock(mu_);
    timers_.push_back({now_.Add(d), d, ctx});
    return ctx;
  }
  void Advance(Duration d) {
    std::vector<base::Ctx> due;
    {
      std::lock_guard lock(mu_);
      now_ = now_.Add(d);
      std::erase_if(timers_, [&](const Timer& t) {
        if (t.when > now_) return false;
        if (auto ctx = t.ctx.lock()) due.push_back(ctx);
        return true;
      });
    }
    for (auto& ctx : due) ctx->Cancel(base::ErrDeadlineExceeded);
  }
  // How many timers of length `d` wait: armed, not fired, not ended otherwise.
  size_t Armed(Duration d) {
    std::lock_guard lock(mu_);
    return std::count_if(timers_.begin(), timers_.end(), [&](const Timer& t) {
      auto ctx = t.ctx.lock();
      return t.length == d && ctx && !ctx->Done();
    });
  }

 private:
  struct Timer {
    base::Time when;
    Duration length;
    std::weak_ptr<base::Context> ctx;
  };
  std::mutex mu_;
  base::Time now_ = base::Time::FromUnix(1'700'000'000);
  std::vector<Timer> timers_;
};

// Holds whoever passes it while closed; tells how many wait there.
class Gate {
 public:
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  int Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int waiting_ = 0;
};

// A radio whose devices do what the test scripts, and which logs every
// call it gets: "enable", "scan", "connect <id>", "close <id>",
// "read <service> <char>", "write <service> <char> <bytes>",
// "subscribe <service> <char>".
class FakeRadio : public Radio {
 public:
  // Knobs; set them before the request they concern.
  std::optional<base::Error> enableErr;
  std::set<std::string> heard;  // the addresses Connect knows
  std::optional<base::Error> connectErr;
  bool connectHangs = false;           // Connect waits for its context to end
  std::optional<base::Error> scanErr;  // what Scan returns
  Gate scanStops;                      // passed once Scan's context has ended
  Gate writes;                         // passed by every write
  std::string failWrite;               // a write of these bytes fails
  std::optional<base::Error> readErr;
  std::vector<std::string> services = {kSvc};

  base::Result<> Enable() override {
    log("enable");
    return enableErr ? base::Result<>(base::Fail(*enableErr)) : base::Result<>();
  }

  base::Result<> Scan(const base::Ctx& ctx, std::function<void(const Advert&)> onAdvert) override {
    log("scan");
    auto ended = base::Context::WithCancel(ctx);
    {
      std::lock_guard lock(mu_);
      onAdvert_ = std::move(onAdvert);
      scan_ = ended;
    }
    ended->Wait();
    if (ctx->Done()) scanStops.Pass();
    std::lock_guard lock(mu_);
    onAdvert_ = nullptr;
    scan_ = nullptr;
    return scanErr ? base::Result<>(base::Fail(*scanErr)) : base::Result<>();
  }

  base::Result<std::unique_ptr<Peripheral>> Connect(const base::Ctx& ctx, const std::string& id,
                                                    std::function<void()> onLost) override {
    log("connect " + id);
    if (connectHangs) {
      ctx->Wait();
      return base::Fail("connection timed out");
    }
    if (connectErr) return base::Fail(*connectErr);
    if (!heard.contains(id)) return base::Fail(ErrUnknownDevice);
    std::lock_guard lock(mu_);
    onLost_ = std::move(onLost);
    subscribed_.clear();
    return std::make_unique<Link>(*this, id);
  }

  // The test's side of the air.
  bool Scanning() {
    std::lock_guard lock(mu_);
    return scan_ != nullptr;
  }
  void Advertise(const Advert& a) {
    std::function<void(const Advert&)> fn;
    {
      std::lock_guard lock(mu_);
      fn = onAdvert_;
    }
    ASSERT_TRUE(fn) << "no scan runs";
    fn(a);
  }
  // The radio ends the scan by itself (it returns scanErr).
  void EndScan() {
    std::lock_guard lock(mu_);
    if (scan_) scan_->Cancel();
  }
  void Notify(std::string_view bytes, const std::string& service = kSvc, const std::string& ch = kChr) {
    std::function<void(std::string_view)> fn;
    {
      std::lock_guard lock(mu_);
      if (auto it = subscribed_.find(service + " " + ch); it != subscribed_.end()) fn = it->second;
    }
    ASSERT_TRUE(fn) << "nothing subscribed to " << service << " " << ch;
    fn(bytes);
  }
  // The device goes away.
  void DropLink() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      fn = std::exchange(onLost_, nullptr);
    }
    ASSERT_TRUE(fn) << "no link to drop";
    fn();
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  int Count(const std::string& call) {
    auto l = Log();
    return static_cast<int>(std::count(l.begin(), l.end(), call));
  }
  // Whether two GATT operations ever ran at once.
  bool Overlapped() { return overlapped_; }

 private:
  class Link : public Peripheral {
   public:
    Link(FakeRadio& radio, std::string id) : r_(radio), id_(std::move(id)) {}
    base::Result<> Close() override {
      r_.log("close " + id_);
      std::lock_guard lock(r_.mu_);
      r_.onLost_ = nullptr;
      r_.subscribed_.clear();
      return {};
    }
    int MTU() override { return 247; }
    base::Result<std::string> Read(const std::string& service, const std::string& ch) override {
      Op op(r_, "read " + service + " " + ch);
      if (r_.readErr) return base::Fail(*r_.readErr);
      return std::string("\x01\x02\xff", 3);
    }
    std::vector<std::string> Services() override { return r_.services; }
    base::Result<> Subscribe(const std::string& service, const std::string& ch,
                             std::function<void(std::string_view)> onValue) override {
      Op op(r_, "subscribe " + service + " " + ch);
      std::lock_guard lock(r_.mu_);
      r_.subscribed_[service + " " + ch] = std::move(onValue);
      return {};
    }
    base::Result<> Write(const std::string& service, const std::string& ch, std::string_view value) override {
      Op op(r_, "write " + service + " " + ch + " " + std::string(value));
      r_.writes.Pass();
      if (value == r_.failWrite) return base::Fail("write refused");
      return {};
    }

   private:
    // Logs one GATT operation and notes whether another one runs alongside.
    struct Op {
      Op(FakeRadio& r, std::string entry) : r(r) {
        r.log(std::move(entry));
        if (++r.inFlight_ > 1) r.overlapped_ = true;
      }
      ~Op() { --r.inFlight_; }
      FakeRadio& r;
    };
    FakeRadio& r_;
    std::string id_;
  };

  void log(std::string entry) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(entry));
  }

  std::mutex mu_;
  std::vector<std::string> log_;
  std::function<void(const Advert&)> onAdvert_;
  base::Ctx scan_;
  std::function<void()> onLost_;
  std::map<std::string, std::function<void(std::string_view)>> subscribed_;
  std::atomic<int> inFlight_{0};
  std::atomic<bool> overlapped_{false};
};

struct Answer {
  int status = 0;
  std::string contentType;
  std::string text;
  Json json;
};

class BridgeTest : public testing::Test {
 public:  // the case tables' steps take the fixture
  BridgeTest() { reset(true); }
  ~BridgeTest() override {
    release();
    bridge_.reset();
  }

  void reset(bool withRadio) {
    bridge_.reset();
    auto radio = withRadio ? std::make_unique<FakeRadio>() : nullptr;
    radio_ = radio.get();
    clock_ = std::make_shared<FakeClock>();
    bridge_ = std::make_unique<Bridge>(std::move(radio), clock_);
  }

  Answer serve(const std::string& method, const std::string& route, std::string body = "",
               base::Ctx ctx = base::Context::Background()) {
    desktop::Request req{.method = method, .path = "/api/ble/" + route, .body = std::move(body), .ctx = ctx};
    desktop::Response res = bridge_->ServeHTTP(req);
    Answer a{res.status, res.headers.Get("Content-Type"), res.body, nullptr};
    if (a.contentType.starts_with("application/json")) a.json = base::ParseJSON(res.body).value_or(nullptr);
    return a;
  }
  Json post(const std::string& route, const Json& body = Json::object(), base::Ctx ctx = base::Context::Background()) {
    return serve("POST", route, body.dump(), ctx).json;
  }
  Json get(const std::string& route) { return serve("GET", route).json; }

  // A long poll on a thread of its own.
  std::future<Json> poll(const Json& body, base::Ctx ctx = base::Context::Background()) {
    return std::async(std::launch::async, [this, body, ctx] { return post("events", body, ctx); });
  }
  // The answer of a request on another thread. One that does not come is
  // a failure; then everything that holds it is let go, so the test ends.
  Json await(std::future<Json>& f) {
    if (f.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      release();
    }
    return f.get();
  }
  void release() {
    if (radio_) {
      radio_->scanStops.Open();
      radio_->writes.Open();
    }
    clock_->Advance(24h);
  }

  // Connects to `id` (which the radio then knows) and answers the number.
  int64_t connect(const std::string& id) {
    radio_->heard.insert(id);
    Json c = post("connect", {{"id", id}});
    EXPECT_TRUE(c.contains("conn")) << c;
    return c.value("conn", int64_t{0});
  }
  int64_t connectSubscribed(const std::string& id) {
    int64_t conn = connect(id);
    EXPECT_EQ(post("subscribe", {{"conn", conn}, {"service", kSvc}, {"char", kChr}}), Json({{"ok", true}}));
    return conn;
  }

  bool scanning() { return get("state").value("scanning", false); }
  // Lets the scan's ticker look at the clock `d` later, and waits until it has.
  void tick(Duration d) {
    clock_->Advance(d);
    EXPECT_TRUE(support::WaitFor([&] { return clock_->Armed(250ms) == 1 || !scanning(); }));
  }

  static Json refusal(std::string_view code, std::string_view message) { return {{"code", code}, {"error", message}}; }
  static Json event(int64_t seq, const std::string& data) {
    return {{"seq", seq},
            {"service", kSvc},
            {"char", kChr},
            {"data", data.empty() ? Json(nullptr) : Json(base::EncodeBase64(data))}};
  }
  static Json events(std::vector<Json> list, bool connected) {
    return {{"events", list.empty() ? Json::array() : Json(list)}, {"connected", connected}};
  }

  FakeRadio* radio_ = nullptr;
  std::shared_ptr<FakeClock> clock_;
  std::unique_ptr<Bridge> bridge_;
};

TEST_F(BridgeTest, RoutesMethodsAndMalformedRequests) {
  struct Case {
    std::string name, method, path, body;
    int status;
    std::string text;  // the plain-text answer, or the JSON error code
  } cases[] = {
      {"GET of a POST route", "GET", "scan", "", 404, "404 page not found\n"},
      {"POST of a GET route", "POST", "state", "", 404, "404 page not found\n"},
      {"other method", "PUT", "state", "", 405, "Method not allowed\n"},
      {"other method, unknown route", "DELETE", "nothing", "", 405, "Method not allowed\n"},
      {"the folder itself", "GET", "", "", 404, "404 page not found\n"},
      {"a route with a slash more", "GET", "state/", "", 404, "404 page not found\n"},
      {"route names are exact", "GET", "State", "", 404, "404 page not found\n"},
      {"not an object", "POST", "events", "[1]", 400, "request"},
      {"cut off", "POST", "events", R"({"conn":)", 400, "request"},
      {"wrong type", "POST", "events", R"({"conn":"1"})", 400, "request"},
      {"a fraction for an integer", "POST", "events", R"({"after":1.5})", 400, "request"},
      {"a text for a number", "POST", "scan/stop", R"({"seconds":"3"})", 400, "request"},
      {"data not a list", "POST", "write", R"({"data":"AA=="})", 400, "request"},
      {"over the body limit", "POST", "close", std::string(desktop::kMaxBody + 1, ' '), 400, "request"},
      {"empty body", "POST", "events", "", 200, ""},
      {"unknown keys", "POST", "close", R"({"conn":0,"extra":[1]})", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = serve(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(a.contentType, "application/json; charset=utf-8");
      EXPECT_EQ(a.json.value("code", ""), c.text) << a.text;
      EXPECT_FALSE(a.json.value("error", "").empty());
    } else if (!c.text.empty()) {
      EXPECT_EQ(a.text, c.text);
    }
  }
  EXPECT_EQ(serve("GET", "state").contentType, "application/json; charset=utf-8");
}

// Every failure code, with the message that goes with it.
TEST_F(BridgeTest, FailureCodes) {
  struct Case {
    std::string name;
    std::function<Json(BridgeTest&)> act;
    Json want;
  } cases[] = {
      {"no radio",
       [](BridgeTest& t) {
         t.reset(false);
         EXPECT_EQ(t.get("state"), Json({{"supported", false}, {"ready", false}, {"scanning", false}}));
         EXPECT_EQ(t.post("connect", {{"id", kA}}),
                   refusal("ble_unavailable", "bluetooth is not supported in this build"));
         return t.post("scan");
       },
       refusal("ble_unavailable", "bluetooth is not supported in this build")},
      {"radio cannot be enabled",
       [](BridgeTest& t) {
         t.radio_->enableErr = base::Error("adapter is off");
         return t.post("connect", {{"id", kA}});
       },
       refusal("ble_unavailable", "adapter is off")},
      {"address no scan has heard",
       [](BridgeTest& t) {
         return t.post("connect", {{"id", kA}});
       },
       refusal("ble_not_found", "device not found; scan again")},
      {"address in another case",
       [](BridgeTest& t) {
         t.radio_->heard.insert(kA);
         return t.post("connect", {{"id", "0a:00:00:00:00:0a"}});
       },
       refusal("ble_not_found", "device not found; scan again")},
      {"unknown device under another error",
       [](BridgeTest& t) {
         t.radio_->connectErr = base::Error::Wrap(ErrUnknownDevice, "bluez");
         return t.post("connect", {{"id", kA}});
       },
       refusal("ble_not_found", "bluez: device not found; scan again")},
      {"connect fails",
       [](BridgeTest& t) {
         t.radio_->connectErr = base::Error("discover services: le-connection-abort-by-local");
         return t.post("connect", {{"id", kA}});
       },
       refusal("ble_connect", "discover services: le-connection-abort-by-local")},
      {"read on a number never given",
       [](BridgeTest& t) {
         t.connect(kA);
         return t.post("read", {{"conn", 7}, {"service", kSvc}, {"char", kChr}});
       },
       refusal("ble_disconnected", "bluetooth disconnected")},
      {"subscribe after the link dropped",
       [](BridgeTest& t) {
         int64_t conn = t.connect(kA);
         t.radio_->DropLink();
         return t.post("subscribe", {{"conn", conn}, {"service", kSvc}, {"char", kChr}});
       },
       refusal("ble_disconnected", "bluetooth disconnected")},
      {"read fails on a live link",
       [](BridgeTest& t) {
         int64_t conn = t.connect(kA);
         t.radio_->readErr = base::Error("characteristic 0000ffe9-0000-1000-8000-00805f9b34fb not found");
         return t.post("read", {{"conn", conn}, {"service", kSvc}, {"char", kChr}});
       },
       refusal("ble_gatt", "characteristic 0000ffe9-0000-1000-8000-00805f9b34fb not found")},
      {"a coded radio error keeps its code",
       [](BridgeTest& t) {
         int64_t conn = t.connect(kA);
         t.radio_->readErr = base::Error::Coded("ble_disconnected", "link lost during the read");
         return t.post("read", {{"conn", conn}, {"service", kSvc}, {"char", kChr}});
       },
       refusal("ble_disconnected", "link lost during the read")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset(true);
    EXPECT_EQ(c.act(*this), c.want);
  }
}

TEST_F(BridgeTest, EnableFailureIsRememberedForThreeSeconds) {
  EXPECT_EQ(get("state"), Json({{"supported", true}, {"ready", false}, {"scanning", false}}));
  EXPECT_EQ(get("devices"), Json({{"scanning", false}, {"devices", Json::array()}}));
  EXPECT_EQ(radio_->Count("enable"), 0) << "state and devices never turn the radio on";

  radio_->enableErr = base::Error("org.bluez.Error.NotReady");
  const Json refused = refusal("ble_unavailable", "org.bluez.Error.NotReady");
  EXPECT_EQ(post("scan"), refused);
  EXPECT_EQ(get("state"),
            Json({{"supported", true}, {"ready", false}, {"scanning", false}, {"error", "org.bluez.Error.NotReady"}}));
  clock_->Advance(2999ms);
  radio_->enableErr.reset();
  EXPECT_EQ(post("scan"), refused) << "within 3 s the same error, without the radio";
  EXPECT_EQ(post("connect", {{"id", kA}}), refused);
  EXPECT_EQ(radio_->Count("enable"), 1);

  clock_->Advance(1ms);
  EXPECT_EQ(post("scan"), Json({{"ok", true}}));
  EXPECT_EQ(radio_->Count("enable"), 2);
  EXPECT_EQ(get("state"), Json({{"supported", true}, {"ready", true}, {"scanning", true}}));
  EXPECT_EQ(post("scan"), Json({{"ok", true}}));
  EXPECT_EQ(radio_->Count("enable"), 2) << "once enabled, never again";
}

TEST_F(BridgeTest, ScanLengthAndItsDeadline) {
  struct Case {
    Json body;
    Duration length;
  } cases[] = {
      {Json::object(), 3s},           {{{"seconds", 0}}, 3s},    {{{"seconds", -4}}, 3s},     {{{"seconds", 2.5}}, 3s},
      {{{"seconds", 10.5}}, 10500ms}, {{{"seconds", 600}}, 60s}, {{{"seconds", 1e300}}, 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    ASSERT_EQ(post("scan", c.body), Json({{"ok", true}}));
    ASSERT_TRUE(support::WaitFor([&] { return radio_->Scanning() && clock_->Armed(250ms) == 1; }));
    tick(c.length);
    EXPECT_TRUE(scanning()) << "still scanning when the time is just up";
    clock_->Advance(250ms);
    EXPECT_TRUE(support::WaitFor([&] { return !scanning(); })) << "stopped at the next tick";
    EXPECT_FALSE(radio_->Scanning());
  }
  EXPECT_EQ(radio_->Count("scan"), static_cast<int>(std::size(cases)));
}

TEST_F(BridgeTest, ScanAgainMovesTheDeadline) {
  ASSERT_EQ(post("scan", {{"seconds", 60}}), Json({{"ok", true}}));
  ASSERT_TRUE(support::WaitFor([&] { return clock_->Armed(250ms) == 1; }));
  tick(1s);
  ASSERT_EQ(post("scan", {{"seconds", 3}}), Json({{"ok", true}}));
  tick(3s);
  EXPECT_TRUE(scanning());
  clock_->Advance(250ms);
  EXPECT_TRUE(support::WaitFor([&] { return !scanning(); })) << "a 3 s scan ends the 60 s one 3 s later";
  EXPECT_EQ(radio_->Count("scan"), 1) << "the running scan went on";

  ASSERT_EQ(post("scan", {{"seconds", 3}}), Json({{"ok", true}}));
  ASSERT_TRUE(support::WaitFor([&] { return clock_->Armed(250ms) == 1; }));
  ASSERT_EQ(post("scan", {{"seconds", 60}}), Json({{"ok", true}}));
  tick(10s);
  EXPECT_TRUE(scanning()) << "and a longer one keeps it going";
}

TEST_F(BridgeTest, ScanEndsAndScanErrors) {
  // The radio ends the scan with an error: it shows until the next scan request.
  radio_->scanErr = base::Error("org.bluez.Error.InProgress");
  ASSERT_EQ(post("scan"), Json({{"ok", true}}));
  ASSERT_TRUE(support::WaitFor([&] { return radio_->Scanning(); }));
  radio_->EndScan();
  ASSERT_TRUE(support::WaitFor([&] { return !scanning(); }));
  EXPECT_EQ(get("state").value("scanError", ""), "org.bluez.Error.InProgress");
  radio_->scanErr.reset();
  ASSERT_EQ(post("scan"), Json({{"ok", true}}));
  EXPECT_FALSE(get("state").contains("scanError"));

  // Stopped on request: "scanning" until the radio has really stopped, and
  // what the radio says on the way out is no scan error.
  ASSERT_TRUE(support::WaitFor([&] { return radio_->Scanning(); }));
  radio_->scanErr = base::Error("stopped");
  radio_->scanStops.Close();
  EXPECT_EQ(post("scan/stop"), Json({{"ok", true}}));
  ASSERT_TRUE(support::WaitFor([&] { return radio_->scanStops.Waiting() == 1; }));
  EXPECT_TRUE(scanning());
  radio_->scanStops.Open();
  ASSERT_TRUE(support::WaitFor([&] { return !scanning(); }));
  EXPECT_FALSE(get("state").contains("scanError"));
  EXPECT_EQ(post("scan/stop"), Json({{"ok", true}})) << "with no scan running too";
}

TEST_F(BridgeTest, ConnectStopsTheScan) {
  ASSERT_EQ(post("scan", {{"seconds", 60}}), Json({{"ok", true}}));
  ASSERT_TRUE(support::WaitFor([&] { return radio_->Scanning(); }));
  radio_->scanStops.Close();
  radio_->heard.insert(kA);
  auto connected = std::async(std::launch::async, [&] { return post("connect", {{"id", kA}}); });
  EXPECT_TRUE(support::WaitFor([&] { return radio_->scanStops.Waiting() == 1; }));
  EXPECT_TRUE(scanning()) << "until the radio has stopped";
  radio_->scanStops.Open();
  EXPECT_EQ(await(connected).value("conn", 0), 1);
  EXPECT_TRUE(support::WaitFor([&] { return !scanning(); }));
}

TEST_F(BridgeTest, DeviceList) {
  ASSERT_EQ(post("scan", {{"seconds", 60}}), Json({{"ok", true}}));
  ASSERT_TRUE(support::WaitFor([&] { return radio_->Scanning(); }));
  const std::string svc2 = "0000FFF0-0000-1000-8000-00805F9B34FB";
  radio_->Advertise({kB, "", -70, {}});
  radio_->Advertise({kC, "Card", -40, {kSvc}});
  radio_->Advertise({kA, "Installer", -40, {kSvc}});
  radio_->Advertise({"", "Nameless", -10, {}});
  clock_->Advance(5s);
  radio_->Advertise({kA, "", 0, {svc2, kSvc}});  // no name, no strength: both kept

  auto entry = [](const std::string& id, const std::string& name, int rssi, std::vector<std::string> services) {
    return Json(
        {{"id", id}, {"name", name}, {"rssi", rssi}, {"services", services.empty() ? Json::array() : Json(services)}});
  };
  const Json a = entry(kA, "Installer", -40, {kSvc, "0000fff0-0000-1000-8000-00805f9b34fb"});
  const Json b = entry(kB, "", -70, {});
  const Json c = entry(kC, "Card", -40, {kSvc});
  EXPECT_EQ(get("devices"), Json({{"scanning", true}, {"devices", {a, c, b}}}))
      << "strongest first, equal strength by address";

  clock_->Advance(7s);  // B and C last heard exactly 12 s ago
  EXPECT_EQ(get("devices")["devices"], Json({a, c, b}));
  clock_->Advance(1ns);
  EXPECT_EQ(get("devices")["devices"], Json({a}));
  radio_->Advertise({kB, "", -80, {}});
  EXPECT_EQ(get("devices")["devices"], Json({a, entry(kB, "", -80, {})})) << "back once heard again";

  radio_->Advertise({kB, "Later", 0, {}});
  EXPECT_EQ(post("connect", {{"id", kB}}), refusal("ble_not_found", "device not found; scan again"))
      << "listing is not knowing: the radio decides";
  radio_->heard.insert(kB);
  const Json linked = post("connect", {{"id", kB}});
  EXPECT_EQ(linked["name"], "Later") << "the name comes from the list";
  EXPECT_EQ(get("devices")["devices"].size(), 2u) << "the list outlives the scan";

  clock_->Advance(13s);
  EXPECT_EQ(get("devices")["devices"], Json({entry(kB, "Later", -80, {})}))
      << "a linked device, silent while the link lasts, stays as last heard";
  EXPECT_EQ(post("close", {{"conn", linked["conn"]}}), Json({{"ok", true}}));
  EXPECT_EQ(get("devices")["devices"], Json::array()) << "unlinked and unheard, it leaves";
}

TEST_F(BridgeTest, OneConnectionAtATime) {
  radio_->services = {};
  radio_->heard.insert(kA);
  EXPECT_EQ(post("connect", {{"id", kA}}),
            Json({{"conn", 1}, {"name", ""}, {"mtu", 247}, {"services", Json::array()}}));
  radio_->services = {kSvc};
  radio_->heard.insert(kB);
  EXPECT_EQ(post("connect", {{"id", kB}}), Json({{"conn", 2}, {"name", ""}, {"mtu", 247}, {"services", {kSvc}}}));
  EXPECT_THAT(radio_->Log(), testing::ElementsAre("enable", "connect " + kA, "close " + kA, "connect " + kB))
      << "the old link is closed before the new connect";
  EXPECT_EQ(post("read", {{"conn", 1}, {"service", kSvc}, {"char", kChr}}),
            refusal("ble_disconnected", "bluetooth disconnected"));
  EXPECT_EQ(post("events", {{"conn", 1}, {"wait", 25}}), events({}, false)) << "at once";

  EXPECT_EQ(post("close", {{"conn", 1}}), Json({{"ok", true}}));
  EXPECT_EQ(post("read", {{"conn", 2}, {"service", kSvc}, {"char", kChr}}),
            Json({{"data", base::EncodeBase64("\x01\x02\xff")}}))
      << "a stale number leaves the current link alone";
  EXPECT_EQ(post("close", {{"conn", 0}}), Json({{"ok", true}}));
  EXPECT_EQ(radio_->Count("close " + kB), 1);
  EXPECT_EQ(post("read", {{"conn", 2}, {"service", kSvc}, {"char", kChr}}),
            refusal("ble_disconnected", "bluetooth disconnected"));
  EXPECT_EQ(post("close", {{"conn", 2}}), Json({{"ok", true}})) << "nothing left to close";
  EXPECT_EQ(radio_->Count("close " + kB), 1);

  radio_->connectErr = base::Error("le-connection-abort-by-local");
  EXPECT_EQ(post("connect", {{"id", kA}})["code"], "ble_connect");
  radio_->connectErr.reset();
  EXPECT_EQ(post("connect", {{"id", kA}})["conn"], 4) << "numbers are never given twice";
}

TEST_F(BridgeTest, ConnectGivesUpAfter25Seconds) {
  radio_->connectHangs = true;
  auto connected = std::async(std::launch::async, [&] { return post("connect", {{"id", kA}}); });
  EXPECT_TRUE(support::WaitFor([&] { return clock_->Armed(25s) == 1; }));
  clock_->Advance(25s);
  EXPECT_EQ(await(connected), refusal("ble_connect", "connection timed out"));
  EXPECT_EQ(post("events", {{"conn", 1}}), events({}, false)) << "a failed connect leaves no connection";

  // The request going away ends the attempt as well.
  auto request = base::Context::WithCancel(base::Context::Background());
  connected = std::async(std::launch::async, [&] { return post("connect", {{"id", kA}}, request); });
  EXPECT_TRUE(support::WaitFor([&] { return clock_->Armed(25s) == 1; }));
  request->Cancel();
  EXPECT_EQ(await(connected)["code"], "ble_connect");
}

TEST_F(BridgeTest, GattOperations) {
  radio_->heard.insert(kA);
  const int64_t conn = post("connect", {{"id", kA}})["conn"];
  const std::string upperSvc = "0000FFE0-0000-1000-8000-00805F9B34FB",
                    upperChr = "0000FFE1-0000-1000-8000-00805F9B34FB";
  EXPECT_EQ(post("subscribe", {{"conn", conn}, {"service", upperSvc}, {"char", upperChr}}), Json({{"ok", true}}));
  EXPECT_EQ(post("read", {{"conn", conn}, {"service", upperSvc}, {"char", upperChr}}), Json({{"data", "AQL/"}}));
  radio_->Notify("hi");
  radio_->Notify("");
  EXPECT_EQ(post("events", {{"conn", conn}}), events({event(1, "hi"), event(2, "")}, true))
      << "lower-case UUIDs, and null for an empty notification";

  const Json batch = {{"conn", conn},
                      {"service", kSvc},
                      {"char", kChr},
                      {"data", {base::EncodeBase64("one"), base::EncodeBase64("two"), base::EncodeBase64("three")}}};
  EXPECT_EQ(post("write", batch), Json({{"ok", true}}));
  EXPECT_EQ(post("write", {{"conn", conn}, {"service", kSvc}, {"char", kChr}, {"data", Json::array()}}),
            Json({{"ok", true}}))
      << "an empty batch writes nothing";
  radio_->failWrite = "two";
  EXPECT_EQ(post("write", batch), refusal("ble_gatt", "write refused"));
  radio_->failWrite.clear();
  Json badItem = batch;
  badItem["data"][2] = "dGhyZWU";
  EXPECT_EQ(post("write", badItem)["code"], "request");
  EXPECT_EQ(post("write", batch), Json({{"ok", true}})) << "a failed write leaves the link usable";

  const std::string w = "write " + kSvc + " " + kChr + " ";
  EXPECT_THAT(radio_->Log(),
              testing::ElementsAre("enable", "connect " + kA, "subscribe " + kSvc + " " + kChr,
                                   "read " + kSvc + " " + kChr, w + "one", w + "two", w + "three",  // the batch
                                   w + "one", w + "two",                                            // stopped at two
                                   w + "one", w + "two", w + "three"));                             // not the bad one
}

// A write batch holds the link: another request's operation waits for the
// whole batch, and a connect that replaces the link waits too, while the
// routes that do not touch the link answer meanwhile.
TEST_F(BridgeTest, WriteBatchHoldsTheLink) {
  const int64_t conn = connectSubscribed(kA);
  radio_->writes.Close();
  auto batch = std::async(std::launch::async, [&] {
    return post("write", {{"conn", conn},
                          {"service", kSvc},
                          {"char", kChr},
                          {"data", {base::EncodeBase64("one"), base::EncodeBase64("two")}}});
  });
  EXPECT_TRUE(support::WaitFor([&] { return radio_->writes.Waiting() == 1; }));
  auto read = std::async(std::launch::async, [&] {
    return post("read", {{"conn", conn}, {"service", kSvc}, {"char", kChr}});
  });
  radio_->heard.insert(kB);
  auto replace = std::async(std::launch::async, [&] { return post("connect", {{"id", kB}}); });
  // Nothing shows when the others have reached the link's lock; give them the chance.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(get("state")["ready"], true);
  EXPECT_EQ(get("devices")["scanning"], false);
  EXPECT_EQ(post("events", {{"conn", conn}})["events"], Json::array());
  radio_->writes.Open();

  EXPECT_EQ(await(batch), Json({{"ok", true}}));
  EXPECT_EQ(await(replace)["conn"], 2);
  Json readAnswer = await(read);  // before the close (data) or after it (disconnected)
  EXPECT_TRUE(readAnswer.contains("data") || readAnswer["code"] == "ble_disconnected") << readAnswer;
  EXPECT_FALSE(radio_->Overlapped());
  auto log = radio_->Log();
  auto at = [&](const std::string& entry) { return std::find(log.begin(), log.end(), entry) - log.begin(); };
  const std::string w = "write " + kSvc + " " + kChr + " ";
  EXPECT_EQ(at(w + "two"), at(w + "one") + 1) << "nothing between the items of one batch";
  EXPECT_LT(at(w + "two"), at("close " + kA));
}

TEST_F(BridgeTest, LongPollWaitsAndWakes) {
  const int64_t conn = connectSubscribed(kA);
  EXPECT_EQ(post("events", {{"conn", conn}, {"wait", 0}}), events({}, true)) << "wait 0 answers at once";
  EXPECT_EQ(clock_->Armed(0s), 0u);

  // Wait 100 is cut to 25 s, then answers empty.
  auto f = poll({{"conn", conn}, {"wait", 100}});
  EXPECT_TRUE(support::WaitFor([&] { return clock_->Armed(25s) == 1; }));
  clock_->Advance(25s);
  EXPECT_EQ(await(f), events({}, true));

  // A notification wakes every poller.
  std::vector<std::future<Json>> pollers;
  for (int i = 0; i < 3; i++) pollers.push_back(poll({{"conn", conn}, {"wait", 2.5}}));
  EXPECT_TRUE(support::WaitFor([&] { return clock_->Armed(2500ms) == 3; }));
  radio_->Notify("x");
  for (auto& p : pollers) EXPECT_EQ(await(p), events({event(1, "x")}, true));
  EXPECT_EQ(clock_->Armed(2500ms), 0u) << "their timers went with them";

  // A poll whose request ends returns without waiting for its time.
  auto request = base::Context::WithCancel(base::Context::Background());
  f = poll({{"conn", conn}, {"after", 1}, {"wait", 20}}, request);
  EXPECT_TRUE(support::WaitFor([&] { return clock_->Armed(20s) == 1; }));
  request->Cancel();
  await(f);

  // The link drops during a poll: it answers at once, not connected.
  f = poll({{"conn", conn}, {"after", 1}, {"wait", 20}});
  EXPECT_TRUE(support::WaitFor([&] { return clock_->Armed(20s) == 1; }));
  radio_->DropLink();
  EXPECT_EQ(await(f), events({}, false));
  EXPECT_EQ(post("events", {{"conn", conn}, {"wait", 20}}), events({}, false)) << "and so does every later one";
  EXPECT_EQ(post("close", {{"conn", conn}}), Json({{"ok", true}})) << "a lost link is still the current one";
  EXPECT_EQ(radio_->Count("close " + kA), 1);
}

TEST_F(BridgeTest, QueueAcknowledgementAndLimit) {
  const int64_t conn = connectSubscribed(kA);
  for (int i = 1; i <= 8; i++) radio_->Notify(std::to_string(i));
  EXPECT_EQ(post("events", {{"conn", conn}, {"after", 5}})["events"].front()["seq"], 6);
  Json again = post("events", {{"conn", conn}, {"after", 3}});
  EXPECT_EQ(again, events({event(6, "6"), event(7, "7"), event(8, "8")}, true))
      << "events up to 5 were acknowledged and left the queue";
  EXPECT_EQ(post("events", {{"conn", conn}, {"after", 3}}), again) << "a lost answer is asked for again";

  // A lost link keeps what was queued.
  radio_->Notify("9");
  radio_->DropLink();
  EXPECT_EQ(post("events", {{"conn", conn}, {"after", 8}}), events({event(9, "9")}, false));

  const int64_t next = connectSubscribed(kB);
  for (int i = 1; i <= 2001; i++) radio_->Notify(std::to_string(i));
  Json all = post("events", {{"conn", next}});
  ASSERT_EQ(all["events"].size(), 2000u);
  EXPECT_EQ(all["events"].front(), event(2, "2")) << "the oldest went; numbers start again per connection";
  EXPECT_EQ(all["events"].back(), event(2001, "2001"));
}

TEST_F(BridgeTest, CloseStopsTheScanAndTheLink) {
  const int64_t conn = connectSubscribed(kA);
  ASSERT_EQ(post("scan", {{"seconds", 60}}), Json({{"ok", true}}));
  ASSERT_TRUE(support::WaitFor([&] { return radio_->Scanning(); }));
  auto f = poll({{"conn", conn}, {"wait", 20}});
  EXPECT_TRUE(support::WaitFor([&] { return clock_->Armed(20s) == 1; }));
  bridge_->Close();
  EXPECT_FALSE(radio_->Scanning()) << "the scan had ended when Close returned";
  EXPECT_EQ(get("state")["scanning"], false);
  EXPECT_EQ(radio_->Count("close " + kA), 1);
  EXPECT_EQ(await(f), events({}, false));
}

}  // namespace
}  // namespace ble
