/*
 * Takes a central's frames apart and plays the device's answers. A write passes from OnWrite to
 * frame(), which checks, decrypts and joins fragments, and then to handle(), which acts on the
 * message or passes it to negotiate() or connectWifi(). Replies leave through send(), which splits
 * and secures them under the session's mode and key. Session state starts afresh with each link,
 * while the station and the error list outlive it. The entry points take stateMu_ and the private
 * methods expect it held; delayed callbacks run later and lock it themselves.
 */
#include "fakes/ble/blufi.h"

#include "base/bytes.h"
#include "base/digest.h"
#include "fakes/ble/blufi_crypto.h"

namespace fakes::ble::blufi {

namespace {

// Security-mode bits: the low nibble for data frames, the high for control.
constexpr uint8_t kDataChecksum = 0x01;
constexpr uint8_t kDataEncrypt = 0x02;
constexpr uint8_t kCtrlChecksum = 0x10;
constexpr uint8_t kCtrlEncrypt = 0x20;

// Negotiation message kinds (the first byte of a data subtype 0 message).
constexpr uint8_t kNegParamLength = 0x00;
constexpr uint8_t kNegParams = 0x01;

// Fields of the status report, tagged with the data subtype they stand for.
constexpr uint8_t kFieldBssid = 0x01;
constexpr uint8_t kFieldSsid = 0x02;

constexpr size_t kPrivateKeyBytes = 128;
constexpr size_t kMaxMessage = 4096;  // what the device buffers of one fragmented message

// The caller makes sure that two bytes exist at `at`. The casts to unsigned keep bytes from 0x80
// up from sign-extending into the result: 0x01 0x80 gives 384.
uint16_t readBE16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) << 8 | static_cast<uint8_t>(b[at + 1]));
}

// What a frame's CRC covers: sequence, length and the plain data, but not the type or control
// byte. Both directions use it, so a change here alters checking and sending together.
std::string checksummed(uint8_t sequence, std::string_view data) {
  std::string covered{static_cast<char>(sequence), static_cast<char>(data.size())};
  covered.append(data);
  return covered;
}

// p − 1 of a big-endian number greater than zero.
std::string minusOne(std::string n) {
  // Borrows from the right: 0x01 0x00 first becomes 0x01 0xFF, then 0x00 0xFF. The length stays
  // the same, leading zero included.
  for (size_t i = n.size(); i-- > 0;) {
    if (n[i] != '\0') {
      n[i] = static_cast<char>(static_cast<uint8_t>(n[i]) - 1);
      break;
    }
    n[i] = static_cast<char>(0xFF);
  }
  return n;
}

// The BSSID a network is reported with: fixed per SSID, locally administered.
std::string bssidOf(std::string_view ssid) {
  std::string b = base::MD5(ssid).substr(0, 6);
  // Clears the two lowest bits and sets the second, so 0xFF becomes 0xFE: a unicast, locally
  // administered address.
  b[0] = static_cast<char>((static_cast<uint8_t>(b[0]) & 0xFC) | 0x02);
  return b;
}

DeviceInfo deviceInfo(const BlufiOptions& o) {
  DeviceInfo d = o.device;
  if (d.name.empty()) d.name = "BLUFI_BrenSolvenar";
  if (d.advertisedServices.empty()) d.advertisedServices = {kService};
  return d;
}

}  // namespace

// The base reads options before opt_ moves from it, and knobs_ copies from opt_ because options is
// moved-from by then. This relies on opt_ being declared before knobs_.
BlufiDevice::BlufiDevice(BlufiOptions options)
    : Device(deviceInfo(options), {{kService, {{kWriteChar, kWrite}, {kNotifyChar, kNotify}}}}),
      opt_(std::move(options)),
      knobs_(opt_.knobs) {}

// Runs while the members still exist, since delayed callbacks lock stateMu_ and use the station
// and the knobs.
BlufiDevice::~BlufiDevice() { Shutdown(); }

BlufiKnobs BlufiDevice::Knobs() const {
  std::lock_guard lock(stateMu_);
  return knobs_;
}

void BlufiDevice::SetKnobs(BlufiKnobs knobs) {
  std::lock_guard lock(stateMu_);
  knobs_ = std::move(knobs);
}

Station BlufiDevice::CurrentStation() const {
  std::lock_guard lock(stateMu_);
  return station_;
}

std::string BlufiDevice::SessionKey() const {
  std::lock_guard lock(stateMu_);
  return session_.key;
}

std::vector<uint8_t> BlufiDevice::Errors() const {
  std::lock_guard lock(stateMu_);
  return errors_;
}

void BlufiDevice::OnConnect(uint64_t link) {
  std::lock_guard lock(stateMu_);
  session_ = Session{};
  session_.link = link;
}

void BlufiDevice::OnDisconnect(uint64_t link) {
  std::lock_guard lock(stateMu_);
  // A disconnect that belongs to an earlier link must not wipe the session of the current one.
  if (session_.link == link) session_ = Session{};
}

base::Result<std::string> BlufiDevice::OnRead(uint64_t, std::string_view) {
  return base::Fail(AttError(kAttReadNotPermitted));
}

// The result says whether the link is current. Protocol errors still count as a successful write
// and reach the central as notifications from report().
base::Result<> BlufiDevice::OnWrite(uint64_t link, std::string_view, std::string_view value) {
  std::lock_guard lock(stateMu_);
  if (session_.link != link) return base::Fail(ErrNotConnected);
  frame(value);
  return {};
}

// Needs stateMu_. One frame from the central; a broken one is reported and dropped.
void BlufiDevice::frame(std::string_view f) {
  if (f.size() < 4) return;
  const uint8_t type = static_cast<uint8_t>(f[0]), control = static_cast<uint8_t>(f[1]);
  const uint8_t sequence = static_cast<uint8_t>(f[2]), length = static_cast<uint8_t>(f[3]);
  const bool encrypted = control & kFrameEncrypted, checked = control & kFrameChecksum;
  // The frame must hold its header, its data and the CRC if flagged: 10 data bytes with a checksum
  // need 16. A shorter frame is dropped without a report and uses up no sequence number.
  if (f.size() < 4u + length + (checked ? 2 : 0)) return;
  if (sequence != session_.expect) {
    report(kErrSequence);
    return;
  }
  // Advances before decryption and the checksum, so a frame that fails either has still used its
  // number. The counter wraps from 255 to 0.
  ++session_.expect;

  std::string data(f.substr(4, length));
  if (encrypted) {
    auto plain = session_.key.empty() ? base::Result<std::string>(base::Fail("no key"))
                                      : FrameCipher(session_.key, sequence, data, true);
    if (!plain) {
      report(kErrDecrypt);
      return;
    }
    data = std::move(*plain);
  }
  // The CRC is over plain data, so this has to follow decryption.
  if (checked && Crc16(checksummed(sequence, data)) != base::ReadLE16(f, 4u + length)) {
    report(kErrChecksum);
    return;
  }
  bool secured = encrypted && checked;
  if (control & kFrameAck) send(kControl, kCtrlAck, std::string(1, static_cast<char>(sequence)));

  if (control & kFrameFragment) {
    if (data.size() < 2) {
      report(kErrDataFormat);
      return;
    }
    if (session_.rxType != type) {
      session_.rxType = type;
      session_.rx.clear();
      session_.rxPlain = false;
    }
    // Skips the two-byte count of bytes to come; the collected size is bounded by kMaxMessage
    // instead.
    session_.rx.append(data, 2);
    // One unsecured fragment marks the whole message as unsecured, so credentials cannot be
    // slipped in partly in the clear.
    session_.rxPlain = session_.rxPlain || !secured;
    if (session_.rx.size() > kMaxMessage) {
      session_.rxType.reset();
      report(kErrDataFormat);
    }
    return;
  }
  if (session_.rxType) {
    // The last frame of a collection of the same kind completes it; a frame
    // of another kind abandons it.
    if (*session_.rxType == type) {
      data = session_.rx + data;
      secured = secured && !session_.rxPlain;
    }
    session_.rxType.reset();
    session_.rx.clear();
  }
  handle(type, data, secured);
}

// Needs stateMu_.
void BlufiDevice::handle(uint8_t typeByte, std::string_view data, bool secured) {
  // The low two bits are the type and the upper six the subtype: 0x3D is type 1, subtype 0x0F.
  const uint8_t type = typeByte & 0x03, subtype = typeByte >> 2;
  if (type == kControl) {
    switch (subtype) {
      case kCtrlSetSecurity:
        if (data.empty()) return report(kErrDataFormat);
        session_.mode = static_cast<uint8_t>(data[0]);
        return;
      case kCtrlSetWifiMode:
        if (data.empty() || static_cast<uint8_t>(data[0]) > 3) return report(kErrDataFormat);
        station_.mode = static_cast<uint8_t>(data[0]);
        return;
      case kCtrlConnectWifi:
        return connectWifi();
      case kCtrlDisconnectWifi:
        // Makes a pending connect timer stale; otherwise it would set the station's state again
        // after this disconnect.
        ++generation_;
        station_.state = kStaFailed;
        station_.network.clear();
        return;
      case kCtrlGetWifiStatus:
        return reportStatus();
      case kCtrlGetVersion:
        return send(kData, kDataVersion,
                    std::string{static_cast<char>(opt_.versionMajor), static_cast<char>(opt_.versionMinor)});
      case kCtrlDisconnectBle:
        // Answer the write first, then go.
        After(std::chrono::milliseconds(0), [this] { DropLink(); });
        return;
      case kCtrlGetWifiList:
        After(knobs_.scanDelay, [this, link = session_.link] {
          std::lock_guard lock(stateMu_);
          // The scan may outlast the link that asked for it, and a later link must not receive its
          // list.
          if (session_.link != link) return;
          if (knobs_.scanFails) return report(kErrWifiScan);
          std::string list;
          for (const WifiNetwork& n : knobs_.networks) {
            const std::string ssid = n.ssid.substr(0, 32);
            // The record's length counts the RSSI byte and the SSID but not itself: "home" gives
            // 5.
            list.push_back(static_cast<char>(ssid.size() + 1));
            list.push_back(static_cast<char>(static_cast<int8_t>(n.rssi)));
            list += ssid;
          }
          send(kData, kDataWifiList, list);
        });
        return;
      default:
        return;  // acknowledgements and what this device does not offer
    }
  }
  if (type != kData) return;
  switch (subtype) {
    case kDataNegotiation:
      return negotiate(data);
    case kDataStaSsid:
    case kDataStaPassword:
      // Credentials only over the secured channel.
      if (!secured || data.size() > (subtype == kDataStaSsid ? 32u : 64u)) return report(kErrDataFormat);
      (subtype == kDataStaSsid ? station_.ssid : station_.password) = std::string(data);
      return;
    default:
      return;
  }
}

// Needs stateMu_.
void BlufiDevice::negotiate(std::string_view data) {
  if (data.empty()) return report(kErrDataFormat);
  if (static_cast<uint8_t>(data[0]) == kNegParamLength) {
    if (data.size() != 3) return report(kErrReadParam);
    session_.paramLength = readBE16(data, 1);
    return;
  }
  if (static_cast<uint8_t>(data[0]) != kNegParams) return report(kErrDataFormat);
  if (!session_.paramLength) return report(kErrDhParam);
  const size_t expected = *session_.paramLength;
  // Used up by this attempt, even a refused one, so a retry has to announce the length again.
  session_.paramLength.reset();
  if (data.size() - 1 != expected) return report(kErrReadParam);
  if (knobs_.negotiationError >= 0) return report(static_cast<uint8_t>(knobs_.negotiationError));

  // Prime, generator and the central's public key, each after its length.
  std::string fields[3];
  size_t at = 1;
  for (std::string& field : fields) {
    if (at + 2 > data.size()) return report(kErrReadParam);
    const size_t n = readBE16(data, at);
    if (n == 0 || at + 2 + n > data.size()) return report(kErrReadParam);
    field = std::string(data.substr(at + 2, n));
    at += 2 + n;
  }
  // The three fields must fill the message exactly; trailing bytes are refused.
  if (at != data.size()) return report(kErrReadParam);
  const std::string& prime = fields[0];
  const std::string& generator = fields[1];
  const std::string& theirs = fields[2];
  // With prime 23, public keys 2 to 21 pass. The values 0, 1 and p − 1 would confine the shared
  // secret to a trivial value.
  if (Compare(prime, "\x05") < 0 || Compare(theirs, "\x02") < 0 || Compare(theirs, minusOne(prime)) >= 0) {
    return report(kErrDhParam);
  }

  auto secretKey = RandomBytes(kPrivateKeyBytes);
  if (!secretKey) return report(kErrMakePublic);
  auto ours = ModPow(generator, *secretKey, prime);
  if (!ours) return report(kErrMakePublic);
  auto shared = ModPow(theirs, *secretKey, prime);
  if (!shared) return report(kErrDhParam);
  // Sent before the new key is stored: in a first exchange the central cannot derive the key until
  // it has this answer, so send() must still find no key and leave the frame unencrypted.
  send(kData, kDataNegotiation, *ours);
  session_.key = base::MD5(*shared);
}

// Needs stateMu_.
void BlufiDevice::connectWifi() {
  // Each attempt takes a new number, and the timer below acts only if its number is still the
  // latest.
  const uint64_t generation = ++generation_;
  station_.network.clear();
  if ((station_.mode != 1 && station_.mode != 3) || station_.ssid.empty()) {
    station_.state = kStaFailed;
    return reportStatus();
  }
  station_.state = kStaConnecting;
  After(knobs_.connectDelay, [this, generation] {
    std::lock_guard lock(stateMu_);
    if (generation != generation_) return;
    // Networks and credentials are read when the delay ends, so changes made during it count.
    if (Joins(knobs_.networks, station_.ssid, station_.password)) {
      station_.state = knobs_.noIp ? kStaNoIp : kStaConnected;
      station_.network = station_.ssid;
    } else {
      station_.state = kStaFailed;
    }
    if (!knobs_.quietConnect) reportStatus();
  });
}

// Needs stateMu_.
void BlufiDevice::reportStatus() {
  std::string p{static_cast<char>(station_.mode), static_cast<char>(station_.state), '\0'};
  if (!station_.network.empty()) {
    p += std::string{static_cast<char>(kFieldBssid), 6} + bssidOf(station_.network);
    p += std::string{static_cast<char>(kFieldSsid), static_cast<char>(station_.network.size())} + station_.network;
  }
  send(kData, kDataWifiStatus, p);
}

// Needs stateMu_.
void BlufiDevice::report(uint8_t code) {
  // Recorded before sending, so Errors() has the code even when no link can carry it.
  errors_.push_back(code);
  send(kData, kDataError, std::string(1, static_cast<char>(code)));
}

// Needs stateMu_. One message as frames of the link's size, secured as the
// security mode asks for its kind.
void BlufiDevice::send(uint8_t type, uint8_t subtype, std::string_view payload) {
  const int mtu = LinkMtu(session_.link);
  if (mtu == 0) return;
  const uint8_t mode = session_.mode;
  const bool checked = type == kData ? mode & kDataChecksum : mode & kCtrlChecksum;
  const bool encrypted = (type == kData ? mode & kDataEncrypt : mode & kCtrlEncrypt) && !session_.key.empty();
  // A frame's length is one byte, whatever room the link has.
  const size_t most = std::min<size_t>(static_cast<size_t>(mtu) - 3 - 4 - (checked ? 2 : 0), kMaxFrameData);
  size_t at = 0;
  // With an MTU of 23 and checksums a frame holds 14 data bytes, so a 30-byte payload goes as 12,
  // 12 and 6, the first two prefixed with the counts 30 and 18. An empty payload still sends one
  // frame.
  do {
    const size_t remaining = payload.size() - at;
    uint8_t control = kFrameToCentral;
    std::string data;
    if (remaining > most) {
      control |= kFrameFragment;
      base::AppendLE16(data, static_cast<uint16_t>(remaining));
      data.append(payload.substr(at, most - 2));
      at += most - 2;
    } else {
      data = std::string(payload.substr(at));
      at = payload.size();
    }
    const uint8_t sequence = session_.sent++;
    std::string body = data;
    if (encrypted) {
      auto sealed = FrameCipher(session_.key, sequence, data, false);
      if (!sealed) return;  // cannot happen with a 16-byte key; nothing sensible to send
      body = std::move(*sealed);
      control |= kFrameEncrypted;
    }
    std::string f{static_cast<char>(subtype << 2 | type), static_cast<char>(control), static_cast<char>(sequence),
                  static_cast<char>(data.size())};
    f += body;
    if (checked) {
      uint16_t crc = Crc16(checksummed(sequence, data));
      // Flipping the low byte guarantees a mismatch.
      if (knobs_.badChecksum) crc ^= 0x00FF;
      // The header was built before this flag was known to it, so its control byte is rewritten
      // here; the CRC does not cover that byte.
      f[1] = static_cast<char>(control | kFrameChecksum);
      base::AppendLE16(f, crc);
    }
    Notify(session_.link, kNotifyChar, std::move(f));
  } while (at < payload.size());
}

}  // namespace fakes::ble::blufi
