#pragma once

// A device in install mode: the Play Installer's GATT service (protocol
// version 4), as the device runs it.
//
// Service 0xFFF0:
//   0xFFF1 CONTROL    write: 0x04 reboot into the installed play (also 0x03
//                     abort, 0x05 status)
//   0xFFF3 STATUS     read, notify: state, error, received, total (12 bytes)
//   0xFFF4 INFO       read: the 40-byte info record built from the options
//   0xFFF5 WIFI_LIST  notify: one network per notification, then [0xFF]
//   0xFFF6 COMMAND    write, at most 48 bytes: 0x09 scan, 0x0A/0x0B/0x0C a
//                     transfer (begin, chunk, commit), 0x03 abort, 0x05 status
//
// What the device does:
//   - A malformed command (too long, a chunk at the wrong offset, a commit
//     before every byte came, an unknown transfer type) is refused with an
//     ATT error; one inside a transfer also ends the transfer with ERROR,
//     code 1.
//   - Wi-Fi credentials: CONNECTING, then after joinDelay WIFI_READY when the
//     network is around, joinable and the password right, else ERROR code 1.
//   - An install order is checked in this order: on Wi-Fi (else code 1), app
//     offset 0 or 0x10000 (code 3), size above the offset with an app of at
//     most maxApp bytes (code 2), an "https://" address of at most 512 bytes
//     (code 1). Then DOWNLOADING with received/total, VERIFYING, READY; a
//     file whose length is not the size sent fails with code 2, one whose
//     SHA-256 differs with 5, one without an app image (0xE9) at the offset
//     with 6, a failed download with 4. After READY the device restarts into
//     the new play: it drops the link and stops advertising (Running()).
//   - The download: `fetch` when set (HttpFetch reads the address's path from
//     a local origin, so the fake site can stand in for the HTTPS host); else
//     simulated, with the outcome `download` chooses. Either way the progress
//     is paced so that the whole file takes at least downloadTime.
//
// Knobs (InstallerKnobs, settable at any time) cover the download's outcome
// and pace, the join and scan delays, a scan that never ends, and a link
// that drops once the download is under way (the device carries on). The
// model's LinkFaults cover slow answers, refused writes and dropped links.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "fakes/ble/gatt.h"
#include "fakes/ble/wifi.h"

namespace fakes::ble::installer {

inline const std::string kService = Uuid16(0xFFF0);
inline const std::string kControl = Uuid16(0xFFF1);
inline const std::string kStatus = Uuid16(0xFFF3);
inline const std::string kInfo = Uuid16(0xFFF4);
inline const std::string kWifiList = Uuid16(0xFFF5);
inline const std::string kCommand = Uuid16(0xFFF6);

enum State : uint8_t {
  kIdle = 0,
  kReceiving = 1,
  kVerifying = 2,
  kReady = 3,
  kError = 4,
  kWifiConnecting = 5,
  kWifiReady = 6,
  kDownloading = 7,
};

enum ErrorCode : uint8_t {
  kErrNone = 0,
  kErrCommand = 1,  // command or Wi-Fi failed
  kErrSize = 2,
  kErrOffset = 3,
  kErrDownload = 4,  // download or write failed
  kErrDigest = 5,    // verification failed
  kErrImage = 6,
};

// Flag bits of the info record.
inline constexpr uint8_t kFlagIdentity = 0x01;
inline constexpr uint8_t kFlagLayoutOk = 0x02;
inline constexpr uint8_t kFlagProtected = 0x04;
inline constexpr uint8_t kFlagVerified = 0x08;

// Downloads `url`, calling `progress` as bytes arrive (total is the length
// announced, -1 when none), and gives the whole file.
using Fetch =
    std::function<base::Result<std::string>(const base::Ctx& ctx, const std::string& url,
                                            const std::function<void(int64_t received, int64_t total)>& progress)>;

// A fetch that reads the address's path and query from `origin` (an
// "http://host:port" base) over HTTP: no redirects followed, and a body that
// is not exactly its Content-Length fails, as the device relies on it.
Fetch HttpFetch(std::string origin);

// The simulated download's outcome, when no fetch is set.
enum class Download {
  Ok,         // the file is the one ordered
  Fails,      // the server cannot be reached: code 4
  WrongSize,  // the file's length differs from the size sent: code 2
  BadDigest,  // the file fails its SHA-256 check: code 5
  BadImage,   // no app image at the offset: code 6
};

struct InstallerKnobs {
  Fetch fetch;  // empty: the simulated download
  Download download = Download::Ok;
  std::chrono::milliseconds downloadTime{1500};  // the least a download and its write take
  std::chrono::milliseconds joinDelay{400};
  std::chrono::milliseconds scanDelay{300};
  std::chrono::milliseconds restartDelay{300};  // from READY to the restart
  bool scanNeverEnds = false;                   // no end marker after the networks
  bool dropDuringDownload = false;              // the link drops once DOWNLOADING starts
  std::vector<WifiNetwork> networks;
};

struct InstallerOptions {
  DeviceInfo device;  // an empty name becomes "AI-SOLVENAR-OTA-" + sn
  std::string sn = "a1b2c3d4e5f6";
  uint8_t protocol = 4;
  uint8_t flags = kFlagIdentity | kFlagLayoutOk | kFlagVerified;
  uint16_t version = 0x0103;  // 1.3
  uint32_t flashSize = 8 * 1024 * 1024;
  uint32_t netcfgOffset = 0x6BC000;
  uint32_t recoveryOffset = 0x6C0000;
  uint32_t maxApp = 6 * 1024 * 1024;  // the largest app image the play partition takes
  InstallerKnobs knobs;
};

// An install order as the device took it.
struct Order {
  uint32_t appOffset = 0;
  uint32_t size = 0;
  std::string sha256;  // 32 raw bytes
  std::string url;
};

struct Status {
  uint8_t state = kIdle;
  uint8_t error = kErrNone;
  uint32_t received = 0;
  uint32_t total = 0;
};

class InstallerDevice final : public Device {
 public:
  explicit InstallerDevice(InstallerOptions options = {});
  ~InstallerDevice() override;

  std::string Kind() const override { return "installer"; }

  InstallerKnobs Knobs() const;
  void SetKnobs(InstallerKnobs knobs);

  Status CurrentStatus() const;
  // The network joined, "" when none.
  std::string Wifi() const;
  // The last order installed, and the file when it was downloaded.
  std::optional<Order> Installed() const;
  std::string InstalledFile() const;
  // The device left install mode (after an install or a reboot command) and
  // runs its play: it does not advertise.
  bool Running() const;
  int Restarts() const;
  // Starts install mode again, as holding the buttons at power-on does.
  void EnterInstallMode();

 protected:
  void OnConnect(uint64_t link) override;
  void OnDisconnect(uint64_t link) override;
  base::Result<std::string> OnRead(uint64_t link, std::string_view characteristic) override;
  base::Result<> OnWrite(uint64_t link, std::string_view characteristic, std::string_view value) override;

 private:
  struct Transfer {
    uint8_t type = 0;
    size_t length = 0;
    std::string data;
  };

  base::Result<> command(uint64_t link, std::string_view value);
  base::Result<> control(std::string_view value);
  base::Error refuse(uint8_t att);
  void commit(const Transfer& t);
  void order(std::string_view payload);
  void download(Order order, base::Ctx ctx, uint64_t generation);
  bool finish(uint64_t generation, uint8_t state, uint8_t error);
  void restart();
  void abort();
  void scan(uint64_t link);
  void setStatus(uint8_t state, uint8_t error, uint32_t received = 0, uint32_t total = 0);
  uint8_t restingState() const;
  void stopDownload();
  std::string info() const;

  const InstallerOptions opt_;

  // Guards the protocol's state; taken before the model's locks when the
  // device notifies, so notifications keep the order of the changes.
  mutable std::mutex stateMu_;
  InstallerKnobs knobs_;
  Status status_;
  std::string wifi_;
  std::optional<Transfer> transfer_;
  std::optional<Order> installed_;
  std::string installedFile_;
  bool running_ = false;
  int restarts_ = 0;
  uint64_t generation_ = 0;  // bumped by every join, install and restart, so stale timers do nothing
  base::Ctx downloadCtx_;
  std::thread downloader_;
};

}  // namespace fakes::ble::installer
