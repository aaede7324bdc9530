/*
 * Runs the fake BluFi device against a small client that builds and reads its own frames. Client
 * sits on a test Central for the link and on a Framer for frame layout, sequence numbers,
 * encryption and reassembly. A session has a fixed order: Connect starts a fresh Framer, Negotiate
 * agrees on a key, and only then can secured data be sent. The Framer's key and sequence number
 * last for the whole link, so a step depends on the ones before it. The tests cover the normal
 * path at several MTUs, the outcomes of joining a network, the device's error codes and a dropped
 * link.
 */
#include "fakes/ble/blufi.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/digest.h"
#include "fakes/ble/blufi_crypto.h"
#include "fakes/ble/central_test_util.h"

namespace fakes::ble::blufi {
namespace {

using namespace std::chrono_literals;

// Big-endian, as the key-exchange lengths need: 128 gives the bytes 00 80. The frame layer itself
// uses little-endian numbers.
std::string be16(size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

// The client side, written from the protocol: framing, the key exchange and
// the provisioning steps of the interface's BluFi client.

struct Packet {
  uint8_t type = 0, subtype = 0;
  std::string data;
};

// Holds the frame state of one link for both directions. Outgoing frames share one sequence
// counter, whatever their type; incoming sequence numbers serve for decryption and the checksum
// but are not compared with an expected value.
class Framer {
 public:
  int mtu = 23;
  std::string key;
  // Starts at -1 so that the first call of Next gives 0.
  int sequence = -1;
  uint8_t lastControl = 0;  // of the last frame received

  // Uses up a number even if no frame is sent with it; 255 is followed by 0.
  uint8_t Next() { return static_cast<uint8_t>(sequence = (sequence + 1) & 0xFF); }

  // Cuts the payload into frames ready to write. Each takes its sequence number here, so the
  // result has to be sent completely and in order, before frames from any later call.
  std::vector<std::string> Frames(uint8_t type, uint8_t subtype, std::string_view payload, bool secure) {
    // The MTU loses 3 bytes to the ATT header, 4 to the frame header and, when secured, 2 to the
    // checksum. An MTU of 23 leaves 16 bytes in the clear and 14 secured.
    const size_t most =
        std::min(static_cast<size_t>(std::max(8, secure ? mtu - 3 - 4 - 2 : mtu - 3 - 4)), kMaxFrameData);
    std::vector<std::string> out;
    size_t at = 0;
    // The test comes at the end so that an empty payload still yields one frame, as commands
    // without arguments need.
    do {
      const size_t remaining = payload.size() - at;
      std::string data;
      uint8_t control = 0;
      if (remaining > most) {
        control |= kFrameFragment;
        // A fragment opens with the number of bytes still to come, its own included, which takes
        // two bytes of its room. With 16 bytes per frame, a payload of 40 goes as fragments marked
        // 40 and 26 with 14 bytes each, then a plain frame with the last 12.
        base::AppendLE16(data, static_cast<uint16_t>(remaining));
        data.append(payload.substr(at, most - 2));
        at += most - 2;
      } else {
        data = std::string(payload.substr(at));
        at = payload.size();
      }
      const uint8_t seq = Next();
      std::string body = data, crc;
      if (secure) {
        control |= kFrameEncrypted | kFrameChecksum;
        // The checksum covers sequence number, length and the unencrypted data, so it is taken
        // before the cipher runs. The length includes the two count bytes of a fragment.
        base::AppendLE16(crc, Crc16(std::string{static_cast<char>(seq), static_cast<char>(data.size())} + data));
        body = FrameCipher(key, seq, data, false).value();
      }
      // The type takes the low two bits and the subtype the upper six: type 1 with subtype 2 gives
      // 9. Header and checksum travel unencrypted.
      out.push_back(std::string{static_cast<char>(subtype * 4 + type), static_cast<char>(control),
                                static_cast<char>(seq), static_cast<char>(data.size())} +
                    body + crc);
    } while (at < payload.size());
    return out;
  }

  // Built by hand because Frames sets the checksum and encryption bits together, and this frame
  // has a checksum over clear data. It takes its number from the same counter as the others.
  std::string SecurityModeFrame() {
    const uint8_t seq = Next();
    std::string f{static_cast<char>(kCtrlSetSecurity * 4 + kControl), static_cast<char>(kFrameChecksum),
                  static_cast<char>(seq), 1, 3};
    base::AppendLE16(f, Crc16(std::string{static_cast<char>(seq), 1, 3}));
    return f;
  }

  // A whole packet, nothing while fragments arrive, or the frame's failure.
  base::Result<std::optional<Packet>> Receive(std::string_view f) {
    // A frame too short for its header is passed over like a fragment, so NextData simply waits
    // for another.
    if (f.size() < 4) return std::nullopt;
    const uint8_t control = static_cast<uint8_t>(f[1]), seq = static_cast<uint8_t>(f[2]);
    const size_t n = static_cast<uint8_t>(f[3]);
    const bool checked = control & kFrameChecksum;
    // The length byte must be covered by what arrived: 10 data bytes with a checksum need a frame
    // of at least 16.
    if (f.size() < 4 + n + (checked ? 2 : 0)) return std::nullopt;
    lastControl = control;
    std::string data(f.substr(4, n));
    if (control & kFrameEncrypted) {
      if (key.empty()) return base::Fail("encrypted data before the secure channel");
      data = FrameCipher(key, seq, data, true).value();
    }
    // Checked after decryption, since the sender's checksum is over the clear data. On a mismatch
    // no fragment state has been touched yet.
    if (checked &&
        Crc16(std::string{static_cast<char>(seq), static_cast<char>(n)} + data) != base::ReadLE16(f, 4 + n)) {
      return base::Fail("the data from the device failed its check");
    }
    const uint8_t type = static_cast<uint8_t>(f[0]);
    if (control & kFrameFragment) {
      // A fragment of another type starts a new message and drops the unfinished one. An unset
      // rxType also differs from any type, so the first fragment begins with an empty buffer.
      if (rxType != type) rx.clear();
      rxType = type;
      // The first two bytes are the remaining count, not message data.
      rx += data.substr(2);
      return std::nullopt;
    }
    // The last part of a message has no fragment bit. It is joined to the buffer only if its type
    // byte matches; otherwise the buffered part is dropped below.
    if (rxType == type) data = rx + data;
    rxType.reset();
    rx.clear();
    return Packet{static_cast<uint8_t>(type & 3), static_cast<uint8_t>(type >> 2), data};
  }

 private:
  std::optional<uint8_t> rxType;
  std::string rx;
};

// A BluFi client for one link at a time. Its methods return failures rather than asserting, so
// that tests can expect them.
class Client {
 public:
  testing::Central c;
  Framer f;

  // Can be called again for a new link: replacing the Framer forgets the old key, half-received
  // data and sequence number. The frame size then follows the MTU the link reports, not the one
  // asked for.
  base::Result<> Connect(BlufiDevice& device, int mtu = 128) {
    if (auto r = c.Connect(device, mtu); !r) return r;
    f = Framer{};
    f.mtu = c.mtu();
    return c.Listen(kService, kNotifyChar);
  }

  base::Result<> Write(std::string_view frame) { return c.link().Write(kService, kWriteChar, frame); }

  // Stops at the first write that fails. The frames not written have already used their sequence
  // numbers, so the same link cannot simply carry on afterwards.
  base::Result<> Send(uint8_t type, uint8_t subtype, std::string_view payload = "", bool secure = false) {
    for (const std::string& frame : f.Frames(type, subtype, payload, secure)) {
      if (auto r = Write(frame); !r) return r;
    }
    return {};
  }

  // The next data packet from the device (control packets are skipped).
  base::Result<Packet> NextData(std::chrono::milliseconds limit = 10s) {
    // The limit applies to each wait for a frame, not to the whole call, so a message in many
    // fragments may take longer.
    while (auto frame = c.Next(kNotifyChar, limit)) {
      auto p = f.Receive(*frame);
      if (!p) return base::Fail(p.error());
      if (*p && (*p)->type == kData) return **p;
    }
    return base::Fail("no answer");
  }

  // The key-exchange parameters with our public key `pub`.
  static std::string Params(std::string_view pub) {
    // Prime, generator and public key, each behind a two-byte length. With a public key of 128
    // bytes that makes 130 + 3 + 130 = 263 bytes.
    return be16(DhPrime().size()) + DhPrime() + be16(1) + "\x02" + be16(pub.size()) + std::string(pub);
  }

  // The two messages of the key exchange, the first announcing the length
  // of the second (plus `skew`).
  base::Result<> SendParams(std::string_view pub, size_t skew = 0) {
    const std::string params = Params(pub);
    // The first message is a 0 byte and the length, the second a 1 byte and the parameters. The
    // zero is built with a count because a "\0" literal would convert to an empty string.
    if (auto r = Send(kData, kDataNegotiation, std::string(1, '\0') + be16(params.size() + skew)); !r) return r;
    return Send(kData, kDataNegotiation, "\x01" + params);
  }

  // The whole key exchange; the device's error code comes back as a failure.
  base::Result<> Negotiate() {
    std::string secret = RandomBytes(128).value();
    // Setting the lowest bit rules out an exponent of zero.
    secret.back() = static_cast<char>(secret.back() | 1);
    const std::string pub = ModPow("\x02", secret, DhPrime()).value();
    if (auto r = SendParams(pub); !r) return r;
    auto answer = NextData();
    if (!answer) return base::Fail(answer.error());
    // Any other subtype is taken as an error report whose first byte is the code; -1 stands for an
    // answer with no data.
    if (answer->subtype != kDataNegotiation || answer->data.empty()) {
      return base::Fail(
          fmt::format("device error {}", answer->data.empty() ? -1 : static_cast<uint8_t>(answer->data[0])));
    }
    // MD5 gives the 16 bytes AES-128 needs. It runs over the shared number as ModPow returns it,
    // without leading zeros, so both sides must hash that same form to agree. The device's answer
    // has to be read before this point, as it is the other half of the secret.
    f.key = base::MD5(ModPow(answer->data, secret, DhPrime()).value());
    return Write(f.SecurityModeFrame());
  }

  // Station mode, SSID and password over the secured channel, connect; then
  // the reports until one is final, asking for the status when none comes.
  base::Result<Packet> Provision(std::string_view ssid, std::string_view password) {
    // All four messages are sent while the list is built, in this order, and only then are the
    // results looked at. A failed send therefore does not hold back the ones after it.
    for (auto r : {Send(kControl, kCtrlSetWifiMode, "\x01"), Send(kData, kDataStaSsid, ssid, true),
                   Send(kData, kDataStaPassword, password, true), Send(kControl, kCtrlConnectWifi)}) {
      if (!r) return base::Fail(r.error());
    }
    // With a silent device this gives up after 100 waits of 200 ms, about 20 seconds.
    for (int polls = 0; polls < 100; ++polls) {
      auto p = NextData(200ms);
      // A data packet that is not a status, such as an error report, ends the wait too, which is
      // why callers check the subtype.
      if (p && p->subtype != kDataWifiStatus) return p;
      // The second byte is the station's state; while it still says connecting, the loop asks
      // again.
      if (p && p->data.size() >= 2 && p->data[1] != kStaConnecting) return p;
      if (auto r = Send(kControl, kCtrlGetWifiStatus); !r) return base::Fail(r.error());
    }
    return base::Fail("no final status");
  }
};

struct Network {
  int rssi;
  std::string ssid;
};

// An entry is a length byte, a signed signal strength and the SSID, with the length counting the
// last two. "Home" at -45 is 05 D3 and four letters, so the next entry starts 6 bytes on.
std::vector<Network> parseList(std::string_view d) {
  std::vector<Network> out;
  size_t at = 0;
  while (at + 2 <= d.size()) {
    const size_t n = static_cast<uint8_t>(d[at]);
    // A zero length would make n - 1 wrap around, and an entry running past the end is cut off;
    // both end the list with what was read so far.
    if (n == 0 || at + 1 + n > d.size()) break;
    out.push_back({static_cast<int8_t>(d[at + 1]), std::string(d.substr(at + 2, n - 1))});
    at += 1 + n;
  }
  return out;
}

// The shared setup: a secured, an open, a 32-byte-named and a refusing network, with short delays
// so that the tests run quickly.
BlufiOptions options() {
  BlufiOptions o;
  o.device.address = {0x7C, 0xDF, 0xA1, 0x00, 0x00, 0x02};
  o.knobs.networks = {{"Home", "home-pass-1", -45},
                      {"Open Cafe", "", -67},
                      {"A network with a long name, 32 b", "x", -80},
                      {"Attic", "attic-pass", -83, false}};
  o.knobs.scanDelay = 5ms;
  o.knobs.connectDelay = 10ms;
  return o;
}

TEST(BlufiCryptoTest, KnownValues) {
  EXPECT_EQ(Crc16("123456789"), 0xD64E);
  // NIST SP 800-38A, F.3.13 (CFB128-AES128), two blocks and a partial one.
  const std::string key = testing::FromHex("2b7e151628aed2a6abf7158809cf4f3c");
  const std::string iv = testing::FromHex("000102030405060708090a0b0c0d0e0f");
  const std::string plain = testing::FromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  const std::string sealed = testing::FromHex("3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b");
  EXPECT_EQ(AesCfb128(key, iv, plain, false).value(), sealed);
  EXPECT_EQ(AesCfb128(key, iv, sealed, true).value(), plain);
  // CFB output depends only on the bytes up to that point, so 20 bytes encrypt to the first 20 of
  // the full result. This covers a last block of 4 bytes.
  EXPECT_EQ(AesCfb128(key, iv, plain.substr(0, 20), false).value(), sealed.substr(0, 20));
  EXPECT_FALSE(AesCfb128(key.substr(1), iv, plain, false));
  EXPECT_EQ(ModPow("\x04", "\x0d", testing::FromHex("01f1")).value(), testing::FromHex("01bd"));  // 4^13 mod 497 = 445
  EXPECT_EQ(DhPrime().size(), 128u);
  EXPECT_EQ(static_cast<uint8_t>(DhPrime().back()) & 1, 1);
}

TEST(BlufiTest, NegotiateScanAndProvision) {
  // 128 is a middling link, 23 forces nearly every message into fragments, and 517 offers more
  // room than a one-byte length can use.
  for (int mtu : {128, 23, 517}) {
    SCOPED_TRACE(mtu);
    BlufiDevice device(options());
    EXPECT_EQ(device.Adverts().at(0).name, "BLUFI_BrenSolvenar");
    Client client;
    ASSERT_TRUE(client.Connect(device, mtu));
    auto negotiated = client.Negotiate();
    ASSERT_TRUE(negotiated) << negotiated.error().message();
    EXPECT_EQ(client.f.key, device.SessionKey());
    EXPECT_EQ(client.f.key.size(), 16u);
    // The device's public key (about 128 bytes) does not fit one frame of a small link.
    if (mtu <= 128) EXPECT_GE(device.Stats().notifications, 2);

    // Data frames from the device are now encrypted and checksummed.
    ASSERT_TRUE(client.Send(kControl, kCtrlGetVersion));
    auto version = client.NextData();
    ASSERT_TRUE(version) << version.error().message();
    EXPECT_EQ(version->subtype, kDataVersion);
    EXPECT_EQ(version->data, std::string("\x01\x03", 2));
    // Masking first ignores other flags; the comparison then requires all three bits, where a
    // plain non-zero test would accept one.
    EXPECT_EQ(client.f.lastControl & (kFrameEncrypted | kFrameChecksum | kFrameToCentral),
              kFrameEncrypted | kFrameChecksum | kFrameToCentral);

    ASSERT_TRUE(client.Send(kControl, kCtrlGetWifiList));
    auto list = client.NextData();
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->subtype, kDataWifiList);
    auto networks = parseList(list->data);
    ASSERT_EQ(networks.size(), 4u);
    EXPECT_EQ(networks[0].ssid, "Home");
    EXPECT_EQ(networks[0].rssi, -45);
    EXPECT_EQ(networks[2].ssid, "A network with a long name, 32 b");

    auto status = client.Provision("Home", "home-pass-1");
    ASSERT_TRUE(status) << status.error().message();
    ASSERT_EQ(status->subtype, kDataWifiStatus);
    ASSERT_GE(status->data.size(), 3u);
    EXPECT_EQ(status->data[0], 1);  // station mode
    EXPECT_EQ(status->data[1], kStaConnected);
    // The SSID is a tagged field in the report, 02 then length 4 then the name. It is searched for
    // so that the test does not depend on the order of fields.
    EXPECT_NE(status->data.find(std::string("\x02\x04Home", 6)), std::string::npos);
    Station st = device.CurrentStation();
    EXPECT_EQ(st.ssid, "Home");
    EXPECT_EQ(st.password, "home-pass-1");
    EXPECT_EQ(st.network, "Home");
    EXPECT_TRUE(device.Errors().empty());
  }
}

// A message longer than a frame's one-byte length goes in fragments even on
// a link with room for more.
TEST(BlufiTest, LongMessagesOnAWideLink) {
  BlufiOptions o = options();
  o.knobs.networks.clear();
  // Twelve SSIDs of 32 letters, "a" to "l", take 34 bytes each in the list: 408 in all, more than
  // the 255 one frame can announce.
  for (char c = 'a'; c < 'a' + 12; ++c) o.knobs.networks.push_back({std::string(32, c), "", -50});
  BlufiDevice device(o);
  Client client;
  ASSERT_TRUE(client.Connect(device, 517));
  auto negotiated = client.Negotiate();
  ASSERT_TRUE(negotiated) << negotiated.error().message();
  ASSERT_TRUE(client.Send(kControl, kCtrlGetWifiList));
  auto list = client.NextData();
  ASSERT_TRUE(list) << list.error().message();
  auto networks = parseList(list->data);
  ASSERT_EQ(networks.size(), 12u);
  EXPECT_EQ(networks[11].ssid, std::string(32, 'l'));
  EXPECT_TRUE(device.Errors().empty());
}

// All cases run over one device and one negotiated link, so this also shows that a failed attempt
// leaves the session usable for the next.
TEST(BlufiTest, ProvisioningOutcomes) {
  BlufiDevice device(options());
  Client client;
  ASSERT_TRUE(client.Connect(device));
  ASSERT_TRUE(client.Negotiate());
  struct Case {
    const char* name;
    const char* ssid;
    const char* password;
    bool quiet, noIp;
    uint8_t state;
  } cases[] = {
      {"wrong password", "Home", "home-pass-2", false, false, kStaFailed},
      {"unknown network", "Elsewhere", "x", false, false, kStaFailed},
      {"network that turns it away", "Attic", "attic-pass", false, false, kStaFailed},
      {"open network", "Open Cafe", "", false, false, kStaConnected},
      {"no address", "Home", "home-pass-1", false, true, kStaNoIp},
      {"reports only when asked", "Home", "home-pass-1", true, false, kStaConnected},
  };
  for (const Case& k : cases) {
    // Starts from the current knobs to keep the networks and delays. Both flags are set in every
    // case, so none leaks into the next.
    BlufiKnobs knobs = device.Knobs();
    knobs.quietConnect = k.quiet;
    knobs.noIp = k.noIp;
    device.SetKnobs(knobs);
    auto status = client.Provision(k.ssid, k.password);
    ASSERT_TRUE(status) << k.name << ": " << status.error().message();
    ASSERT_EQ(status->subtype, kDataWifiStatus) << k.name;
    EXPECT_EQ(status->data.at(1), k.state) << k.name;
    // Without an IP address the station still counts as joined; only a failed attempt leaves the
    // network name empty.
    EXPECT_EQ(device.CurrentStation().network, k.state == kStaFailed ? "" : k.ssid) << k.name;
  }
  EXPECT_TRUE(device.Errors().empty());
}

// Each case gets a new device and link, provokes one error and expects it twice: as a data packet
// to the client and as the only entry in the device's own list. No SSID may have been stored.
TEST(BlufiTest, DeviceErrors) {
  struct Case {
    const char* name;
    bool negotiate;
    // Run after any negotiation and before the message under test; null leaves the device as it
    // is.
    std::function<void(BlufiDevice&)> knobs;
    std::function<base::Result<>(Client&)> send;
    uint8_t error;
  } cases[] = {
      {"a sequence number skipped", true, nullptr,
       [](Client& c) {
         // Taking a number without sending a frame leaves a gap, so the next frame arrives one
         // ahead.
         c.f.Next();
         return c.Send(kControl, kCtrlGetVersion);
       },
       kErrSequence},
      {"a wrong checksum", true, nullptr,
       [](Client& c) {
         // "Home" fits one frame, so the first element is the whole message.
         std::string frame = c.f.Frames(kData, kDataStaSsid, "Home", true)[0];
         // The last byte belongs to the checksum, so the encrypted data itself stays intact.
         frame.back() = static_cast<char>(frame.back() ^ 1);
         return c.Write(frame);
       },
       kErrChecksum},
      {"encrypted before any key", false, nullptr,
       [](Client& c) {
         // The client needs some 16-byte key to encrypt at all; the device has none yet.
         c.f.key = std::string(16, '\7');
         return c.Send(kData, kDataStaSsid, "Home", true);
       },
       kErrDecrypt},
      {"credentials in the clear", true, nullptr, [](Client& c) { return c.Send(kData, kDataStaSsid, "Home"); },
       kErrDataFormat},
      {"parameters before their length", false, nullptr,
       [](Client& c) { return c.Send(kData, kDataNegotiation, "\x01" + Client::Params(std::string(128, '\3'))); },
       kErrDhParam},
      {"parameters of another length", false, nullptr,
       [](Client& c) { return c.SendParams(std::string(128, '\3'), 1); }, kErrReadParam},
      {"a public key of 1", false, nullptr, [](Client& c) { return c.SendParams("\x01"); }, kErrDhParam},
      {"the key exchange refused by the knob", false,
       [](BlufiDevice& d) {
         BlufiKnobs k = d.Knobs();
         // Makes the device refuse parameters that would otherwise be acceptable, so the code
         // comes from the knob.
         k.negotiationError = kErrDhParam;
         d.SetKnobs(k);
       },
       [](Client& c) { return c.SendParams(std::string(128, '\3')); }, kErrDhParam},
      {"a failed Wi-Fi scan", true,
       [](BlufiDevice& d) {
         BlufiKnobs k = d.Knobs();
         k.scanFails = true;
         d.SetKnobs(k);
       },
       [](Client& c) { return c.Send(kControl, kCtrlGetWifiList); }, kErrWifiScan},
  };
  for (const Case& k : cases) {
    BlufiDevice device(options());
    Client client;
    ASSERT_TRUE(client.Connect(device)) << k.name;
    if (k.negotiate) {
      ASSERT_TRUE(client.Negotiate()) << k.name;
    }
    if (k.knobs) k.knobs(device);
    ASSERT_TRUE(k.send(client)) << k.name;
    auto answer = client.NextData();
    ASSERT_TRUE(answer) << k.name << ": " << answer.error().message();
    EXPECT_EQ(answer->subtype, kDataError) << k.name;
    EXPECT_EQ(answer->data, std::string(1, static_cast<char>(k.error))) << k.name;
    EXPECT_EQ(device.Errors(), std::vector<uint8_t>{k.error}) << k.name;
    EXPECT_EQ(device.CurrentStation().ssid, "") << k.name;
  }
}

TEST(BlufiTest, WrongChecksumFromTheDevice) {
  BlufiOptions o = options();
  o.knobs.badChecksum = true;
  BlufiDevice device(o);
  Client client;
  ASSERT_TRUE(client.Connect(device));
  ASSERT_TRUE(client.Negotiate());  // the key's answer is not checksummed
  ASSERT_TRUE(client.Send(kControl, kCtrlGetVersion));
  // The packet reaches the client, but Receive rejects it, and NextData hands on that failure
  // instead of waiting further.
  auto answer = client.NextData();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "the data from the device failed its check");
}

TEST(BlufiTest, LinkDropsMidProvisioningAndANewSessionStartsOver) {
  BlufiDevice device(options());
  {
    Client client;
    ASSERT_TRUE(client.Connect(device));
    ASSERT_TRUE(client.Negotiate());
    ASSERT_TRUE(client.Send(kControl, kCtrlSetWifiMode, "\x01"));
    LinkFaults f;
    // Set after the negotiation and the mode command, so the count starts with the SSID, which
    // takes a single write at this MTU.
    f.dropAfterWrites = 1;  // the SSID goes through, the password does not
    device.SetFaults(f);
    ASSERT_TRUE(client.Send(kData, kDataStaSsid, "Home", true));
    auto sent = client.Send(kData, kDataStaPassword, "home-pass-1", true);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().Is(ErrNotConnected));
    // Waits for the client to notice the loss before the device's state is examined.
    ASSERT_TRUE(client.c.WaitLost());
  }
  // The key ends with the link, while credentials already received stay.
  EXPECT_EQ(device.SessionKey(), "");
  EXPECT_EQ(device.CurrentStation().ssid, "Home");

  // A new link: sequence numbers from 0 and a new key.
  Client client;
  ASSERT_TRUE(client.Connect(device));
  ASSERT_TRUE(client.Negotiate());
  auto status = client.Provision("Home", "home-pass-1");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->data.at(1), kStaConnected);

  // Control 8: the device ends the link itself.
  ASSERT_TRUE(client.Send(kControl, kCtrlDisconnectBle));
  EXPECT_TRUE(client.c.WaitLost());
  EXPECT_TRUE(device.Errors().empty());
}

}  // namespace
}  // namespace fakes::ble::blufi
