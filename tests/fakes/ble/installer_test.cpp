/*
 * Takes an InstallerDevice through Wi-Fi joins, firmware orders, refused writes, aborts, dropped
 * links and restarts, and checks the statuses, ATT codes and installed image that result. The
 * payload builders feed transferWrites, Client::Send writes its output in order, and Client::Await
 * reads the notified statuses until one satisfies the caller. Connect has to come first, because
 * it subscribes to the two characteristics the later calls wait on. A firmware order needs a
 * joined network, so tests call Join before Install. Await appends to `seen`, which several tests
 * read afterwards to check the order of states.
 */
#include "fakes/ble/installer.h"

#include <gtest/gtest.h>

#include <future>

#include "base/bytes.h"
#include "base/digest.h"
#include "fakes/ble/central_test_util.h"
#include "fakes/site.h"
#include "support/wait_for.h"

namespace fakes::ble::installer {
namespace {

using namespace std::chrono_literals;

// The client side, written from the protocol: what the interface's
// installer client does, in the fewest lines that drive the device.

struct Info {
  std::string magic;
  uint8_t protocol = 0, flags = 0;
  uint16_t version = 0;
  uint32_t flash = 0, netcfg = 0, recovery = 0;
  std::string sn;
};

// A record under 40 bytes gives a default Info, whose empty magic fails the caller's comparison
// instead of the reads running past the end. Bytes 20 to 23 and those after the serial field are
// not looked at.
Info parseInfo(std::string_view b) {
  Info i;
  if (b.size() < 40) return i;
  i.magic = std::string(b.substr(0, 4));
  i.protocol = static_cast<uint8_t>(b[4]);
  i.flags = static_cast<uint8_t>(b[5]);
  i.version = base::ReadLE16(b, 6);
  i.flash = base::ReadLE32(b, 8);
  i.netcfg = base::ReadLE32(b, 12);
  i.recovery = base::ReadLE32(b, 16);
  std::string_view sn = b.substr(24, 13);
  // Without a NUL, find gives npos and substr keeps all 13 characters, which is how a serial that
  // fills the field comes through whole.
  i.sn = std::string(sn.substr(0, sn.find('\0')));
  return i;
}

// Reads up to byte 11 without a check, so callers must first make sure the record has 12 bytes.
// Bytes 2 and 3 are skipped.
Status parseStatus(std::string_view b) {
  return {static_cast<uint8_t>(b[0]), static_cast<uint8_t>(b[1]), base::ReadLE32(b, 4), base::ReadLE32(b, 8)};
}

struct Network {
  uint8_t auth;
  int rssi;
  std::string ssid;
};

// The ATT code that refused a write, 0 when it went through.
uint8_t refused(const base::Result<>& r) { return r ? 0 : AttCode(r.error()); }

// Appends byte by byte so that zeros stay in the string; a C string literal converted to
// std::string would end at its first zero.
std::string raw(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// BEGIN, one CHUNK per 45 bytes with its offset, COMMIT.
std::vector<std::string> transferWrites(uint8_t type, std::string_view payload) {
  std::vector<std::string> out;
  std::string begin = raw({0x0A, type});
  // The length is declared up front, little-endian, which lets the device tell a chunk that runs
  // past it from one that fits, and a commit that comes too early.
  base::AppendLE16(begin, static_cast<uint16_t>(payload.size()));
  out.push_back(begin);
  // 45 bytes plus the 3-byte chunk header make 48, the longest command write the device takes. A
  // 55-byte payload goes out as 45 bytes at offset 0 and 10 at offset 45, so four writes with
  // BEGIN and COMMIT.
  for (size_t at = 0; at < payload.size(); at += 45) {
    std::string chunk = raw({0x0B});
    base::AppendLE16(chunk, static_cast<uint16_t>(at));
    chunk += payload.substr(at, 45);
    out.push_back(chunk);
  }
  out.push_back(raw({0x0C}));
  return out;
}

// Both lengths come before the text: "Lab" with "lab-pass-1" gives 3, 10 and then 13 characters,
// 15 bytes in all. An empty password is simply length 0.
std::string wifiPayload(std::string_view ssid, std::string_view password) {
  std::string p = raw({static_cast<int>(ssid.size()), static_cast<int>(password.size())});
  return p + std::string(ssid) + std::string(password);
}

// The layout is 4 + 4 + 32 bytes and then the address, which has no length of its own and runs to
// the end. The digest must be 32 raw bytes, as a shorter one would pull the address forward into
// its field; nothing here checks that.
std::string orderPayload(uint32_t offset, uint32_t size, std::string_view sha256, std::string_view url) {
  std::string p;
  base::AppendLE32(p, offset);
  base::AppendLE32(p, size);
  return p + std::string(sha256) + std::string(url);
}

// Holds one connection and the statuses notified on it. Connect and Send return their errors,
// while Join and Install give state 0xFF when no awaited status arrived.
class Client {
 public:
  testing::Central c;

  base::Result<Info> Connect(InstallerDevice& device, int mtu = 517) {
    if (auto r = c.Connect(device, mtu); !r) return base::Fail(r.error());
    auto info = c.link().Read(kService, kInfo);
    if (!info) return base::Fail(info.error());
    // Subscribing before any command is sent means the first status of a transfer is caught too;
    // tests check that it is kReceiving.
    if (auto r = c.Listen(kService, kStatus); !r) return base::Fail(r.error());
    if (auto r = c.Listen(kService, kWifiList); !r) return base::Fail(r.error());
    return parseInfo(*info);
  }

  Status Read() {
    auto b = c.link().Read(kService, kStatus);
    EXPECT_TRUE(b && b->size() >= 12);
    return b && b->size() >= 12 ? parseStatus(*b) : Status{0xFF, 0xFF};
  }

  // Stops at the first refused write and returns its error. Success only says that the device took
  // every write up to COMMIT; whether the payload was any good comes later as a notified status.
  base::Result<> Send(uint8_t type, std::string_view payload) {
    for (const std::string& w : transferWrites(type, payload)) {
      if (auto r = c.link().Write(kService, kCommand, w); !r) return r;
    }
    return {};
  }

  // The next notified status that `done` accepts; every one seen is kept.
  std::optional<Status> Await(const std::function<bool(const Status&)>& done) {
    while (auto b = c.Next(kStatus)) {
      if (b->size() < 12) continue;
      // Kept before it is judged, so the accepted status is the last element of `seen` and the
      // state before it can be found by counting back.
      seen.push_back(parseStatus(*b));
      if (done(seen.back())) return seen.back();
    }
    return std::nullopt;
  }
  std::vector<Status> seen;

  // Starts a scan and gathers one record per network: auth mode, signal, SSID length, SSID. A
  // first byte of 0xFF, or an empty record, ends the list.
  std::vector<Network> Scan() {
    std::vector<Network> out;
    EXPECT_TRUE(c.link().Write(kService, kCommand, raw({0x09})));
    while (auto b = c.Next(kWifiList)) {
      if (b->empty() || static_cast<uint8_t>((*b)[0]) == 0xFF) return out;
      // The length byte can promise more than arrived when the MTU cut the record: 20 bytes
      // declaring a 32-character SSID hold only 17 of them.
      const size_t n = std::min<size_t>(static_cast<uint8_t>((*b)[2]), b->size() - 3);
      // The signal byte is read as signed: -48 travels as 0xD0 and would otherwise come out as
      // 208.
      out.push_back({static_cast<uint8_t>((*b)[0]), static_cast<int8_t>((*b)[1]), b->substr(3, n)});
    }
    ADD_FAILURE() << "no end marker";
    return out;
  }

  // Passes over the states in between, such as kWifiConnecting, and returns at the first one that
  // settles the join.
  Status Join(std::string_view ssid, std::string_view password) {
    EXPECT_TRUE(Send(1, wifiPayload(ssid, password)));
    return Await([](const Status& s) { return s.state == kWifiReady || s.state == kError; }).value_or(Status{0xFF});
  }

  // Sends an order and waits for its outcome: READY, ERROR, or the link
  // dropping (a restart).
  Status Install(std::string_view payload) {
    // Leaves only this order's statuses in `seen`, so the first entry and the download progress
    // can be checked without those of earlier orders.
    seen.clear();
    EXPECT_TRUE(Send(2, payload));
    auto s = Await([](const Status& s) { return s.state == kReady || s.state == kError; });
    return s.value_or(Status{0xFF});
  }
};

// The three networks cover a password, an open network and one that is heard but cannot be joined.
// The delays are a few milliseconds, enough for the states in between to occur without slowing the
// tests.
InstallerOptions options() {
  InstallerOptions o;
  o.device.address = {0x24, 0x0A, 0xC4, 0x00, 0x00, 0x01};
  o.knobs.networks = {{"Lab", "lab-pass-1", -48}, {"Cafe", "", -71}, {"Far", "far-pass", -88, false}};
  o.knobs.joinDelay = 10ms;
  o.knobs.scanDelay = 10ms;
  o.knobs.downloadTime = 20ms;
  o.knobs.restartDelay = 10ms;
  return o;
}

struct Firmware {
  std::string url;  // the https address the plan would give
  uint32_t size;
  std::string sha256;  // raw
  uint32_t offset;
};

// The site's first firmware of each kind: a merged image (app at 0x10000)
// and a bare app image.
std::pair<Firmware, Firmware> siteFirmware(const Site& site) {
  std::optional<Firmware> merged, bare;
  for (const base::Json& r : site.Records()) {
    const base::Json& f = r["firmware"];
    if (!f.is_object() || !f["available"].get<bool>()) continue;
    const std::string url = f["url"].get<std::string>();
    // Only the path is kept and put behind an https address, since the device refuses an order
    // with plain http. The test hands the site's own origin to HttpFetch separately.
    const std::string path = url.substr(url.find("/files/"));
    Firmware fw{"https://plays.solvenar.example" + path, f["size"].get<uint32_t>(),
                testing::FromHex(base::ToLower(f["sha256"].get<std::string>())), 0};
    // The `!merged` and `!bare` checks keep the first record of each kind. A bare image keeps the
    // offset 0 it was built with.
    if (f["format"] == "esp-merged-0x0" && !merged) {
      fw.offset = 0x10000;
      merged = fw;
    } else if (f["format"] == "esp-app-0x10000" && !bare) {
      bare = fw;
    }
  }
  // EXPECT lets the function go on after a failure, so value_or below is needed to avoid reading
  // an empty optional.
  EXPECT_TRUE(merged && bare);
  return {merged.value_or(Firmware{}), bare.value_or(Firmware{})};
}

TEST(InstallerTest, InfoRecordAndWifiScan) {
  InstallerOptions o = options();
  o.sn = "0123456789abc";  // 13 characters fill the field without a terminator
  o.version = 0x0207;
  o.flags = kFlagLayoutOk;
  InstallerDevice device(o);
  auto adverts = device.Adverts();
  ASSERT_EQ(adverts.size(), 1u);
  EXPECT_EQ(adverts[0].name, "AI-SOLVENAR-OTA-0123456789abc");
  EXPECT_EQ(adverts[0].services, std::vector<std::string>{"0000fff0-0000-1000-8000-00805f9b34fb"});

  Client client;
  // At MTU 23 one read response carries 22 bytes, while parseInfo wants 40, so this also checks
  // that Read returns a long value whole.
  auto info = client.Connect(device, 23);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->magic, "AISR");
  EXPECT_EQ(info->protocol, 4);
  EXPECT_EQ(info->flags, kFlagLayoutOk);
  EXPECT_EQ(info->version, 0x0207);
  EXPECT_EQ(info->flash, 8u * 1024 * 1024);
  EXPECT_EQ(info->netcfg, 0x6BC000u);
  EXPECT_EQ(info->recovery, 0x6C0000u);
  EXPECT_EQ(info->sn, "0123456789abc");
  EXPECT_EQ(client.Read().state, kIdle);

  auto nets = client.Scan();
  ASSERT_EQ(nets.size(), 3u);
  EXPECT_EQ(nets[0].ssid, "Lab");
  EXPECT_EQ(nets[0].auth, 3);
  EXPECT_EQ(nets[0].rssi, -48);
  EXPECT_EQ(nets[1].ssid, "Cafe");
  EXPECT_EQ(nets[1].auth, 0);
  EXPECT_EQ(nets[2].rssi, -88);

  // At MTU 23 a long SSID arrives cut, with its length byte intact.
  InstallerKnobs k = device.Knobs();
  k.networks = {{std::string(32, 'L'), "x", -50}};
  // Holds back the end marker, so the last Next of this test has to run out of time. The scan is
  // started by hand because Client::Scan would report the missing marker as a failure.
  k.scanNeverEnds = true;
  device.SetKnobs(k);
  ASSERT_TRUE(client.c.link().Write(kService, kCommand, raw({0x09})));
  auto record = client.c.Next(kWifiList);
  ASSERT_TRUE(record);
  // A notification has 23 - 3 = 20 bytes of value: 3 of record header and 17 of the 32 SSID
  // characters.
  EXPECT_EQ(record->size(), 20u);
  EXPECT_EQ(static_cast<uint8_t>((*record)[2]), 32);
  EXPECT_FALSE(client.c.Next(kWifiList, 200ms)) << "the end marker came";
}

// Runs all the joins over one connection, so each case starts from the state the one before left
// behind.
TEST(InstallerTest, JoinWifi) {
  InstallerDevice device(options());
  Client client;
  ASSERT_TRUE(client.Connect(device));
  struct Case {
    const char* ssid;
    const char* password;
    uint8_t state;
  } cases[] = {
      {"Lab", "wrong-pass", kError},    {"Lab", "lab-pass-1", kWifiReady}, {"Nowhere", "x", kError},
      {"Cafe", "anything", kWifiReady}, {"Far", "far-pass", kError},
  };
  for (const Case& k : cases) {
    client.seen.clear();
    Status s = client.Join(k.ssid, k.password);
    EXPECT_EQ(s.state, k.state) << k.ssid << " " << k.password;
    EXPECT_EQ(s.error, k.state == kError ? kErrCommand : kErrNone) << k.ssid;
    // A failed join also ends an earlier one: "Nowhere" follows a good join to "Lab" and has to
    // leave the device on no network.
    EXPECT_EQ(device.Wifi(), k.state == kWifiReady ? k.ssid : "") << k.ssid;
    ASSERT_FALSE(client.seen.empty());
    EXPECT_EQ(client.seen.front().state, kReceiving);
    // The attempt is announced even when it is bound to fail, as with a network that is not
    // around.
    EXPECT_EQ(client.seen[1].state, kWifiConnecting);
  }
  // A payload whose lengths do not add up is a failed command.
  client.seen.clear();
  // The payload claims a 3-character SSID but carries 2, so it has 4 bytes where 2 + 3 + 0 = 5 are
  // due. The transfer itself is well formed, so the writes succeed and the failure arrives as a
  // status.
  ASSERT_TRUE(client.Send(1, raw({3, 0, 'L', 'a'})));
  auto s = client.Await([](const Status& s) { return s.state == kError; });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->error, kErrCommand);
}

TEST(InstallerTest, MalformedCommandsAreRefused) {
  InstallerDevice device(options());
  Client client;
  ASSERT_TRUE(client.Connect(device));
  std::string begin46 = raw({0x0A, 2});
  // 46 is one byte more than a full chunk. After `chunk` one byte is still due, so two more at
  // offset 45 overrun the length and a COMMIT comes one byte early.
  base::AppendLE16(begin46, 46);
  std::string chunk = raw({0x0B, 0, 0}) + std::string(45, 'x');
  // The oversized transfer declares 0x29, 0x02, which is 0x0229 little-endian, or 553, one byte
  // over the limit. Rows that leave the status alone come first, because an ERROR still standing
  // from an earlier row would make them fail.
  struct Case {
    const char* name;
    std::vector<std::string> before;  // accepted first
    std::string write;
    uint8_t att;
    bool endsTransfer;  // the status turns to ERROR, code 1
  } cases[] = {
      {"over 48 bytes", {}, std::string(49, '\x09'), kAttInvalidLength, false},
      {"unknown command", {}, raw({0x42}), kAttValueNotAllowed, false},
      {"unknown transfer type", {}, raw({0x0A, 3, 1, 0}), kAttValueNotAllowed, false},
      {"transfer over 552 bytes", {}, raw({0x0A, 2, 0x29, 0x02}), kAttInvalidLength, false},
      {"empty transfer", {}, raw({0x0A, 1, 0, 0}), kAttInvalidLength, false},
      {"chunk without a transfer", {}, chunk, kAttUnlikely, false},
      {"commit without a transfer", {}, raw({0x0C}), kAttUnlikely, false},
      {"chunk at a wrong offset", {begin46}, raw({0x0B, 5, 0, 'x'}), kAttInvalidOffset, true},
      {"chunk past the length", {begin46, chunk}, raw({0x0B, 45, 0, 'x', 'y'}), kAttInvalidLength, true},
      {"empty chunk", {begin46}, raw({0x0B, 0, 0}), kAttInvalidLength, true},
      {"commit before every byte", {begin46, chunk}, raw({0x0C}), kAttUnlikely, true},
  };
  for (const Case& k : cases) {
    // The preparation must be accepted, or the refusal below could not be put down to the write
    // under test.
    for (const std::string& w : k.before) ASSERT_TRUE(client.c.link().Write(kService, kCommand, w)) << k.name;
    EXPECT_EQ(refused(client.c.link().Write(kService, kCommand, k.write)), k.att) << k.name;
    Status s = client.Read();
    // Compares in both directions: a bad write inside a transfer must raise the error, and one
    // outside a transfer must not.
    EXPECT_EQ(s.state == kError && s.error == kErrCommand, k.endsTransfer) << k.name;
    // Whatever was under way is gone: a lone commit has nothing to commit.
    EXPECT_EQ(refused(client.c.link().Write(kService, kCommand, raw({0x0C}))), kAttUnlikely) << k.name;
  }
  // Each case is refused twice, once for its own write and once for the lone commit, so 11 cases
  // make 22.
  EXPECT_EQ(device.Stats().refusedWrites, 2 * static_cast<int>(std::size(cases)));
  EXPECT_EQ(refused(client.c.link().Write(kService, kControl, raw({0x07}))), kAttValueNotAllowed);
}

TEST(InstallerTest, InstallOrdersFromTheSite) {
  auto site = Site::Start({.plays = 200, .firmwareSize = 96 * 1024});
  ASSERT_TRUE(site) << site.error().message();
  auto [merged, bare] = siteFirmware(**site);

  InstallerOptions o = options();
  o.knobs.fetch = HttpFetch((*site)->Origin());
  InstallerDevice device(o);
  Client client;
  ASSERT_TRUE(client.Connect(device));

  // Not on Wi-Fi yet: nothing to download with.
  Status s = client.Install(orderPayload(merged.offset, merged.size, merged.sha256, merged.url));
  EXPECT_EQ(s.state, kError);
  EXPECT_EQ(s.error, kErrCommand);
  // The order fails before any request reaches the site.
  EXPECT_EQ((*site)->Count(merged.url.substr(merged.url.find("/files/"))), 0);
  ASSERT_EQ(client.Join("Lab", "lab-pass-1").state, kWifiReady);

  // The digest has the right length but the wrong value, so it can only be found out once the file
  // has been downloaded.
  const std::string badSha(32, '\x5a');
  // The size limit counts the app without what lies before its offset: 0x610001 - 0x10000 =
  // 0x600001, one byte over 6 MiB. A size equal to the offset leaves no app at all. A 31-byte
  // digest with no address makes a 39-byte payload, one short of the fixed part.
  struct Case {
    const char* name;
    std::string payload;
    uint8_t error;
  } cases[] = {
      {"offset 0x8000", orderPayload(0x8000, merged.size, merged.sha256, merged.url), kErrOffset},
      {"size 0", orderPayload(0, 0, bare.sha256, bare.url), kErrSize},
      {"app over 6 MiB", orderPayload(0x10000, 0x610001, merged.sha256, merged.url), kErrSize},
      {"size no larger than the offset", orderPayload(0x10000, 0x10000, merged.sha256, merged.url), kErrSize},
      {"plain http", orderPayload(0, bare.size, bare.sha256, "http://plays.solvenar.example/a.bin"), kErrCommand},
      {"no address", orderPayload(0, bare.size, bare.sha256, "https://"), kErrCommand},
      {"no room for the digest", orderPayload(0, bare.size, std::string(31, '\1'), ""), kErrCommand},
      {"wrong digest", orderPayload(merged.offset, merged.size, badSha, merged.url), kErrDigest},
      {"wrong size", orderPayload(merged.offset, merged.size - 1, merged.sha256, merged.url), kErrSize},
      {"missing file", orderPayload(0, bare.size, bare.sha256, bare.url + ".gone"), kErrDownload},
  };
  for (const Case& k : cases) {
    s = client.Install(k.payload);
    EXPECT_EQ(s.state, kError) << k.name;
    EXPECT_EQ(s.error, k.error) << k.name;
    EXPECT_EQ(device.Wifi(), "Lab") << k.name;  // a failed order leaves the device ready for the next
  }
  EXPECT_FALSE(device.Installed());

  // A good order: the download's progress, then READY, then the restart.
  s = client.Install(orderPayload(merged.offset, merged.size, merged.sha256, merged.url));
  EXPECT_EQ(s.state, kReady);
  ASSERT_GE(client.seen.size(), 3u);
  EXPECT_EQ(client.seen.front().state, kReceiving);
  uint32_t last = 0;
  // Progress may repeat but not go back, each report carries the full size as total, and the last
  // one must reach it.
  for (const Status& x : client.seen) {
    if (x.state != kDownloading) continue;
    EXPECT_EQ(x.total, merged.size);
    EXPECT_GE(x.received, last);
    last = x.received;
  }
  EXPECT_EQ(last, merged.size);
  EXPECT_EQ(client.seen[client.seen.size() - 2].state, kVerifying);
  // The restart follows READY after a delay, so the device's new mode is checked only once the
  // link is gone.
  ASSERT_TRUE(client.c.WaitLost());
  EXPECT_TRUE(device.Running());
  EXPECT_TRUE(device.Adverts().empty());
  // The digest covers the whole merged file, so the device must keep it all, including the part
  // before the app's offset.
  EXPECT_EQ(base::SHA256(device.InstalledFile()), merged.sha256);
  ASSERT_TRUE(device.Installed());
  EXPECT_EQ(device.Installed()->url, merged.url);
  EXPECT_EQ(device.Installed()->appOffset, 0x10000u);

  // Back in install mode, a bare app image installs at offset 0.
  device.EnterInstallMode();
  Client again;
  ASSERT_TRUE(again.Connect(device));
  // The restart lost the Wi-Fi connection, which is why the client has to join again before
  // ordering.
  EXPECT_EQ(again.Read().state, kIdle);
  ASSERT_EQ(again.Join("Lab", "lab-pass-1").state, kWifiReady);
  EXPECT_EQ(again.Install(orderPayload(0, bare.size, bare.sha256, bare.url)).state, kReady);
  EXPECT_EQ(base::SHA256(device.InstalledFile()), bare.sha256);
  ASSERT_TRUE(again.c.WaitLost());
  // One restart for each good order; the failed ones caused none.
  EXPECT_EQ(device.Restarts(), 2);
}

// Download::Ok has to stay last: a good order restarts the device and ends the link, while all
// cases share one connection and one join.
TEST(InstallerTest, SimulatedDownloadOutcomes) {
  struct Case {
    Download download;
    uint8_t state, error;
  } cases[] = {
      {Download::Fails, kError, kErrDownload},   {Download::WrongSize, kError, kErrSize},
      {Download::BadDigest, kError, kErrDigest}, {Download::BadImage, kError, kErrImage},
      {Download::Ok, kReady, kErrNone},
  };
  InstallerDevice device(options());
  Client client;
  ASSERT_TRUE(client.Connect(device));
  ASSERT_EQ(client.Join("Lab", "lab-pass-1").state, kWifiReady);
  for (const Case& k : cases) {
    // Changes a copy of the current knobs, so the networks and delays set by options() stay in
    // force.
    InstallerKnobs knobs = device.Knobs();
    knobs.download = k.download;
    device.SetKnobs(knobs);
    Status s = client.Install(orderPayload(0, 4096, std::string(32, '\1'), "https://h/f.bin"));
    EXPECT_EQ(s.state, k.state) << static_cast<int>(k.download);
    EXPECT_EQ(s.error, k.error) << static_cast<int>(k.download);
  }
  ASSERT_TRUE(device.Installed());
  EXPECT_EQ(device.Installed()->size, 4096u);
  EXPECT_EQ(device.Installed()->sha256, std::string(32, '\1'));
}

TEST(InstallerTest, BusyWhileDownloadingAndAbort) {
  // A download that waits for the test to let it finish.
  std::promise<void> release;
  // The lambda goes into a std::function, which must be copyable; a shared_future can be copied
  // and a plain future cannot.
  std::shared_future<void> gate = release.get_future().share();
  InstallerOptions o = options();
  o.knobs.fetch = [gate](const base::Ctx& ctx, const std::string&,
                         const std::function<void(int64_t, int64_t)>& progress) -> base::Result<std::string> {
    progress(1, 100);
    // Polls so that a cancelled ctx is noticed. A plain wait would block until the gate opens, and
    // the test opens it only after checking the abort.
    while (gate.wait_for(5ms) != std::future_status::ready) {
      if (ctx->Done()) return base::Fail("cancelled");
    }
    return base::Fail("unreachable");
  };
  InstallerDevice device(o);
  Client client;
  ASSERT_TRUE(client.Connect(device));
  ASSERT_EQ(client.Join("Lab", "lab-pass-1").state, kWifiReady);
  ASSERT_TRUE(client.Send(2, orderPayload(0, 100, std::string(32, '\1'), "https://h/f.bin")));
  ASSERT_TRUE(client.Await([](const Status& s) { return s.state == kDownloading; }));

  // Element 0 is the BEGIN alone. It is refused because a download is running, and the next check
  // shows that the download was not disturbed.
  EXPECT_EQ(refused(client.c.link().Write(kService, kCommand, transferWrites(1, "xx")[0])), kAttUnlikely);
  EXPECT_EQ(client.Read().state, kDownloading);

  // Abort ends the download; the device is back on its network, idle.
  ASSERT_TRUE(client.c.link().Write(kService, kCommand, raw({0x03})));
  // Accepts the first status that is not kDownloading, so an ERROR sent on the way back to
  // kWifiReady would fail the test.
  auto s = client.Await([](const Status& s) { return s.state != kDownloading; });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, kWifiReady);
  release.set_value();
  EXPECT_FALSE(device.Installed());
}

TEST(InstallerTest, LinkDropsMidTransferAndMidDownload) {
  InstallerDevice device(options());
  {
    Client client;
    ASSERT_TRUE(client.Connect(device));
    ASSERT_EQ(client.Join("Lab", "lab-pass-1").state, kWifiReady);
    LinkFaults f;
    f.dropAfterWrites = 2;  // BEGIN and the first CHUNK go through
    device.SetFaults(f);
    // The payload is 40 + 10 + 40 = 90 bytes, which takes two chunks. With two writes let through,
    // the second chunk is the one that fails.
    auto sent = client.Send(2, orderPayload(0, 4096, std::string(32, '\1'), "https://h/" + std::string(40, 'f')));
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().Is(ErrNotConnected));
    EXPECT_TRUE(client.c.WaitLost());
  }
  {
    // The device goes out of range in the middle of another transfer.
    Client client;
    ASSERT_TRUE(client.Connect(device));
    // Sends only the BEGIN, which leaves a transfer open when the link goes.
    ASSERT_TRUE(client.c.link().Write(kService, kCommand, transferWrites(1, "xx")[0]));
    device.DropLink();
    ASSERT_TRUE(client.c.WaitLost());
  }
  // The half transfers are gone; the device kept its Wi-Fi and takes a whole one.
  Client client;
  ASSERT_TRUE(client.Connect(device));
  EXPECT_EQ(client.Read().state, kWifiReady);
  // A refused commit shows that the open transfer did not carry over to the new connection.
  EXPECT_EQ(refused(client.c.link().Write(kService, kCommand, raw({0x0C}))), kAttUnlikely);

  // The link drops once the download runs; the device installs all the same.
  InstallerKnobs k = device.Knobs();
  k.dropDuringDownload = true;
  device.SetKnobs(k);
  // The digest is filled with 2 instead of 1, so the final check can tell this order from the one
  // cut off earlier.
  ASSERT_TRUE(client.Send(2, orderPayload(0, 4096, std::string(32, '\2'), "https://h/f.bin")));
  ASSERT_TRUE(client.Await([](const Status& s) { return s.state == kDownloading; }));
  ASSERT_TRUE(client.c.WaitLost());
  // With the link gone no status can announce the restart, so the test polls the device itself.
  ASSERT_TRUE(support::WaitFor([&] { return device.Running(); }));
  ASSERT_TRUE(device.Installed());
  EXPECT_EQ(device.Installed()->sha256, std::string(32, '\2'));
}

// The restart takes the device out of install mode without installing anything, and it advertises
// again only after EnterInstallMode.
TEST(InstallerTest, RebootCommand) {
  InstallerDevice device(options());
  Client client;
  ASSERT_TRUE(client.Connect(device));
  ASSERT_TRUE(client.c.link().Write(kService, kControl, raw({0x04})));
  ASSERT_TRUE(client.c.WaitLost());
  EXPECT_TRUE(device.Running());
  EXPECT_TRUE(device.Adverts().empty());
  EXPECT_FALSE(device.Installed());
  device.EnterInstallMode();
  EXPECT_EQ(device.Adverts().size(), 1u);
}

}  // namespace
}  // namespace fakes::ble::installer
