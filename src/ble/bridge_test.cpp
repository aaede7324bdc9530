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
#include "support/wait_for.h"

namespace ble {
namespace {

using namespace std::chrono_literals;
using base::Json;
using Duration = std::chrono::nanoseconds;

// The UUIDs are spelled in lower case because that is the form the bridge hands to the radio and
// puts into its answers. Tests that pass upper-case UUIDs still compare against these two.
const std::string kSvc = "0000ffe0-0000-1000-8000-00805f9b34fb";
const std::string kChr = "0000ffe1-0000-1000-8000-00805f9b34fb";
// The addresses sort A, B, C, which the device list test relies on for devices of equal strength.
// They contain hex letters so that a lower-case spelling of the same address is a different
// string.
const std::string kA = "0A:00:00:00:00:0A", kB = "0B:00:00:00:00:0B", kC = "0C:00:00:00:00:0C";

// Time that moves only when the test says; timers fire as it passes them.
class FakeClock : public Clock {
 public:
  base::Time Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // The wait ends when the clock passes `d` or when `ctx` ends, since the timer is a child of
  // `ctx`. The answer looks at `ctx` itself, so if both have happened by then it is false.
  bool Sleep(const base::Ctx& ctx, Duration d) override {
    auto timer = After(ctx, d);
    timer->Wait();
    return !ctx->Done();
  }
  base::Ctx After(const base::Ctx& parent, Duration d) override {
    auto ctx = base::Context::WithCancel(parent);
    // A wait of zero or less is over before it is returned, since only Advance fires timers and it
    // might not be called again. The entry still goes into the list, but Armed skips it as done
    // and the next Advance drops it.
    if (d <= Duration(0)) ctx->Cancel(base::ErrDeadlineExceeded);
    std::lock_guard lock(mu_);
    // The due time is worked out under the same lock that Advance holds while it moves the time. A
    // timer is therefore either seen by an Advance or measured from the time after it.
    timers_.push_back({now_.Add(d), d, ctx});
    return ctx;
  }
  // One call fires a timer once, however far it jumps: a 250 ms ticker moved on by 3 s wakes a
  // single time and must arm itself again. Tests therefore wait for the timer to be armed before
  // they advance, as one armed later counts from the new time.
  void Advance(Duration d) {
    std::vector<base::Ctx> due;
    {
      std::lock_guard lock(mu_);
      now_ = now_.Add(d);
      std::erase_if(timers_, [&](const Timer& t) {
        // A timer due exactly now fires, so advancing by 25 s ends a 25 s wait.
        if (t.when > now_) return false;
        if (auto ctx = t.ctx.lock()) due.push_back(ctx);
        return true;
      });
    }
    // The contexts are cancelled after the lock is released, so that whatever they wake can call
    // Now or After without meeting a lock held here.
    for (auto& ctx : due) ctx->Cancel(base::ErrDeadlineExceeded);
  }
  // How many timers of length `d` wait: armed, not fired, not ended otherwise.
  size_t Armed(Duration d) {
    std::lock_guard lock(mu_);
    // Timers are matched by the length they were asked for, not by what is left of it. This is how
    // tests see that another thread has reached its wait: Armed(25s) == 1 means that one such wait
    // has begun and has not ended.
    return std::count_if(timers_.begin(), timers_.end(), [&](const Timer& t) {
      auto ctx = t.ctx.lock();
      return t.length == d && ctx && !ctx->Done();
    });
  }

 private:
  struct Timer {
    base::Time when;
    Duration length;
    // Weak, so that the clock does not keep alive the context of a waiter that has left. Once its
    // last owner lets go, Armed no longer counts it and a later Advance discards the entry.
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
    // The count goes up even when the gate is open, but nobody sees that: the wait then returns
    // without giving up the lock, and the count is back down before Waiting can read it. From
    // outside, only threads that are really held are counted.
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
// call it gets: "enable", "probe", "scan", "connect <id>", "close <id>",
// "read <service> <char>", "write <service> <char> <bytes>",
// "subscribe <service> <char>".
class FakeRadio : public Radio {
 public:
  // Knobs; set them before the request they concern.
  std::optional<base::Error> enableErr;
  std::optional<base::Error> probeErr;
  // This set is apart from the bridge's own device list. A device may be advertised and listed yet
  // refused by Connect, until the test adds its address here.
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
  base::Result<> Probe() override {
    log("probe");
    return probeErr ? base::Result<>(base::Fail(*probeErr)) : base::Result<>();
  }

  base::Result<> Scan(const base::Ctx& ctx, std::function<void(const Advert&)> onAdvert) override {
    log("scan");
    // A child context gives the scan two ways to end: the bridge cancels `ctx`, or EndScan cancels
    // only the child. Checking `ctx` afterwards tells the two apart.
    auto ended = base::Context::WithCancel(ctx);
    {
      std::lock_guard lock(mu_);
      onAdvert_ = std::move(onAdvert);
      // The callback and the context are set under one lock, so once Scanning answers true,
      // Advertise finds a callback to call.
      scan_ = ended;
    }
    ended->Wait();
    // Only a scan stopped by the bridge passes the gate; one ended by EndScan returns directly.
    // While it is held here `scan_` is still set, so Scanning stays true, like a radio that is
    // slow to stop. The lock must not be held at this point, or Scanning and log would block as
    // well.
    if (ctx->Done()) scanStops.Pass();
    std::lock_guard lock(mu_);
    onAdvert_ = nullptr;
    scan_ = nullptr;
    // The error is returned after a requested stop too. It is for the bridge to tell that case
    // from a scan that failed by itself.
    return scanErr ? base::Result<>(base::Fail(*scanErr)) : base::Result<>();
  }

  base::Result<std::unique_ptr<Peripheral>> Connect(const base::Ctx& ctx, const std::string& id,
                                                    std::function<void()> onLost) override {
    log("connect " + id);
    // The knobs are tried in this order: a hang first, then `connectErr`, then the known
    // addresses. With `connectErr` set, the address therefore need not be in `heard` for the test
    // to get that error.
    if (connectHangs) {
      ctx->Wait();
      return base::Fail("connection timed out");
    }
    if (connectErr) return base::Fail(*connectErr);
    if (!heard.contains(id)) return base::Fail(ErrUnknownDevice);
    std::lock_guard lock(mu_);
    onLost_ = std::move(onLost);
    // Subscriptions belong to one link. Without this, Notify could reach a callback left over from
    // the connection before.
    subscribed_.clear();
    // Link here is the nested Peripheral class below, which hides the bridge's struct of the same
    // name inside this class.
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
      // The callback is copied and then called without the lock, so the bridge may call back into
      // the radio from it, and a scan that ends meanwhile does not destroy the function being run.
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
      // The key is the exact text the bridge passed to Subscribe. Since the defaults are lower
      // case, a subscription asked for in upper case is found here only if the bridge converted
      // it. The callback runs on the caller's thread and has finished when Notify returns, so
      // tests can ask for the event at once.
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
      // Taking the callback out makes a link report its loss at most once; a second DropLink
      // without a new connection fails the assertion. It is called after the lock is released,
      // because the bridge may answer by closing the peripheral, which takes the same lock.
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
      // The entry is logged before the lock is taken, because log takes the same mutex and it is
      // not recursive.
      r_.log("close " + id_);
      std::lock_guard lock(r_.mu_);
      // After a close the link can no longer be reported as lost, and its characteristics no
      // longer notify.
      r_.onLost_ = nullptr;
      r_.subscribed_.clear();
      return {};
    }
    int MTU() override { return 247; }
    base::Result<std::string> Read(const std::string& service, const std::string& ch) override {
      Op op(r_, "read " + service + " " + ch);
      if (r_.readErr) return base::Fail(*r_.readErr);
      // The length is given explicitly and the last byte is not text, so the value shows that
      // bytes pass through unchanged. In base64 the three bytes 01 02 ff read "AQL/".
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
      // The operation counts as running from before the gate until the return. A write held at the
      // gate is thus still in flight, and any other operation that starts meanwhile is noted as an
      // overlap.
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
        // The increment and the test are one atomic step, so of two operations that start together
        // one is sure to see a count of 2. The flag is never cleared, and a test can check it once
        // at the end.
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

  // Guards the log, the scan's state, the link-lost callback and the subscriptions. The knobs are
  // not under its protection, which is why a test sets them before the request that reads them.
  std::mutex mu_;
  std::vector<std::string> log_;
  std::function<void(const Advert&)> onAdvert_;
  base::Ctx scan_;
  std::function<void()> onLost_;
  std::map<std::string, std::function<void(std::string_view)>> subscribed_;
  std::atomic<int> inFlight_{0};
  std::atomic<bool> overlapped_{false};
};

// Each test gets a fresh bridge over a FakeRadio and a FakeClock, and sees its answers as JSON
// through the short helpers below. The bridge owns the radio; `radio_` only points at it, so it is
// good until the next reset and null when the bridge was made without one. Calls that block go on
// another thread through std::async and are collected with await, while the test's own thread
// steps the clock and opens the gates.
class BridgeTest : public testing::Test {
 public:  // the case tables' steps take the fixture
  BridgeTest() { reset(true); }
  ~BridgeTest() override {
    // The gates must open before the bridge goes: its destructor closes it and waits for the scan
    // to end, which a scan held at a closed gate would never do.
    release();
    bridge_.reset();
  }

  void reset(bool withRadio) {
    // The old bridge is destroyed first, while its radio and clock are still in place. The new one
    // starts with nothing remembered: no enable error, no devices, and connection numbers from 1
    // again.
    bridge_.reset();
    auto radio = withRadio ? std::make_unique<FakeRadio>() : nullptr;
    radio_ = radio.get();
    clock_ = std::make_shared<FakeClock>();
    bridge_ = std::make_unique<Bridge>(std::move(radio), clock_);
  }

  // An operation's result as the API shows it: the value's JSON form, {"ok":
  // true} for an operation without one, or the refusal.
  template <class T>
  static Json answer(const base::Result<T>& r) {
    if (!r) return refusal(r.error().code(), r.error().message());
    // The choice is made at compile time because a result without a value has nothing to turn into
    // JSON, so the other branch would not compile for it.
    if constexpr (std::is_void_v<T>) {
      return {{"ok", true}};
    } else {
      return Json(*r);
    }
  }
  Json state() { return Json(bridge_->GetState()); }
  Json devices() { return Json(bridge_->Devices()); }
  // The default length of 0 is raised by the bridge to its minimum, so a plain scan() runs for 3
  // s.
  Json scan(Duration length = 0s) { return answer(bridge_->Scan(length)); }
  Json link(const std::string& id, base::Ctx ctx = base::Context::Background()) {
    return answer(bridge_->Connect(ctx, id));
  }
  Json read(int64_t conn, const std::string& service = kSvc, const std::string& ch = kChr) {
    auto data = bridge_->Read(conn, service, ch);
    // The bytes are encoded here because a JSON string holds text and the value may be any bytes.
    // Only a failure goes through answer.
    return data ? Json({{"data", base::EncodeBase64(*data)}}) : answer(data);
  }
  Json subscribe(int64_t conn, const std::string& service = kSvc, const std::string& ch = kChr) {
    return answer(bridge_->Subscribe(conn, service, ch));
  }
  Json write(int64_t conn, const std::vector<std::string>& items) {
    return answer(bridge_->Write(conn, kSvc, kChr, items));
  }
  Json events(int64_t conn, int64_t after = 0, Duration wait = 0s, base::Ctx ctx = base::Context::Background()) {
    return answer(bridge_->Events(ctx, conn, after, wait));
  }

  // A long poll on a thread of its own.
  std::future<Json> poll(int64_t conn, int64_t after, Duration wait, base::Ctx ctx = base::Context::Background()) {
    // The launch policy matters: without it the call could be put off until the future is read,
    // and a test that waits for the poll's timer to be armed would wait in vain. Arguments are
    // copied into the thread, so the caller's may go out of scope.
    return std::async(std::launch::async, [=, this] { return events(conn, after, wait, ctx); });
  }
  // The answer of a request on another thread. One that does not come is
  // a failure; then everything that holds it is let go, so the test ends.
  Json await(std::future<Json>& f) {
    if (f.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      release();
    }
    // This still blocks until the request has answered. After a timeout it relies on release
    // having freed whatever the request was waiting for.
    return f.get();
  }
  void release() {
    if (radio_) {
      radio_->scanStops.Open();
      radio_->writes.Open();
    }
    // A day is longer than any wait or scan the bridge allows, so every timer armed at this moment
    // fires. The gates are opened first, so that a thread held there can go on as well.
    clock_->Advance(24h);
  }

  // Connects to `id` (which the radio then knows) and answers the number.
  int64_t connect(const std::string& id) {
    radio_->heard.insert(id);
    Json c = link(id);
    EXPECT_TRUE(c.contains("conn")) << c;
    return c.value("conn", int64_t{0});
  }
  int64_t connectSubscribed(const std::string& id) {
    int64_t conn = connect(id);
    EXPECT_EQ(subscribe(conn), Json({{"ok", true}}));
    return conn;
  }

  bool scanning() { return state().value("scanning", false); }
  // Lets the scan's ticker look at the clock `d` later, and waits until it has.
  void tick(Duration d) {
    clock_->Advance(d);
    // Advance has already removed the fired timer when it returns, so a count of 1 can only be the
    // ticker armed anew, which means it has looked at the clock and gone back to waiting. The
    // other way out is a scan that ended on this look. The ticker must be armed before tick is
    // called.
    EXPECT_TRUE(support::WaitFor([&] { return clock_->Armed(250ms) == 1 || !scanning(); }));
  }

  static Json refusal(std::string_view code, std::string_view message) { return {{"code", code}, {"error", message}}; }
  static Json event(int64_t seq, const std::string& data) {
    return {{"seq", seq},
            {"service", kSvc},
            {"char", kChr},
            {"data", data.empty() ? Json(nullptr) : Json(base::EncodeBase64(data))}};
  }
  static Json batch(std::vector<Json> list, bool connected) {
    return {{"events", list.empty() ? Json::array() : Json(list)}, {"connected", connected}};
  }

  FakeRadio* radio_ = nullptr;
  std::shared_ptr<FakeClock> clock_;
  std::unique_ptr<Bridge> bridge_;
};

// Every failure code, with the message that goes with it.
TEST_F(BridgeTest, FailureCodes) {
  struct Case {
    // `act` sets the knobs, makes the requests and returns the last answer, which is compared with
    // `want`. It takes the fixture as an argument, as the table is built before the case's own
    // reset.
    std::string name;
    std::function<Json(BridgeTest&)> act;
    Json want;
  } cases[] = {
      {"no radio",
       [](BridgeTest& t) {
         t.reset(false);
         EXPECT_EQ(t.state(), Json({{"supported", false}, {"ready", false}, {"scanning", false}}));
         EXPECT_EQ(t.link(kA), refusal("ble_unavailable", "bluetooth is not supported in this build"));
         return t.scan();
       },
       refusal("ble_unavailable", "bluetooth is not supported in this build")},
      {"radio cannot be enabled",
       [](BridgeTest& t) {
         t.radio_->enableErr = base::Error("adapter is off");
         return t.link(kA);
       },
       refusal("ble_unavailable", "adapter is off")},
      {"address no scan has heard", [](BridgeTest& t) { return t.link(kA); },
       refusal("ble_not_found", "device not found; scan again")},
      {"address in another case",
       [](BridgeTest& t) {
         t.radio_->heard.insert(kA);
         return t.link("0a:00:00:00:00:0a");
       },
       refusal("ble_not_found", "device not found; scan again")},
      {"unknown device under another error",
       [](BridgeTest& t) {
         // The bridge has to recognise the error under its wrapping, not by comparing the message:
         // the code becomes "ble_not_found" while the text keeps the "bluez: " in front.
         t.radio_->connectErr = base::Error::Wrap(ErrUnknownDevice, "bluez");
         return t.link(kA);
       },
       refusal("ble_not_found", "bluez: device not found; scan again")},
      {"connect fails",
       [](BridgeTest& t) {
         t.radio_->connectErr = base::Error("discover services: le-connection-abort-by-local");
         return t.link(kA);
       },
       refusal("ble_connect", "discover services: le-connection-abort-by-local")},
      {"read on a number never given",
       [](BridgeTest& t) {
         // The first connection of a fresh bridge is number 1, so 7 was never given.
         t.connect(kA);
         return t.read(7);
       },
       refusal("ble_disconnected", "bluetooth disconnected")},
      {"subscribe after the link dropped",
       [](BridgeTest& t) {
         int64_t conn = t.connect(kA);
         t.radio_->DropLink();
         return t.subscribe(conn);
       },
       refusal("ble_disconnected", "bluetooth disconnected")},
      {"read fails on a live link",
       [](BridgeTest& t) {
         int64_t conn = t.connect(kA);
         t.radio_->readErr = base::Error("characteristic 0000ffe9-0000-1000-8000-00805f9b34fb not found");
         return t.read(conn);
       },
       refusal("ble_gatt", "characteristic 0000ffe9-0000-1000-8000-00805f9b34fb not found")},
      {"a coded radio error keeps its code",
       [](BridgeTest& t) {
         int64_t conn = t.connect(kA);
         // An error that already has a code keeps it; the case before shows a plain error getting
         // "ble_gatt" from the bridge.
         t.radio_->readErr = base::Error::Coded("ble_disconnected", "link lost during the read");
         return t.read(conn);
       },
       refusal("ble_disconnected", "link lost during the read")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs a new bridge, as an enable error left by one case would be answered again
    // to the next within 3 s.
    reset(true);
    EXPECT_EQ(c.act(*this), c.want);
  }
}

TEST_F(BridgeTest, EnableFailureIsRememberedForThreeSeconds) {
  EXPECT_EQ(state(), Json({{"supported", true}, {"ready", false}, {"scanning", false}}));
  EXPECT_EQ(devices(), Json({{"scanning", false}, {"devices", Json::array()}}));
  EXPECT_EQ(radio_->Count("enable"), 0) << "state and devices never turn the radio on";

  radio_->enableErr = base::Error("org.bluez.Error.NotReady");
  const Json refused = refusal("ble_unavailable", "org.bluez.Error.NotReady");
  EXPECT_EQ(scan(), refused);
  EXPECT_EQ(state(),
            Json({{"supported", true}, {"ready", false}, {"scanning", false}, {"error", "org.bluez.Error.NotReady"}}));
  clock_->Advance(2999ms);
  // With the knob cleared the radio would now succeed, so the refusals that follow can only come
  // from the bridge's memory.
  radio_->enableErr.reset();
  EXPECT_EQ(scan(), refused) << "within 3 s the same error, without the radio";
  EXPECT_EQ(link(kA), refused);
  EXPECT_EQ(radio_->Count("enable"), 1);

  // This makes exactly 3000 ms since the failure, and the radio is asked again at that point, not
  // only after it.
  clock_->Advance(1ms);
  EXPECT_EQ(scan(), Json({{"ok", true}}));
  EXPECT_EQ(radio_->Count("enable"), 2);
  EXPECT_EQ(state(), Json({{"supported", true}, {"ready", true}, {"scanning", true}}));
  EXPECT_EQ(scan(), Json({{"ok", true}}));
  EXPECT_EQ(radio_->Count("enable"), 2) << "once enabled, never again";
}

// The state tells whether the radio could be used before anything turns it
// on: a radio that cannot shows why, as its enable would.
TEST_F(BridgeTest, StateProbesWithoutTurningTheRadioOn) {
  radio_->probeErr = base::Error("cannot reach the D-Bus system bus");
  const Json broken = {
      {"supported", true}, {"ready", false}, {"scanning", false}, {"error", "cannot reach the D-Bus system bus"}};
  EXPECT_EQ(state(), broken);
  // The probe's failure counts as an enable failure here: the scan is refused without the radio
  // being asked, which the count of 0 enables further down confirms.
  EXPECT_EQ(scan(), refusal("ble_unavailable", "cannot reach the D-Bus system bus"))
      << "a scan within 3 s meets the same error";
  clock_->Advance(2999ms);
  EXPECT_EQ(state(), broken);
  EXPECT_EQ(radio_->Count("probe"), 1) << "asked again only after 3 s";

  clock_->Advance(1ms);
  radio_->probeErr.reset();
  // A good probe clears the error but leaves "ready" false, since only turning the radio on makes
  // it ready.
  const Json usable = {{"supported", true}, {"ready", false}, {"scanning", false}};
  EXPECT_EQ(state(), usable);
  EXPECT_EQ(state(), usable);
  EXPECT_EQ(radio_->Count("probe"), 2) << "a good answer holds for 3 s too";
  EXPECT_EQ(radio_->Count("enable"), 0);

  ASSERT_EQ(scan(), Json({{"ok", true}}));
  // Ten seconds is well past the 3 s a probe holds for, so a bridge that still probed would do so
  // on the next state.
  clock_->Advance(10s);
  EXPECT_EQ(state()["ready"], true);
  EXPECT_EQ(radio_->Count("probe"), 2) << "an enabled radio is not probed";
}

TEST_F(BridgeTest, ScanLengthAndItsDeadline) {
  struct Case {
    Duration asked, length;
  } cases[] = {
      {0s, 3s}, {-4s, 3s}, {2500ms, 3s}, {10500ms, 10500ms}, {600s, 60s}, {Duration::max(), 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked.count());
    ASSERT_EQ(scan(c.asked), Json({{"ok", true}}));
    ASSERT_TRUE(support::WaitFor([&] { return radio_->Scanning() && clock_->Armed(250ms) == 1; }));
    // For a length of 3 s the ticker looks at exactly 3 s and lets the scan go on, because the
    // deadline has been reached but not passed. The look at 3.25 s stops it.
    tick(c.length);
    EXPECT_TRUE(scanning()) << "still scanning when the time is just up";
    clock_->Advance(250ms);
    EXPECT_TRUE(support::WaitFor([&] { return !scanning(); })) << "stopped at the next tick";
    // No wait is needed here: the bridge reports the scan as over only once the radio's Scan has
    // returned.
    EXPECT_FALSE(radio_->Scanning());
  }
  EXPECT_EQ(radio_->Count("scan"), static_cast<int>(std::size(cases)));
}

TEST_F(BridgeTest, ScanAgainMovesTheDeadline) {
  ASSERT_EQ(scan(60s), Json({{"ok", true}}));
  ASSERT_TRUE(support::WaitFor([&] { return clock_->Armed(250ms) == 1; }));
  tick(1s);
  // Asked at 1 s, this moves the deadline from 60 s to 4 s. The tick to 4 s leaves the scan
  // running, and the one at 4.25 s ends it.
  ASSERT_EQ(scan(3s), Json({{"ok", true}}));
  tick(3s);
  EXPECT_TRUE(scanning());
  clock_->Advance(250ms);
  EXPECT_TRUE(support::WaitFor([&] { return !scanning(); })) << "a 3 s scan ends the 60 s one 3 s later";
  EXPECT_EQ(radio_->Count("scan"), 1) << "the running scan went on";

  ASSERT_EQ(scan(3s), Json({{"ok", true}}));
  ASSERT_TRUE(support::WaitFor([&] { return clock_->Armed(250ms) == 1; }));
  ASSERT_EQ(scan(60s), Json({{"ok", true}}));
  // Ten seconds is past the first deadline of 3 s but not past the new one of 60 s.
  tick(10s);
  EXPECT_TRUE(scanning()) << "and a longer one keeps it going";
}

TEST_F(BridgeTest, ScanEndsAndScanErrors) {
  // The radio ends the scan with an error: it shows until the next scan request.
  radio_->scanErr = base::Error("org.bluez.Error.InProgress");
  ASSERT_EQ(scan(), Json({{"ok", true}}));
  ASSERT_TRUE(support::WaitFor([&] { return radio_->Scanning(); }));
  radio_->EndScan();
  ASSERT_TRUE(support::WaitFor([&] { return !scanning(); }));
  EXPECT_EQ(state().value("scanError", ""), "org.bluez.Error.InProgress");
  radio_->scanErr.reset();
  ASSERT_EQ(scan(), Json({{"ok", true}}));
  // The request itself clears the old error, before the new scan has shown how it ends.
  EXPECT_FALSE(state().contains("scanError"));

  // Stopped on request: "scanning" until the radio has really stopped, and
  // what the radio says on the way out is no scan error.
  ASSERT_TRUE(support::WaitFor([&] { return radio_->Scanning(); }));
  radio_->scanErr = base::Error("stopped");
  radio_->scanStops.Close();
  // StopScan returns without waiting for the radio. The gate is closed and only this thread will
  // open it, so a call that waited would never come back.
  bridge_->StopScan();
  ASSERT_TRUE(support::WaitFor([&] { return radio_->scanStops.Waiting() == 1; }));
  EXPECT_TRUE(scanning());
  radio_->scanStops.Open();
  ASSERT_TRUE(support::WaitFor([&] { return !scanning(); }));
  EXPECT_FALSE(state().contains("scanError"));
  bridge_->StopScan();  // with no scan running too
  EXPECT_FALSE(scanning());
}

TEST_F(BridgeTest, ConnectStopsTheScan) {
  ASSERT_EQ(scan(60s), Json({{"ok", true}}));
  ASSERT_TRUE(support::WaitFor([&] { return radio_->Scanning(); }));
  // The gate keeps the old scan from ending, so the connect has to run on its own thread while
  // this one watches the scan being stopped and then lets it go.
  radio_->scanStops.Close();
  radio_->heard.insert(kA);
  auto connected = std::async(std::launch::async, [&] { return link(kA); });
  EXPECT_TRUE(support::WaitFor([&] { return radio_->scanStops.Waiting() == 1; }));
  EXPECT_TRUE(scanning()) << "until the radio has stopped";
  radio_->scanStops.Open();
  EXPECT_EQ(await(connected).value("conn", 0), 1);
  EXPECT_TRUE(support::WaitFor([&] { return !scanning(); }));
}

TEST_F(BridgeTest, DeviceList) {
  ASSERT_EQ(scan(60s), Json({{"ok", true}}));
  ASSERT_TRUE(support::WaitFor([&] { return radio_->Scanning(); }));
  const std::string svc2 = "0000FFF0-0000-1000-8000-00805F9B34FB";
  radio_->Advertise({kB, "", -70, {}});
  radio_->Advertise({kC, "Card", -40, {kSvc}});
  radio_->Advertise({kA, "Installer", -40, {kSvc}});
  // An advert without an address is dropped. At -10 it would otherwise head the list.
  radio_->Advertise({"", "Nameless", -10, {}});
  clock_->Advance(5s);
  // Services add up over adverts: the new UUID is put in lower case and joins the one already
  // known, which is not listed twice. The name and the strength of -40 survive the empty values.
  radio_->Advertise({kA, "", 0, {svc2, kSvc}});  // no name, no strength: both kept

  auto entry = [](const std::string& id, const std::string& name, int rssi, std::vector<std::string> services) {
    return Json(
        {{"id", id}, {"name", name}, {"rssi", rssi}, {"services", services.empty() ? Json::array() : Json(services)}});
  };
  const Json a = entry(kA, "Installer", -40, {kSvc, "0000fff0-0000-1000-8000-00805f9b34fb"});
  const Json b = entry(kB, "", -70, {});
  const Json c = entry(kC, "Card", -40, {kSvc});
  EXPECT_EQ(devices(), Json({{"scanning", true}, {"devices", {a, c, b}}}))
      << "strongest first, equal strength by address";

  clock_->Advance(7s);  // B and C last heard exactly 12 s ago
  EXPECT_EQ(devices()["devices"], Json({a, c, b}));
  // B and C were last heard at 0 s and are kept at exactly 12 s, then dropped a nanosecond later.
  // A was heard again at 5 s and stays.
  clock_->Advance(1ns);
  EXPECT_EQ(devices()["devices"], Json({a}));
  radio_->Advertise({kB, "", -80, {}});
  EXPECT_EQ(devices()["devices"], Json({a, entry(kB, "", -80, {})})) << "back once heard again";

  radio_->Advertise({kB, "Later", 0, {}});
  EXPECT_EQ(link(kB), refusal("ble_not_found", "device not found; scan again"))
      << "listing is not knowing: the radio decides";
  radio_->heard.insert(kB);
  const Json linked = link(kB);
  EXPECT_EQ(linked["name"], "Later") << "the name comes from the list";
  EXPECT_EQ(devices()["devices"].size(), 2u) << "the list outlives the scan";

  clock_->Advance(13s);
  EXPECT_EQ(devices()["devices"], Json({entry(kB, "Later", -80, {})}))
      << "a linked device, silent while the link lasts, stays as last heard";
  // B was last heard 13 s ago, so only the link kept it listed and it goes as soon as the link
  // does.
  bridge_->Disconnect(linked["conn"]);
  EXPECT_EQ(devices()["devices"], Json::array()) << "unlinked and unheard, it leaves";
}

TEST_F(BridgeTest, OneConnectionAtATime) {
  radio_->services = {};
  radio_->heard.insert(kA);
  EXPECT_EQ(link(kA), Json({{"conn", 1}, {"name", ""}, {"mtu", 247}, {"services", Json::array()}}));
  radio_->services = {kSvc};
  radio_->heard.insert(kB);
  EXPECT_EQ(link(kB), Json({{"conn", 2}, {"name", ""}, {"mtu", 247}, {"services", {kSvc}}}));
  EXPECT_THAT(radio_->Log(), testing::ElementsAre("enable", "connect " + kA, "close " + kA, "connect " + kB))
      << "the old link is closed before the new connect";
  EXPECT_EQ(read(1), refusal("ble_disconnected", "bluetooth disconnected"));
  // The clock is not stepped here, so a bridge that waited the 25 s would hang the test.
  EXPECT_EQ(events(1, 0, 25s), batch({}, false)) << "at once";

  bridge_->Disconnect(1);
  EXPECT_EQ(read(2), Json({{"data", base::EncodeBase64("\x01\x02\xff")}}))
      << "a stale number leaves the current link alone";
  bridge_->Disconnect(0);
  EXPECT_EQ(radio_->Count("close " + kB), 1);
  EXPECT_EQ(read(2), refusal("ble_disconnected", "bluetooth disconnected"));
  bridge_->Disconnect(2);  // nothing left to close
  EXPECT_EQ(radio_->Count("close " + kB), 1);

  radio_->connectErr = base::Error("le-connection-abort-by-local");
  EXPECT_EQ(link(kA)["code"], "ble_connect");
  radio_->connectErr.reset();
  // The failed attempt just before used up number 3, so this connection gets 4.
  EXPECT_EQ(link(kA)["conn"], 4) << "numbers are never given twice";
}

TEST_F(BridgeTest, ConnectGivesUpAfter25Seconds) {
  radio_->connectHangs = true;
  auto connected = std::async(std::launch::async, [&] { return link(kA); });
  // The timer has to be armed before the clock moves: one made after the step would be due 25 s
  // later, and the connect would stay hung.
  EXPECT_TRUE(support::WaitFor([&] { return clock_->Armed(25s) == 1; }));
  clock_->Advance(25s);
  EXPECT_EQ(await(connected), refusal("ble_connect", "connection timed out"));
  EXPECT_EQ(events(1), batch({}, false)) << "a failed connect leaves no connection";

  // The request going away ends the attempt as well.
  auto request = base::Context::WithCancel(base::Context::Background());
  connected = std::async(std::launch::async, [&] { return link(kA, request); });
  EXPECT_TRUE(support::WaitFor([&] { return clock_->Armed(25s) == 1; }));
  request->Cancel();
  EXPECT_EQ(await(connected)["code"], "ble_connect");
}

TEST_F(BridgeTest, GattOperations) {
  radio_->heard.insert(kA);
  const int64_t conn = link(kA)["conn"];
  const std::string upperSvc = "0000FFE0-0000-1000-8000-00805F9B34FB",
                    upperChr = "0000FFE1-0000-1000-8000-00805F9B34FB";
  EXPECT_EQ(subscribe(conn, upperSvc, upperChr), Json({{"ok", true}}));
  EXPECT_EQ(read(conn, upperSvc, upperChr), Json({{"data", "AQL/"}}));
  radio_->Notify("hi");
  radio_->Notify("");
  EXPECT_EQ(events(conn), batch({event(1, "hi"), event(2, "")}, true))
      << "lower-case UUIDs, and null for an empty notification";

  const std::vector<std::string> items = {"one", "two", "three"};
  EXPECT_EQ(write(conn, items), Json({{"ok", true}}));
  // The log compared at the end has no write between the first batch and the failing one, so an
  // empty batch does not reach the radio.
  EXPECT_EQ(write(conn, {}), Json({{"ok", true}})) << "an empty batch writes nothing";
  radio_->failWrite = "two";
  // The refusal of "two" ends the batch, and "three" is never sent.
  EXPECT_EQ(write(conn, items), refusal("ble_gatt", "write refused"));
  radio_->failWrite.clear();
  EXPECT_EQ(write(conn, items), Json({{"ok", true}})) << "a failed write leaves the link usable";

  const std::string w = "write " + kSvc + " " + kChr + " ";
  EXPECT_THAT(radio_->Log(),
              testing::ElementsAre("enable", "connect " + kA, "subscribe " + kSvc + " " + kChr,
                                   "read " + kSvc + " " + kChr, w + "one", w + "two", w + "three",  // the batch
                                   w + "one", w + "two",                                            // stopped at two
                                   w + "one", w + "two", w + "three"));
}

// A write batch holds the link: another request's operation waits for the
// whole batch, and a connect that replaces the link waits too, while the
// routes that do not touch the link answer meanwhile.
TEST_F(BridgeTest, WriteBatchHoldsTheLink) {
  const int64_t conn = connectSubscribed(kA);
  radio_->writes.Close();
  auto batch = std::async(std::launch::async, [&] { return write(conn, {"one", "two"}); });
  // The first write is now held at the gate with the link's lock taken, so the read and the
  // connect started next have to queue behind the batch.
  EXPECT_TRUE(support::WaitFor([&] { return radio_->writes.Waiting() == 1; }));
  auto reading = std::async(std::launch::async, [&] { return read(conn); });
  radio_->heard.insert(kB);
  auto replace = std::async(std::launch::async, [&] { return link(kB); });
  // Nothing shows when the others have reached the link's lock; give them the chance.
  std::this_thread::sleep_for(50ms);
  // These three run on the test's own thread while the gate is closed. If one of them needed the
  // link's lock it would never return, as only this thread opens the gate.
  EXPECT_EQ(state()["ready"], true);
  EXPECT_EQ(devices()["scanning"], false);
  EXPECT_EQ(events(conn)["events"], Json::array());
  radio_->writes.Open();

  EXPECT_EQ(await(batch), Json({{"ok", true}}));
  EXPECT_EQ(await(replace)["conn"], 2);
  // Which of the two gets the lock first after the batch is not fixed, so both outcomes are
  // accepted.
  Json readAnswer = await(reading);  // before the close (data) or after it (disconnected)
  EXPECT_TRUE(readAnswer.contains("data") || readAnswer["code"] == "ble_disconnected") << readAnswer;
  EXPECT_FALSE(radio_->Overlapped());
  auto log = radio_->Log();
  // Answers the position of the entry's first appearance, or the log's length when it is absent.
  auto at = [&](const std::string& entry) { return std::find(log.begin(), log.end(), entry) - log.begin(); };
  const std::string w = "write " + kSvc + " " + kChr + " ";
  EXPECT_EQ(at(w + "two"), at(w + "one") + 1) << "nothing between the items of one batch";
  EXPECT_LT(at(w + "two"), at("close " + kA));
}

TEST_F(BridgeTest, LongPollWaitsAndWakes) {
  const int64_t conn = connectSubscribed(kA);
  EXPECT_EQ(events(conn), batch({}, true)) << "wait 0 answers at once";
  EXPECT_EQ(clock_->Armed(0s), 0u);

  // Wait 100 is cut to 25 s, then answers empty.
  auto f = poll(conn, 0, 100s);
  EXPECT_TRUE(support::WaitFor([&] { return clock_->Armed(25s) == 1; }));
  clock_->Advance(25s);
  EXPECT_EQ(await(f), batch({}, true));

  // A notification wakes every poller.
  std::vector<std::future<Json>> pollers;
  // All three acknowledge nothing, so none of them takes the event from the others and each
  // answers with number 1.
  for (int i = 0; i < 3; i++) pollers.push_back(poll(conn, 0, 2500ms));
  EXPECT_TRUE(support::WaitFor([&] { return clock_->Armed(2500ms) == 3; }));
  radio_->Notify("x");
  for (auto& p : pollers) EXPECT_EQ(await(p), batch({event(1, "x")}, true));
  EXPECT_EQ(clock_->Armed(2500ms), 0u) << "their timers went with them";

  // A poll whose request ends returns without waiting for its time.
  auto request = base::Context::WithCancel(base::Context::Background());
  // Asking for events after 1 acknowledges the "x" from above and leaves the queue empty. With 0
  // the poll would answer at once and never arm its timer.
  f = poll(conn, 1, 20s, request);
  EXPECT_TRUE(support::WaitFor([&] { return clock_->Armed(20s) == 1; }));
  request->Cancel();
  await(f);

  // The link drops during a poll: it answers at once, not connected.
  f = poll(conn, 1, 20s);
  EXPECT_TRUE(support::WaitFor([&] { return clock_->Armed(20s) == 1; }));
  radio_->DropLink();
  EXPECT_EQ(await(f), batch({}, false));
  EXPECT_EQ(events(conn, 0, 20s), batch({}, false)) << "and so does every later one";
  bridge_->Disconnect(conn);  // a lost link is still the current one
  // Losing the link did not close it; the close comes from this Disconnect, and there is just one.
  EXPECT_EQ(radio_->Count("close " + kA), 1);
}

TEST_F(BridgeTest, QueueAcknowledgementAndLimit) {
  const int64_t conn = connectSubscribed(kA);
  for (int i = 1; i <= 8; i++) radio_->Notify(std::to_string(i));
  EXPECT_EQ(events(conn, 5)["events"].front()["seq"], 6);
  // Events 1 to 5 left the queue with the request before, so asking after 3 gives 6 to 8 and
  // cannot bring back 4 and 5.
  Json again = events(conn, 3);
  EXPECT_EQ(again, batch({event(6, "6"), event(7, "7"), event(8, "8")}, true))
      << "events up to 5 were acknowledged and left the queue";
  EXPECT_EQ(events(conn, 3), again) << "a lost answer is asked for again";

  // A lost link keeps what was queued.
  radio_->Notify("9");
  radio_->DropLink();
  // What was queued before the loss is still delivered, along with the news that the link is gone.
  EXPECT_EQ(events(conn, 8), batch({event(9, "9")}, false));

  const int64_t next = connectSubscribed(kB);
  // The queue holds 2000 events, so the 2001st pushes out number 1. The numbers are not moved up:
  // the list runs from 2 to 2001, and the gap at the start shows that something was lost.
  for (int i = 1; i <= 2001; i++) radio_->Notify(std::to_string(i));
  Json all = events(next);
  ASSERT_EQ(all["events"].size(), 2000u);
  EXPECT_EQ(all["events"].front(), event(2, "2")) << "the oldest went; numbers start again per connection";
  EXPECT_EQ(all["events"].back(), event(2001, "2001"));
}

TEST_F(BridgeTest, CloseStopsTheScanAndTheLink) {
  const int64_t conn = connectSubscribed(kA);
  ASSERT_EQ(scan(60s), Json({{"ok", true}}));
  ASSERT_TRUE(support::WaitFor([&] { return radio_->Scanning(); }));
  auto f = poll(conn, 0, 20s);
  EXPECT_TRUE(support::WaitFor([&] { return clock_->Armed(20s) == 1; }));
  bridge_->Close();
  // Checked without waiting, because Close must return only after the scan has ended.
  EXPECT_FALSE(radio_->Scanning()) << "the scan had ended when Close returned";
  EXPECT_EQ(state()["scanning"], false);
  EXPECT_EQ(radio_->Count("close " + kA), 1);
  // The poll is answered by the close itself: the clock has not moved, so its 20 s are not up.
  EXPECT_EQ(await(f), batch({}, false));
}

}  // namespace
}  // namespace ble
