/*
 * Drives a simulated work card over a fake Bluetooth link and checks its replies and what it
 * keeps. Helpers build protocol frames, PNG and JPEG contents and the image or tune streams that
 * carry them. The client connects, subscribes to notifications, writes frames in pieces and waits
 * for the status that settles the exchange, and the tests compare that status with the device's
 * stored state. Within a test, device state carries over from one exchange to the next, so the
 * order of exchanges matters.
 */
#include "fakes/ble/card.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cctype>

#include "base/bytes.h"
#include "base/strings.h"
#include "fakes/ble/central_test_util.h"

namespace fakes::ble::card {
namespace {

using namespace std::chrono_literals;

// The client side, written from the protocol: frames cut into pieces, one
// exchange at a time, and the identity record read as the interface reads it.

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// PNG and JPEG fields are big-endian, while the card's own frame lengths and totals are
// little-endian and go through the AppendLE helpers. Mixing the two gives wrong lengths.
std::string be16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

std::string frame(uint8_t type, std::string_view payload) {
  // Braces make this a two-character string, version 1 and then the type. With parentheses it
  // would be one copy of the type character and the version byte would be lost.
  std::string f{1, static_cast<char>(type)};
  // The length is cast to 16 bits but not held to the card's limit of 256, so a test can build an
  // oversized frame on purpose.
  base::AppendLE16(f, static_cast<uint16_t>(payload.size()));
  return f + std::string(payload);
}

// BEGIN with the total, DATA of at most 220 bytes each, END.
std::vector<std::string> streamFrames(uint8_t type, std::string_view data) {
  // The first payload byte is the step: 0 BEGIN, 1 DATA, 2 END. The total after BEGIN is 32 bits
  // wide for an image and 16 bits for a tune, so tune data must stay under 64 KiB or the total
  // wraps.
  std::string begin(1, '\0');
  if (type == kTypeImage) {
    base::AppendLE32(begin, static_cast<uint32_t>(data.size()));
  } else {
    base::AppendLE16(begin, static_cast<uint16_t>(data.size()));
  }
  std::vector<std::string> out{frame(type, begin)};
  // A full DATA frame is 4 header bytes, the step byte and 220 of data, 225 in all, which fits one
  // 240-byte piece. Empty data gives just BEGIN and END.
  for (size_t at = 0; at < data.size(); at += 220)
    out.push_back(frame(type, "\x01" + std::string(data.substr(at, 220))));
  out.push_back(frame(type, "\x02"));
  return out;
}

struct Identity {
  bool provisioned = false;
  std::string sn, hardware;
};

// Reads the fixed layout: byte 0 is the version, bit 0 of byte 1 the provisioned flag, bytes 2 to
// 25 the serial text and bytes 58 to 65 the hardware name. A short record, another version or a
// serial without exactly 12 hex digits gives nullopt.
std::optional<Identity> parseIdentity(std::string_view b) {
  if (b.size() < 72 || b[0] != 1) return std::nullopt;
  auto text = [&](size_t from, size_t to) {
    std::string s;
    for (char c : b.substr(from, to - from)) {
      // Zero bytes are dropped wherever they stand, so a field padded with them comes out as plain
      // text.
      if (c != '\0') s.push_back(c);
    }
    return std::string(base::TrimSpace(s));
  };
  Identity id{(b[1] & 1) != 0, "", text(58, 66)};
  for (char c : text(2, 26)) {
    // Separators fall away and letters become capitals: "a1b2-c3d4-e5f6" turns into
    // "A1B2C3D4E5F6". The cast to unsigned char is needed because isxdigit is undefined for
    // negative values.
    if (std::isxdigit(static_cast<unsigned char>(c))) id.sn.push_back(static_cast<char>(std::toupper(c)));
  }
  if (id.sn.size() != 12) return std::nullopt;
  return id;
}

// Status 0xFF is outside the card's Status values, so a reply that was never filled in can't pass
// for a real one.
struct Reply {
  uint8_t type = 0xFF, status = 0xFF;
  int acks = 0;
};

class Client {
 public:
  testing::Central c;

  base::Result<> Connect(CardDevice& device, int mtu = 247) {
    if (auto r = c.Connect(device, mtu); !r) return r;
    return c.Listen(kService, kNotifyChar);
  }

  // A write spends 3 bytes of the MTU on its header. The result is kept between 20 and 240: MTU 23
  // gives 20, MTU 247 gives 240 rather than 244, and MTU 517 also gives 240.
  size_t Piece() const { return static_cast<size_t>(std::max(20, std::min(c.mtu() - 3, 240))); }

  // Writes the frames in pieces, then takes replies until one settles the
  // exchange: acknowledgements are counted, replies of other types skipped.
  base::Result<Reply> Exchange(uint8_t type, const std::vector<std::string>& frames) {
    // Replies still queued from an earlier exchange are thrown away first, or Await could take one
    // of them as the answer to this exchange.
    while (c.Next(kNotifyChar, 0ms)) {
    }
    for (const std::string& f : frames) {
      // Cutting starts afresh with each string, so a piece never holds the end of one and the
      // start of the next. A test that wants two frames in one piece has to pass them joined as
      // one string.
      for (size_t at = 0; at < f.size(); at += Piece()) {
        if (auto r = c.link().Write(kService, kCommand, f.substr(at, Piece())); !r) return base::Fail(r.error());
      }
    }
    return Await(type);
  }

  base::Result<Reply> Await(uint8_t type) {
    Reply out;
    while (auto r = c.Next(kNotifyChar)) {
      if (r->size() < 2) continue;
      const uint8_t t = static_cast<uint8_t>((*r)[0]), s = static_cast<uint8_t>((*r)[1]);
      // Type 0 is let through whatever was asked for, because framing errors come back under it
      // instead of the type that was sent.
      if (t != type && t != kTypeFrame) continue;
      if (s == kAck) {
        ++out.acks;
        continue;
      }
      out.type = t;
      out.status = s;
      return out;
    }
    return base::Fail("no reply");
  }

  // Returns 0xFF when the exchange itself fails, after recording a test failure, so a comparison
  // with an expected status fails as well.
  uint8_t Config(std::string_view json) {
    auto r = Exchange(kTypeConfig, {frame(kTypeConfig, json)});
    EXPECT_TRUE(r) << json;
    return r ? r->status : 0xFF;
  }

  uint8_t Send(uint8_t type, std::string_view data) {
    auto r = Exchange(type, streamFrames(type, data));
    EXPECT_TRUE(r);
    return r ? r->status : 0xFF;
  }
};

std::string chunk(std::string_view type, std::string_view data) {
  // The checksum covers the type and the data but not the length, which counts the data alone.
  const std::string body = std::string(type) + std::string(data);
  return be32(static_cast<uint32_t>(data.size())) + body +
         be32(static_cast<uint32_t>(
             crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// An RGB PNG stored without compression, as the interface encodes avatars.
std::string png(uint32_t width = 96, uint32_t height = 156, uint8_t colour = 2) {
  // Each row starts with filter byte 0 (none), followed by three bytes per pixel whatever the
  // colour argument says. A colour other than 2 thus changes the header only, which is enough for
  // a card that judges the kind from it.
  std::string rows;
  for (uint32_t y = 0; y < height; ++y) {
    rows.push_back('\0');
    for (uint32_t x = 0; x < width * 3; ++x) rows.push_back(static_cast<char>((x * 7 + y) & 0xFF));
  }
  // compressBound gives the worst-case size. compress2 then sets n to the real length, and the
  // buffer is cut to it so that no spare zeros end up in the chunk.
  std::string z(compressBound(static_cast<uLong>(rows.size())), '\0');
  uLongf n = static_cast<uLongf>(z.size());
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(rows.data()),
                      static_cast<uLong>(rows.size()), 0),
            Z_OK);
  z.resize(n);
  // The header's last five bytes are bit depth 8, the colour type, and zeros for compression,
  // filter and interlace. Colour type 2 is plain RGB and 6 is RGB with alpha.
  return std::string("\x89PNG\r\n\x1a\n", 8) +
         chunk("IHDR", be32(width) + be32(height) + std::string{8, static_cast<char>(colour), 0, 0, 0}) +
         chunk("IDAT", z) + chunk("IEND", "");
}

// A JPEG's marker structure around made-up entropy-coded bytes (with a
// stuffed zero and a restart marker, which the walk must pass over).
std::string jpeg(uint8_t sof = 0xC0, uint16_t width = 240, uint16_t height = 320, bool end = true) {
  // Segment lengths count their own two bytes but not the marker: the frame header's 17 is 2 for
  // the length, 1 for precision, 2 each for height and width, and 10 for the components. Height
  // comes before width. Literals that contain zero bytes need their explicit size, or the string
  // would stop at the first zero.
  std::string j = "\xFF\xD8";
  j += "\xFF\xE0" + be16(16) + std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14);
  j += "\xFF\xDB" + be16(67) + std::string(65, '\x10');
  j += "\xFF" + std::string(1, static_cast<char>(sof)) + be16(17) + "\x08" + be16(height) + be16(width) +
       std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  j += "\xFF\xC4" + be16(20) + std::string(18, '\x01');
  j += "\xFF\xDA" + be16(12) + std::string("\x03\x01\x00\x02\x11\x03\x11\x00\x3F\x00", 10);
  j += std::string("\x12\x34\xFF\x00\x56\xFF\xD0\x78\x9A", 9) + std::string(3000, '\x5A');
  if (end) j += "\xFF\xD9";
  return j;
}

CardOptions options(Edition edition = Edition::Card) {
  CardOptions o;
  o.edition = edition;
  o.device.address = {0x30, 0xAE, 0xA4, 0x00, 0x00, 0x03};
  return o;
}

TEST(CardTest, AdvertAndIdentity) {
  CardOptions o = options();
  o.serialField = "a1b2-c3d4-e5f6";
  o.hardware = "SOLV-C3";
  CardDevice device(o);
  EXPECT_EQ(device.Adverts().at(0).name, "VRAN-A1B2C3D4E5F6");
  EXPECT_EQ(device.Adverts().at(0).services, std::vector<std::string>{kService});
  Client client;
  ASSERT_TRUE(client.Connect(device));
  auto record = client.c.link().Read(kService, kIdentity);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->size(), 72u);
  auto id = parseIdentity(*record);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->sn, "A1B2C3D4E5F6");
  EXPECT_TRUE(id->provisioned);
  EXPECT_EQ(id->hardware, "SOLV-C3");

  // Older firmware: no identity record, the name alone in the advert.
  o = options(Edition::Plim);
  o.identity = false;
  o.advertiseService = false;
  CardDevice old(o);
  EXPECT_EQ(old.Adverts().at(0).name, "PLIM-CARD-A1B2C3D4E5F6");
  EXPECT_TRUE(old.Adverts().at(0).services.empty());
  Client oldClient;
  ASSERT_TRUE(oldClient.Connect(old));
  auto none = oldClient.c.link().Read(kService, kIdentity);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoCharacteristic));
}

TEST(CardTest, TextSettings) {
  struct Case {
    Edition edition;
    std::string json;
    uint8_t status;
  } cases[] = {
      {Edition::Card, R"({"time":1767225600})", kDone},
      {Edition::Card, R"({"nickname":"Ada","title":"Engineer","intro":"Makes things"})", kDone},
      {Edition::Card, R"({"sleep_min":5,"volume":80})", kDone},
      {Edition::Card, R"({"img_mode":"fullscreen"})", kDone},
      {Edition::Card, R"({"volume":101})", kUnreadable},
      {Edition::Card, R"({"nickname":"Bob","volume":-1})", kUnreadable},  // nothing kept
      {Edition::Card, R"({"img_mode":"sideways"})", kUnreadable},
      {Edition::Card, R"({"nickname":7})", kUnreadable},
      {Edition::Card, R"({"colour":"red"})", kNoFields},
      {Edition::Card, R"({"name":"Ada"})", kNoFields},
      {Edition::Card, R"({"avatar_name":"robot"})", kNoFields},
      {Edition::Card, "not json", kUnreadable},
      {Edition::Card, "[1,2]", kUnreadable},
      {Edition::Card, R"({"title":")" + std::string(48, 'x') + R"("})", kTooLong},
      {Edition::Card, R"({"intro":")" + std::string(85, 'x') + R"("})", kTooLong},
      {Edition::Card, R"({"intro":")" + std::string(84, 'x') + R"(","pad":")" + std::string(256 - 105, ' ') + R"("})",
       kDone},  // exactly 256 bytes
      {Edition::Plim, R"({"name":"Ada","time":1})", kDone},
      {Edition::Plim, R"({"avatar_name":"avatar-01"})", kDone},
      {Edition::Plim, R"({"avatar_name":"Avatar-01"})", kBadAvatarName},
      {Edition::Plim, R"({"avatar_name":"avatar-09"})", kBadAvatarName},
      {Edition::Plim, R"({"name":")" + std::string(48, 'x') + R"("})", kTooLong},
      {Edition::Plim, R"({"nickname":"Ada"})", kNoFields},
      {Edition::Plim, R"({"img_mode":"avatar"})", kNoFields},
  };
  // One device per edition serves all the cases, so settings accumulate and a refused case must
  // leave the earlier values alone.
  CardDevice card(options(Edition::Card)), plim(options(Edition::Plim));
  Client cardClient, plimClient;
  ASSERT_TRUE(cardClient.Connect(card));
  ASSERT_TRUE(plimClient.Connect(plim));
  for (const Case& k : cases) {
    Client& client = k.edition == Edition::Card ? cardClient : plimClient;
    EXPECT_EQ(client.Config(k.json), k.status) << k.json;
  }
  Shown s = card.Card();
  EXPECT_EQ(s.clock, 1767225600);
  // Still "Ada", although a later case sent "Bob" next to a volume of -1: one bad value keeps the
  // whole object out. The volume of 80 below survives for the same reason.
  EXPECT_EQ(s.nickname, "Ada");
  EXPECT_EQ(s.title, "Engineer");
  EXPECT_EQ(s.intro, std::string(84, 'x'));
  EXPECT_EQ(s.sleepMin, 5);
  EXPECT_EQ(s.volume, 80);
  EXPECT_EQ(s.imgMode, "fullscreen");
  // The five accepted on this edition are the time, the three texts, sleep with volume, the image
  // mode and the 256-byte introduction. Refused ones don't count.
  EXPECT_EQ(s.configs, 5);
  s = plim.Card();
  EXPECT_EQ(s.name, "Ada");
  EXPECT_EQ(s.avatarName, "avatar-01");
  EXPECT_EQ(s.clock, 1);

  // Knobs: content replaced by another play; firmware without a clock.
  CardKnobs k = card.Knobs();
  k.configStatus = kUnsupported;
  card.SetKnobs(k);
  EXPECT_EQ(cardClient.Config(R"({"nickname":"Eve"})"), kUnsupported);
  k.configStatus = 0;
  k.clock = false;
  card.SetKnobs(k);
  // With the clock off, "time" is an unknown key, and as the object holds no other the answer is
  // "no known key" rather than a bad value.
  EXPECT_EQ(cardClient.Config(R"({"time":1})"), kNoFields);
  EXPECT_EQ(card.Card().nickname, "Ada");
}

TEST(CardTest, PicturesAndTune) {
  CardDevice device(options());
  Client client;
  ASSERT_TRUE(client.Connect(device));
  const std::string avatar = png();
  // The pixel rows take 156 × 289 = 45084 bytes. Storing them uncompressed adds 11 and the PNG
  // signature and chunk framing 57, which makes 45152.
  ASSERT_EQ(avatar.size(), 45152u);
  auto frames = streamFrames(kTypeImage, avatar);
  ASSERT_EQ(frames.size(), 208u);  // BEGIN, 206 DATA, END: one piece each at MTU 247
  const int before = device.Stats().writes;
  auto r = client.Exchange(kTypeImage, frames);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, kDone);
  // BEGIN is the one step acknowledged. DATA frames get no answer, so the client can write them
  // all without waiting.
  EXPECT_EQ(r->acks, 1);
  EXPECT_EQ(device.Stats().writes - before, 208);
  EXPECT_EQ(device.Card().avatar, avatar);

  ASSERT_EQ(client.Config(R"({"img_mode":"fullscreen"})"), kDone);
  EXPECT_EQ(client.Send(kTypeImage, jpeg()), kDone);
  EXPECT_EQ(device.Card().fullscreen, jpeg());
  // The mode picks the slot an image goes to, so the full-screen picture must leave the avatar in
  // place.
  EXPECT_EQ(device.Card().avatar, avatar);

  const std::string tune = "Boot:d=4,o=5,b=140:8e6,8p,8g6,8p,16e7.,c#7,2p";
  EXPECT_EQ(client.Send(kTypeScore, tune), kDone);
  EXPECT_EQ(device.Card().score, tune);
  EXPECT_EQ(client.Send(kTypeScore, "a:"), kDone);
  EXPECT_EQ(device.Card().score, "");

  // At MTU 23 a frame goes in pieces of 20 bytes.
  CardDevice plim(options(Edition::Plim));
  Client small;
  ASSERT_TRUE(small.Connect(plim, 23));
  EXPECT_EQ(small.Send(kTypeImage, jpeg()), kDone);  // no mode switch on this edition
  EXPECT_EQ(plim.Card().fullscreen, jpeg());
}

TEST(CardTest, TransfersThatFail) {
  std::string brokenCrc = png();
  // Byte 100 lies in the image data, past the header chunk that ends at byte 33. The size and kind
  // still read correctly, so the failure has to come from the checksum.
  brokenCrc[100] = static_cast<char>(brokenCrc[100] ^ 1);
  std::string shortRows = png();
  {
    // An IDAT that inflates to one row too few, with good CRCs.
    std::string rows(155 * 289, '\0');
    std::string z(compressBound(static_cast<uLong>(rows.size())), '\0');
    uLongf n = static_cast<uLongf>(z.size());
    compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(rows.data()),
              static_cast<uLong>(rows.size()), 9);
    z.resize(n);
    shortRows = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", be32(96) + be32(156) + std::string{8, 2, 0, 0, 0}) +
                chunk("IDAT", z) + chunk("IEND", "");
  }
  const std::string avatar = png();
  // Writes a 32-bit total, so it suits images only. It lets a case announce a total without
  // building data of that size.
  auto begin = [](uint8_t type, uint32_t total) {
    std::string b(1, '\0');
    base::AppendLE32(b, total);
    return frame(type, b);
  };
  const std::string twoFrames = frame(kTypeConfig, R"({"volume":1})") + frame(kTypeConfig, R"({"volume":2})");

  struct Case {
    const char* name;
    const char* mode;  // img_mode first, when set
    uint8_t type;
    std::vector<std::string> frames;
    uint8_t replyType, status;
  } cases[] = {
      {"avatar of the wrong width", nullptr, kTypeImage, streamFrames(kTypeImage, png(95)), kTypeImage,
       kBadImageFormat},
      {"avatar with alpha", nullptr, kTypeImage, streamFrames(kTypeImage, png(96, 156, 6)), kTypeImage,
       kBadImageFormat},
      {"avatar with a broken CRC", nullptr, kTypeImage, streamFrames(kTypeImage, brokenCrc), kTypeImage, kDecodeFailed},
      {"avatar short of rows", nullptr, kTypeImage, streamFrames(kTypeImage, shortRows), kTypeImage, kDecodeFailed},
      {"JPEG into the avatar slot", "avatar", kTypeImage, streamFrames(kTypeImage, jpeg()), kTypeImage,
       kBadImageFormat},
      {"PNG into the full screen", "fullscreen", kTypeImage, streamFrames(kTypeImage, avatar), kTypeImage,
       kBadImageFormat},
      {"progressive JPEG", "fullscreen", kTypeImage, streamFrames(kTypeImage, jpeg(0xC2)), kTypeImage, kBadImageFormat},
      {"landscape JPEG", "fullscreen", kTypeImage, streamFrames(kTypeImage, jpeg(0xC0, 320, 240)), kTypeImage,
       kBadImageFormat},
      {"JPEG without its end", "fullscreen", kTypeImage, streamFrames(kTypeImage, jpeg(0xC0, 240, 320, false)),
       kTypeImage, kDecodeFailed},
      {"picture over 124 KiB", "fullscreen", kTypeImage, {begin(kTypeImage, 124 * 1024 + 1)}, kTypeImage, kTooLong},
      {"ended early",
       nullptr,
       kTypeImage,
       {begin(kTypeImage, 500), frame(kTypeImage, "\x01xyz"), frame(kTypeImage, "\x02")},
       kTypeImage,
       kIncomplete},
      {"data past the total",
       nullptr,
       kTypeImage,
       {begin(kTypeImage, 2), frame(kTypeImage, "\x01xyz")},
       kTypeImage,
       kTooLong},
      {"data without a begin", nullptr, kTypeImage, {frame(kTypeImage, "\x01xyz")}, kTypeImage, kOutOfOrder},
      {"end without a begin", nullptr, kTypeScore, {frame(kTypeScore, "\x02")}, kTypeScore, kOutOfOrder},
      {"not a tune", nullptr, kTypeScore, streamFrames(kTypeScore, "Boot:d=4,o=5,b=140:8h6"), kTypeScore, kUnreadable},
      {"a tune without notes", nullptr, kTypeScore, streamFrames(kTypeScore, "Boot:d=4:"), kTypeScore, kUnreadable},
      {"protocol version 2", nullptr, kTypeConfig, {std::string("\x02\x01\x02\x00{}", 6)}, kTypeFrame, kBadFrame},
      {"unknown frame type", nullptr, 7, {std::string("\x01\x07\x00\x00", 4)}, kTypeFrame, kBadFrame},
      {"payload over 256 bytes",
       nullptr,
       kTypeConfig,
       {frame(kTypeConfig, std::string(257, ' '))},
       kTypeFrame,
       kTooLong},
      {"two frames in one piece", nullptr, kTypeConfig, {twoFrames}, kTypeFrame, kBadFrame},
  };
  CardDevice device(options());
  Client client;
  ASSERT_TRUE(client.Connect(device, 517));  // pieces of 240 bytes: two small frames fit one
  // A case without a mode runs in whatever mode the earlier ones left, so moving cases around can
  // change which slot an image is checked for.
  for (const Case& k : cases) {
    if (k.mode) {
      ASSERT_EQ(client.Config(fmt::format(R"({{"img_mode":"{}"}})", k.mode)), kDone) << k.name;
    }
    auto r = client.Exchange(k.type, k.frames);
    ASSERT_TRUE(r) << k.name << ": " << r.error().message();
    EXPECT_EQ(r->type, k.replyType) << k.name;
    EXPECT_EQ(r->status, k.status) << k.name;
  }
  Shown s = device.Card();
  EXPECT_EQ(s.avatar, "");
  EXPECT_EQ(s.fullscreen, "");
  EXPECT_EQ(s.score, "");
  // Neither half of the joined pair was applied: the piece is refused as a whole, including its
  // complete first frame.
  EXPECT_FALSE(s.volume);

  // The check-failure knob: the next transfer fails, the one after is kept.
  CardKnobs knobs = device.Knobs();
  knobs.failChecks = 1;
  device.SetKnobs(knobs);
  // The mode was left at "fullscreen" by the cases above and must go back before an avatar is
  // sent. A text setting is not a stream, so it doesn't use up the pending failure.
  ASSERT_EQ(client.Config(R"({"img_mode":"avatar"})"), kDone);
  EXPECT_EQ(client.Send(kTypeImage, avatar), kDecodeFailed);
  EXPECT_EQ(device.Card().avatar, "");
  EXPECT_EQ(client.Send(kTypeImage, avatar), kDone);
  EXPECT_EQ(device.Card().avatar, avatar);
}

TEST(CardTest, UnfinishedTransferTimesOut) {
  CardOptions o = options();
  o.knobs.transferTimeout = 30ms;
  CardDevice device(o);
  Client client;
  ASSERT_TRUE(client.Connect(device));
  std::string begin(1, '\0');
  base::AppendLE16(begin, 40);
  // Announces 40 bytes and sends none. Await counts the acknowledgement and goes on waiting, so
  // the same call also picks up the timeout.
  auto r = client.Exchange(kTypeScore, {frame(kTypeScore, begin)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->acks, 1);
  EXPECT_EQ(r->status, kTimedOut);
  EXPECT_EQ(r->type, kTypeScore);
  // The stream is gone.
  r = client.Exchange(kTypeScore, {frame(kTypeScore, "\x01x")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, kOutOfOrder);
  // Half a frame times out at the framing layer.
  r = client.Exchange(kTypeConfig, {std::string("\x01\x01\x10\x00{", 5)});
  ASSERT_TRUE(r);
  // The header promised 16 bytes and one came. The frame never became complete, so the timeout
  // carries type 0 and not the type in its header.
  EXPECT_EQ(r->type, kTypeFrame);
  EXPECT_EQ(r->status, kTimedOut);
}

TEST(CardTest, LinkDropsMidTransfer) {
  CardDevice device(options());
  const std::string avatar = png();
  {
    Client client;
    ASSERT_TRUE(client.Connect(device));
    LinkFaults f;
    // Fifty writes cover BEGIN and 49 DATA frames, 10780 of the 45152 bytes, so the link ends well
    // inside the stream.
    f.dropAfterWrites = 50;
    device.SetFaults(f);
    auto r = client.Exchange(kTypeImage, streamFrames(kTypeImage, avatar));
    ASSERT_FALSE(r);
    // The error comes from a write that failed, which Exchange returns at once without waiting for
    // a reply.
    EXPECT_TRUE(r.error().Is(ErrNotConnected));
    ASSERT_TRUE(client.c.WaitLost());
  }
  EXPECT_EQ(device.Card().avatar, "");
  Client client;
  ASSERT_TRUE(client.Connect(device));
  // Nothing of the half transfer is left to continue.
  auto r = client.Exchange(kTypeImage, {frame(kTypeImage, "\x01xyz")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, kOutOfOrder);
  // The full 208 writes go through although the faults were not cleared, so this relies on the
  // drop striking once and not on the new link too.
  EXPECT_EQ(client.Send(kTypeImage, avatar), kDone);
  EXPECT_EQ(device.Card().avatar, avatar);
}

}  // namespace
}  // namespace fakes::ble::card
