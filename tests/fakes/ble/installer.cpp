/*
 * Plays the device side of a BLE installer. Commands written by the central build up a transfer,
 * and its commit yields either Wi-Fi credentials, which start a timed join, or an install order,
 * which starts a download thread that finally schedules a restart. stateMu_ guards the state
 * shared by the callbacks, timers and that thread. Work that can go stale captures generation_ and
 * compares it under the lock before it changes anything, so raising the number cancels it.
 * stopDownload joins the thread and must be called without stateMu_ held.
 */
#include "fakes/ble/installer.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/bytes.h"
#include "base/digest.h"
#include "base/http_client.h"

namespace fakes::ble::installer {

namespace {

// Command bytes.
constexpr uint8_t kCmdAbort = 0x03;
constexpr uint8_t kCmdReboot = 0x04;
constexpr uint8_t kCmdStatus = 0x05;
constexpr uint8_t kCmdScanWifi = 0x09;
constexpr uint8_t kCmdBegin = 0x0A;
constexpr uint8_t kCmdChunk = 0x0B;
constexpr uint8_t kCmdCommit = 0x0C;

constexpr uint8_t kTransferWifi = 1;
constexpr uint8_t kTransferInstall = 2;

constexpr size_t kMaxWrite = 48;
// A full install order: the 40-byte head plus a 512-byte address. Wi-Fi credentials need at most 2
// + 32 + 64 = 98 bytes.
constexpr size_t kMaxTransfer = 552;
constexpr size_t kMaxUrl = 512;
constexpr size_t kOrderHead = 40;  // offset, size, SHA-256
constexpr uint8_t kEndOfList = 0xFF;
constexpr uint8_t kImageMagic = 0xE9;

// Twelve bytes: state, error, two zeros, then both counts in little-endian order. Receiving 0 of
// 552 bytes gives 01 00 00 00, 00 00 00 00, 28 02 00 00.
std::string encodeStatus(const Status& s) {
  std::string out;
  out.push_back(static_cast<char>(s.state));
  out.push_back(static_cast<char>(s.error));
  out.append(2, '\0');
  base::AppendLE32(out, s.received);
  base::AppendLE32(out, s.total);
  return out;
}

// kReady is left out, so a new transfer may begin in the pause between READY and the restart.
bool downloading(uint8_t state) { return state == kDownloading || state == kVerifying; }

}  // namespace

Fetch HttpFetch(std::string origin) {
  // Shared ownership lets copies of the returned function use one client, which lives as long as
  // the last copy.
  auto client = std::make_shared<base::HttpClient>(base::HttpClient::Options{
      .userAgent = "ESP32 HTTP Client/1.0", .timeout = std::chrono::seconds(120), .maxRedirects = 0});
  return [client, origin = std::move(origin)](
             const base::Ctx& ctx, const std::string& url,
             const std::function<void(int64_t, int64_t)>& progress) -> base::Result<std::string> {
    // Keep the path and query; the host is the local stand-in's.
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return base::Fail(fmt::format("bad address {}", url));
    const size_t slash = url.find('/', scheme + 3);
    const std::string path = slash == std::string::npos ? "/" : url.substr(slash);
    base::HttpRequest request;
    request.url = origin + path;
    auto response = client->Open(ctx, request);
    if (!response) return base::Fail(response.error());
    if (response->status() != 200) return base::Fail(fmt::format("HTTP {} for {}", response->status(), url));
    int64_t length = -1;
    const std::string header = response->headers().Get("Content-Length");
    // A missing header is an empty string, which from_chars rejects, so it fails here just like a
    // negative length.
    if (std::from_chars(header.data(), header.data() + header.size(), length).ec != std::errc() || length < 0) {
      return base::Fail(fmt::format("no Content-Length for {}", url));
    }
    std::string body;
    auto read = response->Read([&](std::string_view chunk) {
      body.append(chunk);
      progress(static_cast<int64_t>(body.size()), length);
      return static_cast<int64_t>(body.size()) <= length;
    });
    if (!read) return base::Fail(read.error());
    // Catches a body that ended early as well as one that ran past the announced length.
    if (static_cast<int64_t>(body.size()) != length) {
      return base::Fail(fmt::format("body of {} bytes, Content-Length {}", body.size(), length));
    }
    return body;
  };
}

namespace {

DeviceInfo deviceInfo(const InstallerOptions& o) {
  DeviceInfo d = o.device;
  if (d.name.empty()) d.name = "AI-SOLVENAR-OTA-" + o.sn;
  if (d.advertisedServices.empty()) d.advertisedServices = {kService};
  return d;
}

std::vector<Service> services() {
  return {{kService,
           {{kControl, kWrite}, {kStatus, kRead | kNotify}, {kInfo, kRead}, {kWifiList, kNotify}, {kCommand, kWrite}}}};
}

}  // namespace

// The base is initialised first, so it reads `options` before they are moved into opt_; knobs_
// then copies from opt_, which is declared ahead of it. Reordering those members would break this.
InstallerDevice::InstallerDevice(InstallerOptions options)
    : Device(deviceInfo(options), services()), opt_(std::move(options)), knobs_(opt_.knobs) {}

InstallerDevice::~InstallerDevice() {
  // The thread uses this object and the base's Notify and After, so it is joined before Shutdown.
  // Destroying a std::thread that is still joinable would also end the program.
  stopDownload();
  Shutdown();
}

InstallerKnobs InstallerDevice::Knobs() const {
  std::lock_guard lock(stateMu_);
  return knobs_;
}

// A download or scan already started keeps the copy it took, while a pending join looks up the
// networks when its timer fires.
void InstallerDevice::SetKnobs(InstallerKnobs knobs) {
  std::lock_guard lock(stateMu_);
  knobs_ = std::move(knobs);
}

Status InstallerDevice::CurrentStatus() const {
  std::lock_guard lock(stateMu_);
  return status_;
}

std::string InstallerDevice::Wifi() const {
  std::lock_guard lock(stateMu_);
  return wifi_;
}

std::optional<Order> InstallerDevice::Installed() const {
  std::lock_guard lock(stateMu_);
  return installed_;
}

std::string InstallerDevice::InstalledFile() const {
  std::lock_guard lock(stateMu_);
  return installedFile_;
}

bool InstallerDevice::Running() const {
  std::lock_guard lock(stateMu_);
  return running_;
}

int InstallerDevice::Restarts() const {
  std::lock_guard lock(stateMu_);
  return restarts_;
}

// Pending joins and restarts become stale through the new generation. The installed order, its
// file and the restart count are kept. Advertising comes last, after the state has been reset.
void InstallerDevice::EnterInstallMode() {
  stopDownload();
  {
    std::lock_guard lock(stateMu_);
    running_ = false;
    ++generation_;
    status_ = {};
    wifi_.clear();
    transfer_.reset();
  }
  SetAdvertising(true);
}

// Builds 40 bytes in all. The serial number takes a fixed 13: a longer one is cut, a shorter one
// padded, so the default of 12 characters gets one zero. No lock is needed because opt_ is const.
std::string InstallerDevice::info() const {
  std::string out = "AISR";
  out.push_back(static_cast<char>(opt_.protocol));
  out.push_back(static_cast<char>(opt_.flags));
  base::AppendLE16(out, opt_.version);
  base::AppendLE32(out, opt_.flashSize);
  base::AppendLE32(out, opt_.netcfgOffset);
  base::AppendLE32(out, opt_.recoveryOffset);
  out.append(4, '\0');
  std::string sn = opt_.sn.substr(0, 13);
  sn.resize(13, '\0');
  out += sn;
  out.append(3, '\0');
  return out;
}

// Needs stateMu_. Every change is told to a listening central at once.
void InstallerDevice::setStatus(uint8_t state, uint8_t error, uint32_t received, uint32_t total) {
  status_ = {state, error, received, total};
  Notify(CurrentLink(), kStatus, encodeStatus(status_));
}

// Needs stateMu_: the state to fall back to when nothing runs.
uint8_t InstallerDevice::restingState() const { return wifi_.empty() ? kIdle : kWifiReady; }

// A transfer does not survive its link (however the link ended); an install does.
void InstallerDevice::OnConnect(uint64_t) { OnDisconnect(0); }

// Also runs on every connect, because a link dropped by the device itself does not reach this
// hook. Without a transfer the status is left alone, so a running download keeps its progress
// across links. The status is set directly, with no notification.
void InstallerDevice::OnDisconnect(uint64_t) {
  std::lock_guard lock(stateMu_);
  if (!transfer_) return;
  transfer_.reset();
  status_ = {restingState(), kErrNone, 0, 0};
}

base::Result<std::string> InstallerDevice::OnRead(uint64_t, std::string_view characteristic) {
  if (characteristic == kInfo) return info();
  std::lock_guard lock(stateMu_);
  return encodeStatus(status_);
}

base::Result<> InstallerDevice::OnWrite(uint64_t link, std::string_view characteristic, std::string_view value) {
  // Runs before either handler, which both read value[0] without checking for an empty value.
  if (value.empty() || value.size() > kMaxWrite) return base::Fail(AttError(kAttInvalidLength));
  if (characteristic == kControl) return control(value);
  return command(link, value);
}

base::Result<> InstallerDevice::control(std::string_view value) {
  const uint8_t cmd = static_cast<uint8_t>(value[0]);
  if (value.size() != 1) return base::Fail(AttError(kAttInvalidLength));
  if (cmd == kCmdReboot) {
    uint64_t generation;
    {
      std::lock_guard lock(stateMu_);
      // A join, order, abort or return to install mode that slips in before the timer runs raises
      // the number and cancels this reboot.
      generation = generation_;
    }
    // Answer the write first; the restart follows at once.
    After(std::chrono::milliseconds(0), [this, generation] {
      {
        std::lock_guard lock(stateMu_);
        if (generation != generation_) return;
      }
      // Called after the lock is released, since restart takes stateMu_ itself and the mutex is
      // not recursive.
      restart();
    });
    return {};
  }
  if (cmd == kCmdAbort) {
    abort();
    return {};
  }
  if (cmd == kCmdStatus) {
    std::lock_guard lock(stateMu_);
    // Sets the status to what it already is, just for the notification that goes with it.
    setStatus(status_.state, status_.error, status_.received, status_.total);
    return {};
  }
  return base::Fail(AttError(kAttValueNotAllowed));
}

// Needs stateMu_: a malformed command inside a transfer ends it.
base::Error InstallerDevice::refuse(uint8_t att) {
  // With no transfer open the status stays as it was and the writer merely gets the error.
  if (transfer_) {
    transfer_.reset();
    setStatus(kError, kErrCommand);
  }
  return AttError(att);
}

base::Result<> InstallerDevice::command(uint64_t link, std::string_view value) {
  const uint8_t cmd = static_cast<uint8_t>(value[0]);
  switch (cmd) {
    case kCmdScanWifi:
      if (value.size() != 1) return base::Fail(AttError(kAttInvalidLength));
      scan(link);
      return {};
    case kCmdAbort:
    case kCmdStatus:
      return control(value);
    case kCmdBegin:
    case kCmdChunk:
    case kCmdCommit:
      break;
    default:
      return base::Fail(AttError(kAttValueNotAllowed));
  }

  // Carries the finished transfer out of the locked block, because commit and order take stateMu_
  // themselves.
  std::optional<Transfer> done;
  {
    std::lock_guard lock(stateMu_);
    if (cmd == kCmdBegin) {
      // A new transfer while the device downloads is refused; the install goes on.
      if (downloading(status_.state)) return base::Fail(AttError(kAttUnlikely));
      if (value.size() != 4) return base::Fail(refuse(kAttInvalidLength));
      const uint8_t type = static_cast<uint8_t>(value[1]);
      // The command is four bytes: 0A 02 28 02 begins an install order of 0x0228 = 552 bytes.
      const size_t length = base::ReadLE16(value, 2);
      if (type != kTransferWifi && type != kTransferInstall) return base::Fail(refuse(kAttValueNotAllowed));
      if (length == 0 || length > kMaxTransfer) return base::Fail(refuse(kAttInvalidLength));
      // A begin in the middle of a transfer discards the bytes collected so far and starts over.
      transfer_ = Transfer{type, length, {}};
      setStatus(kReceiving, kErrNone, 0, static_cast<uint32_t>(length));
      return {};
    }
    if (!transfer_) return base::Fail(AttError(kAttUnlikely));
    if (cmd == kCmdChunk) {
      // Command, two offset bytes and at least one byte of data. A 48-byte write thus carries up
      // to 45, and a full 552-byte order takes 13 chunks.
      if (value.size() < 4) return base::Fail(refuse(kAttInvalidLength));
      // The offset must equal the number of bytes held, so chunks come strictly in order: after 45
      // bytes the next offset is 45, and sending 0 again ends the transfer.
      if (base::ReadLE16(value, 1) != transfer_->data.size()) return base::Fail(refuse(kAttInvalidOffset));
      if (transfer_->data.size() + value.size() - 3 > transfer_->length) {
        return base::Fail(refuse(kAttInvalidLength));
      }
      transfer_->data.append(value.substr(3));
      // Changed without setStatus, so chunks cause no notifications; a central that wants the
      // count reads the status.
      status_.received = static_cast<uint32_t>(transfer_->data.size());
      return {};
    }
    if (value.size() != 1) return base::Fail(refuse(kAttInvalidLength));
    if (transfer_->data.size() != transfer_->length) return base::Fail(refuse(kAttUnlikely));
    done = std::move(transfer_);
    // Moving from an optional leaves it engaged, so without the reset the next chunk or commit
    // would still find a transfer.
    transfer_.reset();
  }
  commit(*done);
  return {};
}

void InstallerDevice::commit(const Transfer& t) {
  if (t.type == kTransferInstall) {
    order(t.data);
    return;
  }
  const std::string_view p = t.data;
  std::lock_guard lock(stateMu_);
  // p[0] exists: begin refuses a length of 0, and commit is reached only with every announced byte
  // present.
  const size_t ssidLen = static_cast<uint8_t>(p[0]);
  const size_t passLen = p.size() >= 2 ? static_cast<uint8_t>(p[1]) : 0;
  // The lengths must account for the whole payload: a 3-byte name and an 8-byte password need
  // exactly 13 bytes. A password length of 0 is allowed.
  if (p.size() < 2 || ssidLen < 1 || ssidLen > 32 || passLen > 64 || p.size() != 2 + ssidLen + passLen) {
    setStatus(kError, kErrCommand);
    return;
  }
  std::string ssid(p.substr(2, ssidLen)), password(p.substr(2 + ssidLen, passLen));
  // The station leaves the network it was on while it tries the new one.
  wifi_.clear();
  const uint64_t generation = ++generation_;
  setStatus(kWifiConnecting, kErrNone);
  After(knobs_.joinDelay, [this, generation, ssid = std::move(ssid), password = std::move(password)] {
    std::lock_guard lock(stateMu_);
    // Credentials committed again within joinDelay raise the number, so only the latest attempt
    // reports a result.
    if (generation != generation_) return;
    if (Joins(knobs_.networks, ssid, password)) {
      wifi_ = ssid;
      setStatus(kWifiReady, kErrNone);
    } else {
      setStatus(kError, kErrCommand);
    }
  });
}

void InstallerDevice::order(std::string_view p) {
  stopDownload();  // a finished one: a new order is refused while one runs
  std::lock_guard lock(stateMu_);
  // wifi_ is empty during a join too, so an order sent before WIFI_READY fails here.
  if (p.size() < kOrderHead || wifi_.empty()) {
    setStatus(kError, kErrCommand);
    return;
  }
  Order o;
  o.appOffset = base::ReadLE32(p, 0);
  o.size = base::ReadLE32(p, 4);
  o.sha256 = std::string(p.substr(8, 32));
  o.url = std::string(p.substr(kOrderHead));
  if (o.appOffset != 0 && o.appOffset != 0x10000) {
    setStatus(kError, kErrOffset);
    return;
  }
  // The first test keeps the unsigned subtraction from wrapping: with offset 0x10000, a size of
  // 0x10000 is refused. It also ensures a size above 0, needed for the divisions in download, and
  // an offset that lies inside the file.
  if (o.size <= o.appOffset || o.size - o.appOffset > opt_.maxApp) {
    setStatus(kError, kErrSize);
    return;
  }
  if (!o.url.starts_with("https://") || o.url.size() == 8 || o.url.size() > kMaxUrl) {
    setStatus(kError, kErrCommand);
    return;
  }
  const uint64_t generation = ++generation_;
  setStatus(kDownloading, kErrNone, 0, o.size);
  downloadCtx_ = base::Context::WithCancel(base::Context::Background());
  // The thread gets its own copies of the order and the context, since stopDownload moves
  // downloadCtx_ away. Assigning over a joinable thread would end the program, hence stopDownload
  // at the top.
  downloader_ = std::thread([this, o, ctx = downloadCtx_, generation] { download(o, ctx, generation); });
}

// Sets the download's outcome unless the device has moved on; true when set.
bool InstallerDevice::finish(uint64_t generation, uint8_t state, uint8_t error) {
  // Keeps the byte counts already shown. A false result means other work has taken over, and the
  // caller must stop.
  std::lock_guard lock(stateMu_);
  if (generation != generation_) return false;
  setStatus(state, error, status_.received, status_.total);
  return true;
}

void InstallerDevice::download(Order o, base::Ctx ctx, uint64_t generation) {
  InstallerKnobs k = Knobs();
  bool dropped = false;
  uint32_t shown = 0;  // the percentage last told
  const auto start = std::chrono::steady_clock::now();
  auto progress = [&](int64_t received, int64_t) {
    // Clamped so that a body longer than the order never shows more than 100 percent.
    const uint32_t r = static_cast<uint32_t>(std::clamp<int64_t>(received, 0, o.size));
    const uint32_t percent = static_cast<uint32_t>(uint64_t{r} * 100 / o.size);
    // Writing to flash sets the pace: the whole file takes downloadTime.
    const auto due = start + std::chrono::milliseconds(k.downloadTime.count() * r / o.size);
    const auto now = std::chrono::steady_clock::now();
    // Half the file is due at 750 ms when downloadTime is 1500. A fetch slower than that pace is
    // not held up further.
    if (due > now && !ctx->Sleep(due - now)) return;
    {
      std::lock_guard lock(stateMu_);
      if (generation != generation_) return;
      // Notifies when the whole percentage changes or the file is complete, not for each chunk. As
      // `shown` starts at 0, progress below 1 percent goes untold.
      if (percent != shown || r == o.size) setStatus(kDownloading, kErrNone, r, o.size);
      shown = percent;
    }
    if (k.dropDuringDownload && !dropped) {
      // Happens once, after the first progress report and outside stateMu_; the download itself
      // carries on.
      dropped = true;
      DropLink();
    }
  };

  std::string file;
  if (k.fetch) {
    auto body = k.fetch(ctx, o.url, progress);
    // Checked before the error, so a cancelled fetch is not reported as a failed download; the
    // canceller decides the status.
    if (ctx->Done()) return;
    if (!body) {
      finish(generation, kError, kErrDownload);
      return;
    }
    file = std::move(*body);
    if (file.size() != o.size) {
      finish(generation, kError, kErrSize);
      return;
    }
    if (!finish(generation, kVerifying, kErrNone)) return;
    if (base::SHA256(file) != o.sha256) {
      finish(generation, kError, kErrDigest);
      return;
    }
    // In range, because the file has exactly o.size bytes and order made sure that this exceeds
    // appOffset.
    if (static_cast<uint8_t>(file[o.appOffset]) != kImageMagic) {
      finish(generation, kError, kErrImage);
      return;
    }
  } else {
    constexpr int kSteps = 10;
    for (int i = 1; i <= kSteps; ++i) {
      // Steps 1 to 5 succeed and the sixth fails, so the error arrives with about half the bytes
      // shown.
      if (k.download == Download::Fails && i > kSteps / 2) {
        finish(generation, kError, kErrDownload);
        return;
      }
      progress(int64_t{o.size} * i / kSteps, o.size);
      if (ctx->Done()) return;
    }
    const uint8_t error = k.download == Download::WrongSize   ? kErrSize
                          : k.download == Download::BadDigest ? kErrDigest
                          : k.download == Download::BadImage  ? kErrImage
                                                              : kErrNone;
    // Fails before VERIFYING, as a fetched file of the wrong length does; the other two outcomes
    // fail after it.
    if (error == kErrSize) {
      finish(generation, kError, error);
      return;
    }
    if (!finish(generation, kVerifying, kErrNone)) return;
    if (error != kErrNone) {
      finish(generation, kError, error);
      return;
    }
  }

  {
    std::lock_guard lock(stateMu_);
    // Checked under the same lock that stores the result, so an aborted download cannot replace
    // the installed order.
    if (generation != generation_) return;
    installed_ = o;
    installedFile_ = std::move(file);
    setStatus(kReady, kErrNone, o.size, o.size);
  }
  // A timer does the restart because restart joins the download thread, and this code runs on that
  // thread, which cannot join itself.
  After(k.restartDelay, [this, generation] {
    {
      std::lock_guard lock(stateMu_);
      if (generation != generation_) return;
    }
    restart();
  });
}

// Takes the handles out under the lock but joins without it, since the thread needs stateMu_ in
// its progress reports and in finish. The handles left behind are empty, so calling it again is
// harmless. It must not run on the download thread.
void InstallerDevice::stopDownload() {
  base::Ctx ctx;
  std::thread t;
  {
    std::lock_guard lock(stateMu_);
    ctx = std::move(downloadCtx_);
    t = std::move(downloader_);
  }
  if (ctx) ctx->Cancel();
  if (t.joinable()) t.join();
}

void InstallerDevice::abort() {
  {
    std::lock_guard lock(stateMu_);
    // Raised before the join, so whatever the thread still reports is discarded. The resting
    // status is set after it has ended: WIFI_READY if a network is joined, otherwise IDLE, also
    // when a join was pending.
    ++generation_;
    transfer_.reset();
  }
  stopDownload();
  std::lock_guard lock(stateMu_);
  setStatus(restingState(), kErrNone);
}

void InstallerDevice::restart() {
  stopDownload();
  {
    std::lock_guard lock(stateMu_);
    running_ = true;
    ++restarts_;
    ++generation_;
    status_ = {};
    wifi_.clear();
    transfer_.reset();
  }
  // Switched off before the link goes, because a device that still advertises would show up again
  // once its link ends.
  SetAdvertising(false);
  DropLink();
}

// Each record holds the auth mode, the signal as a signed byte, the name's length and the name:
// "home" at -60 gives the mode, C4, 04 and "home". Names are cut to 32 bytes, so a record has at
// most 35. The timer has no generation check, so an abort does not cancel a scan.
void InstallerDevice::scan(uint64_t link) {
  InstallerKnobs k = Knobs();
  After(k.scanDelay, [this, link, k] {
    for (const WifiNetwork& n : k.networks) {
      std::string record;
      record.push_back(static_cast<char>(AuthMode(n)));
      record.push_back(static_cast<char>(static_cast<int8_t>(n.rssi)));
      const std::string ssid = n.ssid.substr(0, 32);
      record.push_back(static_cast<char>(ssid.size()));
      record += ssid;
      Notify(link, kWifiList, std::move(record));
    }
    if (!k.scanNeverEnds) Notify(link, kWifiList, std::string(1, static_cast<char>(kEndOfList)));
  });
}

}  // namespace fakes::ble::installer
