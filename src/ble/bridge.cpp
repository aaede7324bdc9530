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
#include "base/strings.h"

namespace ble {

namespace {

using namespace std::chrono_literals;
using Duration = std::chrono::nanoseconds;
namespace codes = base::codes;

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

Duration clamp(Duration d, Duration lo, Duration hi) { return std::clamp(d, lo, hi); }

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
    while (!events_.empty() && events_.front().Seq <= after) events_.pop_front();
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

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const auto clock = std::make_shared<SystemTime>();
  return clock;
}

void to_json(base::Json& j, const Advert& a) {
  j = {{"id", a.ID}, {"name", a.Name}, {"rssi", a.RSSI}, {"services", a.Services}};
}
void to_json(base::Json& j, const State& s) { base::WriteMembers(j, s, State::kMembers); }
void to_json(base::Json& j, const Nearby& n) { base::WriteMembers(j, n, Nearby::kMembers); }
void to_json(base::Json& j, const Link& l) { base::WriteMembers(j, l, Link::kMembers); }
void to_json(base::Json& j, const Event& e) {
  j = {{"seq", e.Seq},
       {"service", e.Service},
       {"char", e.Char},
       {"data", e.Data.empty() ? base::Json(nullptr) : base::Json(base::EncodeBase64(e.Data))}};
}
void to_json(base::Json& j, const EventBatch& b) { base::WriteMembers(j, b, EventBatch::kMembers); }

class Bridge::Impl {
 public:
  Impl(std::unique_ptr<Radio> radio, std::shared_ptr<Clock> clock)
      : radio_(std::move(radio)), clock_(std::move(clock)) {}
  ~Impl() { Close(); }

  State state();
  Nearby devices();
  base::Result<> scan(Duration length);
  void stopScan();
  base::Result<Link> connect(const base::Ctx& ctx, const std::string& id);
  void closeCurrent(int64_t id);
  // Runs `op` on connection `id` under its operation lock, while its link lives.
  template <class T>
  base::Result<T> onLink(int64_t id, const std::function<base::Result<T>(const std::shared_ptr<Conn>&)>& op);
  base::Result<EventBatch> events(const base::Ctx& ctx, int64_t id, int64_t after, Duration wait);

  void Close() {
    stopScan();
    closeCurrent(0);
    tasks_.Wait();
  }

 private:
  // Asks the radio how it is (`probe`) or turns it on, unless an attempt
  // failed less than kEnableRetry ago.
  base::Result<> enable(bool probe);
  void record(const Advert& a);
  std::shared_ptr<Conn> current(int64_t id);

  const std::unique_ptr<Radio> radio_;  // null in a build without Bluetooth
  const std::shared_ptr<Clock> clock_;

  // Guards what follows; never held while the radio or a peripheral works,
  // nor while waiting for a connection's operation lock.
  std::mutex mu_;
  bool enabled_ = false;                  // the radio's Enable has succeeded once
  std::optional<base::Error> enableErr_;  // the last enable or probe failure, until one succeeds
  base::Time triedAt_;                    // the last enable or probe attempt
  std::map<std::string, Seen> devices_;   // by address
  base::Ctx scan_;                        // the running scan's; set until the radio has stopped
  base::Time scanUntil_;
  std::optional<base::Error> scanErr_;  // how the last scan ended by itself, until the next scan request
  std::shared_ptr<Conn> conn_;
  int64_t nextConn_ = 0;  // the last connection number given

  Tasks tasks_;  // last, so that its threads end before the members they use
};

State Bridge::Impl::state() {
  // A probe failure shows as the enable error it foretells.
  if (radio_) (void)enable(true);
  State s;
  std::lock_guard lock(mu_);
  s.Supported = radio_ != nullptr;
  s.Ready = enabled_;
  s.Scanning = scan_ != nullptr;
  if (enableErr_) s.Error = enableErr_->message();
  if (scanErr_) s.ScanError = scanErr_->message();
  return s;
}

Nearby Bridge::Impl::devices() {
  Nearby out;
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
        out.Devices.push_back(it->second.advert);
        ++it;
      }
    }
    out.Scanning = scan_ != nullptr;
  }
  std::sort(out.Devices.begin(), out.Devices.end(),
            [](const Advert& a, const Advert& b) { return a.RSSI != b.RSSI ? a.RSSI > b.RSSI : a.ID < b.ID; });
  return out;
}

base::Result<> Bridge::Impl::enable(bool probe) {
  if (!radio_) return base::Fail(ErrNoRadio);
  {
    std::lock_guard lock(mu_);
    if (enabled_) return {};
    if (enableErr_ && clock_->Now().Sub(triedAt_) < kEnableRetry) return base::Fail(*enableErr_);
    // A probe that found the radio usable is not asked again within the
    // same time: the page asks for the state often.
    if (probe && !enableErr_ && !triedAt_.IsZero() && clock_->Now().Sub(triedAt_) < kEnableRetry) return {};
  }
  auto enabled = probe ? radio_->Probe() : radio_->Enable();
  std::lock_guard lock(mu_);
  triedAt_ = clock_->Now();
  if (!enabled) {
    enableErr_ = base::Error::Coded(codes::kBleUnavailable, enabled.error());
    return base::Fail(*enableErr_);
  }
  if (!probe) enabled_ = true;
  enableErr_.reset();
  return {};
}

base::Result<> Bridge::Impl::scan(Duration length) {
  if (auto r = enable(false); !r) return r;
  length = clamp(length, kMinScan, kMaxScan);
  base::Ctx ctx;
  {
    std::lock_guard lock(mu_);
    scanUntil_ = clock_->Now().Add(length);
    scanErr_.reset();
    // A scan that runs only has its deadline moved, later or earlier.
    if (!scan_) ctx = scan_ = base::Context::WithCancel(base::Context::Background());
  }
  if (!ctx) return {};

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
  return {};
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

base::Result<Link> Bridge::Impl::connect(const base::Ctx& ctx, const std::string& id) {
  if (auto r = enable(false); !r) return base::Fail(r.error());
  stopScan();
  std::shared_ptr<Conn> old, conn;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(conn_, nullptr);
    auto listed = devices_.find(id);
    conn = std::make_shared<Conn>(++nextConn_, listed == devices_.end() ? "" : listed->second.advert.Name, id);
  }
  // A new connect always ends the old link first.
  if (old) closeConn(*old);

  auto p = radio_->Connect(clock_->After(ctx, kConnectLimit), id, [weak = std::weak_ptr<Conn>(conn)] {
    if (auto c = weak.lock()) c->MarkLost();
  });
  if (!p) {
    return base::Fail(
        base::Error::Coded(p.error().Is(ErrUnknownDevice) ? codes::kBleNotFound : codes::kBleConnect, p.error()));
  }
  conn->p = std::move(*p);
  Link link{.Conn = conn->id, .Name = conn->name, .MTU = conn->p->MTU(), .Services = conn->p->Services()};
  std::shared_ptr<Conn> replaced;
  {
    std::lock_guard lock(mu_);
    replaced = std::exchange(conn_, conn);
  }
  // Another connect that ran alongside this one finished first: there is
  // still only ever one link.
  if (replaced) closeConn(*replaced);
  return link;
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

base::Result<EventBatch> Bridge::Impl::events(const base::Ctx& ctx, int64_t id, int64_t after, Duration wait) {
  // A connection that is not the current one has nothing more to say.
  auto conn = current(id);
  if (!conn) return EventBatch{};
  wait = clamp(wait, Duration(0), kMaxWait);
  std::optional<base::Time> until;  // set at the first wait: a poll that answers at once needs none
  for (;;) {
    Conn::Taken taken = conn->Take(after);
    if (!taken.events.empty() || !taken.alive || wait == Duration(0)) {
      return EventBatch{std::move(taken.events), taken.alive};
    }
    if (!until) until = clock_->Now().Add(wait);
    // Until the request ends, the connection changes or the time is up.
    auto woken = base::Context::WithCancel(ctx);
    const uint64_t waiter = taken.wake->OnDone([woken] { woken->Cancel(); });
    const bool timeUp = clock_->Sleep(woken, until->Sub(clock_->Now()));
    taken.wake->RemoveOnDone(waiter);
    if (ctx->Done())
      return base::Fail(ctx->Err().value_or(base::ErrCanceled));  // the caller has gone: nobody reads an answer
    if (timeUp) wait = Duration(0);
  }
}

Bridge::Bridge(std::unique_ptr<Radio> radio, std::shared_ptr<Clock> clock)
    : impl_(std::make_unique<Impl>(std::move(radio), std::move(clock))) {}

Bridge::~Bridge() = default;

State Bridge::GetState() { return impl_->state(); }

Nearby Bridge::Devices() { return impl_->devices(); }

base::Result<> Bridge::Scan(Duration length) { return impl_->scan(length); }

void Bridge::StopScan() { impl_->stopScan(); }

base::Result<Link> Bridge::Connect(const base::Ctx& ctx, const std::string& id) { return impl_->connect(ctx, id); }

void Bridge::Disconnect(int64_t conn) { impl_->closeCurrent(conn); }

base::Result<std::string> Bridge::Read(int64_t conn, const std::string& service, const std::string& ch) {
  return impl_->onLink<std::string>(
      conn, [&](const std::shared_ptr<Conn>& c) { return c->p->Read(base::ToLower(service), base::ToLower(ch)); });
}

base::Result<> Bridge::Write(int64_t conn, const std::string& service, const std::string& ch,
                             const std::vector<std::string>& items) {
  return impl_->onLink<void>(conn, [&](const std::shared_ptr<Conn>& c) -> base::Result<> {
    const std::string svc = base::ToLower(service), chr = base::ToLower(ch);
    for (const std::string& item : items) {
      if (auto w = c->p->Write(svc, chr, item); !w) return w;
    }
    return {};
  });
}

base::Result<> Bridge::Subscribe(int64_t conn, const std::string& service, const std::string& ch) {
  return impl_->onLink<void>(conn, [&](const std::shared_ptr<Conn>& c) {
    std::string svc = base::ToLower(service), chr = base::ToLower(ch);
    return c->p->Subscribe(svc, chr, [weak = std::weak_ptr<Conn>(c), svc, chr](std::string_view value) {
      if (auto link = weak.lock()) link->Queue(svc, chr, value);
    });
  });
}

base::Result<EventBatch> Bridge::Events(const base::Ctx& ctx, int64_t conn, int64_t after, Duration wait) {
  return impl_->events(ctx, conn, after, wait);
}

void Bridge::Close() { impl_->Close(); }

}  // namespace ble
