/*
 * Builds small ESP firmware images in memory, byte by byte, and runs the public checks and the
 * internal steps `imageLength`, `parseTable` and `planLayout` on them. `App` makes an application
 * image, `table` a partition table, and `merged` joins the two behind a bootloader into a whole
 * flash image. Most refusal cases start from a sound image and spoil one thing, so the message
 * that comes back shows which check caught it. The tests share nothing but these builders and the
 * constant `kStandard`, so they can run in any order. Messages are compared word for word, so
 * rewording one in the firmware code means changing it here too.
 */
#include "firmware/firmware.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "base/bytes.h"
#include "base/digest.h"
#include "esp/target.h"
#include "espimage/esp_image.h"
#include "firmware/internal.h"
#include "support/temp_dir.h"

namespace firmware {
namespace {

using namespace detail;
using esp::kAppOffset;
using esp::kFlashSize;


std::string hex(std::string_view raw) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  // Going through unsigned char matters: a plain char of 0x80 or more may be negative, and `c >>
  // 4` would then index before the digit table.
  for (unsigned char c : raw) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string upper(std::string s) {
  // `std::toupper` is undefined for negative values other than EOF, hence the cast to unsigned
  // char first.
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// An ESP application image made the way the build tools lay one out.
struct App {
  uint16_t chip = esp::kChipID;
  bool hashAppended = false;
  // With this one segment the image is 24 + 8 + 100 = 132 bytes, padded to 144. Several cases
  // below rely on that size, or on data filling bytes 32 to 131.
  std::vector<std::string> segments = {std::string(100, '\x11')};

  // Lays out a 24-byte header, then each segment as an 8-byte header (load address, length) and
  // its data, then padding that ends in the checksum byte, then the optional digest. Segment
  // lengths and the count are taken from `segments`, so a case that needs them wrong must patch
  // the finished bytes.
  std::string build() const {
    std::string b(24, '\0');
    b[0] = char(0xE9);
    b[1] = char(segments.size());
    base::PutLE32(b, 4, 0x40380000);  // entry point, not checked
    b[12] = char(chip & 0xFF);
    b[13] = char(chip >> 8);
    b[23] = hashAppended ? 1 : 0;
    // The checksum starts from 0xEF and takes in segment data only. The segment headers are left
    // out, so changing a load address would not disturb it.
    uint8_t sum = 0xEF;
    for (const auto& s : segments) {
      std::string h(8, '\0');
      base::PutLE32(h, 0, 0x3FC80000);
      base::PutLE32(h, 4, uint32_t(s.size()));
      b += h + s;
      for (char c : s) sum ^= uint8_t(c);
    }
    // Adds 1 to 16 bytes, never 0, so there is always a byte for the checksum that is not segment
    // data. 132 bytes gain 12 and become 144; an image already at a multiple of 16 gains a full
    // 16.
    b.append(16 - b.size() % 16, '\0');
    b.back() = char(sum);
    // The digest covers everything before it, the checksum byte included, so it has to be added
    // last.
    if (hashAppended) b += base::SHA256(b);
    return b;
  }
};

// The cases fill this by position as label, type, subtype, offset, size and flags, so the order of
// the fields must not change.
struct Entry {
  std::string label;
  int typ = 1;
  int subtype = 2;
  uint32_t offset = 0;
  uint32_t size = 0;
  uint32_t flags = 0;
};

// Partition table entries, then (unless left out) the MD5 digest entry, then 0xFF filler.
std::string table(const std::vector<Entry>& parts, bool withDigest = true) {
  std::string b;
  for (const auto& p : parts) {
    std::string e(32, '\0');
    e[0] = char(0xAA);
    e[1] = 0x50;
    e[2] = char(p.typ);
    e[3] = char(p.subtype);
    base::PutLE32(e, 4, p.offset);
    base::PutLE32(e, 8, p.size);
    // Replaces as many bytes as it writes, which keeps the entry at 32 bytes. A shorter label is
    // followed by the zeros already there; one of 16 characters fills the field and leaves no
    // terminating zero.
    e.replace(12, std::min<size_t>(p.label.size(), 16), p.label.substr(0, 16));
    base::PutLE32(e, 28, p.flags);
    b += e;
  }
  if (withDigest) {
    std::string e(16, '\xff');
    e[0] = e[1] = char(0xEB);
    // The right side is worked out before `b` grows, so the MD5 covers just the partition entries.
    // The result is one more 32-byte entry: 2 marker bytes, 14 filler bytes and the 16-byte
    // digest, which therefore starts 16 bytes into it.
    b += e + base::MD5(b);
  }
  b.append(0xC00 - b.size(), '\xff');
  return b;
}

const std::vector<Entry> kStandard = {
    {"nvs", 1, 0x02, 0x9000, 0x6000},
    {"phy_init", 1, 0x01, 0xF000, 0x1000},
    {"factory", 0, 0x00, 0x10000, 0x300000},
};

// A merged image: bootloader at 0, table at 0x8000, application at 0x10000.
std::string merged(const std::string& tableBytes, const std::string& app) {
  // The bootloader area holds an ordinary `App` image, so a merged file also begins with a valid
  // image at offset 0. `InspectRecovery` has to tell it from a bare application by the partition
  // table.
  std::string b = App{}.build();
  b.resize(esp::kPartitionTableOffset, '\xff');
  b += tableBytes;
  // The table ends at 0x8000 + 0xC00 = 0x8C00, so this only fills up to the application. A table
  // running past 0x10000 would be cut off here.
  b.resize(kAppOffset, '\xff');
  return b + app;
}

std::string mergedStd(const std::vector<Entry>& parts = kStandard) { return merged(table(parts), App{}.build()); }

// The fit kind as the tables below spell it.
std::string fitKind(const base::Error& e) {
  static const std::map<FitKind, std::string> names = {{FitKind::Image, "image"},
                                                       {FitKind::NoSpace, "no_space"},
                                                       {FitKind::AppTooBig, "app_too_big"},
                                                       {FitKind::Checksum, "checksum"}};
  // `As` gives null when the error carries another payload. The placeholder text then fails the
  // comparison with a readable message instead of a null dereference.
  const FitError* f = e.As<FitError>();
  return f ? names.at(f->Kind) : "<no FitError>";
}

TEST(CheckHeaderTest, Table) {
  std::string good = App{}.build().substr(0, 16);
  std::string badMagic = good;
  badMagic[0] = char(0xEA);
  // The chip id is stored low byte first at offsets 12 and 13. The 0x0500 case below has the
  // ESP32-C3 id 5 in the high byte, so it catches a reader that swaps the two or looks at one byte
  // only.
  std::string chip9 = App{.chip = 0x0009}.build().substr(0, 16);
  struct Case {
    std::string name, bytes;
    const base::Error* want;
    std::string message;
  } cases[] = {
      {"valid 16 bytes", good, nullptr, ""},
      {"empty", "", &ErrEmpty, "firmware file is empty"},
      {"15 bytes", good.substr(0, 15), &ErrNotImage, "not an ESP firmware image"},
      {"bad magic", badMagic, &ErrNotImage, "not an ESP firmware image"},
      {"chip 0x0009", chip9, &ErrWrongChip, "firmware is not built for ESP32-C3 (AI Solvenar) (chip id 0x0009)"},
      {"chip 0x0500", App{.chip = 0x0500}.build(), &ErrWrongChip,
       "firmware is not built for ESP32-C3 (AI Solvenar) (chip id 0x0500)"},
  };
  for (const auto& c : cases) {
    auto r = CheckHeader(c.bytes);
    if (!c.want) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
      continue;
    }
    // ASSERT rather than EXPECT, because the lines after it read the error, which exists only when
    // the check failed. It ends the whole test, so later cases do not run.
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(*c.want)) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

// Some cases would fail more than one check and so fix the order. The chip 2 image also has the
// wrong digest, yet the chip must be reported. The "digest of a prefix" case gives the digest of
// `app` for a file that starts with `app` and runs on to 8 MiB, so hashing only the first part of
// the file would wrongly pass.
TEST(VerifyTest, Table) {
  support::TempDir dir;
  const std::string app = App{}.build();
  const std::string sha = hex(base::SHA256(app));
  std::string full = app;
  full.resize(kFlashSize, '\xff');  // spans many reads
  std::string over = full + '\xff';
  std::string chip2 = App{.chip = 2}.build();

  struct Case {
    std::string name, bytes;
    int64_t size;
    std::string sha;
    const base::Error* want;
    std::string message;
  } cases[] = {
      {"no checks asked", app, 0, "", nullptr, ""},
      {"size and digest", app, int64_t(app.size()), sha, nullptr, ""},
      {"upper-case digest", app, int64_t(app.size()), upper(sha), nullptr, ""},
      {"exactly 8 MiB", full, kFlashSize, hex(base::SHA256(full)), nullptr, ""},
      {"empty", "", 0, "", &ErrEmpty, "firmware file is empty"},
      {"one byte over 8 MiB", over, 0, "", &ErrTooLarge, "firmware is larger than the 8 MB AI Solvenar flash"},
      {"size mismatch", app, 99, "", &ErrSizeMismatch,
       "firmware size mismatch: expected 99 bytes, got " + std::to_string(app.size())},
      {"too short for a header", app.substr(0, 10), 0, "", &ErrNotImage, "not an ESP firmware image"},
      {"wrong chip before digest", chip2, 0, sha, &ErrWrongChip,
       "firmware is not built for ESP32-C3 (AI Solvenar) (chip id 0x0002)"},
      {"digest mismatch", app, 0, std::string(64, '0'), &ErrSHA256Mismatch, "firmware SHA-256 mismatch"},
      {"digest of a prefix", full, 0, sha, &ErrSHA256Mismatch, "firmware SHA-256 mismatch"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, and `Verify` reads it back from disk.
    auto r = Verify(dir.Write("fw.bin", c.bytes), c.size, c.sha);
    if (!c.want) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(*c.want)) << c.name << ": " << r.error().message();
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

// A file that cannot be opened has to surface as the system error, not as a verdict on its
// contents, so that callers can tell the two apart.
TEST(VerifyTest, MissingFileIsNotACheckFailure) {
  support::TempDir dir;
  auto r = Verify(dir.Write("x", "") + "-missing", 0, "");
  ASSERT_FALSE(r);
  for (const auto* s : {&ErrEmpty, &ErrNotImage, &ErrSizeMismatch}) EXPECT_FALSE(r.error().Is(*s));
  ASSERT_NE(r.error().As<std::errc>(), nullptr);
  EXPECT_EQ(*r.error().As<std::errc>(), std::errc::no_such_file_or_directory);
}

// A second-stage bootloader as the independent image writer lays one out.
std::string writtenBootloader() {
  // This image does not come from `App` or from the hand-set bytes below, so the checker is also
  // held to a layout that another writer produced.
  espimage::Filler fill(1);
  return espimage::Image({{0x3FCD5820, fill.Bytes(0x1200)}, {0x403CC710, fill.Bytes(0x2400)}}, espimage::kChipESP32C3,
                         {.entry = 0x403CC710});
}

TEST(CheckBootloaderTest, Table) {
  // Two segments of 8 and 0 bytes; the checksum byte is at 24 + 8 + 8 + 8 -> 48 -> 63.
  std::string b(64, '\0');
  b[0] = '\xE9';
  b[1] = 2;
  b[28] = 8;  // first segment length
  for (int i = 0; i < 8; ++i) b[32 + i] = static_cast<char>(i + 1);
  // Second header at 40, length 0.
  uint8_t sum = 0xEF;
  for (int i = 0; i < 8; ++i) sum ^= static_cast<uint8_t>(i + 1);
  // The bytes 1 to 8 XOR to 8, so the expected checksum is 0xEF ^ 0x08 = 0xE7. The empty second
  // segment adds nothing to it.
  b[63] = static_cast<char>(sum);

  std::string wrongSum = b;
  wrongSum[63] ^= 1;
  std::string longSegment = b;
  // The data starts at 32, so a length of 100 would end at 132, past the 64 bytes of the image.
  longSegment[28] = 100;
  // The image goes on, but the bootloader's area ends at the partition table.
  std::string pastArea(0x9000, '\0');
  pastArea[0] = '\xE9';
  pastArea[1] = 1;
  // The segment would end at 32 + 0x8000 = 0x8020. That is inside the 0x9000-byte file but beyond
  // the table offset 0x8000, so a check against the file size alone would let it through.
  base::PutLE32(pastArea, 28, 0x8000);
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;  // empty: accepted
  } cases[] = {
      {"sound", b, ""},
      {"short header", b.substr(0, 23), "bootloader image is truncated"},
      {"second header cut", b.substr(0, 44), "bootloader segment 1 is truncated"},
      {"first header cut", b.substr(0, 30), "bootloader segment 0 is truncated"},
      {"data beyond the end", longSegment, "bootloader segment 0 is truncated"},
      {"checksum missing", b.substr(0, 63), "bootloader checksum is missing"},
      {"checksum wrong", wrongSum, "bootloader checksum mismatch"},
      {"segment past the bootloader's area", pastArea, "bootloader segment 0 is truncated"},
      {"built by the image writer", writtenBootloader(), ""},
  };
  for (const auto& c : cases) {
    auto r = CheckBootloader(c.bytes);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
}

// Data ending at 0x1230 is already a multiple of 16, and the image still grows to 0x1240. Rounding
// up without the extra byte would give 0x1230 and take the last data byte for the checksum.
TEST(ImageLengthTest, PaddingAlwaysAddsTheChecksumByte) {
  // Segments end at 24 + 8 + len from the image start.
  EXPECT_EQ(imageLength(App{.segments = {std::string(0x1230 - 32, 'a')}}.build(), 0), 0x1240);
  EXPECT_EQ(imageLength(App{.segments = {std::string(0x1240 - 32, 'a')}}.build(), 0), 0x1250);
  // Two segments end at 24 + 8 + 5 + 8 + 7 = 52, which pads to 64.
  App two{.segments = {std::string(5, 'a'), std::string(7, 'b')}};
  EXPECT_EQ(imageLength(two.build(), 0), int64_t(two.build().size()));
  App hashed{.hashAppended = true};
  EXPECT_EQ(imageLength(hashed.build(), 0), int64_t(App{}.build().size()) + 32);
  // At an offset, followed by other bytes.
  std::string at = std::string(0x100, '\xff') + two.build() + "trailing";
  // The result is a length counted from the image start, not an end position in the file, and the
  // bytes that follow the image do not count.
  EXPECT_EQ(imageLength(at, 0x100), int64_t(two.build().size()));
}

TEST(ImageLengthTest, Refusals) {
  const std::string good = App{}.build();
  // Edits a fresh copy each time, so every case has exactly one fault and `good` stays intact.
  auto with = [&](auto edit) {
    std::string b = good;
    edit(b);
    return b;
  };
  std::string hashed = App{.hashAppended = true}.build();
  // Room for only 4 bytes after the first segment's data.
  std::string secondHeaderCut = App{.segments = {std::string(108, 'a')}}.build();
  // The only segment ends at 24 + 8 + 108 = 140 and padding brings the file to 144. Claiming two
  // segments makes the reader look for an 8-byte header where 4 bytes are left.
  secondHeaderCut[1] = 2;
  std::string badHash = hashed;
  // Only the appended digest is spoiled. The checksum still holds, so the message must be the
  // SHA-256 one.
  badHash.back() ^= 1;
  struct Case {
    std::string name, bytes, message;
  } cases[] = {
      {"shorter than 33 bytes", good.substr(0, 32), "no ESP32 app image found in the firmware"},
      {"bad magic", with([](std::string& b) { b[0] = 0; }), "no ESP32 app image found in the firmware"},
      {"zero segments", with([](std::string& b) { b[1] = 0; }), "the firmware app image's segment count is invalid"},
      {"17 segments", with([](std::string& b) { b[1] = 17; }), "the firmware app image's segment count is invalid"},
      {"second header cut off", secondHeaderCut, "the firmware app image is incomplete"},
      {"zero-length segment", App{.segments = {""}}.build(), "the firmware app image's data is incomplete"},
      {"data past the end", with([](std::string& b) { base::PutLE32(b, 28, 1000); }),
       "the firmware app image's data is incomplete"},
      {"checksum wrong", with([](std::string& b) { b.back() ^= 1; }), "firmware app image check failed"},
      {"data changed", with([](std::string& b) { b[40] ^= 1; }), "firmware app image check failed"},
      {"checksum byte missing", good.substr(0, good.size() - 1), "firmware app image check failed"},
      {"appended digest wrong", badHash, "firmware app SHA-256 check failed"},
      {"appended digest missing", hashed.substr(0, hashed.size() - 1), "firmware app SHA-256 check failed"},
  };
  for (const auto& c : cases) {
    auto r = imageLength(c.bytes, 0);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    // Every refusal here is of the `Image` kind; `NoSpace` and `AppTooBig` are decided elsewhere,
    // from sizes this function is not given.
    EXPECT_EQ(fitKind(r.error()), "image") << c.name;
  }
}

// The entries are deliberately out of offset order, factory at 0x10000 before nvs at 0x9000, to
// show that the result keeps the table's order and that `index` is the position in it.
TEST(ParseTableTest, ReadsEntriesInTableOrder) {
  std::vector<Entry> parts = {
      {"factory", 0, 0x00, 0x10000, 0x300000},
      {"nvs", 1, 0x02, 0x9000, 0x6000, 7},
      {std::string("abcdefghijklmnop"), 1, 0x82, 0x310000, 0x1000},
  };
  std::string img = mergedStd(parts);
  // Offset 12 is the label field of the third entry, so its fourth character becomes 0xFF and the
  // label reads "abc". The field still holds no zero byte, hence `labelHasNul` is false. The edit
  // also breaks the table's MD5, yet parsing succeeds: the digest is left to `planLayout`.
  img[0x8000 + 64 + 12 + 3] = '\xff';  // a label also ends at 0xFF
  auto got = parseTable(img);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].label, "factory");
  EXPECT_EQ(got[0].typ, 0);
  EXPECT_EQ(got[0].offset, 0x10000);
  EXPECT_EQ(got[0].size, 0x300000);
  EXPECT_TRUE(got[0].labelHasNul);
  EXPECT_EQ(got[1].label, "nvs");
  EXPECT_EQ(got[1].subtype, 2);
  EXPECT_EQ(got[1].flags, 7u);
  EXPECT_EQ(got[1].index, 1);
  EXPECT_EQ(got[2].label, "abc");
  EXPECT_FALSE(got[2].labelHasNul);
  EXPECT_EQ(got[2].index, 2);
}

// One bad entry discards the whole table instead of being skipped, so an empty result means there
// is no usable table. The "far" entry ends at 0x1100000, past 16 MiB; the tighter 8 MiB limit is
// applied later by `planLayout`. The "over" entry starts at 0x300000, inside factory, which ends
// at 0x310000.
TEST(ParseTableTest, InvalidTablesGiveNothing) {
  auto without = [](std::vector<Entry> parts, Entry extra) {
    parts.push_back(extra);
    return mergedStd(parts);
  };
  std::string noMagic = mergedStd();
  noMagic[0x8000] = 0;
  std::string garbage = mergedStd();
  garbage[0x8000 + 32] = 0x12;
  // Three sound entries with nothing after them: the parser wants to see what ends the list, so
  // running into the end of the file counts as invalid.
  std::string cutOff = mergedStd().substr(0, 0x8000 + 3 * 32);  // no room for the entry after the last
  struct Case {
    std::string name, image;
  } cases[] = {
      {"shorter than 0x8020", mergedStd().substr(0, 0x801F)},
      {"no table magic", noMagic},
      {"unknown entry", garbage},
      {"offset below 0x9000", without(kStandard, {"low", 1, 2, 0x8000, 0x1000})},
      {"size zero", without(kStandard, {"zero", 1, 2, 0x400000, 0})},
      {"past 16 MiB", without(kStandard, {"far", 1, 2, 0xF00000, 0x200000})},
      {"overlap", without(kStandard, {"over", 1, 2, 0x300000, 0x20000})},
      {"no app", merged(table({{"nvs", 1, 2, 0x9000, 0x6000}}), App{}.build())},
      {"entry cut off by the file end", cutOff},
  };
  for (const auto& c : cases) EXPECT_TRUE(parseTable(c.image).empty()) << c.name;
}

// On success `planLayout` gives the room for the main application, at most 6 MiB. Data lying above
// the update system is moved to the first free gap after the planned partitions. From 0x610000, a
// size of 0xA8000 ends at 0x6B8000 and is accepted, while 0xA9000 ends at 0x6B9000 and is refused.
// Two moved partitions share the same room: 0x50000 + 0x58000 is again 0xA8000, and one page more
// fails on the second.
TEST(PlanLayoutTest, Table) {
  const Entry nvs{"nvs", 1, 0x02, 0x9000, 0x6000};
  const Entry factory{"factory", 0, 0x00, 0x10000, 0x100000};
  const Entry app6{"factory", 0, 0x00, 0x10000, 0x600000};    // ends at 0x610000
  const Entry bigApp{"factory", 0, 0x00, 0x10000, 0x6F0000};  // counts as 6 MiB, so as ending at 0x610000
  // In the gap cases audio stays fixed at 0x620000 to 0x6B0000. A res of 0x10000 fits exactly
  // between 0x610000 and 0x620000. One of 0x20000 does not, and behind audio it would end at
  // 0x6D0000, above 0x6B8000. The OTA slot ending at 0x710000 is refused outright, as application
  // slots are not moved.
  struct Case {
    std::string name;
    std::vector<Entry> parts;
    int64_t available;  // when accepted
    std::string kind, message;
  } cases[] = {
      {"standard", kStandard, 0x300000, "", ""},
      {"main app cut to 6 MiB", {nvs, bigApp}, 0x600000, "", ""},
      {"main app as OTA slot 0", {nvs, {"ota_0", 0, 0x10, 0x10000, 0x200000}}, 0x200000, "", ""},
      {"OTA slot beside the main app", {nvs, factory, {"ota_1", 0, 0x11, 0x110000, 0x300000}}, 0x100000, "", ""},
      // Planned, either would fail: the device keeps its own.
      {"netcfg and recovery left out",
       {nvs, app6, {"netcfg", 1, 0x02, 0x620000, 0xE0000}, {"recovery", 0, 0x20, 0x700000, 0x100000}},
       0x600000,
       "",
       ""},
      {"data above the update system moved behind the cut app",
       {nvs, bigApp, {"res", 1, 0x82, 0x700000, 0xA8000}},
       0x600000,
       "",
       ""},
      {"moved data one page too big",
       {nvs, bigApp, {"res", 1, 0x82, 0x700000, 0xA9000}},
       0,
       "no_space",
       "not enough space to install resource partition res"},
      {"moved data avoids moved data",
       {nvs, app6, {"res1", 1, 0x82, 0x700000, 0x50000}, {"res2", 1, 0x82, 0x750000, 0x58000}},
       0x600000,
       "",
       ""},
      {"second moved data no longer fits",
       {nvs, app6, {"res1", 1, 0x82, 0x700000, 0x50000}, {"res2", 1, 0x82, 0x750000, 0x59000}},
       0,
       "no_space",
       "not enough space to install resource partition res2"},
      {"moved data fits the gap before fixed data",
       {nvs, app6, {"audio", 1, 0x82, 0x620000, 0x90000}, {"res", 1, 0x82, 0x700000, 0x10000}},
       0x600000,
       "",
       ""},
      {"moved data overlapping fixed data goes after it",
       {nvs, app6, {"audio", 1, 0x82, 0x620000, 0x90000}, {"res", 1, 0x82, 0x700000, 0x20000}},
       0,
       "no_space",
       "not enough space to install resource partition res"},
      {"OTA slot into the update system",
       {nvs, app6, {"ota_1", 0, 0x11, 0x610000, 0x100000}},
       0,
       "no_space",
       "the firmware's OTA partition conflicts with the device's update system"},
      {"duplicate label",
       {nvs, {"nvs", 1, 2, 0xF000, 0x1000}, factory},
       0,
       "image",
       "the firmware's partition format isn't supported"},
      {"16-character label",
       {nvs, factory, {"abcdefghijklmnop", 1, 0x82, 0x110000, 0x1000}},
       0,
       "image",
       "the firmware's partition format isn't supported"},
      {"flags set",
       {nvs, {"factory", 0, 0, 0x10000, 0x100000, 1}},
       0,
       "image",
       "the firmware's partition format isn't supported"},
      {"type 2",
       {nvs, factory, {"odd", 2, 0, 0x110000, 0x1000}},
       0,
       "image",
       "the firmware's partition format isn't supported"},
      {"offset not 4 KiB aligned",
       {{"nvs", 1, 2, 0x9800, 0x6000}, factory},
       0,
       "image",
       "the firmware's partition format isn't supported"},
      {"size not 4 KiB aligned",
       {{"nvs", 1, 2, 0x9000, 0x5800}, factory},
       0,
       "image",
       "the firmware's partition format isn't supported"},
      {"app not 64 KiB aligned",
       {nvs, factory, {"ota_0", 0, 0x10, 0x118000, 0x10000}},
       0,
       "image",
       "the firmware's partition format isn't supported"},
      {"beyond 8 MiB",
       {nvs, factory, {"far", 1, 0x82, 0x7F0000, 0x20000}},
       0,
       "image",
       "the firmware's partition format isn't supported"},
      {"netcfg not NVS",
       {nvs, factory, {"netcfg", 1, 0x82, 0x110000, 0x1000}},
       0,
       "image",
       "the firmware's Wi-Fi partition is invalid"},
      {"recovery not subtype 0x20",
       {nvs, factory, {"recovery", 0, 0x10, 0x700000, 0x100000}},
       0,
       "image",
       "the firmware's Recovery partition is invalid"},
      {"test app",
       {nvs, factory, {"test", 0, 0x20, 0x110000, 0x100000}},
       0,
       "image",
       "the firmware's boot partition isn't supported"},
      {"no NVS",
       {{"phy", 1, 1, 0x9000, 0x1000}, factory},
       0,
       "image",
       "the firmware is missing the standard app or NVS partition"},
      {"NVS under another label",
       {{"store", 1, 2, 0x9000, 0x6000}, factory},
       0,
       "image",
       "the firmware is missing the standard app or NVS partition"},
      {"no main app",
       {nvs, {"ota_0", 0, 0x10, 0x20000, 0x100000}},
       0,
       "image",
       "the firmware is missing the standard app or NVS partition"},
  };
  for (const auto& c : cases) {
    std::string img = merged(table(c.parts), App{}.build());
    auto parts = parseTable(img);
    // `parseTable` returns an empty list for a table it rejects. Without this line a case could be
    // refused for that reason and never reach the rule it is meant to test.
    ASSERT_EQ(parts.size(), c.parts.size()) << c.name << ": the table itself should parse";
    auto r = planLayout(img, parts);
    if (c.kind.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.available) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(fitKind(r.error()), c.kind) << c.name;
  }
}

// `planLayout` takes the image and the parsed entries separately: it checks the digest against the
// bytes of the image but plans from the list. The two are therefore varied independently here.
TEST(PlanLayoutTest, TableIntegrityAndLimits) {
  auto message = [](std::string_view img, const std::vector<Partition>& parts) {
    auto r = planLayout(img, parts);
    return r ? std::string("accepted") : r.error().message() + " [" + fitKind(r.error()) + "]";
  };
  std::string good = mergedStd();
  auto parts = parseTable(good);
  ASSERT_EQ(parts.size(), 3u);

  std::string badMD5 = good;
  // The digest entry follows the three partitions and its MD5 starts at byte 16, so byte 20 is
  // inside the digest. The entries themselves are untouched, which is why `parts` can be reused.
  badMD5[0x8000 + 3 * 32 + 20] ^= 1;
  std::string changedEntry = good;
  changedEntry[0x8000 + 12] = 'N';  // the label "Nvs" no longer matches the digest
  std::string noDigest = merged(table(kStandard, false), App{}.build());
  EXPECT_EQ(message(badMD5, parts), "firmware partition table check failed [image]");
  EXPECT_EQ(message(changedEntry, parseTable(changedEntry)), "firmware partition table check failed [image]");
  EXPECT_EQ(message(noDigest, parseTable(noDigest)), "firmware partition table check failed [image]");

  // 28 planned partitions are one too many; 27 are fine.
  auto many = [](int extra) {
    std::vector<Entry> p = kStandard;
    for (int i = 0; i < extra; i++) p.push_back({"d" + std::to_string(i), 1, 0x82, 0x310000u + i * 0x1000u, 0x1000});
    return merged(table(p), App{}.build());
  };
  // The three standard partitions plus 24 make 27, and plus 25 make 28. The one too many is
  // refused with the same message as a missing application or NVS partition, although both are
  // present.
  std::string ok27 = many(24), over27 = many(25);
  EXPECT_EQ(message(ok27, parseTable(ok27)), "accepted");
  EXPECT_EQ(message(over27, parseTable(over27)), "the firmware is missing the standard app or NVS partition [image]");

  // The copies also share one label, but the message is about the table and not its format, so the
  // count is checked before duplicates.
  std::vector<Partition> thirtyOne(31, parts[0]);
  EXPECT_EQ(message(good, thirtyOne), "the firmware partition table is invalid [image]");
}

TEST(InspectRecoveryTest, Accepts) {
  const std::string app = App{}.build();
  // Trailing 0xFF and zero bytes both count as filler. The file is 144 + 512 + 16 = 672 bytes,
  // `AppLength` stays 144, and the digest covers all 672.
  std::string padded = app + std::string(0x200, '\xff') + std::string(0x10, '\0');
  std::string m = mergedStd();

  auto r = InspectRecovery(app, "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->AppOffset, 0);
  EXPECT_EQ(r->AppLength, int64_t(app.size()));
  EXPECT_FALSE(r->Merged);
  EXPECT_EQ(r->SHA256, hex(base::SHA256(app)));

  // The expected digest is given in upper case, while the returned one must still be lower case.
  r = InspectRecovery(padded, upper(hex(base::SHA256(padded))));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->AppLength, int64_t(app.size()));
  EXPECT_EQ(r->SHA256, hex(base::SHA256(padded)));

  r = InspectRecovery(m, hex(base::SHA256(m)));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->AppOffset, 0x10000);
  EXPECT_EQ(r->AppLength, int64_t(app.size()));
  EXPECT_TRUE(r->Merged);

  // A merged file of exactly 8 MiB is still accepted.
  std::string full = m;
  full.resize(kFlashSize, '\xff');
  EXPECT_TRUE(InspectRecovery(full, ""));
}

TEST(InspectRecoveryTest, Refusals) {
  const std::string app = App{}.build();
  std::string notAtApp = mergedStd();
  // The table stays valid, so the file counts as merged and is refused. It must not fall back to
  // the bootloader image at offset 0 as a bare application.
  notAtApp[0x10000] = 0;
  std::string badChecksum = app;
  badChecksum.back() ^= 1;
  // The image comes to 0x600030 bytes with headers and padding. The application itself is over the
  // limit here, so the kind is `AppTooBig`; in `bareTooBig` a 144-byte application is followed by
  // filler and only the file is too large, which gives `NoSpace`.
  std::string bigApp = App{.segments = {std::string(0x600000, 'x')}}.build();
  std::string bareTooBig = app;
  bareTooBig.resize(kMaxAppSize + 1, '\xff');
  std::string mergedTooBig = mergedStd();
  mergedTooBig.resize(kFlashSize + 1, '\xff');
  std::string badTable = mergedStd();
  // Spoils the first byte of the table's MD5, so the table parses and the refusal comes from the
  // layout step.
  badTable[0x8000 + 3 * 32 + 16] ^= 1;
  // The segment data alone would fill the 0x1000-byte partition exactly; headers and padding bring
  // the application to 0x1030.
  std::string overPartition = merged(table({{"nvs", 1, 2, 0x9000, 0x6000}, {"factory", 0, 0, 0x10000, 0x1000}}),
                                     App{.segments = {std::string(0x1000, 'a')}}.build());
  // The magic is present, but the file ends between the two bytes of the chip id, so it must be
  // refused before that id is read.
  std::string tooShort = app.substr(0, 13);

  struct Case {
    std::string name, image, sha, kind, message;
  } cases[] = {
      {"empty", "", "", "image", "the firmware file is empty"},
      {"no image", std::string(100, '\0'), "", "image", "no ESP32 app image found in the firmware"},
      {"too short for a header", tooShort, "", "image", "no ESP32 app image found in the firmware"},
      {"table but app elsewhere", notAtApp, "", "image", "the merged firmware's app isn't at 0x10000"},
      {"wrong chip", App{.chip = 0x0009}.build(), "", "image", "the firmware isn't an ESP32-C3 app image"},
      {"app check", badChecksum, "", "image", "firmware app image check failed"},
      {"app over 6 MiB", bigApp, "", "app_too_big", "the play app is over the 6 MiB limit"},
      {"bare file over 6 MiB", bareTooBig, "", "no_space", "the firmware file is larger than the device's storage"},
      {"merged file over 8 MiB", mergedTooBig, "", "no_space", "the firmware file is larger than the device's storage"},
      {"table digest", badTable, "", "image", "firmware partition table check failed"},
      {"app over its partition", overPartition, "", "no_space",
       "the firmware app is larger than the partition it installs to"},
      {"data after a bare app", app + "\xff\xff\x42", "", "image",
       "please use a full firmware that includes a resource partition table"},
      {"digest mismatch", app, std::string(64, 'a'), "checksum", "firmware SHA-256 check failed"},
  };
  for (const auto& c : cases) {
    auto r = InspectRecovery(c.image, c.sha);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(fitKind(r.error()), c.kind) << c.name;
  }
}

}  // namespace
}  // namespace firmware
