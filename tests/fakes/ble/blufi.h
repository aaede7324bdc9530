#pragma once

// A device offering BluFi Wi-Fi provisioning, as the device side of the
// protocol runs it.
//
// Service 0xFFFF: 0xFF01 (the central writes frames) and 0xFF02 (the device
// notifies frames). Frames carry type and subtype, frame control, sequence,
// length, data and an optional CRC-16; long messages go in fragments whose
// data starts with the bytes still to come.
//
// What the device does:
//   - Every frame's sequence number must be the next one (0 after connect);
//     a gap is answered with error 0. An encrypted frame is decrypted with
//     the session key (error 2 without one), a checksummed one checked
//     (error 1). A frame asking for an acknowledgement (frame control 0x08)
//     gets one.
//   - Key exchange (data subtype 0): 0x00 announces the length of the
//     parameters, 0x01 carries them (prime, generator and the central's
//     public key, each after a 2-byte big-endian length). The device answers
//     with its own public key; the session key is the MD5 of the shared
//     secret. Parameters before their length (error 6), of another length or
//     malformed (7), or a public key outside 2 … p − 2 (6) are refused.
//   - The security mode (control subtype 1) decides what the device's own
//     frames carry: data frames encrypted and checksummed under mode 0x03.
//   - The station's SSID and password (data subtypes 2 and 3) are taken only
//     encrypted and checksummed; sent in the clear they are refused with
//     error 9 and not kept.
//   - Connect (control 3) tries the configured network for connectDelay and
//     reports the station's state (data subtype 0x0F: mode, state 0 connected,
//     1 failed, 2 connecting, 3 connected without an address; then the SSID
//     and BSSID when connected). Status (control 5) reports at once; the
//     Wi-Fi list (control 9) is answered after scanDelay with records of
//     length, RSSI and SSID (data subtype 0x11); version (control 7) with
//     data subtype 0x10; control 8 drops the link.
//   - Errors go out as data subtype 0x12 with the code.
//
// Knobs (BlufiKnobs, settable at any time): the networks around, the delays,
// a key exchange answered with an error, a failing scan, frames sent with a
// wrong checksum, a connect that reports nothing until asked, and a station
// that joins but never gets an address. The model's LinkFaults cover slow
// answers, refused writes and dropped links.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fakes/ble/gatt.h"
#include "fakes/ble/wifi.h"

namespace fakes::ble::blufi {

inline const std::string kService = Uuid16(0xFFFF);
inline const std::string kWriteChar = Uuid16(0xFF01);
inline const std::string kNotifyChar = Uuid16(0xFF02);

// Frame types and subtypes.
inline constexpr uint8_t kControl = 0;
inline constexpr uint8_t kData = 1;
enum ControlSubtype : uint8_t {
  kCtrlAck = 0,
  kCtrlSetSecurity = 1,
  kCtrlSetWifiMode = 2,
  kCtrlConnectWifi = 3,
  kCtrlDisconnectWifi = 4,
  kCtrlGetWifiStatus = 5,
  kCtrlGetVersion = 7,
  kCtrlDisconnectBle = 8,
  kCtrlGetWifiList = 9,
};
enum DataSubtype : uint8_t {
  kDataNegotiation = 0,
  kDataStaSsid = 2,
  kDataStaPassword = 3,
  kDataWifiStatus = 0x0F,
  kDataVersion = 0x10,
  kDataWifiList = 0x11,
  kDataError = 0x12,
};
// Frame control bits.
inline constexpr uint8_t kFrameEncrypted = 0x01;
inline constexpr uint8_t kFrameChecksum = 0x02;
inline constexpr uint8_t kFrameToCentral = 0x04;  // set on the device's frames
inline constexpr uint8_t kFrameAck = 0x08;
inline constexpr uint8_t kFrameFragment = 0x10;
// A frame's data length is one byte.
inline constexpr size_t kMaxFrameData = 255;

enum Error : uint8_t {
  kErrSequence = 0,
  kErrChecksum = 1,
  kErrDecrypt = 2,
  kErrEncrypt = 3,
  kErrInitSecurity = 4,
  kErrDhMemory = 5,
  kErrDhParam = 6,
  kErrReadParam = 7,
  kErrMakePublic = 8,
  kErrDataFormat = 9,
  kErrMd5 = 10,
  kErrWifiScan = 11,
};

// The station's connection states as reported.
enum StaState : uint8_t { kStaConnected = 0, kStaFailed = 1, kStaConnecting = 2, kStaNoIp = 3 };

struct BlufiKnobs {
  std::vector<WifiNetwork> networks;
  std::chrono::milliseconds scanDelay{300};
  std::chrono::milliseconds connectDelay{800};
  int negotiationError = -1;  // answer the key exchange with this error code
  bool scanFails = false;     // the Wi-Fi list is answered with error 11
  bool badChecksum = false;   // the device's checksums are wrong
  bool quietConnect = false;  // after connect, report only when asked
  bool noIp = false;          // the station joins but gets no address
};

struct BlufiOptions {
  DeviceInfo device;  // an empty name becomes "BLUFI_BrenSolvenar"
  uint8_t versionMajor = 1, versionMinor = 3;
  BlufiKnobs knobs;
};

// The Wi-Fi station as provisioned.
struct Station {
  uint8_t mode = 0;            // 0 none, 1 station, 2 access point, 3 both
  std::string ssid, password;  // as configured over the link
  uint8_t state = kStaFailed;
  std::string network;  // the network joined, "" when none
};

class BlufiDevice final : public Device {
 public:
  explicit BlufiDevice(BlufiOptions options = {});
  ~BlufiDevice() override;

  std::string Kind() const override { return "blufi"; }

  BlufiKnobs Knobs() const;
  void SetKnobs(BlufiKnobs knobs);

  Station CurrentStation() const;
  // The current link's session key, "" before the key exchange.
  std::string SessionKey() const;
  // Error codes the device has reported, in order.
  std::vector<uint8_t> Errors() const;

 protected:
  void OnConnect(uint64_t link) override;
  void OnDisconnect(uint64_t link) override;
  base::Result<std::string> OnRead(uint64_t link, std::string_view characteristic) override;
  base::Result<> OnWrite(uint64_t link, std::string_view characteristic, std::string_view value) override;

 private:
  // One link's session.
  struct Session {
    uint64_t link = 0;
    uint8_t expect = 0;  // the sequence number of the next frame from the central
    uint8_t sent = 0;    // the sequence number of the device's next frame
    uint8_t mode = 0;    // the security mode
    std::string key;
    std::optional<size_t> paramLength;
    // The message being collected from fragments.
    std::optional<uint8_t> rxType;
    std::string rx;
    bool rxPlain = false;  // a fragment came unencrypted or unchecked
  };

  void frame(std::string_view f);
  void handle(uint8_t type, std::string_view data, bool secured);
  void negotiate(std::string_view data);
  void connectWifi();
  void send(uint8_t type, uint8_t subtype, std::string_view payload);
  void report(uint8_t code);
  void reportStatus();

  const BlufiOptions opt_;

  // Guards what follows; held while the device sends, so frames go out in
  // sequence order.
  mutable std::mutex stateMu_;
  BlufiKnobs knobs_;
  Station station_;
  Session session_;
  std::vector<uint8_t> errors_;
  uint64_t generation_ = 0;  // bumped by every connect attempt, so a stale timer does nothing
};

}  // namespace fakes::ble::blufi
