/*
 * Serves a BlueZ-like object tree over D-Bus, backed by simulated BLE devices. Most D-Bus method
 * handlers wrap their reply in a shared pointer and post a task; one worker thread runs the tasks
 * in order and polls the devices' advertisements when the queue is empty. Polling feeds heard(),
 * which creates device objects or signals changed properties, while connect() adds GATT objects
 * and endLink() takes them away. The bus loop and the worker share the state under mu, and since
 * property getters lock mu too, signals are sent with it released. Start() exports the adapter
 * before either thread runs, and the destructor stops both before it frees the objects.
 */
#include "fakes/bluez/mock_bluez.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "ble/bluez/bus.h"

namespace fakes::bluez {

namespace {

using namespace std::chrono_literals;
using ::ble::bluez::kAdapterIface;
using ::ble::bluez::kCharIface;
using ::ble::bluez::kDeviceIface;
using ::ble::bluez::kServiceIface;
using ::ble::bluez::Props;
using Bytes = std::vector<uint8_t>;

constexpr char kAdapterPath[] = "/org/bluez/hci0";
constexpr char kAdapterAddress[] = "00:1A:7D:DA:71:13";
constexpr int kRssiStep = 8;  // without a filter, smaller RSSI moves go unreported

sdbus::Error failed(const std::string& text) { return sdbus::Error("org.bluez.Error.Failed", text); }

// BlueZ's answer to an ATT error response.
sdbus::Error attFailure(const base::Error& e) {
  // Code 0 stands for an error that carries no ATT code, so its own message is passed on
  // unchanged.
  switch (fakes::ble::AttCode(e)) {
    case 0:
      return failed(e.message());
    case fakes::ble::kAttReadNotPermitted:
      return sdbus::Error("org.bluez.Error.NotPermitted", "Read not permitted");
    case fakes::ble::kAttWriteNotPermitted:
      return sdbus::Error("org.bluez.Error.NotPermitted", "Write not permitted");
    case fakes::ble::kAttRequestNotSupported:
      return sdbus::Error("org.bluez.Error.NotSupported", "Request not supported");
    default:
      // The width of 4 includes the 0x prefix, so code 14 ends the text with 0x0e.
      return failed(fmt::format("Operation failed with ATT error: {:#04x}", fakes::ble::AttCode(e)));
  }
}

// AA:BB:CC:DD:EE:FF gives /org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF. Colons are not allowed in D-Bus
// object paths; the adapter's own path has none, so replacing over the whole string touches only
// the address.
std::string devicePath(const std::string& address) {
  std::string p = std::string(kAdapterPath) + "/dev_" + address;
  std::replace(p.begin(), p.end(), ':', '_');
  return p;
}

}  // namespace

struct MockBluez::Impl {
  // Copies of a Char share one D-Bus object, so code that has copied obj out under mu can still
  // signal on it after the entry has been erased.
  struct Char {
    std::string devicePath, servicePath, serviceUuid, uuid;
    std::vector<std::string> flags;
    Bytes value;
    bool notifying = false;
    std::shared_ptr<sdbus::IObject> obj;
  };
  struct Service {
    std::string devicePath, uuid;
    std::unique_ptr<sdbus::IObject> obj;
  };
  struct Dev {
    std::shared_ptr<fakes::ble::Device> device;
    std::string address, path;
    std::string name;
    int16_t rssi = 0;
    std::vector<std::string> uuids;
    bool connected = false, resolved = false;
    // When the device last advertised or its link last ended. forgetStale() measures from here,
    // and also moves it into the future to mark a removal already queued.
    std::chrono::steady_clock::time_point heard;
    std::unique_ptr<sdbus::IObject> obj;  // null while BlueZ would not list it
    std::shared_ptr<fakes::ble::Link> link;
    // Tells one connection from the next. 0 means no link; real numbers come from `links` and
    // start at 1, so a late task for an old link can be recognised and ignored.
    uint64_t linkNumber = 0;
    // The reply of a Connect left unanswered by connectHangs. disconnect() answers it, and while
    // it is set the device is not forgotten.
    std::shared_ptr<sdbus::Result<>> pendingConnect;
    std::vector<std::string> gatt;  // service and characteristic paths, in order
  };

  MockOptions options;
  // Declared ahead of the containers and pointers that hold objects made on it. Members are
  // destroyed in reverse order, so when Start() gives up halfway the objects still go before their
  // connection.
  std::unique_ptr<::ble::bluez::Bus> bus;
  std::unique_ptr<sdbus::IObject> root, adapter;

  // Guards the state below. It is not recursive and the property getters lock it, so emitting a
  // signal or calling unexport() or endLink() while holding it would deadlock.
  mutable std::mutex mu;
  bool powered = true, discovering = false, connectHangs = false;
  MockStats stats;
  std::map<std::string, Dev> devs;  // by address
  std::map<std::string, Service> services;
  std::map<std::string, Char> chars;
  uint64_t links = 0;

  // The worker.
  std::mutex taskMu;
  std::condition_variable taskCv;
  std::deque<std::function<void()>> tasks;
  bool stopping = false;
  std::thread worker;

  // Can be called from any thread. Once stopping is set the task is dropped without running, which
  // lets links still call back during destruction.
  void post(std::function<void()> fn) {
    std::lock_guard lock(taskMu);
    if (stopping) return;
    tasks.push_back(std::move(fn));
    taskCv.notify_all();
  }

  // Queued tasks go before polling, so a poll that is due waits until the queue is empty. The
  // first deadline is the present moment, so the first poll comes as soon as there is nothing
  // queued.
  void run() {
    auto nextPoll = std::chrono::steady_clock::now();
    std::unique_lock lock(taskMu);
    for (;;) {
      // Wakes for a task, for stopping or at the deadline. Falling through both checks below
      // therefore means that the deadline has passed with an empty queue.
      taskCv.wait_until(lock, nextPoll, [&] { return stopping || !tasks.empty(); });
      if (stopping) return;
      if (!tasks.empty()) {
        auto fn = std::move(tasks.front());
        tasks.pop_front();
        lock.unlock();
        fn();
        // Its captures (replies holding bus messages, which take the bus's
        // own lock as they go) go before the queue's lock is taken again.
        fn = nullptr;
        lock.lock();
        continue;
      }
      // poll() may post a removal task, which locks taskMu, so the queue must be unlocked here.
      lock.unlock();
      poll();
      lock.lock();
      // Counted from the end of the poll: with pollEvery at 100 ms and a poll that takes 30 ms,
      // polls start about 130 ms apart.
      nextPoll = std::chrono::steady_clock::now() + options.pollEvery;
    }
  }

  // Call with mu held, and use the pointer only while it stays held. Returns null when no device
  // has that path; an entry whose object is not exported is found too, so callers check obj or
  // link themselves.
  Dev* byPath(const std::string& path) {
    for (auto& [a, d] : devs)
      if (d.path == path) return &d;
    return nullptr;
  }

  // --- the adapter ---

  void exportAdapter() {
    // Runs from Start() before the worker exists, and later on the worker for AddAdapter(). The
    // registration has to be finished before the object is announced.
    auto obj = sdbus::createObject(bus->Connection(), kAdapterPath);
    obj->registerProperty("Address").onInterface(kAdapterIface).withGetter([] { return std::string(kAdapterAddress); });
    obj->registerProperty("Name").onInterface(kAdapterIface).withGetter([] { return std::string("mock"); });
    // The setter only queues the change, so a client's Set can be answered before Powered reads
    // differently. The change signal from setPowered() marks the moment it took effect.
    obj->registerProperty("Powered")
        .onInterface(kAdapterIface)
        .withGetter([this] {
          std::lock_guard lock(mu);
          return powered;
        })
        .withSetter([this](const bool& on) { post([this, on] { setPowered(on); }); });
    obj->registerProperty("Discovering").onInterface(kAdapterIface).withGetter([this] {
      std::lock_guard lock(mu);
      return discovering;
    });
    obj->registerMethod("StartDiscovery").onInterface(kAdapterIface).implementedAs([this](sdbus::Result<>&& r) {
      // std::function needs a copyable callable and the reply object can only be moved, hence the
      // shared pointer. The other posted handlers do the same.
      auto res = std::make_shared<sdbus::Result<>>(std::move(r));
      post([this, res] { startDiscovery(*res); });
    });
    obj->registerMethod("StopDiscovery").onInterface(kAdapterIface).implementedAs([this](sdbus::Result<>&& r) {
      auto res = std::make_shared<sdbus::Result<>>(std::move(r));
      post([this, res] { stopDiscovery(*res); });
    });
    // Handled directly on the bus loop instead of being posted, so that an error thrown by
    // setFilter() becomes the reply to the call.
    obj->registerMethod("SetDiscoveryFilter")
        .onInterface(kAdapterIface)
        .withInputParamNames("filter")
        .implementedAs([this](const Props& filter) { setFilter(filter); });
    obj->registerMethod("RemoveDevice")
        .onInterface(kAdapterIface)
        .withInputParamNames("device")
        .implementedAs([this](sdbus::Result<>&& r, sdbus::ObjectPath path) {
          auto res = std::make_shared<sdbus::Result<>>(std::move(r));
          post([this, res, path] {
            std::string address;
            {
              std::lock_guard lock(mu);
              // A known device without an exported object counts as absent, because a client could
              // not have seen it.
              if (Dev* d = byPath(path); d && d->obj) address = d->address;
            }
            if (address.empty())
              return res->returnError(sdbus::Error("org.bluez.Error.DoesNotExist", "Does Not Exist"));
            // The link goes first: its GATT objects lie below the device's path and should vanish
            // before it does. The entry in devs stays, so the next advertisement heard while
            // discovering exports the device again.
            endLink(address, true);
            unexport(address);
            res->returnResults();
          });
        });
    obj->finishRegistration();
    obj->emitInterfacesAddedSignal({kAdapterIface});
    adapter = std::move(obj);
  }

  // Only Transport and DuplicateData are kept; the other accepted keys are recognised and ignored.
  // An unknown key or transport throws, and the D-Bus library turns that into the error reply.
  void setFilter(const Props& filter) {
    std::lock_guard lock(mu);
    for (const auto& [key, value] : filter) {
      if (key == "Transport") {
        auto t = value.get<std::string>();
        if (t != "auto" && t != "bredr" && t != "le")
          throw sdbus::Error("org.bluez.Error.InvalidArguments", "Invalid arguments in method call");
        stats.filterTransport = t;
      } else if (key == "DuplicateData") {
        stats.filterDuplicates = value.get<bool>();
      } else if (key != "UUIDs" && key != "RSSI" && key != "Pathloss" && key != "Discoverable" && key != "Pattern") {
        throw sdbus::Error("org.bluez.Error.InvalidArguments", "Invalid arguments in method call");
      }
    }
    // An empty filter clears the old one: after {Transport: le, DuplicateData: true}, a call with
    // {} leaves "" and false. A filter that merely omits a key keeps that key's earlier value.
    if (filter.empty()) {
      stats.filterTransport.clear();
      stats.filterDuplicates = false;
    }
  }

  // Discovery is a flag, not a count per client: a second start succeeds and is counted in the
  // stats, and one stop then ends it. The verdict is reached under mu, but the signal and the
  // reply wait until it is released.
  void startDiscovery(const sdbus::Result<>& r) {
    std::optional<sdbus::Error> refused;
    {
      std::lock_guard lock(mu);
      // The adapter can be gone by the time a queued call gets its turn, since RemoveAdapter() is
      // a task in the same queue.
      if (!adapter) {
        refused = sdbus::Error("org.freedesktop.DBus.Error.UnknownObject", "no adapter");
      } else if (!powered) {
        refused = sdbus::Error("org.bluez.Error.NotReady", "Resource Not Ready");
      } else {
        ++stats.startDiscovery;
        stats.discovering = discovering = true;
      }
    }
    if (refused) return r.returnError(*refused);
    adapter->emitPropertiesChangedSignal(kAdapterIface, {"Discovering"});
    r.returnResults();
    // Polls at once, so devices that are advertising appear without waiting for the next interval.
    poll();
  }

  void stopDiscovery(const sdbus::Result<>& r) {
    std::optional<sdbus::Error> refused;
    {
      std::lock_guard lock(mu);
      if (!adapter) {
        refused = sdbus::Error("org.freedesktop.DBus.Error.UnknownObject", "no adapter");
      } else if (!discovering) {
        // This also answers a stop that follows a power-off, because setPowered(false) has already
        // cleared the flag.
        refused = failed("No discovery started");
      } else {
        ++stats.stopDiscovery;
        stats.discovering = discovering = false;
      }
    }
    if (refused) return r.returnError(*refused);
    adapter->emitPropertiesChangedSignal(kAdapterIface, {"Discovering"});
    r.returnResults();
  }

  void setPowered(bool on) {
    if (!on) {
      // Addresses are copied first because endLink() locks mu itself. Links end before powered
      // turns false, so clients see the disconnects before the adapter's own change.
      std::vector<std::string> all;
      {
        std::lock_guard lock(mu);
        for (auto& [a, d] : devs) all.push_back(a);
      }
      for (auto& a : all) endLink(a, true);
    }
    {
      std::lock_guard lock(mu);
      powered = on;
      // Discovery does not resume when power returns; a client has to call StartDiscovery again.
      if (!on) stats.discovering = discovering = false;
      // Without an adapter object there is nobody to signal, but the new state is kept and shows
      // when the adapter is exported again.
      if (!adapter) return;
    }
    adapter->emitPropertiesChangedSignal(kAdapterIface, {"Powered", "Discovering"});
  }

  // --- devices ---

  void poll() {
    // Shared pointers are copied out so that Adverts() runs without mu held. Outside discovery no
    // device is asked, but stale ones are still removed.
    std::vector<std::shared_ptr<fakes::ble::Device>> devices;
    bool duplicates;
    {
      std::lock_guard lock(mu);
      if (!discovering) {
        forgetStale();
        return;
      }
      for (auto& [a, d] : devs) devices.push_back(d.device);
      duplicates = stats.filterDuplicates;
    }
    for (auto& device : devices) {
      auto adverts = device->Adverts();
      if (adverts.empty()) continue;
      // Folds a device's advertisements into one report: the last non-empty name, the last
      // non-zero RSSI and the union of the services. For example, (no name, -60, [A]) followed by
      // ("X", 0, [A, B]) gives "X", -60 and [A, B].
      std::string name;
      int rssi = 0;
      std::vector<std::string> uuids;
      for (const auto& a : adverts) {
        if (!a.name.empty()) name = a.name;
        if (a.rssi != 0) rssi = a.rssi;
        for (const auto& u : a.services)
          if (std::ranges::find(uuids, u) == uuids.end()) uuids.push_back(u);
      }
      heard(device->Address(), name, static_cast<int16_t>(rssi), uuids, duplicates);
    }
    std::lock_guard lock(mu);
    forgetStale();
  }

  // Merges one report into the device entry and decides what to announce. A device without an
  // object is exported whole, so the list of changed properties matters only for one already on
  // the bus.
  void heard(const std::string& address, const std::string& name, int16_t rssi, const std::vector<std::string>& uuids,
             bool duplicates) {
    std::vector<std::string> changed;
    bool fresh;
    {
      std::lock_guard lock(mu);
      auto it = devs.find(address);
      if (it == devs.end()) return;
      Dev& d = it->second;
      // Restarts the forgetAfter countdown even when nothing below has changed.
      d.heard = std::chrono::steady_clock::now();
      fresh = !d.obj;
      if (!name.empty() && name != d.name) {
        d.name = name;
        // Alias is derived from the name, so the two always change together.
        changed.insert(changed.end(), {"Name", "Alias"});
      }
      bool more = false;
      // Services only accumulate here: one missing from a later advertisement stays listed until
      // unexport() clears them.
      for (const auto& u : uuids) {
        if (std::ranges::find(d.uuids, u) == d.uuids.end()) {
          d.uuids.push_back(u);
          more = true;
        }
      }
      if (more) changed.push_back("UUIDs");
      // The comparison is with the last reported RSSI, so slow drift adds up. From -60, a reading
      // of -55 moves 5 and is neither stored nor sent; a later -52 is 8 away from -60 and is
      // reported. With duplicates on, each report goes out.
      if (fresh || duplicates || std::abs(rssi - d.rssi) >= kRssiStep) {
        d.rssi = rssi;
        changed.push_back("RSSI");
      }
    }
    if (fresh) {
      exportDevice(address);
    } else if (!changed.empty()) {
      sdbus::IObject* obj;  // objects change only on this thread
      {
        std::lock_guard lock(mu);
        obj = devs[address].obj.get();
      }
      if (obj) obj->emitPropertiesChangedSignal(kDeviceIface, changed);
    }
  }

  // The getter captures the address and looks the device up on each read instead of keeping a
  // reference to it. If the entry is missing, the client gets a default-constructed value.
  template <class T, class F>
  void deviceProp(sdbus::IObject& obj, const std::string& address, const char* name, F get) {
    obj.registerProperty(name).onInterface(kDeviceIface).withGetter([this, address, get]() -> T {
      std::lock_guard lock(mu);
      auto it = devs.find(address);
      return it == devs.end() ? T{} : get(it->second);
    });
  }

  // Runs on the worker when a device without an object is heard. The getters read the entry that
  // heard() has just filled, so the announcement already carries its name, RSSI and services.
  void exportDevice(const std::string& address) {
    const std::string path = devicePath(address);
    auto obj = sdbus::createObject(bus->Connection(), path);
    deviceProp<sdbus::ObjectPath>(*obj, address, "Adapter", [](const Dev&) { return sdbus::ObjectPath(kAdapterPath); });
    deviceProp<std::string>(*obj, address, "Address", [](const Dev& d) { return d.address; });
    deviceProp<std::string>(*obj, address, "AddressType", [](const Dev&) { return std::string("public"); });
    deviceProp<std::string>(*obj, address, "Name", [](const Dev& d) { return d.name; });
    // BlueZ's alias falls back to the address when no name was heard.
    deviceProp<std::string>(*obj, address, "Alias", [](const Dev& d) {
      // Without a name, AA:BB:CC:DD:EE:FF is shown as AA-BB-CC-DD-EE-FF.
      std::string a = d.address;
      std::replace(a.begin(), a.end(), ':', '-');
      return d.name.empty() ? a : d.name;
    });
    deviceProp<int16_t>(*obj, address, "RSSI", [](const Dev& d) { return d.rssi; });
    deviceProp<std::vector<std::string>>(*obj, address, "UUIDs", [](const Dev& d) { return d.uuids; });
    deviceProp<bool>(*obj, address, "Connected", [](const Dev& d) { return d.connected; });
    deviceProp<bool>(*obj, address, "ServicesResolved", [](const Dev& d) { return d.resolved; });
    deviceProp<bool>(*obj, address, "Paired", [](const Dev&) { return false; });
    obj->registerMethod("Connect").onInterface(kDeviceIface).implementedAs([this, address](sdbus::Result<>&& r) {
      auto res = std::make_shared<sdbus::Result<>>(std::move(r));
      // connect() takes the shared pointer itself, not a reference to the reply, because it may
      // have to keep the reply beyond the end of the task.
      post([this, address, res] { connect(address, res); });
    });
    obj->registerMethod("Disconnect").onInterface(kDeviceIface).implementedAs([this, address](sdbus::Result<>&& r) {
      auto res = std::make_shared<sdbus::Result<>>(std::move(r));
      post([this, address, res] { disconnect(address, *res); });
    });
    obj->finishRegistration();
    obj->emitInterfacesAddedSignal({kDeviceIface});
    std::lock_guard lock(mu);
    devs[address].path = path;
    devs[address].obj = std::move(obj);
  }

  // Takes the device off the bus but keeps its entry and the simulated device. What was learned
  // from advertisements is cleared, so a rediscovery starts fresh. Does nothing when there is no
  // object; it does not end a link, so callers do that first or pick devices that are not
  // connected.
  void unexport(const std::string& address) {
    std::unique_ptr<sdbus::IObject> obj;
    {
      std::lock_guard lock(mu);
      auto it = devs.find(address);
      if (it == devs.end() || !it->second.obj) return;
      // Moved out under mu so that the signal, and the object's destruction at the end of the
      // function, happen with mu released.
      obj = std::move(it->second.obj);
      it->second.rssi = 0;
      it->second.name.clear();
      it->second.uuids.clear();
    }
    obj->emitInterfacesRemovedSignal({kDeviceIface});
  }

  // Under mu: devices neither connected nor heard lately go.
  void forgetStale() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::string> stale;
    // With the default forgetAfter of 30 s, a device last heard 31 s ago goes, unless it is
    // connected or has a Connect waiting.
    for (auto& [a, d] : devs)
      if (d.obj && !d.connected && !d.pendingConnect && now - d.heard > options.forgetAfter) stale.push_back(a);
    if (stale.empty()) return;
    // Removing sends signals, which read properties under mu: do it later.
    for (auto& a : stale) devs[a].heard = now + 24h;
    // Until this task runs, the time set 24 hours ahead keeps further polls from queueing the same
    // device again. Taking taskMu while holding mu cannot deadlock, because nothing takes mu while
    // holding taskMu.
    post([this, stale] {
      for (auto& a : stale) unexport(a);
    });
  }

  // The checks run in a fixed order: the object must exist, an existing connection succeeds at
  // once, then power and the hanging mode are considered. Only a call that passes them all reaches
  // the simulated device, with mu released.
  void connect(const std::string& address, const std::shared_ptr<sdbus::Result<>>& res) {
    std::shared_ptr<fakes::ble::Device> device;
    uint64_t number = 0;
    std::optional<sdbus::Error> refused;
    bool already = false;
    {
      std::lock_guard lock(mu);
      // Counts the call before any check, so refused and hanging ones are included.
      ++stats.connects;
      Dev& d = devs[address];
      if (!d.obj) {
        refused = sdbus::Error("org.freedesktop.DBus.Error.UnknownObject", "no such device");
      } else if (d.connected) {
        already = true;
      } else if (!powered) {
        refused = sdbus::Error("org.bluez.Error.NotReady", "Resource Not Ready");
      } else if (connectHangs) {
        d.pendingConnect = res;
        return;
      } else {
        device = d.device;
        number = ++links;
      }
    }
    if (refused) return res->returnError(*refused);
    if (already) return res->returnResults();
    // The callback only posts. If the link drops while this task is still running, dropped()
    // therefore runs after the GATT objects and the connected state are in place, and can take
    // them down properly.
    auto link =
        device->Connect(517, [this, address, number] { post([this, address, number] { dropped(address, number); }); });
    if (!link) return res->returnError(failed("le-connection-abort-by-local: " + link.error().message()));
    // Done before Connected is signalled, so a client that reacts to the signal finds the GATT
    // objects already there.
    exportGatt(address, *link, number);
    sdbus::IObject* obj;
    {
      std::lock_guard lock(mu);
      Dev& d = devs[address];
      d.connected = true;
      obj = d.obj.get();
    }
    obj->emitPropertiesChangedSignal(kDeviceIface, {"Connected"});
    res->returnResults();
    // Service discovery ends a little after the link is up.
    post([this, address, number] {
      sdbus::IObject* o;
      {
        std::lock_guard lock(mu);
        Dev& d = devs[address];
        // The link may have ended while this task was queued. If link 3 dropped, endLink() has set
        // the number to 0, and 0 != 3 stops a dead link from being reported as resolved.
        if (d.linkNumber != number || !d.connected) return;
        d.resolved = true;
        o = d.obj.get();
      }
      o->emitPropertiesChangedSignal(kDeviceIface, {"ServicesResolved"});
    });
  }

  // Stores the link and its number, then exports one object for each service and characteristic.
  // Runs on the worker as part of connect().
  void exportGatt(const std::string& address, std::shared_ptr<fakes::ble::Link> link, uint64_t number) {
    std::string path;
    std::vector<fakes::ble::Service> svcs;
    {
      std::lock_guard lock(mu);
      Dev& d = devs[address];
      d.link = link;
      d.linkNumber = number;
      path = d.path;
      svcs = d.device->Services();
    }
    // A service uses one handle and a characteristic two. A first service with two characteristics
    // gets service0001, char0002 and char0004, and the next service becomes service0006. The order
    // of Services() thus decides the paths.
    int handle = 1;
    std::vector<std::string> order;
    for (const auto& s : svcs) {
      const std::string sp = fmt::format("{}/service{:04x}", path, handle++);
      auto so = sdbus::createObject(bus->Connection(), sp);
      const std::string uuid = s.uuid;
      // These values are fixed for the life of the object, so the getters hold copies and need no
      // lock.
      so->registerProperty("UUID").onInterface(kServiceIface).withGetter([uuid] { return uuid; });
      so->registerProperty("Primary").onInterface(kServiceIface).withGetter([] { return true; });
      so->registerProperty("Device").onInterface(kServiceIface).withGetter([path] { return sdbus::ObjectPath(path); });
      so->finishRegistration();
      so->emitInterfacesAddedSignal({kServiceIface});
      {
        std::lock_guard lock(mu);
        services[sp] = Service{path, uuid, std::move(so)};
      }
      order.push_back(sp);
      for (const auto& c : s.characteristics) {
        const std::string cp = fmt::format("{}/char{:04x}", sp, handle);
        handle += 2;
        Char ch{path, sp, s.uuid, c.uuid, {}, {}, false, nullptr};
        if (c.props & fakes::ble::kRead) ch.flags.push_back("read");
        if (c.props & fakes::ble::kWrite) ch.flags.push_back("write");
        if (c.props & fakes::ble::kNotify) ch.flags.push_back("notify");
        if (c.props & fakes::ble::kIndicate) ch.flags.push_back("indicate");
        ch.obj = exportChar(cp, link->Mtu());
        {
          std::lock_guard lock(mu);
          // Must be stored before the announcement below, because the getters look the values up
          // in chars by path.
          chars[cp] = ch;
        }
        ch.obj->emitInterfacesAddedSignal({kCharIface});
        order.push_back(cp);
      }
    }
    std::lock_guard lock(mu);
    devs[address].gatt = std::move(order);
  }

  // Builds and registers the object but does not announce it; the caller does so once the entry is
  // in chars.
  std::shared_ptr<sdbus::IObject> exportChar(const std::string& cp, int mtu) {
    std::shared_ptr<sdbus::IObject> o = sdbus::createObject(bus->Connection(), cp);
    // Wraps a function that picks one field into a getter that locks mu and finds the current
    // entry by path.
    auto field = [this, cp](auto get) {
      return [this, cp, get] {
        std::lock_guard lock(mu);
        return get(chars[cp]);
      };
    };
    o->registerProperty("UUID").onInterface(kCharIface).withGetter(field([](const Char& c) { return c.uuid; }));
    o->registerProperty("Service").onInterface(kCharIface).withGetter(field([](const Char& c) {
      return sdbus::ObjectPath(c.servicePath);
    }));
    o->registerProperty("Flags").onInterface(kCharIface).withGetter(field([](const Char& c) { return c.flags; }));
    o->registerProperty("Value").onInterface(kCharIface).withGetter(field([](const Char& c) { return c.value; }));
    o->registerProperty("Notifying").onInterface(kCharIface).withGetter(field([](const Char& c) {
      return c.notifying;
    }));
    o->registerProperty("MTU").onInterface(kCharIface).withGetter([mtu] { return static_cast<uint16_t>(mtu); });
    o->registerMethod("ReadValue")
        .onInterface(kCharIface)
        .withInputParamNames("options")
        .withOutputParamNames("value")
        .implementedAs([this, cp](sdbus::Result<Bytes>&& r, Props) {
          auto res = std::make_shared<sdbus::Result<Bytes>>(std::move(r));
          post([this, cp, res] { read(cp, *res); });
        });
    o->registerMethod("WriteValue")
        .onInterface(kCharIface)
        .withInputParamNames("value", "options")
        .implementedAs([this, cp](sdbus::Result<>&& r, Bytes value, Props opts) {
          auto res = std::make_shared<sdbus::Result<>>(std::move(r));
          std::string type;
          // A missing option, or one that is not a string, leaves the type empty instead of
          // failing the call.
          if (auto it = opts.find("type"); it != opts.end() && it->second.containsValueOfType<std::string>())
            type = it->second.get<std::string>();
          post([this, cp, res, value = std::move(value), type] { write(cp, *res, value, type); });
        });
    o->registerMethod("StartNotify").onInterface(kCharIface).implementedAs([this, cp](sdbus::Result<>&& r) {
      auto res = std::make_shared<sdbus::Result<>>(std::move(r));
      post([this, cp, res] { startNotify(cp, *res); });
    });
    o->registerMethod("StopNotify").onInterface(kCharIface).implementedAs([this, cp](sdbus::Result<>&& r) {
      auto res = std::make_shared<sdbus::Result<>>(std::move(r));
      post([this, cp, res] {
        std::shared_ptr<sdbus::IObject> obj;
        {
          std::lock_guard lock(mu);
          if (auto it = chars.find(cp); it != chars.end()) {
            // StopNotify makes no call on the link. Clearing the flag is what silences the
            // characteristic, since setValue() drops notified bytes while it is false.
            it->second.notifying = false;
            obj = it->second.obj;
          }
        }
        if (!obj) return res->returnError(failed("Not connected"));
        obj->emitPropertiesChangedSignal(kCharIface, {"Notifying"});
        res->returnResults();
      });
    });
    o->finishRegistration();
    return o;
  }

  // The characteristic's link and UUIDs, or nothing once it has gone.
  struct Target {
    std::shared_ptr<fakes::ble::Link> link;
    std::string service, uuid;
    std::shared_ptr<sdbus::IObject> obj;
  };
  // Copies out what a link operation needs, so the link can be called with mu released. That
  // matters because a notification locks mu in setValue(). The shared pointers keep the link and
  // the object alive for the length of the call.
  std::optional<Target> target(const std::string& cp) {
    std::lock_guard lock(mu);
    auto it = chars.find(cp);
    if (it == chars.end()) return std::nullopt;
    Dev* d = byPath(it->second.devicePath);
    if (!d || !d->link) return std::nullopt;
    return Target{d->link, it->second.serviceUuid, it->second.uuid, it->second.obj};
  }

  // A new value from a read or a notification: BlueZ reports both the same way.
  void setValue(const std::string& cp, std::string_view bytes, bool onlyNotifying) {
    // With onlyNotifying the bytes are dropped unless the characteristic is notifying; read()
    // passes false, so its result is stored either way. The signal goes out even when the value is
    // the same as before.
    std::shared_ptr<sdbus::IObject> obj;
    {
      std::lock_guard lock(mu);
      auto it = chars.find(cp);
      if (it == chars.end() || (onlyNotifying && !it->second.notifying)) return;
      it->second.value.assign(bytes.begin(), bytes.end());
      // The shared copy keeps the object alive for the signal even if endLink() erases the
      // characteristic in between.
      obj = it->second.obj;
    }
    obj->emitPropertiesChangedSignal(kCharIface, {"Value"});
  }

  // A failed read is answered before setValue(), so it leaves the old Value in place and sends no
  // change signal.
  void read(const std::string& cp, const sdbus::Result<Bytes>& r) {
    auto t = target(cp);
    if (!t) return r.returnError(failed("Not connected"));
    auto value = t->link->Read(t->service, t->uuid);
    if (!value) return r.returnError(attFailure(value.error()));
    setValue(cp, *value, false);
    r.returnResults(Bytes(value->begin(), value->end()));
  }

  void write(const std::string& cp, const sdbus::Result<>& r, const Bytes& value, const std::string& type) {
    {
      std::lock_guard lock(mu);
      // Recorded before the write is tried, so writes that fail or find no link show up in the
      // stats too.
      stats.writeTypes.push_back(type);
    }
    auto t = target(cp);
    if (!t) return r.returnError(failed("Not connected"));
    auto done = t->link->Write(t->service, t->uuid, std::string(value.begin(), value.end()));
    // A write command has no answer from the device to pass on.
    if (!done && type != "command") return r.returnError(attFailure(done.error()));
    r.returnResults();
  }

  void startNotify(const std::string& cp, const sdbus::Result<>& r) {
    auto t = target(cp);
    if (!t) return r.returnError(failed("Not connected"));
    {
      std::lock_guard lock(mu);
      // Already notifying: succeed without subscribing a second time. target() has just found this
      // entry and entries are erased only on the worker, which is running this, so chars[cp] does
      // not create a new one.
      if (chars[cp].notifying) return r.returnResults();
      const auto& flags = chars[cp].flags;
      if (std::ranges::find(flags, "notify") == flags.end() && std::ranges::find(flags, "indicate") == flags.end())
        return r.returnError(sdbus::Error("org.bluez.Error.NotSupported", "Operation is not supported"));
    }
    auto on =
        t->link->Subscribe(t->service, t->uuid, [this, cp](std::string_view bytes) { setValue(cp, bytes, true); });
    if (!on) return r.returnError(failed(on.error().message()));
    {
      std::lock_guard lock(mu);
      // Set only after Subscribe has succeeded, so a failed start leaves the state as it was.
      // Bytes delivered before this point are dropped by setValue().
      chars[cp].notifying = true;
    }
    t->obj->emitPropertiesChangedSignal(kCharIface, {"Notifying"});
    r.returnResults();
  }

  // Has three outcomes. With a hanging Connect, that call fails as cancelled and this one
  // succeeds; with neither a link nor a waiting call the answer is NotConnected; with a link, the
  // reply follows once everything is torn down.
  void disconnect(const std::string& address, const sdbus::Result<>& r) {
    std::shared_ptr<sdbus::Result<>> pending;
    bool connected;
    {
      std::lock_guard lock(mu);
      ++stats.disconnects;
      Dev& d = devs[address];
      // Moving the reply out leaves the field null, so it is answered once and the device can be
      // forgotten again.
      pending = std::move(d.pendingConnect);
      connected = d.connected;
    }
    if (pending) pending->returnError(failed("Operation canceled"));
    if (!connected) {
      if (pending) return r.returnResults();
      return r.returnError(sdbus::Error("org.bluez.Error.NotConnected", "Not Connected"));
    }
    endLink(address, true);
    r.returnResults();
  }

  // Handles a link lost from the device's side. A callback from an earlier link is ignored: if
  // link 3 reports its loss when link 4 is current, 3 != 4. After endLink() the number is 0, which
  // matches no link.
  void dropped(const std::string& address, uint64_t number) {
    {
      std::lock_guard lock(mu);
      if (devs[address].linkNumber != number) return;
    }
    endLink(address, false);
  }

  // Ends the device's link (closing it from our side when `close`), removes
  // its GATT objects and reports it disconnected.
  void endLink(const std::string& address, bool close) {
    // Runs on the worker. The link and the GATT list are moved out of the entry in one step under
    // mu, so a repeated call finds nothing left and sends no signals.
    std::shared_ptr<fakes::ble::Link> link;
    std::vector<std::string> gatt;
    sdbus::IObject* obj = nullptr;
    bool wasConnected;
    {
      std::lock_guard lock(mu);
      auto it = devs.find(address);
      if (it == devs.end()) return;
      Dev& d = it->second;
      link = std::move(d.link);
      d.linkNumber = 0;
      gatt = std::move(d.gatt);
      d.gatt.clear();
      wasConnected = d.connected;
      d.connected = d.resolved = false;
      // A connected device may not have advertised for a long time. Restarting the clock gives it
      // a full forgetAfter from the disconnect instead of making it stale at once.
      d.heard = std::chrono::steady_clock::now();
      obj = d.obj.get();
    }
    if (link && close) link->Close();  // no notification arrives after it
    // The list has a service before its characteristics, so walking it backwards removes children
    // first: service0001/char0002 goes before service0001.
    for (auto p = gatt.rbegin(); p != gatt.rend(); ++p) {
      std::shared_ptr<sdbus::IObject> c;
      std::unique_ptr<sdbus::IObject> s;
      {
        std::lock_guard lock(mu);
        if (auto ci = chars.find(*p); ci != chars.end()) {
          // The object is taken out before the entry is erased, so it can still send its removal
          // signal after mu is released.
          c = std::move(ci->second.obj);
          chars.erase(ci);
        } else if (auto si = services.find(*p); si != services.end()) {
          s = std::move(si->second.obj);
          services.erase(si);
        }
      }
      if (c) c->emitInterfacesRemovedSignal({kCharIface});
      if (s) s->emitInterfacesRemovedSignal({kServiceIface});
    }
    // Not sent for a device that had no connection, such as an idle one being removed or powered
    // off.
    if (wasConnected && obj) obj->emitPropertiesChangedSignal(kDeviceIface, {"ServicesResolved", "Connected"});
  }

  void removeAdapter() {
    // Takes the tree down from the leaves: GATT objects, then devices, then the adapter. The
    // entries in devs and the powered state survive, so after AddAdapter() a new discovery finds
    // the same devices.
    std::vector<std::string> all;
    {
      std::lock_guard lock(mu);
      for (auto& [a, d] : devs) all.push_back(a);
    }
    for (auto& a : all) {
      endLink(a, true);
      unexport(a);
    }
    std::unique_ptr<sdbus::IObject> obj;
    {
      std::lock_guard lock(mu);
      // From here on the null adapter makes startDiscovery() and stopDiscovery() refuse.
      obj = std::move(adapter);
      stats.discovering = discovering = false;
    }
    if (obj) obj->emitInterfacesRemovedSignal({kAdapterIface});
  }
};

MockBluez::MockBluez(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MockBluez::~MockBluez() {
  Impl& m = *impl_;
  {
    // Tasks still queued are not run, and later posts are dropped. The worker is joined first so
    // that nothing else changes objects or links while they are taken apart below.
    std::lock_guard lock(m.taskMu);
    m.stopping = true;
    m.taskCv.notify_all();
  }
  if (m.worker.joinable()) m.worker.join();
  // Links first: their notifications and lost-link calls end with Close.
  std::vector<std::shared_ptr<fakes::ble::Link>> links;
  {
    std::lock_guard lock(m.mu);
    for (auto& [a, d] : m.devs)
      if (d.link) links.push_back(std::move(d.link));
  }
  // Closed after mu is released, because a notification being delivered needs mu in setValue().
  for (auto& l : links) l->Close();
  m.bus->Stop();  // no handler runs after this
  // Pending answers and objects refer to the connection: they go before it.
  m.tasks.clear();
  m.chars.clear();
  m.services.clear();
  m.devs.clear();
  m.adapter.reset();
  m.root.reset();
  m.bus.reset();
}

// Opens the bus, claims the name and exports the root and the adapter before the bus loop and the
// worker start, so the first call handled finds a complete tree. D-Bus errors during setup are
// returned as a failed Result, not thrown.
base::Result<std::unique_ptr<MockBluez>> MockBluez::Start(const std::string& address, MockOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->powered = options.powered;
  auto bus = ::ble::bluez::Bus::Open(address, 5s);
  if (!bus) return base::Fail(bus.error());
  impl->bus = std::move(*bus);
  try {
    impl->bus->Connection().requestName(::ble::bluez::kBluezName);
    impl->root = sdbus::createObject(impl->bus->Connection(), "/");
    // The object manager at the root answers GetManagedObjects and is the source of the
    // InterfacesAdded and InterfacesRemoved signals for the objects below it.
    impl->root->addObjectManager();
    impl->exportAdapter();
  } catch (const sdbus::Error& e) {
    return base::Fail(::ble::bluez::FromDbus(e));
  }
  // The thread keeps a raw pointer. It stays valid because moving the unique_ptr does not move the
  // Impl, and the destructor joins the thread before freeing it.
  Impl* raw = impl.get();
  impl->bus->Start({});
  impl->worker = std::thread([raw] { raw->run(); });
  return std::unique_ptr<MockBluez>(new MockBluez(std::move(impl)));
}

// Only registers the device; its D-Bus object appears when a poll during discovery hears it.
// Adding a second device with the same address replaces the simulated device in the existing
// entry.
void MockBluez::AddDevice(std::shared_ptr<fakes::ble::Device> device) {
  std::lock_guard lock(impl_->mu);
  auto& d = impl_->devs[device->Address()];
  d.address = device->Address();
  d.path = devicePath(d.address);
  d.device = std::move(device);
}

void MockBluez::SetPowered(bool on) {
  // Like the other knobs that change objects, this runs as a task on the worker and waits for it,
  // so the effect is visible when the call returns.
  impl_->post([m = impl_.get(), on] { m->setPowered(on); });
  Sync();
}

void MockBluez::RemoveAdapter() {
  impl_->post([m = impl_.get()] { m->removeAdapter(); });
  Sync();
}

void MockBluez::AddAdapter() {
  impl_->post([m = impl_.get()] {
    // Does nothing when an adapter is already there. The check runs on the worker, in order with
    // any removal queued earlier.
    if (!m->adapter) m->exportAdapter();
  });
  Sync();
}

void MockBluez::ForgetDevices() {
  impl_->post([m = impl_.get()] {
    std::vector<std::string> idle;
    {
      std::lock_guard lock(m->mu);
      // Takes idle devices however recently they were heard, but leaves one with a waiting
      // Connect. Addresses are collected first because unexport() locks mu.
      for (auto& [a, d] : m->devs)
        if (d.obj && !d.connected && !d.pendingConnect) idle.push_back(a);
    }
    for (auto& a : idle) m->unexport(a);
  });
  Sync();
}

// Affects only Connect calls handled from now on. Turning it off does not answer one that is
// already waiting.
void MockBluez::SetConnectHangs(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->connectHangs = on;
}

// The queue is first in, first out, so the promise is fulfilled after everything posted earlier.
// Tasks that those tasks post come later: after a queued connect, this can return before
// ServicesResolved is set. It gives up silently after 10 s, and must not be called on the worker,
// which would be waiting for itself.
void MockBluez::Sync() {
  // Shared with the task, so the promise still exists if the task runs after the wait has timed
  // out.
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  impl_->post([done] { done->set_value(); });
  f.wait_for(10s);
}

// Returns a copy taken under mu, so a test can inspect it while the mock carries on.
MockStats MockBluez::Stats() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stats;
}

bool MockBluez::Powered() const {
  std::lock_guard lock(impl_->mu);
  return impl_->powered;
}

}  // namespace fakes::bluez
