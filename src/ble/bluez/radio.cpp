/*
 * Finds LE devices through BlueZ, connects to them and reads, writes and subscribes to their
 * characteristics over D-Bus. Enable must succeed first: it opens the shared connection, powers
 * the adapter and fills the device cache; Connect then accepts only addresses a scan has heard.
 * Signals arrive on the bus loop, update the tables under the radio's mutex and queue user
 * callbacks for a dispatcher thread, where the gate of the scan or link decides whether they still
 * run. Losing BlueZ, the adapter or the connection goes through one failure path that ends the
 * scan and the links, after which Enable can be called again.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <optional>
#include <set>

#include "ble/bluez/bluez.h"
#include "ble/bluez/bus.h"

namespace ble::bluez {

namespace {

using namespace std::chrono_literals;

constexpr auto kOpenLimit = 3s;       // reaching the bus at all
constexpr auto kQuickCall = 3s;       // object lists, properties, the adapter's power
constexpr auto kDiscoveryCall = 5s;   // starting and stopping discovery
constexpr auto kConnectLimit = 15s;   // one connection attempt, as BlueZ itself has none
constexpr auto kDisconnectCall = 5s;  // ending a link or an attempt
constexpr auto kGattCall = 30s;       // one ATT transaction
// Nothing ties the end of a context to changed_, so the waits on it wake at least this often to
// look at the context themselves.
constexpr auto kWaitSlice = 20ms;
const base::Error ErrNoAdapter("no Bluetooth adapter found");
// The ATT default on LE; a link keeps it when BlueZ reports no larger MTU.
constexpr int kMinMtu = 23;
constexpr int kMaxMtu = 517;
// The longest attribute value ATT allows; Read cuts a longer reply down to it.
constexpr size_t kMaxRead = 512;

// Device1 properties that change when BlueZ hears an advertisement.
constexpr std::string_view kAdvertProps[] = {"RSSI", "Name", "UUIDs", "ManufacturerData", "ServiceData"};

// The cast to unsigned char matters in both helpers: a negative char passed to tolower or toupper
// is undefined behaviour. UUIDs are compared in lower case, device addresses in upper case.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A missing key and a value of another type both give nullopt, so callers need not guard against
// the exception that get throws on a type mismatch.
template <class T>
std::optional<T> prop(const Props& props, const char* key) {
  auto it = props.find(key);
  if (it == props.end() || !it->second.containsValueOfType<T>()) return std::nullopt;
  return it->second.get<T>();
}

// True at any depth below `parent`, but not for `parent` itself. With parent "/org/bluez/hci0",
// "/org/bluez/hci0/dev_X" passes, while "/org/bluez/hci01/dev_X" fails because the character after
// the prefix is '1' and not '/'. An empty parent matches nothing.
bool under(const std::string& path, const std::string& parent) {
  return !parent.empty() && path.size() > parent.size() + 1 && path.compare(0, parent.size(), parent) == 0 &&
         path[parent.size()] == '/';
}

// Errors that mean the object is gone from BlueZ. disconnect counts them as done, and a failed
// Connect turns them into ErrUnknownDevice.
bool notFound(const base::Error& e) {
  const std::string name = DbusName(e);
  return name == "org.freedesktop.DBus.Error.UnknownObject" || name == "org.freedesktop.DBus.Error.UnknownMethod" ||
         name == "org.bluez.Error.DoesNotExist";
}

// Lets the callbacks of one scan or one peripheral run only while it is
// open; closing waits for a call under way, except on the dispatcher thread
// itself (a callback that closes its own peripheral).
class Gate {
 public:
  // The check and the count happen under one lock, so Close either sees this call in running_ or
  // makes it return false. Each true result needs one Leave.
  bool Enter() {
    std::lock_guard lock(mu_);
    if (!open_) return false;
    ++running_;
    return true;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    --running_;
    cv_.notify_all();
  }
  // open_ is cleared before the wait, so running_ can only fall. On the dispatcher thread the wait
  // would never end: the callback that is closing the gate is itself counted in running_.
  void Close(bool fromDispatcher) {
    std::unique_lock lock(mu_);
    open_ = false;
    if (!fromDispatcher) cv_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int running_ = 0;
};

// The one thread that runs the bridge's callbacks, in the order the bus
// delivered their causes, so that no callback runs on the bus loop or under
// a lock of the radio.
class Dispatcher {
 public:
  // Jobs still queued are dropped, since run looks at stopping_ before the queue. The join is
  // outside the lock because run needs the mutex to see the flag.
  ~Dispatcher() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }
  // The thread starts with the first job, so a radio that never reports anything has none. Posting
  // is allowed with the radio's mutex held, because run never holds its own mutex while a callback
  // runs.
  void Post(std::shared_ptr<Gate> gate, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    queue_.push_back({std::move(gate), std::move(fn)});
    cv_.notify_all();
  }
  // Before the thread runs, id_ is the default id, which equals that of no running thread, so the
  // answer is false.
  bool OnThread() const { return std::this_thread::get_id() == id_.load(); }

 private:
  struct Job {
    std::shared_ptr<Gate> gate;
    std::function<void()> fn;
  };
  void run() {
    id_ = std::this_thread::get_id();
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      // Callbacks run unlocked, so they may take their time or cause new posts without blocking
      // the bus loop in Post.
      lock.unlock();
      if (job.gate->Enter()) {
        job.fn();
        job.gate->Leave();
      }
      // Releases the callback and its captures while the mutex is free; otherwise they would be
      // destroyed at the end of the iteration, with it held.
      job = {};
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  // Atomic because OnThread reads it from other threads without the mutex.
  std::atomic<std::thread::id> id_{};
  std::thread thread_;
};

// Shared between the Scan call that waits and the bus loop that reports into it; `services` and
// `err` change under the radio's mutex.
struct ScanState {
  base::Ctx ctx;
  std::function<void(const Advert&)> onAdvert;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::map<std::string, std::vector<std::string>> services;  // by address: merged in order of first sight
  std::optional<base::Error> err;                            // why the radio ended the scan
};

// One link, from the connect attempt to its end.
struct Link {
  std::string path, id;
  // Posted at most once, and only for a link that Connect had returned and nobody was closing.
  std::function<void()> onLost;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  bool attached = false;  // BlueZ answered Connect
  bool resolved = false;  // ServicesResolved
  bool up = false;        // the connect returned it
  bool gone = false;      // lost or closed
  // Set by the caller's Close or by a failed connect, before the link is marked gone, so that the
  // loss is not reported as an unexpected one.
  bool closing = false;
  // This map, the services and the MTU are filled in before Connect returns the peripheral and
  // stay unchanged after that, which is why the peripheral reads them without the mutex.
  std::map<std::string, std::string> chars;  // "service/characteristic" → object path
  std::vector<std::string> services;
  int mtu = kMinMtu;
  // The view handed to a callback is valid only during the call; it points into the queued job.
  std::map<std::string, std::function<void(std::string_view)>> subs;  // by characteristic path
  // Value changes that came while a read of that characteristic ran: the
  // last one equal to the value read is the read's own echo.
  std::set<std::string> reading;
  std::map<std::string, std::vector<std::string>> held;
};

// The last known properties of a device. Change signals carry only what changed, so an advert is
// built from this and not from the signal alone.
struct Cached {
  std::string address, name;
  std::vector<std::string> uuids;
};

class BluezRadio;

// The caller's handle on one link. It calls into the radio even from its destructor, so the radio
// has to outlive it.
class BluezPeripheral : public Peripheral {
 public:
  BluezPeripheral(BluezRadio& radio, std::shared_ptr<Link> link) : radio_(radio), link_(std::move(link)) {}
  // Harmless after an explicit Close: the radio returns at once when the link is already closing.
  ~BluezPeripheral() override { (void)Close(); }

  base::Result<> Close() override;
  int MTU() override { return link_->mtu; }
  std::vector<std::string> Services() override { return link_->services; }
  base::Result<std::string> Read(const std::string& service, const std::string& characteristic) override;
  base::Result<> Subscribe(const std::string& service, const std::string& characteristic,
                           std::function<void(std::string_view value)> onValue) override;
  base::Result<> Write(const std::string& service, const std::string& characteristic, std::string_view value) override;

 private:
  base::Result<std::string> charPath(const std::string& service, const std::string& characteristic) const;

  BluezRadio& radio_;
  const std::shared_ptr<Link> link_;
};

// Methods whose names end in Locked expect mu_ to be held. The others take it themselves and
// release it before a D-Bus call, because the loop's handlers need it while the caller waits for
// the reply.
class BluezRadio : public Radio {
 public:
  // The buses are moved out under the lock but destroyed after it: destroying one waits for its
  // loop thread, and a handler there may be waiting for mu_.
  ~BluezRadio() override {
    std::vector<std::shared_ptr<Bus>> buses;
    {
      std::lock_guard lock(mu_);
      buses = std::move(dead_);
      if (bus_) buses.push_back(std::move(bus_));
    }
    buses.clear();  // joins their loops before anything they call goes
  }

  base::Result<std::unique_ptr<Peripheral>> Connect(const base::Ctx& ctx, const std::string& id,
                                                    std::function<void()> onLost) override;
  base::Result<> Enable() override;
  base::Result<> Probe() override;
  base::Result<> Scan(const base::Ctx& ctx, std::function<void(const Advert&)> onAdvert) override;

  // For the peripheral.
  base::Result<std::shared_ptr<Bus>> busFor(const Link& link);
  base::Result<> close(const std::shared_ptr<Link>& link);
  void beginRead(Link& link, const std::string& path);
  void endRead(Link& link, const std::string& path, const std::string* value);
  base::Result<> subscribe(Link& link, const std::string& path, std::function<void(std::string_view)> fn);
  void unsubscribe(Link& link, const std::string& path);

 private:
  std::shared_ptr<Bus> current();
  base::Result<ManagedObjects> objects(Bus& bus, const base::Ctx& ctx);
  base::Result<> disconnect(Bus& bus, const std::string& path);

  // On the bus loop.
  void onSignal(Bus* from, sdbus::Message& m);
  void onOwner(Bus* from, sdbus::Message& m);
  void onClosed(Bus* from, const std::string& why);
  void deviceChangedLocked(const std::string& path, const Props& changed);
  void advertLocked(const std::string& path, std::optional<int16_t> rssi);
  void valueLocked(const std::string& path, std::string value);
  void failLocked(const std::string& why);
  // Takes its own reference: the caller's may be the table entry it erases.
  void loseLocked(std::shared_ptr<Link> link);
  void cacheLocked(const std::string& path, const Props& props);

  Dispatcher dispatch_;

  // Also guards the changing fields of each Link and of the running scan, not just the members
  // below.
  std::mutex mu_;
  std::condition_variable changed_;  // a link or the scan changed
  std::shared_ptr<Bus> bus_;
  std::vector<std::shared_ptr<Bus>> dead_;  // closed buses, ended off their own loops
  // Set as the last step of Enable and cleared by failLocked. While it is false, BlueZ's signals
  // are ignored and Scan and Connect refuse to start.
  bool ready_ = false;
  std::string adapter_;
  // Entries are kept when a scan or the radio ends, so an address heard earlier can still be
  // tried; Connect then checks that BlueZ still lists it.
  std::map<std::string, std::string> heard_;  // address → device path, from scans
  std::map<std::string, Cached> devices_;     // by device path
  std::shared_ptr<ScanState> scan_;
  // Holds at most one link per device: a new attempt ends the older link on the same path.
  std::map<std::string, std::shared_ptr<Link>> links_;  // by device path
};

// --- Enable -----------------------------------------------------------------

std::shared_ptr<Bus> BluezRadio::current() {
  // The caller gets its own reference, so the bus stays valid during its calls even if bus_ is
  // dropped meanwhile.
  std::lock_guard lock(mu_);
  return ready_ && bus_ && !bus_->Closed() ? bus_ : nullptr;
}

base::Result<ManagedObjects> BluezRadio::objects(Bus& bus, const base::Ctx& ctx) {
  auto reply = bus.Call(ctx, kBluezName, "/", kObjectManagerIface, "GetManagedObjects", {}, kQuickCall);
  if (!reply) {
    const std::string name = DbusName(reply.error());
    // Both names mean that nobody owns org.bluez on the bus, which deserves a clearer text than
    // the raw D-Bus error.
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner")
      return base::Fail(base::Error::Wrap(reply.error(), "BlueZ (org.bluez) is not running"));
    return base::Fail(reply.error());
  }
  ManagedObjects objs;
  // Unpacking throws when the reply's types differ from the expected ones; that becomes an
  // ordinary error here.
  try {
    *reply >> objs;
  } catch (const sdbus::Error& e) {
    return base::Fail(FromDbus(e));
  }
  return objs;
}

// The first adapter among the stack's objects, or empty text.
static std::string firstAdapter(const ManagedObjects& objs) {
  // The map is ordered by path, so with several adapters the choice is stable: hci0 comes before
  // hci1.
  for (const auto& [path, ifaces] : objs) {
    if (ifaces.contains(kAdapterIface)) return path;
  }
  return "";
}

// On a connection of its own, so that the radio's one is opened only by Enable.
base::Result<> BluezRadio::Probe() {
  auto bus = Bus::Open("", kOpenLimit);
  if (!bus) return base::Fail(bus.error());
  (*bus)->Start([](const std::string&) {});
  // Replies are read by the loop alone, so this call depends on Start having run.
  auto objs = objects(**bus, nullptr);
  if (!objs) return base::Fail(objs.error());
  // An adapter that is switched off passes the probe; powering it on is left to Enable.
  if (firstAdapter(*objs).empty()) return base::Fail(ErrNoAdapter);
  return {};
}

base::Result<> BluezRadio::Enable() {
  std::shared_ptr<Bus> bus;
  std::vector<std::shared_ptr<Bus>> dead;
  {
    std::lock_guard lock(mu_);
    // Taken out here and destroyed once the lock is released, since ending a bus waits for a loop
    // whose handlers may want mu_.
    dead = std::move(dead_);
    if (bus_ && !bus_->Closed()) {
      if (ready_) return {};
      // The connection outlives a failure of BlueZ or the adapter. It is then used again with its
      // match rules in place, and only the setup below is repeated.
      bus = bus_;
    }
  }
  dead.clear();

  if (!bus) {
    auto opened = Bus::Open("", kOpenLimit);
    if (!opened) return base::Fail(opened.error());
    bus = std::move(*opened);
    // The handlers belong to the bus, so a shared pointer in them would keep it alive for ever.
    // The raw one is only compared with bus_, to ignore a connection that is not the current one.
    Bus* raw = bus.get();
    try {
      bus->Match("type='signal',sender='org.bluez'", [this, raw](sdbus::Message& m) { onSignal(raw, m); });
      // This signal comes from the bus daemon and not from BlueZ, so the first rule does not cover
      // it.
      bus->Match(
          "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
          "arg0='org.bluez'",
          [this, raw](sdbus::Message& m) { onOwner(raw, m); });
    } catch (const sdbus::Error& e) {
      return base::Fail(base::Error::Wrap(FromDbus(e), "cannot watch BlueZ"));
    }
    bus->Start([this, raw](const std::string& why) { onClosed(raw, why); });
    std::lock_guard lock(mu_);
    // The lock was free while the bus was opened, so two calls may both arrive here with one. The
    // later one adopts the stored bus and parks its own in dead_, as destroying it under the lock
    // could deadlock.
    if (bus_ && !bus_->Closed()) {
      dead_.push_back(std::move(bus));  // another Enable got there first
      bus = bus_;
    } else {
      // Reached with an old bus when it closed before it was stored: onClosed ignored it then, as
      // it was not yet the current one.
      if (bus_) dead_.push_back(std::move(bus_));
      bus_ = bus;
    }
  }

  auto objs = objects(*bus, nullptr);
  if (!objs) return base::Fail(objs.error());
  const std::string adapter = firstAdapter(*objs);
  if (adapter.empty()) return base::Fail(ErrNoAdapter);
  // Both lookups succeed because firstAdapter found this path with this interface. A missing
  // Powered property counts as off.
  if (!prop<bool>(objs->at(sdbus::ObjectPath(adapter)).at(kAdapterIface), "Powered").value_or(false)) {
    auto set = bus->Call(
        nullptr, kBluezName, adapter, kPropertiesIface, "Set",
        [](sdbus::MethodCall& m) { m << std::string(kAdapterIface) << std::string("Powered") << sdbus::Variant(true); },
        kQuickCall);
    if (!set) return base::Fail(base::Error::Wrap(set.error(), "cannot power the Bluetooth adapter on"));
  }

  std::lock_guard lock(mu_);
  // The calls above ran unlocked. If the connection closed meanwhile, onClosed has moved bus_ away
  // and the results belong to a dead bus.
  if (bus_ != bus) return base::Fail("the D-Bus connection was lost");
  adapter_ = adapter;
  // The fresh list replaces the cache, so devices BlueZ has since forgotten do not linger.
  devices_.clear();
  for (const auto& [path, ifaces] : *objs) {
    auto it = ifaces.find(kDeviceIface);
    if (it != ifaces.end() && under(path, adapter)) cacheLocked(path, it->second);
  }
  ready_ = true;
  return {};
}

// --- signals (bus loop) -----------------------------------------------------

void BluezRadio::onSignal(Bus* from, sdbus::Message& m) {
  try {
    const std::string iface = m.getInterfaceName();
    const std::string member = m.getMemberName();
    if (iface == kObjectManagerIface && member == "InterfacesAdded") {
      sdbus::ObjectPath path;
      Interfaces ifaces;
      m >> path >> ifaces;
      std::lock_guard lock(mu_);
      // Drops signals of a connection that is not the current one, and those that come before
      // Enable has finished or after a failure.
      if (bus_.get() != from || !ready_) return;
      auto it = ifaces.find(kDeviceIface);
      if (it != ifaces.end() && under(path, adapter_)) {
        // Caching comes first, because advertLocked takes the address and name from the cache.
        cacheLocked(path, it->second);
        // A device can be added without being heard, for example from BlueZ's stored ones; only a
        // signal strength makes it an advert.
        if (it->second.contains("RSSI")) advertLocked(path, prop<int16_t>(it->second, "RSSI"));
      }
    } else if (iface == kObjectManagerIface && member == "InterfacesRemoved") {
      sdbus::ObjectPath path;
      std::vector<std::string> names;
      m >> path >> names;
      std::lock_guard lock(mu_);
      if (bus_.get() != from || !ready_) return;
      if (std::ranges::find(names, kAdapterIface) != names.end() && path == adapter_) {
        failLocked("the Bluetooth adapter was removed");
      } else if (std::ranges::find(names, kDeviceIface) != names.end()) {
        devices_.erase(path);
        if (auto it = links_.find(path); it != links_.end()) loseLocked(it->second);
      }
    } else if (iface == kPropertiesIface && member == "PropertiesChanged") {
      std::string which;
      Props changed;
      // The signal's third part, the list of invalidated names, is left unread.
      m >> which >> changed;
      const std::string path = m.getPath();
      std::lock_guard lock(mu_);
      if (bus_.get() != from || !ready_) return;
      if (which == kDeviceIface && under(path, adapter_)) {
        deviceChangedLocked(path, changed);
      } else if (which == kAdapterIface && path == adapter_) {
        // Only an explicit false counts; a change that does not mention Powered leaves the radio
        // running.
        if (auto powered = prop<bool>(changed, "Powered"); powered && !*powered)
          failLocked("the Bluetooth adapter was powered off");
      } else if (which == kCharIface) {
        if (auto value = prop<std::vector<uint8_t>>(changed, "Value"))
          valueLocked(path, std::string(value->begin(), value->end()));
      }
    }
  } catch (const sdbus::Error&) {
    // A signal of an unexpected shape is not ours to act on.
  }
}

void BluezRadio::onOwner(Bus* from, sdbus::Message& m) {
  try {
    std::string name, oldOwner, newOwner;
    m >> name >> oldOwner >> newOwner;
    std::lock_guard lock(mu_);
    // An empty new owner means BlueZ gave up the name. When it starts, the new owner is not empty
    // and nothing happens here; Enable has to be called again.
    if (bus_.get() != from || name != kBluezName || !newOwner.empty()) return;
    failLocked("BlueZ left the system bus");
  } catch (const sdbus::Error&) {
  }
}

void BluezRadio::onClosed(Bus* from, const std::string& why) {
  std::lock_guard lock(mu_);
  // A bus that lost the race in Enable, or was replaced, must not take down the current one.
  if (bus_.get() != from) return;
  failLocked(why);
  // Parked and not released: this runs on the bus's own loop thread, and dropping the last
  // reference here would make that thread join itself.
  dead_.push_back(std::move(bus_));
}

// Merges and does not replace: a change with only RSSI leaves the name, address and UUIDs as they
// were. Addresses are stored in upper case, the form Connect compares with.
void BluezRadio::cacheLocked(const std::string& path, const Props& props) {
  Cached& c = devices_[path];
  if (auto a = prop<std::string>(props, "Address")) c.address = upper(*a);
  if (auto n = prop<std::string>(props, "Name")) c.name = *n;
  if (auto u = prop<std::vector<std::string>>(props, "UUIDs")) c.uuids = *u;
}

void BluezRadio::deviceChangedLocked(const std::string& path, const Props& changed) {
  cacheLocked(path, changed);
  if (auto it = links_.find(path); it != links_.end()) {
    const auto& link = it->second;
    if (auto r = prop<bool>(changed, "ServicesResolved")) link->resolved = *r;
    // Before BlueZ has answered Connect, a Connected=false does not end the link; the reply
    // decides. `link` refers into links_, so it must not be used after loseLocked has erased the
    // entry.
    if (auto c = prop<bool>(changed, "Connected"); c && !*c && link->attached) loseLocked(link);
    changed_.notify_all();
  }
  // One signal makes one advert, however many of these properties it carries: RSSI and
  // ManufacturerData together are reported once.
  for (auto key : kAdvertProps) {
    if (changed.contains(std::string(key))) {
      advertLocked(path, prop<int16_t>(changed, "RSSI"));
      break;
    }
  }
}

void BluezRadio::advertLocked(const std::string& path, std::optional<int16_t> rssi) {
  if (!scan_ || scan_->ctx->Done()) return;
  auto it = devices_.find(path);
  // A change can name a device that was never listed in full. Without an address there is nothing
  // to report or connect to.
  if (it == devices_.end() || it->second.address.empty()) return;
  const Cached& c = it->second;
  heard_[c.address] = path;
  auto& merged = scan_->services[c.address];
  // Collects UUIDs over the whole scan, since one advertisement may carry just some of them. With
  // "aa" seen first and then "BB" and "AA", the list becomes "aa", "bb".
  for (const auto& u : c.uuids) {
    std::string l = lower(u);
    if (std::ranges::find(merged, l) == merged.end()) merged.push_back(std::move(l));
  }
  // An RSSI of 0 means the signal did not carry one.
  Advert a{c.address, c.name, rssi.value_or(0), merged};
  // The job holds copies of the callback and the advert, so it needs neither the scan state nor
  // the mutex when it runs.
  dispatch_.Post(scan_->gate, [fn = scan_->onAdvert, a = std::move(a)] { fn(a); });
}

// Finds the link whose device path lies above the characteristic. Values nobody subscribed to are
// dropped; those that come during a read of the same characteristic are held until endRead can
// tell which one was the read's.
void BluezRadio::valueLocked(const std::string& path, std::string value) {
  for (const auto& [devicePath, link] : links_) {
    if (!under(path, devicePath)) continue;
    auto sub = link->subs.find(path);
    if (sub == link->subs.end()) return;
    if (link->reading.contains(path)) {
      link->held[path].push_back(std::move(value));
    } else {
      dispatch_.Post(link->gate, [fn = sub->second, v = std::move(value)] { fn(v); });
    }
    return;
  }
}

void BluezRadio::failLocked(const std::string& why) {
  ready_ = false;
  // The first reason is kept, so a later failure does not hide the cause.
  if (scan_ && !scan_->err) scan_->err = base::Error(why);
  // loseLocked erases from links_, which would break a loop over it, so the loop runs over a moved
  // copy. The clear gives the moved-from map a defined state.
  auto links = std::move(links_);
  links_.clear();
  for (auto& [path, link] : links) loseLocked(link);
  devices_.clear();
  changed_.notify_all();
}

void BluezRadio::loseLocked(std::shared_ptr<Link> link) {
  if (link->gone) return;
  link->gone = true;
  // The table may already hold a newer attempt on the same path; that one must stay.
  if (auto it = links_.find(link->path); it != links_.end() && it->second == link) links_.erase(it);
  // A failed attempt is reported by Connect's result and a close by its caller, so neither
  // triggers onLost.
  if (link->up && !link->closing && link->onLost) dispatch_.Post(link->gate, link->onLost);
  changed_.notify_all();
}

// --- Scan -------------------------------------------------------------------

base::Result<> BluezRadio::Scan(const base::Ctx& ctx, std::function<void(const Advert&)> onAdvert) {
  // Blocks until the context ends, which is a success, or until a setup step or the radio fails.
  auto bus = current();
  if (!bus) return base::Fail("the Bluetooth radio is not enabled");
  auto s = std::make_shared<ScanState>();
  s->ctx = ctx;
  s->onAdvert = std::move(onAdvert);
  std::string adapter;
  {
    std::lock_guard lock(mu_);
    if (scan_) return base::Fail("a scan is already running");
    // Set before discovery starts, so that the first signals already find the scan.
    scan_ = s;
    adapter = adapter_;
  }
  bool started = false;
  // Every exit from here on goes through this. It unregisters the scan, so nothing new is queued,
  // then closes the gate, so no advert is delivered after Scan returns, and stops discovery last.
  // The gate is closed without mu_, as a running callback may need it.
  auto finish = [&](std::optional<base::Error> err) -> base::Result<> {
    std::optional<base::Error> radioErr;
    {
      std::lock_guard lock(mu_);
      if (scan_ == s) scan_.reset();
      radioErr = s->err;
    }
    s->gate->Close(dispatch_.OnThread());
    if (started && !bus->Closed()) {
      // BlueZ answers StopDiscovery once discovery has really ended.
      (void)bus->Call(nullptr, kBluezName, adapter, kAdapterIface, "StopDiscovery", {}, kDiscoveryCall);
    }
    // The radio's own failure wins over the step's error, which is often just its consequence, and
    // is reported even when the context has ended too.
    if (radioErr) return base::Fail(*radioErr);
    if (err && !ctx->Done()) return base::Fail(*err);  // a setup step failed, not a stop
    return {};
  };

  // Without a filter BlueZ reports a device again only when its RSSI moves by
  // several dBm; LE with duplicates reports every advertisement.
  auto filter = bus->Call(
      ctx, kBluezName, adapter, kAdapterIface, "SetDiscoveryFilter",
      [](sdbus::MethodCall& m) {
        m << Props{{"Transport", sdbus::Variant(std::string("le"))}, {"DuplicateData", sdbus::Variant(true)}};
      },
      kDiscoveryCall);
  if (!filter) return finish(base::Error::Wrap(filter.error(), "set the discovery filter"));
  auto start = bus->Call(ctx, kBluezName, adapter, kAdapterIface, "StartDiscovery", {}, kDiscoveryCall);
  // InProgress means discovery is already under way, so the scan goes on as if it had been started
  // here.
  if (!start && DbusName(start.error()) != "org.bluez.Error.InProgress")
    return finish(base::Error::Wrap(start.error(), "start discovery"));
  started = true;

  // Devices BlueZ already lists with a signal strength are being heard now;
  // cached ones without one are not.
  if (auto objs = objects(*bus, ctx)) {
    std::lock_guard lock(mu_);
    for (const auto& [path, ifaces] : *objs) {
      auto it = ifaces.find(kDeviceIface);
      if (it == ifaces.end() || !under(path, adapter) || !it->second.contains("RSSI")) continue;
      cacheLocked(path, it->second);
      advertLocked(path, prop<int16_t>(it->second, "RSSI"));
    }
  }

  std::unique_lock lock(mu_);
  while (!ctx->Done() && !s->err) changed_.wait_for(lock, kWaitSlice);
  lock.unlock();
  return finish(std::nullopt);
}

// --- Connect ----------------------------------------------------------------

base::Result<> BluezRadio::disconnect(Bus& bus, const std::string& path) {
  // Takes no context because it also cleans up after the caller's has ended. A device that is gone
  // or not connected counts as success, as there is no link left to end.
  auto r = bus.Call(nullptr, kBluezName, path, kDeviceIface, "Disconnect", {}, kDisconnectCall);
  if (!r && !notFound(r.error()) && DbusName(r.error()) != "org.bluez.Error.NotConnected") return base::Fail(r.error());
  return {};
}

base::Result<std::unique_ptr<Peripheral>> BluezRadio::Connect(const base::Ctx& ctx, const std::string& id,
                                                              std::function<void()> onLost) {
  auto bus = current();
  if (!bus) return base::Fail("the Bluetooth radio is not enabled");
  std::string adapter;
  {
    std::lock_guard lock(mu_);
    // The id is compared as it stands with upper-case addresses, so a lower-case one is unknown
    // here.
    if (!heard_.contains(id)) return base::Fail(ErrUnknownDevice);
    adapter = adapter_;
  }
  // BlueZ forgets devices some time after it last heard them.
  auto objs = objects(*bus, ctx);
  if (!objs) return base::Fail(objs.error());
  std::string path;
  for (const auto& [p, ifaces] : *objs) {
    auto it = ifaces.find(kDeviceIface);
    if (it != ifaces.end() && under(p, adapter) && upper(prop<std::string>(it->second, "Address").value_or("")) == id) {
      path = p;
      break;
    }
  }
  if (path.empty()) return base::Fail(ErrUnknownDevice);

  auto link = std::make_shared<Link>();
  link->path = path;
  link->id = id;
  link->onLost = std::move(onLost);
  {
    std::lock_guard lock(mu_);
    // If the earlier link was in use, its owner hears of this through onLost.
    if (auto it = links_.find(path); it != links_.end()) loseLocked(it->second);
    // Registered before the connect call, so that the changes it causes find the link.
    links_[path] = link;
  }
  // `closing` is set first, which keeps onLost quiet. `cancel` asks BlueZ to drop an attempt that
  // may still be running or a link that is up; it is false where none is left.
  auto abandon = [&](base::Error err, bool cancel) -> base::Result<std::unique_ptr<Peripheral>> {
    {
      std::lock_guard lock(mu_);
      link->closing = true;
      loseLocked(link);
    }
    if (cancel) (void)disconnect(*bus, path);
    if (notFound(err)) return base::Fail(ErrUnknownDevice);
    return base::Fail(std::move(err));
  };

  // BlueZ has no time limit of its own on a connect; ours cancels it.
  auto attempt = base::Context::WithTimeout(ctx, kConnectLimit);
  // The handler sets `attached` on the loop, in order with the signals. A Connected=false right
  // after the reply is therefore seen as a loss, even if this thread has not woken yet.
  auto connected = bus->Call(attempt, kBluezName, path, kDeviceIface, "Connect", {}, kConnectLimit,
                             [this, link](sdbus::MethodReply* reply) {
                               if (!reply) return;
                               std::lock_guard lock(mu_);
                               link->attached = true;
                             });
  if (!connected) {
    if (attempt->Done()) return abandon(base::Error("connection timed out"), true);
    // An org.bluez error is BlueZ's own verdict, so its attempt is over. Any other failure, such
    // as a reply that never came, may leave it running and is cancelled.
    return abandon(connected.error(), !DbusName(connected.error()).starts_with("org.bluez.Error."));
  }

  // If the services were already resolved, no change signal may follow, so the current value is
  // asked for once.
  auto resolved = bus->Call(
      attempt, kBluezName, path, kPropertiesIface, "Get",
      [](sdbus::MethodCall& m) { m << std::string(kDeviceIface) << std::string("ServicesResolved"); }, kQuickCall);
  if (resolved) {
    sdbus::Variant v;
    *resolved >> v;
    std::lock_guard lock(mu_);
    // Only ever sets the flag: a false read here could be older than a signal that has already set
    // it.
    if (v.containsValueOfType<bool>() && v.get<bool>()) link->resolved = true;
  }
  {
    std::unique_lock lock(mu_);
    while (!link->resolved && !link->gone && !attempt->Done()) changed_.wait_for(lock, kWaitSlice);
    if (link->gone) {
      lock.unlock();
      return abandon(base::Error("the device disconnected while connecting"), false);
    }
  }
  if (attempt->Done()) return abandon(base::Error("connection timed out"), true);

  auto gatt = objects(*bus, attempt);
  if (!gatt) return abandon(base::Error::Wrap(gatt.error(), "discover services"), true);
  std::vector<std::string> services;
  std::map<std::string, std::string> chars;
  int mtu = kMinMtu;
  std::map<std::string, std::string> serviceUuid;  // service path → uuid
  // Services go first, because a characteristic names its service by object path and the second
  // loop needs the UUID for it.
  for (const auto& [p, ifaces] : *gatt) {          // object paths sort in handle order
    auto it = ifaces.find(kServiceIface);
    if (it == ifaces.end() || !under(p, path)) continue;
    std::string uuid = lower(prop<std::string>(it->second, "UUID").value_or(""));
    serviceUuid[p] = uuid;
    services.push_back(uuid);
  }
  for (const auto& [p, ifaces] : *gatt) {
    auto it = ifaces.find(kCharIface);
    if (it == ifaces.end() || !under(p, path)) continue;
    auto svc = serviceUuid.find(prop<sdbus::ObjectPath>(it->second, "Service").value_or(sdbus::ObjectPath()));
    // Without a known service there is no key to find the characteristic by, so it is left out.
    if (svc == serviceUuid.end()) continue;
    // Keys look like "service-uuid/characteristic-uuid" in lower case. If a device has the same
    // pair twice, the later path wins.
    chars[svc->second + "/" + lower(prop<std::string>(it->second, "UUID").value_or(""))] = p;
    // BlueZ 5.62 and later tell the link's MTU on every characteristic.
    if (auto m = prop<uint16_t>(it->second, "MTU"); m && *m > mtu) mtu = *m;
  }

  // The last check and `up` share one lock: a loss before it makes Connect fail, a loss after it
  // is reported through onLost, and none falls in between.
  std::unique_lock lock(mu_);
  if (link->gone) {
    // abandon takes the same mutex, so it has to be free here.
    lock.unlock();
    return abandon(base::Error("the device disconnected while connecting"), false);
  }
  link->services = std::move(services);
  link->chars = std::move(chars);
  // Keeps the MTU within 23 to 517: a reported 600 becomes 517.
  link->mtu = std::clamp(mtu, kMinMtu, kMaxMtu);
  link->up = true;
  return std::unique_ptr<Peripheral>(new BluezPeripheral(*this, link));
}

// --- the peripheral's side --------------------------------------------------

base::Result<std::shared_ptr<Bus>> BluezRadio::busFor(const Link& link) {
  std::lock_guard lock(mu_);
  if (link.gone || !bus_ || bus_->Closed()) return base::Fail("not connected");
  return bus_;
}

base::Result<> BluezRadio::close(const std::shared_ptr<Link>& link) {
  std::shared_ptr<Bus> bus;
  bool wasGone;
  {
    std::lock_guard lock(mu_);
    if (link->closing) return {};
    link->closing = true;
    // Read before loseLocked, which sets `gone` in any case; a link that was already lost needs no
    // Disconnect.
    wasGone = link->gone;
    loseLocked(link);
    bus = bus_;
  }
  // Outside the mutex, because the callback being waited for may itself need it, for example in a
  // Read. After this no value callback runs, unless the caller is such a callback.
  link->gate->Close(dispatch_.OnThread());
  if (wasGone || !bus || bus->Closed()) return {};
  return disconnect(*bus, link->path);
}

void BluezRadio::beginRead(Link& link, const std::string& path) {
  std::lock_guard lock(mu_);
  link.reading.insert(path);
}

// Called twice for a read that got its reply: by the reply handler with the value, then by Read
// with null. The first call removes the path from `reading`, so the second does nothing.
void BluezRadio::endRead(Link& link, const std::string& path, const std::string* value) {
  std::lock_guard lock(mu_);
  if (!link.reading.erase(path)) return;
  auto held = std::move(link.held[path]);
  link.held.erase(path);
  // With A and B held and B read, B is dropped as the echo and A is delivered. If no value was
  // read, all held values go out as notifications.
  if (value && !held.empty() && held.back() == *value) held.pop_back();
  auto sub = link.subs.find(path);
  if (sub == link.subs.end()) return;
  // Posted under the lock that valueLocked's caller holds, so held values go out before newer
  // ones.
  for (auto& v : held) dispatch_.Post(link.gate, [fn = sub->second, v = std::move(v)] { fn(v); });
}

base::Result<> BluezRadio::subscribe(Link& link, const std::string& path, std::function<void(std::string_view)> fn) {
  std::lock_guard lock(mu_);
  if (link.gone) return base::Fail("not connected");
  // A second subscription to the same characteristic replaces the first callback.
  link.subs[path] = std::move(fn);
  return {};
}

void BluezRadio::unsubscribe(Link& link, const std::string& path) {
  std::lock_guard lock(mu_);
  link.subs.erase(path);
}

base::Result<std::string> BluezPeripheral::charPath(const std::string& service,
                                                    const std::string& characteristic) const {
  // The keys were stored in lower case, so the caller may write UUIDs in either case, but in the
  // full form BlueZ uses.
  auto it = link_->chars.find(lower(service) + "/" + lower(characteristic));
  if (it == link_->chars.end()) return base::Fail(fmt::format("characteristic {} not found", characteristic));
  return it->second;
}

base::Result<> BluezPeripheral::Close() { return radio_.close(link_); }

base::Result<std::string> BluezPeripheral::Read(const std::string& service, const std::string& characteristic) {
  auto path = charPath(service, characteristic);
  if (!path) return base::Fail(path.error());
  auto bus = radio_.busFor(*link_);
  if (!bus) return base::Fail(bus.error());
  // A read changes the Value property just as a notification does; the
  // reply sorts the read's own change out of the notifications.
  radio_.beginRead(*link_, *path);
  // The handler owns a reference to the link and a copy of the path, since it may still run after
  // Read has given up and the peripheral is gone.
  auto reply = (*bus)->Call(
      nullptr, kBluezName, *path, kCharIface, "ReadValue", [](sdbus::MethodCall& m) { m << Props{}; }, kGattCall,
      [radio = &radio_, link = link_, p = *path](sdbus::MethodReply* reply) {
        std::optional<std::string> value;
        if (reply) {
          try {
            std::vector<uint8_t> bytes;
            *reply >> bytes;
            // Unpacking moves the read position; it is put back so that Read can unpack the same
            // reply again.
            reply->rewind(true);
            value.emplace(bytes.begin(), bytes.end());
          } catch (const sdbus::Error&) {
          }
        }
        radio->endRead(*link, p, value ? &*value : nullptr);
      });
  radio_.endRead(*link_, *path, nullptr);  // the call was given up before its reply
  if (!reply) return base::Fail(reply.error());
  std::vector<uint8_t> bytes;
  try {
    *reply >> bytes;
  } catch (const sdbus::Error& e) {
    return base::Fail(FromDbus(e));
  }
  if (bytes.size() > kMaxRead) bytes.resize(kMaxRead);
  return std::string(bytes.begin(), bytes.end());
}

base::Result<> BluezPeripheral::Write(const std::string& service, const std::string& characteristic,
                                      std::string_view value) {
  auto path = charPath(service, characteristic);
  if (!path) return base::Fail(path.error());
  auto bus = radio_.busFor(*link_);
  if (!bus) return base::Fail(bus.error());
  // Left to itself BlueZ picks the ATT procedure from the flags; every
  // write here is a write request.
  auto reply = (*bus)->Call(
      nullptr, kBluezName, *path, kCharIface, "WriteValue",
      [value](sdbus::MethodCall& m) {
        m << std::vector<uint8_t>(value.begin(), value.end())
          << Props{{"type", sdbus::Variant(std::string("request"))}};
      },
      kGattCall);
  if (!reply) return base::Fail(reply.error());
  return {};
}

base::Result<> BluezPeripheral::Subscribe(const std::string& service, const std::string& characteristic,
                                          std::function<void(std::string_view value)> onValue) {
  auto path = charPath(service, characteristic);
  if (!path) return base::Fail(path.error());
  auto bus = radio_.busFor(*link_);
  if (!bus) return base::Fail(bus.error());
  // Registered before StartNotify, so a value that arrives ahead of its reply is not lost; a
  // failure takes the callback out again.
  if (auto r = radio_.subscribe(*link_, *path, std::move(onValue)); !r) return r;
  auto reply = (*bus)->Call(nullptr, kBluezName, *path, kCharIface, "StartNotify", {}, kGattCall);
  if (!reply) {
    radio_.unsubscribe(*link_, *path);
    return base::Fail(reply.error());
  }
  return {};
}

}  // namespace

// Does not touch the bus: the radio works only after Enable.
std::unique_ptr<Radio> NewRadio() { return std::make_unique<BluezRadio>(); }

}  // namespace ble::bluez
