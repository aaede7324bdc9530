/*
 * Carries a central's calls from a Link to its Device, and the device's notifications back. Each
 * connection gets a new number, and reads, writes, subscriptions and closes pass it along, so that
 * a stale Link is told from the current one. Those calls run on the caller's thread, while
 * notifications, timers and lost-link callbacks become tasks that run() works off on the device's
 * own thread. mu_ guards the model state, taskMu_ the task list, and deliverMu_ a delivery under
 * way; deliverMu_ is taken before mu_, and the protocol hooks are called with mu_ released.
 */
#include "fakes/ble/gatt.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"

namespace fakes::ble {

const base::Error ErrNotConnected("not connected");
const base::Error ErrNotConnectable("device not connectable");
const base::Error ErrConnectTimeout("connection timed out");
const base::Error ErrNoCharacteristic("no such characteristic");

namespace {

// The ATT default, and the most any ATT bearer negotiates.
constexpr int kMinMtu = 23;
constexpr int kMaxMtu = 517;
// The longest attribute value a write may carry (a long write included).
constexpr size_t kMaxValue = 512;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string AddressText(const Address& a) {
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", a[0], a[1], a[2], a[3], a[4], a[5]);
}

base::Result<Address> ParseAddress(std::string_view text) {
  Address a{};
  // Six pairs and five colons make 17 characters. The check also keeps the indexing below in
  // range: the last pair sits at 15 and 16, with no colon after it.
  if (text.size() != 17) return base::Fail(fmt::format("bad address '{}'", text));
  for (size_t i = 0; i < 6; ++i) {
    const int hi = hexDigit(text[3 * i]), lo = hexDigit(text[3 * i + 1]);
    if (hi < 0 || lo < 0 || (i < 5 && text[3 * i + 2] != ':')) {
      return base::Fail(fmt::format("bad address '{}'", text));
    }
    a[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return a;
}

std::string Uuid16(uint16_t id) { return fmt::format("0000{:04x}-0000-1000-8000-00805f9b34fb", id); }

base::Error AttError(uint8_t code) {
  return base::Error(fmt::format("ATT error 0x{:02x}", code)).WithPayload(AttStatus{code});
}

// A plain error such as ErrNotConnected carries no AttStatus and gives 0.
uint8_t AttCode(const base::Error& e) {
  const AttStatus* s = e.As<AttStatus>();
  return s ? s->code : 0;
}

// Link: the central's handle on one connection.

bool Link::Connected() const { return device_.current(number_); }

std::vector<std::string> Link::Services() const {
  std::vector<std::string> out;
  for (const Service& s : device_.Services()) out.push_back(s.uuid);
  return out;
}

base::Result<std::string> Link::Read(std::string_view service, std::string_view characteristic) {
  return device_.read(number_, service, characteristic);
}

base::Result<> Link::Write(std::string_view service, std::string_view characteristic, std::string_view value) {
  return device_.write(number_, service, characteristic, value);
}

base::Result<> Link::Subscribe(std::string_view service, std::string_view characteristic, Sink sink) {
  return device_.subscribe(number_, service, characteristic, std::move(sink));
}

void Link::Close() { device_.close(number_); }

// Device.

Device::Device(DeviceInfo info, std::vector<Service> services)
    : address_(AddressText(info.address)),
      services_(std::move(services)),
      maxMtu_(std::clamp(info.maxMtu, kMinMtu, kMaxMtu)),
      info_(std::move(info)) {
  for (std::string& s : info_.advertisedServices) s = base::ToLower(s);
  // Started last, when all members of Device exist. The concrete device is not built yet, but
  // run() only waits until something is scheduled.
  thread_ = std::thread([this] { run(); });
}

Device::~Device() { Shutdown(); }

// Runs twice in a normal teardown, from the concrete destructor and from ~Device; the second call
// finds stopping_ set and returns. Tasks still waiting are discarded. A task must not call this,
// as the thread cannot join itself.
void Device::Shutdown() {
  {
    std::lock_guard lock(taskMu_);
    if (stopping_) return;
    stopping_ = true;
  }
  taskCv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::string Device::Address() const { return address_; }

std::string Device::Name() const {
  std::lock_guard lock(mu_);
  return info_.name;
}

std::vector<Advert> Device::Adverts() const {
  std::lock_guard lock(mu_);
  if (!advertising_ || link_ != 0) return {};
  if (!info_.nameInScanResponse) return {{address_, info_.name, info_.rssi, info_.advertisedServices}};
  // Two packets with the same id, the first without the name and the second without services, so a
  // scan has to merge them.
  return {{address_, "", info_.rssi, info_.advertisedServices}, {address_, info_.name, info_.rssi, {}}};
}

void Device::SetName(std::string name) {
  std::lock_guard lock(mu_);
  info_.name = std::move(name);
}

void Device::SetRssi(int rssi) {
  std::lock_guard lock(mu_);
  info_.rssi = rssi;
}

void Device::SetAdvertising(bool on) {
  std::lock_guard lock(mu_);
  advertising_ = on;
}

LinkFaults Device::Faults() const {
  std::lock_guard lock(mu_);
  return faults_;
}

void Device::SetFaults(LinkFaults faults) {
  std::lock_guard lock(mu_);
  faults_ = faults;
}

LinkStats Device::Stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

bool Device::Connected() const {
  std::lock_guard lock(mu_);
  return link_ != 0;
}

uint64_t Device::CurrentLink() const {
  std::lock_guard lock(mu_);
  return link_;
}

int Device::LinkMtu(uint64_t link) const {
  std::lock_guard lock(mu_);
  // A stale link gets 0, not the MTU of the link that replaced it.
  return link != 0 && link == link_ ? mtu_ : 0;
}

bool Device::current(uint64_t link) const {
  std::lock_guard lock(mu_);
  return link != 0 && link == link_;
}

void Device::pause() const {
  std::chrono::milliseconds latency;
  {
    // Copied out so that the sleep does not hold mu_ and block other threads.
    std::lock_guard lock(mu_);
    latency = faults_.latency;
  }
  if (latency.count() > 0) std::this_thread::sleep_for(latency);
}

base::Result<std::shared_ptr<Link>> Device::Connect(int mtu, std::function<void()> lost) {
  pause();
  uint64_t number;
  int linkMtu;
  {
    std::lock_guard lock(mu_);
    if (faults_.refuseConnect) return base::Fail(ErrConnectTimeout);
    if (link_ != 0 || !advertising_) return base::Fail(ErrNotConnectable);
    // Numbers start at 1 and are not reused, which leaves 0 free to mean "no link".
    number = ++lastLink_;
    link_ = number;
    // A central asking for 517 from a device with maxMtu 185 gets 185; one asking for 10 gets 23.
    mtu_ = linkMtu = std::clamp(std::min(mtu, maxMtu_), kMinMtu, kMaxMtu);
    lost_ = std::move(lost);
    listeners_ = std::make_shared<Listeners>();
    listeners_->mtu = linkMtu;
    ++stats_.connects;
  }
  // Called after mu_ is released, because the hook may call Notify, which locks it.
  OnConnect(number);
  return std::make_shared<Link>(*this, number, linkMtu);
}

// Needs no lock, and the pointer it returns stays valid, because services_ is const for the
// device's life.
const Characteristic* Device::find(std::string_view service, std::string_view characteristic) const {
  for (const Service& s : services_) {
    if (!base::EqualFold(s.uuid, service)) continue;
    for (const Characteristic& c : s.characteristics) {
      if (base::EqualFold(c.uuid, characteristic)) return &c;
    }
  }
  return nullptr;
}

base::Result<std::string> Device::read(uint64_t link, std::string_view service, std::string_view characteristic) {
  pause();
  if (!current(link)) return base::Fail(ErrNotConnected);
  const Characteristic* c = find(service, characteristic);
  if (!c) return base::Fail(ErrNoCharacteristic);
  if (!(c->props & kRead)) return base::Fail(AttError(kAttReadNotPermitted));
  {
    std::lock_guard lock(mu_);
    ++stats_.reads;
  }
  // Passes the UUID as the device declared it, whatever case the caller used.
  return OnRead(link, c->uuid);
}

base::Result<> Device::write(uint64_t link, std::string_view service, std::string_view characteristic,
                             std::string_view value) {
  pause();
  const Characteristic* c = find(service, characteristic);
  bool dropNow = false;
  {
    std::lock_guard lock(mu_);
    // The link is checked before the lookup's result, so a dead link reports ErrNotConnected even
    // for an unknown characteristic.
    if (link == 0 || link != link_) return base::Fail(ErrNotConnected);
    if (!c) return base::Fail(ErrNoCharacteristic);
    if (!(c->props & kWrite)) {
      ++stats_.refusedWrites;
      return base::Fail(AttError(kAttWriteNotPermitted));
    }
    if (value.size() > kMaxValue) {
      ++stats_.refusedWrites;
      return base::Fail(AttError(kAttInvalidLength));
    }
    // The device's protocol never sees this write. The knob goes back to -1 so that the next link
    // is not dropped too, and the drop takes precedence over refuseWrites.
    if (faults_.dropAfterWrites == 0) {
      faults_.dropAfterWrites = -1;
      dropNow = true;
    } else if (faults_.refuseWrites > 0) {
      --faults_.refuseWrites;
      ++stats_.refusedWrites;
      return base::Fail(AttError(faults_.refuseCode));
    }
  }
  if (dropNow) {
    // The link goes before this write is answered: the central never learns
    // whether the device got it, and a real one usually did not.
    endLink();
    return base::Fail(ErrNotConnected);
  }
  auto result = OnWrite(link, c->uuid, value);
  bool dropAfter = false;
  {
    std::lock_guard lock(mu_);
    if (!result) {
      ++stats_.refusedWrites;
    } else {
      ++stats_.writes;
      // Only accepted writes count down. From 2, the first leaves 1 and the second reaches 0,
      // which drops the link, yet that second write still returns success.
      if (faults_.dropAfterWrites > 0 && --faults_.dropAfterWrites == 0) {
        faults_.dropAfterWrites = -1;
        dropAfter = link == link_;
      }
    }
  }
  if (dropAfter) endLink();
  return result;
}

base::Result<> Device::subscribe(uint64_t link, std::string_view service, std::string_view characteristic, Sink sink) {
  pause();
  const Characteristic* c = find(service, characteristic);
  std::lock_guard lock(mu_);
  if (link == 0 || link != link_) return base::Fail(ErrNotConnected);
  if (!c) return base::Fail(ErrNoCharacteristic);
  if (!(c->props & (kNotify | kIndicate))) return base::Fail(AttError(kAttRequestNotSupported));
  // Notify looks sinks up by lower-case UUID, so devices must declare theirs in lower case.
  // Subscribing again replaces the sink.
  listeners_->sinks[c->uuid] = std::move(sink);
  return {};
}

void Device::close(uint64_t link) {
  {
    std::lock_guard lock(mu_);
    if (link == 0 || link != link_) return;
    link_ = 0;
    mtu_ = 0;
    lost_ = nullptr;
    // Deliveries already queued hold their own reference to these listeners, so resetting the
    // pointer alone would not stop them.
    listeners_->closed = true;
    listeners_.reset();
  }
  // Once closed, no sink runs: wait out a delivery under way, unless this is
  // the sink itself closing.
  if (std::this_thread::get_id() != thread_.get_id()) {
    // A delivery holds this mutex throughout its sink call, and a later one sees `closed` and
    // returns. The device's thread must skip the wait, or a sink closing its own link would
    // deadlock.
    std::lock_guard wait(deliverMu_);
  }
  OnDisconnect(link);
}

void Device::DropLink() {
  std::function<void()> lost;
  {
    std::lock_guard lock(mu_);
    if (link_ == 0) return;
    link_ = 0;
    mtu_ = 0;
    lost = std::move(lost_);
    // A moved-from std::function has an unspecified value, so it is emptied explicitly.
    lost_ = nullptr;
    listeners_.reset();
    ++stats_.drops;
  }
  if (lost) schedule(std::chrono::milliseconds(0), std::move(lost));
}

// A drop caused by a fault knob: the device's protocol hears of it like a
// close, and the central like a drop.
void Device::endLink() {
  // Read before DropLink clears it, since OnDisconnect needs the number.
  uint64_t link = CurrentLink();
  if (link == 0) return;
  DropLink();
  OnDisconnect(link);
}

void Device::Notify(uint64_t link, std::string_view characteristic, std::string bytes) {
  std::string uuid = base::ToLower(characteristic);
  std::shared_ptr<Listeners> listeners;
  std::chrono::milliseconds delay;
  {
    // As on a real device, whether the central listens is decided when the
    // device sends, not when the bytes arrive.
    std::lock_guard lock(mu_);
    // The link test comes first because listeners_ is null without a link.
    if (link == 0 || link != link_ || !listeners_->sinks.contains(uuid)) return;
    listeners = listeners_;
    delay = faults_.notifyDelay;
  }
  schedule(delay, [this, listeners, uuid = std::move(uuid), bytes = std::move(bytes)]() mutable {
    std::lock_guard delivering(deliverMu_);
    Sink sink;
    {
      std::lock_guard lock(mu_);
      if (listeners->closed) return;
      // Copied so that it can run after mu_ is released, which lets a sink call back into the
      // device. The entry must exist: Notify checked for it, and entries are not erased.
      sink = listeners->sinks.at(uuid);
      ++stats_.notifications;
      // A notification spends 3 bytes on its opcode and handle. At MTU 23 the room is 20 bytes, so
      // a 25-byte value loses its last 5.
      const size_t room = static_cast<size_t>(listeners->mtu - 3);
      if (bytes.size() > room) {
        ++stats_.truncated;
        bytes.resize(room);
      }
    }
    sink(bytes);
  });
}

uint64_t Device::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  return schedule(delay, std::move(fn));
}

// Has no effect on a task that has already started, as run() takes it off the list first. An id of
// 0, given when stopping, matches nothing.
void Device::CancelTimer(uint64_t id) {
  std::lock_guard lock(taskMu_);
  std::erase_if(tasks_, [id](const Task& t) { return t.seq == id; });
}

uint64_t Device::schedule(std::chrono::milliseconds delay, std::function<void()> fn) {
  uint64_t id;
  {
    std::lock_guard lock(taskMu_);
    if (stopping_) return 0;
    id = ++taskSeq_;
    tasks_.push_back({std::chrono::steady_clock::now() + delay, id, std::move(fn)});
  }
  taskCv_.notify_all();
  return id;
}

void Device::run() {
  std::unique_lock lock(taskMu_);
  while (!stopping_) {
    if (tasks_.empty()) {
      taskCv_.wait(lock);
      continue;
    }
    // The earliest task; among equals the one scheduled first, so that
    // notifications keep their order.
    auto next = std::min_element(tasks_.begin(), tasks_.end(), [](const Task& a, const Task& b) {
      return a.due != b.due ? a.due < b.due : a.seq < b.seq;
    });
    // A copy: the wait lets other threads add tasks, which may move them.
    const auto due = next->due;
    if (due > std::chrono::steady_clock::now()) {
      // Wakes early when a task is added or the device stops, so the loop picks the earliest task
      // afresh.
      taskCv_.wait_until(lock, due);
      continue;
    }
    // Taken off the list before unlocking, because `next` may become invalid once other threads
    // can change tasks_. The task runs unlocked so that it can schedule or cancel others.
    std::function<void()> fn = std::move(next->fn);
    tasks_.erase(next);
    lock.unlock();
    fn();
    lock.lock();
  }
}

}  // namespace fakes::ble
