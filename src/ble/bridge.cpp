#include "ble/bridge.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/codes.h"
#include "base/json.h"
#include "base/json_members.h"
#include "base/strings.h"
#include "desktop/api.h"

namespace ble {

namespace {

using namespace std::chrono_literals;
using desktop::Request;
using desktop::Response;
using Duration = std::chrono::nanoseconds;
namespace codes = base::codes;

constexpr std::string_view kPrefix = "/api/ble/";
constexpr Duration kEnableRetry = 3s;  // an enable failure is answered again, untried, for this long
constexpr Duration kMinScan = 3s;
constexpr Duration kMaxScan = 60s;
constexpr Duration kScanTick = 250ms;    // how often a scan looks at its deadline
constexpr Duration kDeviceExpiry = 12s;  // a device not heard for longer leaves the list
constexpr Duration kConnectLimit = 25s;
constexpr Duration kMaxWait = 25s;   // the longest long poll
constexpr size_t kMaxEvents = 2000;  // queued notifications per connection; the oldest go first

const base::Error ErrNoRadio = base::Error::Coded(codes::kBleUnavailable, "bluetooth is not supported in this build");
const base::Error ErrDisconnected = base::Error::Coded(codes::kBleDisconnected, "bluetooth disconnected");

class SystemTime : public Clock {
 public:
  base::Time Now() override { return base::Time::Now(); }
  // A plain timed wait: the many short long polls of a busy link leave
  // nothing behind in the process's deadline timer.
  bool Sleep(const base::Ctx& ctx, Duration d) override { return ctx->Sleep(d); }
  base::Ctx After(const base::Ctx& parent, Duration d) override { return base::Context::WithTimeout(parent, d); }
};

// The body of every POST; absent keys read as zero or empty.
struct Body {
  double Seconds = 0;
  std::string ID;
  int64_t Conn = 0;
  std::string Service;
  std::string Char;
  std::vector<std::string> Data;  // each standard Base64
  int64_t After = 0;
  double Wait = 0;
  static constexpr auto kMembers = std::tuple{
      base::Member("seconds", &Body::Seconds), base::Member("id", &Body::ID),     base::Member("conn", &Body::Conn),
      base::Member("service", &Body::Service), base::Member("char", &Body::Char), base::Member("data", &Body::Data),
      base::Member("after", &Body::After),     base::Member("wait", &Body::Wait)};
};

// `seconds` as a duration (the fraction of a nanosecond dropped) within [lo, hi].
Duration clampSeconds(double seconds, Duration lo, Duration hi) {
  const double ns = seconds * 1e9;
  if (!(ns > static_cast<double>(lo.count()))) return lo;
  if (ns >= static_cast<double>(hi.count())) return hi;
  return Duration(static_cast<int64_t>(ns));
}

// A signal that wakes every waiter at once: a context that a change cancels
// and replaces.
base::Ctx freshSignal() { return base::Context::WithCancel(base::Context::Background()); }

// Threads that outlive the request that started them, joined on the way out.
class Tasks {
 public:
  ~Tasks() { Wait(); }

  void Go(std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mu_);
    // Threads that have ended are joined here, so that a long session of
    // scans does not pile them up.
    for (auto it = running_.begin(); it != running_.end();) {
      if (*it->done) {
        it->thread.join();
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
    running_.push_back({std::thread([fn = std::move(fn), done] {
                          fn();
                          *done = true;
                        }),
                        done});
  }

  void Wait() {
    std::list<Task> all;
    {
      std::lock_guard lock(mu_);
      all.swap(running_);
    }
    for (auto& t : all) t.thread.join();
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> running_;
};

struct Event {
  int64_t seq = 0;
  std::string service, ch;
  std::string data;
};

// The one connection.
class Conn {
 public:
  Conn(int64_t id, std::string name, std::string device) : id(id), name(std::move(name)), device(std::move(device)) {}

  const int64_t id;               // the number the interface names it by
  const std::string name;         // the device's listed name at connect time
  const std::string device;       // the address connected to
  std::unique_ptr<Peripheral> p;  // set before the connection becomes current
  // One GATT operation or the close at a time, held across the radio call:
  // a write batch is never interleaved with another request's operation.
  std::mutex op;

  struct Taken {
    std::vector<Event> events;
    bool alive = false;
    base::Ctx wake;
  };

  bool Alive() {
    std::lock_guard lock(mu_);
    return alive_;
  }

  void Queue(const std::string& service, const std::string& ch, std::string_view bytes) {
    base::Ctx woken;
    {
      std::lock_guard lock(mu_);
      events_.push_back({++next_, service, ch, std::string(bytes)});
      if (events_.size() > kMaxEvents) events_.pop_front();
      woken = std::exchange(wake_, freshSignal());
    }
    woken->Cancel();
  }

  void MarkLost() {
    base::Ctx woken;
    {
      std::lock_guard lock(mu_);
      if (!alive_) return;
      alive_ = false;
      woken = std::exchange(wake_, freshSignal());
    }
    woken->Cancel();
  }

  // The events after `after`, in order; those up to it are acknowledged and
  // leave the queue. Unacknowledged ones stay, so a poll whose answer was
  // lost is simply asked again.
  Taken Take(int64_t after) {
    std::lock_guard lock(mu_);
    while (!events_.empty() && events_.front().seq <= after) events_.pop_front();
    return {{events_.begin(), events_.end()}, alive_, wake_};
  }

 private:
  std::mutex mu_;
  bool alive_ = true;
  std::deque<Event> events_;  // oldest first
  int64_t next_ = 0;          // the last sequence number given
  base::Ctx wake_ = freshSignal();
};

// Disconnects `c` once no operation runs on it, and wakes its pollers.
void closeConn(Conn& c) {
  {
    std::lock_guard hold(c.op);
    if (c.p) (void)c.p->Close();
  }
  c.MarkLost();
}

struct Seen {
  Advert advert;
  base::Time at;  // last heard
};

base::Json advertJSON(const Advert& a) {
  return {{"id", a.ID}, {"name", a.Name}, {"rssi", a.RSSI}, {"services", a.Services}};
}

Response eventsReply(const std::vector<Event>& events, bool connected) {
  base::Json list = base::Json::array();
  for (const Event& e : events) {
    list.push_back({{"seq", e.seq},
                    {"service", e.service},
                    {"char", e.ch},
                    {"data", e.data.empty() ? base::Json(nullptr) : base::Json(base::EncodeBase64(e.data))}});
  }
  return desktop::Reply(200, base::Json{{"events", std::move(list)}, {"connected", connected}});
}

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const auto clock = std::make_shared<SystemTime>();
  return clock;
}

class Bridge::Impl {
 public:
  Impl(std::unique_ptr<Radio> radio, std::shared_ptr<Clock> clock)
      : radio_(std::move(radio)), clock_(std::move(clock)) {}
  ~Impl() { Close(); }

  Response Serve(const Request& req);

  void Close() {
    stopScan();
    closeCurrent(0);
    tasks_.Wait();
  }

 private:
  using Route = Response (Impl::*)(const Request&, const Body&);

  Response state(const Request&, const Body&);
  Response devices(const Request&, const Body&);
  Response scan(const Request&, const Body&);
  Response scanStop(const Request&, const Body&);
  Response connect(const Request&, const Body&);
  Response close(const Request&, const Body&);
  Response read(const Request&, const Body&);
  Response write(const Request&, const Body&);
  Response subscribe(const Request&, const Body&);
  Response events(const Request&, const Body&);

  base::Result<> enable();
  void record(const Advert& a);
  void stopScan();
  void closeCurrent(int64_t id);
  std::shared_ptr<Conn> current(int64_t id);
  // Runs `op` on connection `id` under its operation lock, while its link lives.
  template <class T>
  base::Result<T> onLink(int64_t id, const std::function<base::Result<T>(const std::shared_ptr<Conn>&)>& op);

  const std::unique_ptr<Radio> radio_;  // null in a build without Bluetooth
  const std::shared_ptr<Clock> clock_;

  // Guards what follows; never held while the radio or a peripheral works,
  // nor while waiting for a connection's operation lock.
  std::mutex mu_;
  bool enabled_ = false;                  // the radio's Enable has succeeded once
  std::optional<base::Error> enableErr_;  // the last enable failure, until one succeeds
  base::Time triedAt_;                    // the last enable attempt
  std::map<std::string, Seen> devices_;   // by address
  base::Ctx scan_;                        // the running scan's; set until the radio has stopped
  base::Time scanUntil_;
  std::optional<base::Error> scanErr_;  // how the last scan ended by itself, until the next scan request
  std::shared_ptr<Conn> conn_;
  int64_t nextConn_ = 0;  // the last connection number given

  Tasks tasks_;  // last, so that its threads end before the members they use
};

Response Bridge::Impl::Serve(const Request& req) {
  static const std::map<std::pair<std::string_view, std::string_view>, Route> routes = {
      {{"GET", "state"}, &Impl::state},          {{"GET", "devices"}, &Impl::devices},
      {{"POST", "scan"}, &Impl::scan},           {{"POST", "scan/stop"}, &Impl::scanStop},
      {{"POST", "connect"}, &Impl::connect},     {{"POST", "close"}, &Impl::close},
      {{"POST", "read"}, &Impl::read},           {{"POST", "write"}, &Impl::write},
      {{"POST", "subscribe"}, &Impl::subscribe}, {{"POST", "events"}, &Impl::events},
  };
  if (req.method != "GET" && req.method != "POST") return desktop::TextResponse(405, "Method not allowed");
  const std::string_view path = req.path;
  auto it = path.starts_with(kPrefix) ? routes.find({req.method, path.substr(kPrefix.size())}) : routes.end();
  if (it == routes.end()) return desktop::TextResponse(404, "404 page not found");

  Body body;
  if (req.method == "POST") {
    if (req.body.size() > desktop::kMaxBody) return desktop::Refuse(codes::kRequest, desktop::ErrBodyTooLarge);
    auto decoded = desktop::DecodeBody<Body>(req.body);
    if (!decoded) return desktop::Refuse(codes::kRequest, decoded.error());
    body = std::move(*decoded);
    body.Service = base::ToLower(body.Service);
    body.Char = base::ToLower(body.Char);
  }
  return (this->*(it->second))(req, body);
}

Response Bridge::Impl::state(const Request&, const Body&) {
  base::Json doc;
  {
    std::lock_guard lock(mu_);
    doc["supported"] = radio_ != nullptr;
    doc["ready"] = enabled_;
    doc["scanning"] = scan_ != nullptr;
    if (enableErr_) doc["error"] = enableErr_->message();
    if (scanErr_) doc["scanError"] = scanErr_->message();
  }
  return desktop::Reply(200, doc);
}

Response Bridge::Impl::devices(const Request&, const Body&) {
  std::vector<Advert> list;
  bool scanning = false;
  std::shared_ptr<Conn> link;
  {
    std::lock_guard lock(mu_);
    link = conn_;
  }
  // A device does not advertise while it is linked to us; it stays listed as
  // it was last heard until the link ends.
  const std::string linked = link && link->Alive() ? link->device : "";
  {
    std::lock_guard lock(mu_);
    const base::Time now = clock_->Now();
    for (auto it = devices_.begin(); it != devices_.end();) {
      if (now.Sub(it->second.at) > kDeviceExpiry && it->first != linked) {
        it = devices_.erase(it);
      } else {
        list.push_back(it->second.advert);
        ++it;
      }
    }
    scanning = scan_ != nullptr;
  }
  std::sort(list.begin(), list.end(),
            [](const Advert& a, const Advert& b) { return a.RSSI != b.RSSI ? a.RSSI > b.RSSI : a.ID < b.ID; });
  base::Json out = base::Json::array();
  for (const Advert& a : list) out.push_back(advertJSON(a));
  return desktop::Reply(200, base::Json{{"scanning", scanning}, {"devices", std::move(out)}});
}

base::Result<> Bridge::Impl::enable() {
  if (!radio_) return base::Fail(ErrNoRadio);
  {
    std::lock_guard lock(mu_);
    if (enabled_) return {};
    if (enableErr_ && clock_->Now().Sub(triedAt_) < kEnableRetry) return base::Fail(*enableErr_);
  }
  auto enabled = radio_->Enable();
  std::lock_guard lock(mu_);
  triedAt_ = clock_->Now();
  if (!enabled) {
    enableErr_ = base::Error::Coded(codes::kBleUnavailable, enabled.error());
    return base::Fail(*enableErr_);
  }
  enabled_ = true;
  enableErr_.reset();
  return {};
}

Response Bridge::Impl::scan(const Request&, const Body& b) {
  if (auto r = enable(); !r) return desktop::Refuse(r.error());
  const Duration length = clampSeconds(b.Seconds, kMinScan, kMaxScan);
  base::Ctx ctx;
  {
    std::lock_guard lock(mu_);
    scanUntil_ = clock_->Now().Add(length);
    scanErr_.reset();
    // A scan that runs only has its deadline moved, later or earlier.
    if (!scan_) ctx = scan_ = base::Context::WithCancel(base::Context::Background());
  }
  if (!ctx) return desktop::Ok();

  tasks_.Go([this, ctx] {
    auto scanned = radio_->Scan(ctx, [this](const Advert& a) { record(a); });
    {
      std::lock_guard lock(mu_);
      if (!scanned && !ctx->Done()) scanErr_ = scanned.error();
      scan_ = nullptr;
    }
    ctx->Cancel();
  });
  tasks_.Go([this, ctx] {
    for (;;) {
      if (!clock_->Sleep(ctx, kScanTick)) return;
      bool over;
      {
        std::lock_guard lock(mu_);
        over = clock_->Now() > scanUntil_;
      }
      if (over) break;
    }
    ctx->Cancel();
  });
  return desktop::Ok();
}

void Bridge::Impl::record(const Advert& a) {
  if (a.ID.empty()) return;
  std::lock_guard lock(mu_);
  Seen& seen = devices_[a.ID];
  seen.advert.ID = a.ID;
  // What one advertisement leaves out (a name, a strength) is kept from earlier ones.
  if (!a.Name.empty()) seen.advert.Name = a.Name;
  if (a.RSSI != 0) seen.advert.RSSI = a.RSSI;
  for (const std::string& uuid : a.Services) {
    std::string lower = base::ToLower(uuid);
    auto& known = seen.advert.Services;
    if (std::find(known.begin(), known.end(), lower) == known.end()) known.push_back(std::move(lower));
  }
  seen.at = clock_->Now();
}

// The scan task clears scan_ once the radio has really stopped, so "scanning"
// stays true until then.
void Bridge::Impl::stopScan() {
  base::Ctx ctx;
  {
    std::lock_guard lock(mu_);
    ctx = scan_;
    scanUntil_ = base::Time();
  }
  if (ctx) ctx->Cancel();
}

Response Bridge::Impl::scanStop(const Request&, const Body&) {
  stopScan();
  return desktop::Ok();
}

Response Bridge::Impl::connect(const Request& req, const Body& b) {
  if (auto r = enable(); !r) return desktop::Refuse(r.error());
  stopScan();
  std::shared_ptr<Conn> old, conn;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(conn_, nullptr);
    auto listed = devices_.find(b.ID);
    conn = std::make_shared<Conn>(++nextConn_, listed == devices_.end() ? "" : listed->second.advert.Name, b.ID);
  }
  // A new connect always ends the old link first.
  if (old) closeConn(*old);

  auto p = radio_->Connect(clock_->After(req.ctx, kConnectLimit), b.ID, [weak = std::weak_ptr<Conn>(conn)] {
    if (auto c = weak.lock()) c->MarkLost();
  });
  if (!p) {
    return desktop::Refuse(p.error().Is(ErrUnknownDevice) ? codes::kBleNotFound : codes::kBleConnect, p.error());
  }
  conn->p = std::move(*p);
  const int mtu = conn->p->MTU();
  const std::vector<std::string> services = conn->p->Services();
  std::shared_ptr<Conn> replaced;
  {
    std::lock_guard lock(mu_);
    replaced = std::exchange(conn_, conn);
  }
  // Another connect that ran alongside this one finished first: there is
  // still only ever one link.
  if (replaced) closeConn(*replaced);
  return desktop::Reply(200, base::Json{{"conn", conn->id},
                                        {"name", conn->name},
                                        {"mtu", mtu},
                                        {"services", services.empty() ? base::Json::array() : base::Json(services)}});
}

std::shared_ptr<Conn> Bridge::Impl::current(int64_t id) {
  std::lock_guard lock(mu_);
  return conn_ && conn_->id == id ? conn_ : nullptr;
}

void Bridge::Impl::closeCurrent(int64_t id) {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    if (!conn_ || (id != 0 && id != conn_->id)) return;
    conn = std::exchange(conn_, nullptr);
  }
  closeConn(*conn);
}

Response Bridge::Impl::close(const Request&, const Body& b) {
  closeCurrent(b.Conn);
  return desktop::Ok();
}

template <class T>
base::Result<T> Bridge::Impl::onLink(int64_t id,
                                     const std::function<base::Result<T>(const std::shared_ptr<Conn>&)>& op) {
  auto conn = current(id);
  if (!conn) return base::Fail(ErrDisconnected);
  std::lock_guard hold(conn->op);
  if (!conn->Alive()) return base::Fail(ErrDisconnected);
  auto r = op(conn);
  if (!r && r.error().code().empty()) return base::Fail(base::Error::Coded(codes::kBleGatt, r.error()));
  return r;
}

Response Bridge::Impl::read(const Request&, const Body& b) {
  auto data =
      onLink<std::string>(b.Conn, [&](const std::shared_ptr<Conn>& c) { return c->p->Read(b.Service, b.Char); });
  if (!data) return desktop::Refuse(data.error());
  return desktop::Reply(200, base::Json{{"data", base::EncodeBase64(*data)}});
}

Response Bridge::Impl::write(const Request&, const Body& b) {
  // Every item is decoded before the first is written: a bad one writes nothing.
  std::vector<std::string> items;
  items.reserve(b.Data.size());
  for (size_t i = 0; i < b.Data.size(); ++i) {
    auto item = base::DecodeBase64(b.Data[i]);
    if (!item) return desktop::Refuse(codes::kRequest, base::Error::Wrap(item.error(), fmt::format("data[{}]", i)));
    items.push_back(std::move(*item));
  }
  // One write with response per item, all under one hold of the link; the
  // first failure ends the batch.
  return desktop::Answer(onLink<void>(b.Conn, [&](const std::shared_ptr<Conn>& c) -> base::Result<> {
    for (const std::string& item : items) {
      if (auto w = c->p->Write(b.Service, b.Char, item); !w) return w;
    }
    return {};
  }));
}

Response Bridge::Impl::subscribe(const Request&, const Body& b) {
  return desktop::Answer(onLink<void>(b.Conn, [&](const std::shared_ptr<Conn>& c) {
    return c->p->Subscribe(b.Service, b.Char,
                           [weak = std::weak_ptr<Conn>(c), service = b.Service, ch = b.Char](std::string_view value) {
                             if (auto conn = weak.lock()) conn->Queue(service, ch, value);
                           });
  }));
}

Response Bridge::Impl::events(const Request& req, const Body& b) {
  // Never fails: a connection that is not the current one has nothing more to say.
  auto conn = current(b.Conn);
  if (!conn) return eventsReply({}, false);
  Duration wait = clampSeconds(b.Wait, Duration(0), kMaxWait);
  std::optional<base::Time> until;  // set at the first wait: a poll that answers at once needs none
  for (;;) {
    Conn::Taken taken = conn->Take(b.After);
    if (!taken.events.empty() || !taken.alive || wait == Duration(0)) return eventsReply(taken.events, taken.alive);
    if (!until) until = clock_->Now().Add(wait);
    // Until the request ends, the connection changes or the time is up.
    auto woken = base::Context::WithCancel(req.ctx);
    const uint64_t id = taken.wake->OnDone([woken] { woken->Cancel(); });
    const bool timeUp = clock_->Sleep(woken, until->Sub(clock_->Now()));
    taken.wake->RemoveOnDone(id);
    if (req.ctx->Done()) return {};  // the client has gone: nobody reads an answer
    if (timeUp) wait = Duration(0);
  }
}

Bridge::Bridge(std::unique_ptr<Radio> radio, std::shared_ptr<Clock> clock)
    : impl_(std::make_unique<Impl>(std::move(radio), std::move(clock))) {}

Bridge::~Bridge() = default;

desktop::Response Bridge::ServeHTTP(const desktop::Request& req) { return impl_->Serve(req); }

void Bridge::Close() { impl_->Close(); }

}  // namespace ble
