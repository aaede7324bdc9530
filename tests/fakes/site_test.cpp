/*
 * Starts the fake site on a local port and tests it from outside over HTTP, holding the answers
 * against what the Site object itself reports. Requests go through fetch, on which fetchJSON, page
 * and listAll build; SiteUser adds the cookie and token the account calls need. The format
 * checkers parse firmware and pictures on their own and return "" or the name of the first thing
 * wrong. Rules, knobs and the request log live in the Site, and the tests that use one start their
 * own, so nothing carries over. Within a test the order of requests matters, since each one can
 * use up a rule, trigger a shift or add to the log.
 */
#include "fakes/site.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <expected>
#include <map>
#include <regex>
#include <set>

#include "base/http_client.h"
#include "support/build_path.h"
#include "support/temp_dir.h"

namespace fakes {
namespace {

using base::Json;
using ::testing::ElementsAre;

// 96 KiB is 0x18000, so a merged image of this size has 0x8000 bytes left for the application that
// starts at 0x10000.
constexpr int64_t kSmallFirmware = 96 * 1024;

// The fixed default seed makes the catalogue the same on every run, which the tests need because
// they name ids such as 100 and 105 outright. SetFirmwareSize can still change the size later.
std::unique_ptr<Site> startSite(int plays = 120, uint64_t seed = 7, int64_t firmwareSize = kSmallFirmware) {
  SiteOptions o;
  o.plays = plays;
  o.seed = seed;
  o.firmwareSize = firmwareSize;
  auto site = Site::Start(o);
  // ADD_FAILURE records the error and goes on; the ASSERT macros can't be used here because they
  // return without a value.
  if (!site) ADD_FAILURE() << site.error().message();
  return site ? std::move(*site) : nullptr;
}

// On a failed exchange the body still holds whatever arrived before the break, while status stays
// 0 and the headers stay empty.
struct Got {
  int status = 0;  // 0: the exchange failed
  std::string body;
  httplib::Headers headers;

  // A missing header and an empty one both give "", so a test that must prove absence asks
  // headers.contains instead. Names compare without regard to case, as httplib::Headers does.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// GET of a URL that is absolute or relative to the site's origin.
Got fetch(const Site& site, const std::string& url) {
  std::string base = site.Origin(), path = url;
  for (const auto& origin : {site.Origin(), site.OffsiteOrigin()}) {
    if (url.starts_with(origin)) {
      base = origin;
      path = url.substr(origin.size());
    }
  }
  httplib::Client cli(base);
  Got got;
  // With a content receiver httplib doesn't fill res->body, so the pieces are gathered here.
  // Returning true asks for the next piece; false would cancel the transfer.
  auto res = cli.Get(path.c_str(), [&](const char* data, size_t n) {
    got.body.append(data, n);
    return true;
  });
  if (res) {
    got.status = res->status;
    got.headers = res->headers;
  }
  return got;
}

// The status check is an EXPECT, since the function must return a value. Parsing runs with
// exceptions off, so a body that isn't JSON comes back as a discarded value and shows up in the
// caller's own checks.
Json fetchJSON(const Site& site, const std::string& url) {
  Got g = fetch(site, url);
  EXPECT_EQ(g.status, 200) << url;
  return Json::parse(g.body, nullptr, false);
}

// The extra text is appended as it stands, so it must begin with "&" and be URL-encoded already.
// page(site, 50, "&tag=must-play") asks for /api/plays?limit=50&offset=50&tag=must-play.
Json page(const Site& site, int offset, const std::string& extra = "") {
  return fetchJSON(site, "/api/plays?limit=50&offset=" + std::to_string(offset) + extra);
}

// Keeps the order of the records, which the paging tests compare. Each record must have a numeric
// id: get throws on another type.
std::vector<int64_t> ids(const Json& records) {
  std::vector<int64_t> out;
  for (const auto& r : records) out.push_back(r["id"].get<int64_t>());
  return out;
}

// Every id matching a query, paging the way the app does.
std::vector<int64_t> listAll(const Site& site, const std::string& extra = "") {
  std::vector<int64_t> out;
  // The step has to equal the limit that page sends, or plays would be skipped or repeated. A list
  // of 120 takes requests at 0, 50 and 100.
  for (int offset = 0;; offset += 50) {
    Json p = page(site, offset, extra);
    for (int64_t id : ids(p["plays"])) out.push_back(id);
    // Besides hasMore, an empty page ends the loop, so a site that kept claiming more could not
    // make the test run for ever. The check comes after the ids are stored, because the last page
    // has hasMore false and still holds plays.
    if (!p["pagination"]["hasMore"].get<bool>() || p["plays"].empty()) break;
  }
  return out;
}

// Gives 64 lower-case hex digits. Some records carry their digest in upper case, so comparisons
// put the record's value through lower first.
std::string sha256(std::string_view b) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned char c : md) hex += fmt::format("{:02x}", c);
  return hex;
}

// Returns the 16 raw bytes, not hex, because the partition table stores its MD5 in binary. The
// length is passed explicitly since a digest may contain zero bytes, at which a C-string
// constructor would stop.
std::string md5Raw(std::string_view b) {
  unsigned char md[16];
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), md, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(md), 16);
}

// The cast to unsigned char matters: tolower is undefined for negative values, which a plain char
// above 0x7F can be.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The caller must have checked that at + 3 is inside the view, as operator[] doesn't. The bytes 10
// 00 01 00 give 0x00010010. The top byte is widened to uint32_t before its shift so that it
// doesn't run into the sign bit of an int.
uint32_t le32(std::string_view b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 | static_cast<uint8_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
// The same in network byte order, as PNG stores its numbers: 00 00 00 0D gives 13. The range is
// again the caller's to check.
uint32_t be32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 24 | static_cast<uint8_t>(b[at + 1]) << 16 |
         static_cast<uint8_t>(b[at + 2]) << 8 | static_cast<uint8_t>(b[at + 3]);
}

// ---- an independent check of the ESP32-C3 image formats ----

// One ESP image at `p`: header, segments, checksum line and appended digest.
// Returns the image's length including the digest.
std::expected<size_t, std::string> espImage(std::string_view b, size_t p) {
  // 33 bytes are the 24-byte header, one 8-byte segment header and a byte of data. With that many
  // present, all the fixed header reads below, up to p + 23, are in range.
  if (b.size() < p + 33 || static_cast<uint8_t>(b[p]) != 0xE9) return std::unexpected("no image");
  int segments = static_cast<uint8_t>(b[p + 1]);
  if (segments < 1 || segments > 16) return std::unexpected("segment count");
  // The chip id is a little-endian 16-bit field, and 5 is the ESP32-C3. An image built for another
  // chip fails here however well formed it is.
  if ((static_cast<uint8_t>(b[p + 12]) | static_cast<uint8_t>(b[p + 13]) << 8) != 0x0005) {
    return std::unexpected("chip id");
  }
  size_t at = p + 24;
  // The checksum is the XOR of the data bytes of all segments, starting from 0xEF. The image
  // header and the segment headers don't enter into it; the appended SHA-256 covers those.
  uint8_t checksum = 0xEF;
  for (int s = 0; s < segments; ++s) {
    if (at + 8 > b.size()) return std::unexpected("segment header");
    // A segment header is two little-endian words, the load address and then the data length, so
    // the length is read at offset 4. It must be tested against the end of the file before the
    // loop reads that many bytes.
    uint32_t length = le32(b, at + 4);
    if (length == 0 || at + 8 + length > b.size()) return std::unexpected("segment data");
    for (size_t k = at + 8; k < at + 8 + length; ++k) checksum ^= static_cast<uint8_t>(b[k]);
    at += 8 + length;
  }
  // Padding runs to the next multiple of 16 and leaves room for the checksum in the last byte.
  // Content of 100 bytes gives 112, and so does content of 96: an already aligned image gets a
  // further 16 bytes.
  size_t length = (at - p) / 16 * 16 + 16;
  if (p + length > b.size() || static_cast<uint8_t>(b[p + length - 1]) != checksum) return std::unexpected("checksum");
  // Byte 23 of the header says whether a SHA-256 follows. Without it the image ends at the
  // checksum; with it, 32 raw bytes come next that hash everything from p through the checksum
  // byte.
  if (b[p + 23] != 1) return length;
  if (p + length + 32 > b.size()) return std::unexpected("digest missing");
  std::string digest;
  for (unsigned char c : b.substr(p + length, 32)) digest += fmt::format("{:02x}", c);
  if (digest != sha256(b.substr(p, length))) return std::unexpected("digest");
  // Counting the digest lets the callers compare the result directly with the end of the file or
  // with the next region's start.
  return length + 32;
}

// One decoded table entry. checkMerged looks for type 0, an application, and for type 1 with
// subtype 2, the NVS data partition; offset and size are in bytes of flash.
struct Partition {
  int type, subtype;
  uint32_t offset, size;
  std::string label;
};

// Reads the table at 0x8000 and returns its entries in file order, or the first rule broken.
// Entries are 32 bytes and begin with AA 50; the first that doesn't must be the digest entry,
// which begins with EB EB.
std::expected<std::vector<Partition>, std::string> partitionTable(std::string_view b) {
  std::vector<Partition> out;
  size_t at = 0x8000;
  // The length test has to come before substr, which throws when its start lies past the end of
  // the view. A file too short for any table simply leaves the list empty and is refused after the
  // loop.
  for (; at + 32 <= b.size() && b.substr(at, 2) == "\xAA\x50"; at += 32) {
    // The label is 16 bytes from offset 12, cut at its first NUL. If there is no NUL, find gives
    // npos and all 16 bytes stay, which the size check below refuses as unterminated.
    Partition p{static_cast<uint8_t>(b[at + 2]), static_cast<uint8_t>(b[at + 3]), le32(b, at + 4), le32(b, at + 8),
                std::string(b.substr(at + 12, 16).substr(0, b.substr(at + 12, 16).find('\0')))};
    if (p.label.size() >= 16 || le32(b, at + 28) != 0) return std::unexpected("label or flags");
    // Partitions must start and end on 4 KiB flash sectors, and applications must also start on a
    // 64 KiB boundary. An application at 0x11000 would meet the first rule and break the second.
    if (p.offset % 0x1000 || p.size % 0x1000 || (p.type == 0 && p.offset % 0x10000)) {
      return std::unexpected("alignment");
    }
    // The table's own sector runs from 0x8000 to 0x8FFF, so 0x9000 is the first offset a partition
    // may have. The upper bound is a flash of 8 MiB.
    if (p.offset < 0x9000 || p.offset + p.size > 8 * 1024 * 1024) return std::unexpected("range");
    out.push_back(p);
  }
  if (out.empty() || at + 32 > b.size() || b.substr(at, 2) != "\xEB\xEB") return std::unexpected("no digest entry");
  // The MD5 covers the entries alone, from 0x8000 up to the digest entry, and sits in that entry's
  // second half. With three partitions, at is 0x8060 and 96 bytes are hashed.
  if (b.substr(at + 16, 16) != md5Raw(b.substr(0x8000, at - 0x8000))) return std::unexpected("table MD5");
  // A copy is sorted so that the caller still gets file order. Once sorted by offset, comparing
  // neighbours finds any overlap: a partition at 0x9000 of size 0x6000 ends at 0xF000, so a next
  // one at 0xF000 passes and one at 0xE000 fails.
  auto sorted = out;
  std::sort(sorted.begin(), sorted.end(), [](auto& x, auto& y) { return x.offset < y.offset; });
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].offset < sorted[i - 1].offset + sorted[i - 1].size) return std::unexpected("overlap");
  }
  return out;
}

// A merged image for offset 0: header at 0 names the ESP32-C3; bootloader
// below the table; table with its MD5; application at 0x10000 inside its
// partition, ending the file.
std::string checkMerged(std::string_view b) {
  // Returns "" for a good image, so a failed EXPECT_EQ against "" prints the reason. The parts are
  // checked in flash order, and each later step relies on the earlier ones having passed.
  if (b.empty() || b.size() > 8 * 1024 * 1024) return "size";
  auto boot = espImage(b, 0);
  if (!boot) return "bootloader: " + boot.error();
  // The length includes the bootloader's digest. Exactly 0x8000 is still allowed, because the
  // table begins at that byte.
  if (*boot > 0x8000) return "bootloader overlaps the table";
  auto table = partitionTable(b);
  if (!table) return "table: " + table.error();
  // Points into the vector held by table, so that must stay alive and unchanged for as long as app
  // is used.
  const Partition* app = nullptr;
  bool nvs = false;
  for (const auto& p : *table) {
    if (p.type == 0 && p.offset == 0x10000) app = &p;
    if (p.type == 1 && p.subtype == 2 && p.label == "nvs") nvs = true;
  }
  if (!app || !nvs) return "missing app or nvs partition";
  auto image = espImage(b, 0x10000);
  if (!image) return "app: " + image.error();
  // The application has to fit its own partition and also stay within 0x600000 bytes, however
  // large the table makes that partition.
  if (*image > app->size || *image > 0x600000) return "app too big";
  // espImage has already shown that the image lies inside the file, so a difference here means
  // bytes after its end. For the 96 KiB default the sum is 0x10000 + 0x8000 = 0x18000.
  if (0x10000 + *image != b.size()) return "trailing bytes";
  return "";
}

// ---- picture checks ----

// Returns "" when `b` is a well-formed RGB PNG whose pixel data inflates to
// exactly the size its header announces.
std::string checkPNG(std::string_view b) {
  if (!b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "signature";
  size_t at = 8;
  uint32_t width = 0, height = 0;
  std::string idat;
  bool end = false;
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, hence 12 bytes around n
  // bytes of data. The loop stops at IEND, so anything after it leaves at short of the file's size
  // and is caught below.
  while (at + 12 <= b.size() && !end) {
    uint32_t n = be32(b, at);
    std::string_view type = b.substr(at + 4, 4);
    if (at + 12 + n > b.size()) return "chunk size";
    std::string_view data = b.substr(at + 8, n);
    // The CRC covers the type and the data but not the length field, so it starts at at + 4 and
    // runs for n + 4 bytes.
    uLong c = crc32(0, reinterpret_cast<const Bytef*>(b.data() + at + 4), n + 4);
    if (c != be32(b, at + 8 + n)) return "CRC";
    // at is 8 just once, right after the signature, so this demands IHDR as the first chunk. The
    // test for 13 bytes must come before the reads of data. Depth 8 with colour type 2 is plain
    // RGB, on which the three bytes per pixel below depend.
    if (at == 8) {
      if (type != "IHDR" || n != 13) return "IHDR first";
      width = be32(data, 0), height = be32(data, 4);
      if (!width || !height || data[8] != 8 || data[9] != 2) return "IHDR values";
    }
    // One zlib stream may be split over several IDAT chunks at any byte, so the pieces have to be
    // joined before inflating.
    if (type == "IDAT") idat += data;
    end = type == "IEND";
    at += 12 + n;
  }
  if (!end || at != b.size()) return "IEND";
  // Each row is one filter byte plus three bytes per pixel, so a 2 by 2 picture needs 2 * 7 = 14
  // bytes. The buffer has one byte more: data that is one byte too long then fills it and fails
  // the last comparison, and anything longer makes uncompress fail.
  std::string raw(static_cast<size_t>(height) * (1 + 3 * width) + 1, '\0');
  uLongf rawLen = raw.size();
  if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &rawLen, reinterpret_cast<const Bytef*>(idat.data()),
                 idat.size()) != Z_OK) {
    return "inflate";
  }
  return rawLen == raw.size() - 1 ? "" : "pixel data size";
}

// Walks the marker segments up to the frame header and checks that it gives a real size. The
// picture data itself isn't decoded.
std::string checkJPEG(std::string_view b) {
  if (!b.starts_with("\xFF\xD8") || !b.ends_with("\xFF\xD9")) return "SOI/EOI";
  for (size_t at = 2; at + 4 <= b.size();) {
    if (static_cast<uint8_t>(b[at]) != 0xFF) return "marker";
    uint8_t marker = static_cast<uint8_t>(b[at + 1]);
    // The segment length counts its own two bytes but not the marker's two, which is why the step
    // below is 2 + n. A 16-byte segment at offset 2 puts the next marker at 20.
    size_t n = static_cast<uint8_t>(b[at + 2]) << 8 | static_cast<uint8_t>(b[at + 3]);
    // C0 starts a baseline frame and C2 a progressive one. After the length comes one byte of
    // precision, then the height and after it the width, two bytes each.
    if (marker == 0xC0 || marker == 0xC2) {
      int h = static_cast<uint8_t>(b[at + 5]) << 8 | static_cast<uint8_t>(b[at + 6]);
      int w = static_cast<uint8_t>(b[at + 7]) << 8 | static_cast<uint8_t>(b[at + 8]);
      return h > 0 && w > 0 ? "" : "frame size";
    }
    at += 2 + n;
  }
  return "no frame header";
}

std::string checkWebP(std::string_view b) {
  if (b.size() < 20 || !b.starts_with("RIFF") || b.substr(8, 4) != "WEBP") return "RIFF header";
  // The RIFF size leaves out the first 8 bytes, the tag and the size field itself. Demanding
  // equality catches both a cut file and trailing bytes.
  if (le32(b, 4) + 8 != b.size()) return "RIFF size";
  std::string_view chunk = b.substr(12, 4);
  if (chunk != "VP8 " && chunk != "VP8L" && chunk != "VP8X") return "first chunk";
  // The RIFF header takes 12 bytes and the first chunk's header 8, so its data starts at 20. The
  // chunk may end before the file does, as an extended file has more chunks after VP8X.
  return 20 + le32(b, 16) <= b.size() ? "" : "chunk size";
}

// The Content-Type picks the checker, so a picture sent under the wrong type fails on its
// signature. The match is exact: a type with parameters is refused too.
std::string checkPicture(const Got& g) {
  std::string type = g.Header("Content-Type");
  if (type == "image/png") return checkPNG(g.body);
  if (type == "image/jpeg") return checkJPEG(g.body);
  if (type == "image/webp") return checkWebP(g.body);
  return "content type " + type;
}

// ---- tests ----

TEST(FakeSite, PagesCoverTheCatalogueOnceInOrder) {
  auto site = startSite(120);
  std::vector<int64_t> seen;
  std::vector<bool> hasMore;
  // Of 120 plays, the pages hold 50, 50 and 20, so hasMore must turn false on the third.
  for (int offset : {0, 50, 100}) {
    Json p = page(*site, offset);
    ASSERT_TRUE(p["ok"].get<bool>());
    EXPECT_EQ(p["pagination"]["total"], 120);
    hasMore.push_back(p["pagination"]["hasMore"].get<bool>());
    for (int64_t id : ids(p["plays"])) seen.push_back(id);
  }
  EXPECT_THAT(hasMore, ElementsAre(true, true, false));
  std::vector<int64_t> all;
  for (const auto& r : site->Records()) all.push_back(r["id"].get<int64_t>());
  // Equality with the site's own records proves that nothing is missing and the order is kept; the
  // set then proves that no id occurs twice.
  EXPECT_EQ(seen, all);
  EXPECT_EQ(std::set<int64_t>(seen.begin(), seen.end()).size(), 120u);

  // A limit above 50 is cut to 50 and not refused, whereas one that isn't a number gets 400. An
  // offset past the end is a normal, empty last page.
  EXPECT_EQ(fetchJSON(*site, "/api/plays?limit=500&offset=0")["plays"].size(), 50u);
  Json beyond = page(*site, 200);
  EXPECT_TRUE(beyond["plays"].empty());
  EXPECT_FALSE(beyond["pagination"]["hasMore"].get<bool>());
  EXPECT_EQ(fetch(*site, "/api/plays?limit=x").status, 400);

  Json first = page(*site, 0);
  int64_t counted = 0;
  for (auto key : {"games", "productivity", "information", "learning", "media", "social", "developer"}) {
    ASSERT_TRUE(first["categoryCounts"].contains(key)) << key;
  }
  // The sum runs over every key in the object, not just the seven named above, so a play that was
  // left out or counted twice shows up.
  for (const auto& [key, n] : first["categoryCounts"].items()) counted += n.get<int64_t>();
  EXPECT_EQ(counted, 120);
  EXPECT_FALSE(first["taxonomyVersion"].get<std::string>().empty());
  EXPECT_TRUE(first["bootstrap"].is_null());
}

TEST(FakeSite, RecordsCarryEveryKeyInOrderPlusUnknownOnes) {
  auto site = startSite(40);
  // The order in this list is part of the test. A key the site adds without an entry here counts
  // as unknown and doesn't fail by itself.
  const std::vector<std::string> known = {"id",           "slug",          "source",      "revisionId",    "title",
                                          "description",  "instructions",  "changelog",   "categoryKey",   "category",
                                          "tags",         "mustPlay",      "multiDevice", "childFriendly", "isOfficial",
                                          "author",       "authorProfile", "image",       "thumbnail",     "images",
                                          "publishedAt",  "updatedAt",     "downloads",   "hearts",        "favorites",
                                          "commentCount", "views",         "downloadUrl", "firmware"};
  const std::regex slug("^[a-z0-9][a-z0-9._-]{0,127}$");
  Json first = page(*site, 0);
  for (const auto& r : first["plays"]) {
    std::vector<std::string> keys, unknown;
    for (const auto& [k, v] : r.items()) {
      // Known keys are collected in the order they arrive, so the comparison below checks presence
      // and order together, while unknown ones may stand anywhere between them.
      if (std::find(known.begin(), known.end(), k) != known.end()) {
        keys.push_back(k);
      } else {
        unknown.push_back(k);
      }
    }
    EXPECT_EQ(keys, known) << r["id"];
    EXPECT_GE(unknown.size(), 2u);
    std::string s = r["slug"];
    // The pattern allows 1 to 128 characters and permits dots after the first, so "a..b" would
    // match it. The separate search rules out "..", which would matter in a path.
    EXPECT_TRUE(std::regex_match(s, slug) && s.find("..") == std::string::npos) << s;
    for (auto key : {"title", "description", "instructions", "changelog"}) {
      EXPECT_FALSE(r[key]["zh"].get<std::string>().empty());
      EXPECT_FALSE(r[key]["en"].get<std::string>().empty());
    }
  }
}

// The mix of records the app has to cope with is present in a mid-size catalogue.
TEST(FakeSite, CatalogueHoldsTheVarietyTheAppMustHandle) {
  auto site = startSite(400);
  std::map<std::string, int> seen;
  std::map<std::string, int> authorPlays;
  std::set<std::string> categories;
  for (const auto& r : site->Records()) {
    // An empty categoryKey means that the category field has to be used instead; both kinds must
    // exist for the fallback to be exercised.
    categories.insert(r["categoryKey"].get<std::string>().empty() ? r["category"].get<std::string>()
                                                                  : r["categoryKey"].get<std::string>());
    if (r["categoryKey"].get<std::string>().empty()) ++seen["category fallback"];
    const Json& fw = r["firmware"];
    // The order of these branches matters: null has no fields to ask, and the format counts just
    // where the firmware is available. Thus "empty format" means a file that is offered without
    // naming its format.
    if (fw.is_null()) {
      ++seen["firmware null"];
    } else if (!fw["available"].get<bool>()) {
      ++seen["unavailable"];
    } else if (fw["format"] == "esp-merged-0x0") {
      ++seen["merged"];
    } else if (fw["format"] == "") {
      ++seen["empty format"];
    } else {
      ++seen["other format"];
    }
    // True when the digest holds at least one upper-case letter, since lower would otherwise leave
    // it unchanged.
    if (!fw.is_null() && fw["sha256"].get<std::string>() != lower(fw["sha256"])) ++seen["upper-case digest"];
    if (!fw.is_null() && fw["url"].get<std::string>().starts_with("/")) ++seen["relative firmware url"];
    if (!fw.is_null() && fw["url"].get<std::string>().starts_with("http")) ++seen["absolute firmware url"];
    ++seen[fmt::format("gallery {}", r["images"].size())];
    for (const auto& u : r["images"]) {
      if (u == "") ++seen["empty gallery entry"];
    }
    if (r["thumbnail"].get<std::string>().ends_with("/thumb")) ++seen["thumbnail without extension"];
    if (r["authorProfile"].is_null()) {
      ++seen["no profile"];
    } else {
      // An empty author next to a profile is the case where the name has to be taken from the
      // profile.
      if (r["author"] == "") ++seen["name only in profile"];
      if (r["authorProfile"]["isOfficial"].get<bool>()) ++seen["official author"];
      ++authorPlays[r["authorProfile"]["name"]];
    }
    if (r["mustPlay"].get<bool>()) ++seen["must play"];
    if (r["updatedAt"].is_null()) ++seen["never updated"];
  }
  for (auto key : {"games", "productivity", "information", "learning", "media", "social", "developer"}) {
    EXPECT_TRUE(categories.contains(key)) << key;
  }
  for (auto what : {"category fallback", "firmware null", "unavailable", "empty format", "other format",
                    "upper-case digest", "relative firmware url", "absolute firmware url", "gallery 0", "gallery 4",
                    "empty gallery entry", "thumbnail without extension", "no profile", "name only in profile",
                    "official author", "must play", "never updated"}) {
    // operator[] yields 0 for a name that was not counted, so a misspelt entry in the list above
    // fails and can't pass unnoticed.
    EXPECT_GT(seen[what], 0) << what;
  }
  EXPECT_GT(seen["merged"], 300) << "most plays offer a merged image";
  int shared = 0;
  // The comparison adds 0 or 1, so this counts authors with more than one play, not their plays.
  for (const auto& [name, n] : authorPlays) shared += n > 1;
  EXPECT_GT(shared, 3);
}

TEST(FakeSite, SameSeedSameBytesOtherSeedOtherCatalogue) {
  auto a = startSite(60, 11), b = startSite(60, 11), c = startSite(60, 12);
  Got pa = fetch(*a, "/api/plays?limit=50&offset=0"), pb = fetch(*b, "/api/plays?limit=50&offset=0");
  // Only the origin differs between the two sites' answers.
  auto strip = [](std::string body, const std::string& origin) {
    // Each site listens at its own origin, and absolute URLs in the answer contain it. All of them
    // are removed so that the rest can be compared byte for byte.
    for (size_t at; (at = body.find(origin)) != std::string::npos;) body.erase(at, origin.size());
    return body;
  };
  EXPECT_EQ(strip(pa.body, a->Origin()), strip(pb.body, b->Origin()));
  EXPECT_NE(strip(pa.body, a->Origin()), strip(fetch(*c, "/api/plays?limit=50&offset=0").body, c->Origin()));

  Json r = *a->Record(100);
  // Dropping the origin leaves a path that can be asked of both sites; the absolute URL would send
  // both requests to the first.
  std::string cover = r["image"].get<std::string>().substr(a->Origin().size());
  EXPECT_EQ(fetch(*a, cover).body, fetch(*b, cover).body);
  std::string fw = "/files/firmware/100/r1/firmware.bin";
  // Whether play 100 offers firmware depends on the seed, so the file comparison runs only if it
  // does.
  if (r["firmware"].is_object() && r["firmware"]["available"].get<bool>()) {
    EXPECT_EQ(fetch(*a, fw).body, fetch(*b, fw).body);
    EXPECT_NE(fetch(*a, fw).body, fetch(*c, fw).body);
  }
}

TEST(FakeSite, TopicsAndRecommendationsAnswerTheAppsQueries) {
  auto site = startSite(300);
  Json first = page(*site, 0);
  bool mustPlayTag = false;
  for (const auto& t : first["discoveryTags"]) mustPlayTag |= t["key"] == "must-play" && t["enabled"].get<bool>();
  EXPECT_TRUE(mustPlayTag);
  std::vector<std::string> tabs;
  for (const auto& t : first["discoveryTabs"]) {
    std::string key = t["key"];
    if (key.starts_with("entry:") && t["enabled"].get<bool>() && t["visible"].get<bool>()) tabs.push_back(key);
  }
  ASSERT_FALSE(tabs.empty());
  // "entry:" is six characters, so substr(6) is the bare topic. The colon travels as %3A:
  // "entry:abc" becomes entry%3Aabc in the query.
  const std::string tabQuery = "entry%3A" + tabs[0].substr(6);

  // The expected lists are built from the records: the mustPlay flag for one, the topic among the
  // tags for the other. The listings must match them in order as well as in content.
  std::vector<int64_t> mustPlay, tabbed;
  for (const auto& r : site->Records()) {
    if (r["mustPlay"].get<bool>()) mustPlay.push_back(r["id"]);
    auto tags = r["tags"].get<std::vector<std::string>>();
    if (std::find(tags.begin(), tags.end(), tabs[0].substr(6)) != tags.end()) tabbed.push_back(r["id"]);
  }
  ASSERT_FALSE(mustPlay.empty());
  EXPECT_EQ(listAll(*site, "&tag=must-play"), mustPlay);
  EXPECT_GT(tabbed.size(), 50u) << "a topic that needs more than one page";
  EXPECT_EQ(listAll(*site, "&tag=" + tabQuery), tabbed);
  // The total has to count the plays that match the query, not the whole catalogue, or a client
  // would page past the end.
  EXPECT_EQ(page(*site, 0, "&tag=" + tabQuery)["pagination"]["total"], static_cast<int64_t>(tabbed.size()));

  // The limit applies to the plays alone: one play comes back, yet at least three recommendations
  // do. Each must name a play that the site has.
  Json boot = fetchJSON(*site, "/api/plays?bootstrap=true&limit=1");
  EXPECT_EQ(boot["plays"].size(), 1u);
  std::vector<int64_t> recommended;
  for (const auto& r : boot["bootstrap"]["recommendations"]) recommended.push_back(r["id"]);
  EXPECT_EQ(recommended, site->Recommendations());
  ASSERT_GE(recommended.size(), 3u);
  for (int64_t id : recommended) EXPECT_TRUE(site->Record(id).has_value()) << id;
}

TEST(FakeSite, FirmwareFilesAreValidMergedImagesMatchingTheirRecords) {
  auto site = startSite(60);
  int merged = 0, applicationOnly = 0;
  for (const auto& r : site->Records()) {
    const Json& fw = r["firmware"];
    if (!fw.is_object() || !fw["available"].get<bool>()) continue;
    Got g = fetch(*site, fw["url"]);
    ASSERT_EQ(g.status, 200) << fw["url"];
    EXPECT_EQ(static_cast<int64_t>(g.body.size()), fw["size"].get<int64_t>());
    EXPECT_EQ(sha256(g.body), lower(fw["sha256"]));
    // An application-only file has its image at offset 0, with no bootloader or table, so
    // checkMerged can't be used. The image length must equal the file's, which also rules out
    // trailing bytes.
    if (fw["format"] == "esp-app-0x10000") {
      auto n = espImage(g.body, 0);
      ASSERT_TRUE(n.has_value()) << n.error();
      EXPECT_EQ(*n, g.body.size());
      ++applicationOnly;
    } else {
      EXPECT_EQ(checkMerged(g.body), "") << r["slug"];
      ++merged;
    }
  }
  // These counts guard the loop itself, which would pass without checking anything if no record
  // offered a file.
  EXPECT_GT(merged, 40);
  EXPECT_GT(applicationOnly, 0);

  // The checker above does catch damage.
  std::string image = fetch(*site, "/files/firmware/100/r1/firmware.bin").body;
  if (image.empty()) image = fetch(*site, "/files/firmware/101/r1/firmware.bin").body;
  ASSERT_FALSE(image.empty());
  // One bit is flipped in turn in the bootloader, in the offset field of the first table entry, in
  // the application and in the file's last byte. Each has to be caught by a checksum, digest or
  // table rule.
  for (size_t at : {size_t{0x30}, size_t{0x8004}, size_t{0x10000 + 0x100}, image.size() - 1}) {
    std::string broken = image;
    broken[at] ^= 0x01;
    EXPECT_NE(checkMerged(broken), "") << "flip at " << at;
  }
}

TEST(FakeSite, FirmwareSizeKnobGivesExactSizes) {
  auto site = startSite(20);
  // All three are multiples of 16, as the size of a merged image ending in a digest must be:
  // 0x10000, then a padded image, then 32 bytes. The first leaves 0x1000 bytes for the
  // application; the last is no multiple of 4 KiB.
  for (int64_t size : {int64_t{0x11000}, int64_t{1024 * 1024}, int64_t{3 * 1024 * 1024 + 48}}) {
    site->SetFirmwareSize(size);
    Json r = *site->Record(100);
    // The record is read after the size is set, as it must announce the new size. Play 101 steps
    // in when 100 offers no file.
    if (r["firmware"].is_null() || !r["firmware"]["available"].get<bool>()) r = *site->Record(101);
    ASSERT_EQ(r["firmware"]["size"], size);
    Got g = fetch(*site, r["firmware"]["url"]);
    EXPECT_EQ(static_cast<int64_t>(g.body.size()), size);
    EXPECT_EQ(checkMerged(g.body), "") << size;
  }
}

TEST(FakeSite, PicturesAndAvatarsAreRealImages) {
  auto site = startSite(60);
  std::map<std::string, int> kinds;
  std::set<std::string> avatars;
  for (const auto& r : site->Records()) {
    std::vector<std::string> urls = {r["image"], r["thumbnail"]};
    for (const auto& u : r["images"]) urls.push_back(u);
    // Authors share plays, so a set keeps each avatar from being fetched once per play.
    if (r["authorProfile"].is_object()) avatars.insert(r["authorProfile"]["avatarUrl"].get<std::string>());
    for (const auto& u : urls) {
      // Empty gallery entries are part of the catalogue and name no file. Fetching one would ask
      // for the site's root.
      if (u.empty()) continue;
      Got g = fetch(*site, u);
      ASSERT_EQ(g.status, 200) << u;
      EXPECT_EQ(checkPicture(g), "") << u;
      ++kinds[g.Header("Content-Type")];
    }
  }
  for (const auto& u : avatars) {
    if (u.empty()) continue;
    Got g = fetch(*site, u);
    ASSERT_EQ(g.status, 200) << u;
    EXPECT_EQ(checkPicture(g), "") << u;
  }
  EXPECT_GT(kinds["image/png"], 0);
  EXPECT_GT(kinds["image/jpeg"], 0);
  EXPECT_GT(kinds["image/webp"], 0);
  // The three paths miss in different ways: a known play without that file, a play that doesn't
  // exist and an author that doesn't exist.
  EXPECT_EQ(fetch(*site, "/files/plays/100/nothing.png").status, 404);
  EXPECT_EQ(fetch(*site, "/files/plays/99999/thumb.png").status, 404);
  EXPECT_EQ(fetch(*site, "/files/avatars/stranger.png").status, 404);
}

TEST(FakeSite, StatusRulesAnswerForTheirCountWithOrWithoutRetryAfter) {
  auto site = startSite(10);
  // times counts down with the matching requests, after which the normal answer returns.
  // Designated initialisers must follow the order in which the rule's fields are declared.
  site->AddRule({.path = "/files/*", .status = 429, .retryAfter = "7", .times = 2});
  site->AddRule({.path = "/api/plays", .status = 503, .times = 1});
  site->AddRule({.path = "/api/session", .status = 429, .times = 1});
  // The URL comes from the object and not over HTTP, so it uses up no rule and adds nothing to the
  // log checked below.
  const std::string cover = site->Record(100).value()["image"];
  for (int i = 0; i < 2; ++i) {
    Got g = fetch(*site, cover);
    EXPECT_EQ(g.status, 429);
    EXPECT_EQ(g.Header("Retry-After"), "7");
  }
  EXPECT_EQ(fetch(*site, cover).status, 200);
  EXPECT_EQ(fetch(*site, "/api/plays?limit=50&offset=0").status, 503);
  EXPECT_EQ(fetch(*site, "/api/plays?limit=50&offset=0").status, 200);
  Got g = fetch(*site, "/api/session");
  EXPECT_EQ(g.status, 429);
  EXPECT_FALSE(g.headers.contains("Retry-After"));
  EXPECT_EQ(fetch(*site, "/api/session").status, 200);

  // The log holds the status actually sent, refused requests included: three for the cover, two
  // for the list and two for the session, in the order they were made.
  std::vector<int> statuses;
  for (const auto& r : site->Requests()) statuses.push_back(r.status);
  EXPECT_THAT(statuses, ElementsAre(429, 429, 200, 503, 200, 429, 200));
}

TEST(FakeSite, TruncatedBodiesStopShort) {
  auto site = startSite(10);
  std::string path = "/files/firmware/100/r1/firmware.bin";
  // The probe for a play with firmware has to run before the rule is added, or it would use up the
  // single truncated answer.
  if (fetch(*site, path).status != 200) path = "/files/firmware/101/r1/firmware.bin";
  site->AddRule({.path = "/files/firmware/*", .times = 1, .truncateAfter = 1000});
  httplib::Client cli(site->Origin());
  std::string got;
  auto res = cli.Get(path.c_str(), [&](const char* d, size_t n) {
    got.append(d, n);
    return true;
  });
  // The connection ends after 1000 bytes, short of the announced body, so httplib reports an error
  // and not a short success. The receiver still got those bytes.
  EXPECT_FALSE(res) << "the exchange must fail";
  EXPECT_EQ(got.size(), 1000u);
  // The rule is spent by now, so the same path gives the full 98304 bytes again.
  EXPECT_EQ(fetch(*site, path).body.size(), static_cast<size_t>(kSmallFirmware));
}

TEST(FakeSite, SlowBodiesArriveCompleteButNoFasterThanTheRate) {
  auto site = startSite(10);
  // Just a lower limit on the time is tested, since a busy machine can make the transfer slower
  // but not faster than the rate.
  site->AddRule({.path = "/api/session", .bytesPerSecond = 200});
  auto start = std::chrono::steady_clock::now();
  Got g = fetch(*site, "/api/session");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(g.status, 200);
  EXPECT_EQ(Json::parse(g.body)["csrfToken"], site->CsrfToken());
  // The body is about 65 bytes: at 200 bytes/s it cannot take less than a quarter second.
  EXPECT_GE(took, std::chrono::milliseconds(250));
}

TEST(FakeSite, ShiftMovesLaterPagesOnce) {
  {
    auto site = startSite(120);
    site->Control(Json{{"shift", 1}}).value();
    // The two requests run in this order, and the shift takes effect after the first has been
    // answered. A new play then leads the list, so offset 50 points at what was index 49: id 149,
    // with the total now 121.
    Json p0 = page(*site, 0), p1 = page(*site, 50);
    EXPECT_EQ(p0["plays"][0]["id"], 100);
    EXPECT_EQ(p0["pagination"]["total"], 120);
    EXPECT_EQ(p1["pagination"]["total"], 121);
    EXPECT_EQ(p1["plays"][0]["id"], 149) << "the last play of page one comes again";
    EXPECT_EQ(page(*site, 0)["plays"][0]["id"], 220) << "the new play leads";
    // If the shift were applied again, this page would start with 148.
    EXPECT_EQ(page(*site, 50)["plays"][0]["id"], 149) << "a shift happens once";
  }
  {
    auto site = startSite(120);
    site->Control(Json{{"shift", -1}}).value();
    // This request is needed although its answer is dropped, since serving page one is what
    // triggers the shift. With one play fewer ahead of it, offset 50 then lands on 151.
    page(*site, 0);
    EXPECT_EQ(page(*site, 50)["plays"][0]["id"], 151) << "play 150 is skipped by paging";
    EXPECT_EQ(page(*site, 0)["pagination"]["total"], 119);
  }
}

TEST(FakeSite, RecordKnobsOffsiteWrongDigestOversizedOkFalse) {
  auto site = startSite(30);
  int64_t id = 0;
  for (const auto& r : site->Records()) {
    if (r["firmware"].is_object() && r["firmware"]["format"] == "esp-merged-0x0") {
      id = r["id"];
      break;
    }
  }
  ASSERT_NE(id, 0);
  // Taken before the knobs are set, as the reference for the true digest and size.
  Json plain = *site->Record(id);
  // One call sets several knobs together. value() throws if Control refuses them, so a mistake
  // here fails the test at this point.
  site->Control(Json{{"offsitePictures", Json::array({id})},
                     {"offsiteFirmware", true},
                     {"wrongDigest", Json::array({id})},
                     {"oversized", Json::array({id})},
                     {"oversizeBytes", 9 * 1024 * 1024}})
      .value();

  Json r = *site->Record(id);
  EXPECT_TRUE(r["image"].get<std::string>().starts_with(site->OffsiteOrigin() + "/"));
  EXPECT_TRUE(r["firmware"]["url"].get<std::string>().starts_with(site->OffsiteOrigin() + "/"));
  // The next id wasn't named in the picture knob, so its cover must stay on the main origin.
  EXPECT_TRUE(site->Record(id + 1).value()["image"].get<std::string>().starts_with(site->Origin() + "/"));
  EXPECT_NE(r["firmware"]["sha256"], plain["firmware"]["sha256"]);
  EXPECT_EQ(r["firmware"]["size"], plain["firmware"]["size"]);

  // An off-site URL still reaches this server, and the log shows under which host.
  Got big = fetch(*site, r["firmware"]["url"]);
  // The record still announces the normal size while the file is 9 MiB, so a client has to count
  // what it receives.
  EXPECT_EQ(big.body.size(), 9u * 1024 * 1024);
  // The leading bytes are the unchanged firmware and hash to the digest from before, which shows
  // that the wrong digest lies in the record and not in the file.
  EXPECT_EQ(sha256(big.body.substr(0, plain["firmware"]["size"].get<size_t>())), lower(plain["firmware"]["sha256"]));
  EXPECT_EQ(site->Requests().back().host, site->OffsiteOrigin().substr(7));

  site->Control(Json{{"okFalse", true}}).value();
  EXPECT_FALSE(page(*site, 0)["ok"].get<bool>());
}

TEST(FakeSite, BumpAndRemoveChangeTheCatalogue) {
  auto site = startSite(30);
  Json before = *site->Record(105);
  site->Control(Json{{"bump", Json::array({105})}, {"remove", Json::array({110})}}).value();
  Json after = *site->Record(105);
  EXPECT_EQ(after["revisionId"], 2);
  // A bump gives the cover a new URL but leaves the thumbnail and the gallery alone, so a client
  // may keep those.
  EXPECT_NE(after["image"], before["image"]);
  EXPECT_EQ(after["thumbnail"], before["thumbnail"]);
  EXPECT_EQ(after["images"], before["images"]);
  if (after["firmware"].is_object() && after["firmware"]["available"].get<bool>()) {
    EXPECT_NE(after["firmware"]["sha256"], before["firmware"]["sha256"]);
    EXPECT_EQ(fetch(*site, before["firmware"]["url"]).status, 200) << "the old revision's file is still there";
  }
  std::vector<int64_t> listed = listAll(*site);
  EXPECT_EQ(listed.size(), 29u);
  EXPECT_EQ(std::find(listed.begin(), listed.end(), 110), listed.end());
  // A removed play leaves the list, 30 becoming 29, but its record can still be read from the
  // object by id and its files still answer.
  EXPECT_EQ(fetch(*site, site->Record(110).value()["image"]).status, 200) << "files outlive the listing";
}

TEST(FakeSite, RequestLogCountsPathsAndSkipsControl) {
  auto site = startSite(10);
  const std::string cover = site->Record(100).value()["image"];
  const std::string path = cover.substr(site->Origin().size());
  fetch(*site, cover);
  fetch(*site, cover);
  fetch(*site, "/api/session");
  // Four requests are made and three are logged: those to /_control are left out, so steering the
  // site doesn't disturb the counts.
  fetch(*site, "/_control");
  EXPECT_EQ(site->Count(path), 2);
  EXPECT_EQ(site->Count("/api/session"), 1);
  EXPECT_EQ(site->CountMatching("/files/*"), 2);
  EXPECT_EQ(site->Requests().size(), 3u);

  // The log served over HTTP must agree with the object's own, both in counts per path and in
  // single entries.
  Json log = fetchJSON(*site, "/_control/log");
  EXPECT_EQ(log["counts"][path], 2);
  EXPECT_EQ(log["requests"].size(), 3u);
  EXPECT_EQ(log["requests"][0]["path"], path);
  EXPECT_EQ(log["requests"][0]["userAgent"], site->Requests()[0].userAgent);
  EXPECT_THAT(site->Requests()[0].userAgent, ::testing::StartsWith("cpp-httplib"));
  site->ClearLog();
  EXPECT_EQ(site->Count(path), 0);
  EXPECT_TRUE(site->Requests().empty());
}

TEST(FakeSite, ControlEndpointDrivesTheKnobs) {
  auto site = startSite(30);
  httplib::Client cli(site->Origin());
  auto post = [&](const Json& body) { return cli.Post("/_control", body.dump(), "application/json"); };

  // The inner braces make addRules an array with one rule object. The seed changes along with the
  // size, and both take effect at once without a restart.
  auto res = post(Json{{"plays", 60}, {"seed", 9}, {"addRules", {{{"path", "/api/session"}, {"status", 500}}}}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Json::parse(res->body)["plays"], 60);
  EXPECT_EQ(page(*site, 0)["pagination"]["total"], 60);
  EXPECT_EQ(fetch(*site, "/api/session").status, 500);

  // A bad request changes nothing.
  for (const Json& bad : {Json{{"plays", 10}, {"nosuchknob", 1}}, Json{{"plays", "many"}},
                          Json{{"rules", {{{"path", "/x"}, {"color", "red"}}}}}, Json::array()}) {
    res = post(bad);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << bad.dump();
    EXPECT_FALSE(Json::parse(res->body)["error"].get<std::string>().empty());
  }
  // The first bad request paired a valid plays value of 10 with an unknown knob. A total still at
  // 60 shows that the whole request is checked before any of it is applied.
  EXPECT_EQ(page(*site, 0)["pagination"]["total"], 60);

  // Reset goes back to the options the site was started with, so 30 plays and not 60, and drops
  // the rule that made the session answer 500.
  res = post(Json{{"reset", true}});
  ASSERT_TRUE(res);
  EXPECT_EQ(page(*site, 0)["pagination"]["total"], 30);
  EXPECT_EQ(fetch(*site, "/api/session").status, 200);
  EXPECT_TRUE(Json::parse(cli.Get("/_control")->body)["knobs"]["rules"].empty());
  // The two are the list and the session call made since the reset; the GET of /_control isn't
  // logged.
  EXPECT_EQ(site->Requests().size(), 2u) << "reset cleared the log";
}

TEST(FakeSite, SessionGivesACsrfToken) {
  auto site = startSite(1);
  Json s = fetchJSON(*site, "/api/session");
  EXPECT_TRUE(s["ok"].get<bool>());
  // Handing out the same token through both ways is what lets SiteUser take it from the object and
  // skip this call.
  EXPECT_EQ(s["csrfToken"], site->CsrfToken());
  EXPECT_FALSE(site->CsrfToken().empty());
}

TEST(FakeSite, GlobMatch) {
  // A star also matches slashes, and the pattern must cover the whole text: "/api/plays" doesn't
  // match "/api/plays/1". Two empty strings match.
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"*", "/anything/at/all", true},
      {"/files/*", "/files/plays/1/cover.png", true},
      {"/files/*", "/api/plays", false},
      {"/files/*/cover*.png", "/files/plays/1/cover-r1.png", true},
      {"/files/*/cover*.png", "/files/plays/1/cover-r1.jpg", false},
      {"/api/plays", "/api/plays/1", false},
      {"*.bin", "/files/firmware/1/r1/firmware.bin", true},
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(GlobMatch(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

// Over TLS the site is reached only by a client that trusts the certificate
// it hands out, under both of its host names, and every URL it gives is
// an https:// one.
TEST(FakeSite, TlsAnswersClientsThatTrustItsCertificate) {
  // startSite has no parameter for TLS, so the site is started directly. site is then the result
  // around the pointer, which is why it is read as (*site)->.
  SiteOptions o;
  o.plays = 5;
  o.tls = true;
  auto site = Site::Start(o);
  ASSERT_TRUE(site) << site.error().message();
  ASSERT_TRUE((*site)->Origin().starts_with("https://127.0.0.1:"));
  ASSERT_TRUE((*site)->CertificatePEM().starts_with("-----BEGIN CERTIFICATE-----"));
  support::TempDir dir;
  // The client takes its trust from a file, so the certificate is written to a directory that
  // lives until the test ends.
  const std::string trust = dir.Write("site.pem", (*site)->CertificatePEM());

  base::HttpClient trusting(base::HttpClient::Options{.trustFile = trust});
  // Both origins must work with the one trusted certificate, so it has to be valid for both host
  // names.
  for (const auto& origin : {(*site)->Origin(), (*site)->OffsiteOrigin()}) {
    auto got = trusting.Do(base::Context::Background(), {.url = origin + "/api/plays?limit=50&offset=0"}, 1 << 20);
    ASSERT_TRUE(got) << origin << ": " << got.error().message();
    EXPECT_EQ(got->status, 200);
    const Json plays = Json::parse(got->body)["plays"];
    ASSERT_EQ(plays.size(), 5u);
    for (const auto& record : plays) {
      EXPECT_TRUE(record["image"].get<std::string>().starts_with("https://")) << record["image"];
    }
  }
  base::HttpClient system;
  auto refused = system.Do(base::Context::Background(), {.url = (*site)->Origin() + "/api/plays"}, 1 << 20);
  ASSERT_FALSE(refused);
  // Asking for the word in the message makes sure the refusal is about the certificate and not,
  // say, a failed connection.
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("certificate"));
}

TEST(FakeSite, ProgramPrintsItsOriginAndStopsOnSigterm) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  // Built before the fork, so that the child has nothing to do but a few system calls and can't
  // hang on a lock another thread held at that moment.
  const std::string program = BuildPath(FAKE_SITE_PROGRAM);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    // The list needs a typed null pointer at its end: a bare nullptr or NULL isn't certain to be
    // passed as a char* through variadic arguments.
    execl(program.c_str(), program.c_str(), "-plays", "5", "-seed", "3", static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit leaves without running the test program's exit handlers
    // or flushing its copied buffers.
    _exit(127);
  }
  // The parent must close its writing end, or fgets would wait for ever on a child that died
  // without printing: end of file comes when the last writer is gone.
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  std::cmatch m;
  // The whole line has to match, newline included, and the group captures the origin. m refers to
  // characters in line, so the buffer must stay as it is while m is used.
  ASSERT_TRUE(std::regex_match(line, m, std::regex("fake community site (http://127\\.0\\.0\\.1:[0-9]+)\n"))) << line;
  httplib::Client cli(m[1].str());
  auto res = cli.Get("/api/plays?limit=50&offset=0");
  ASSERT_TRUE(res);
  EXPECT_EQ(Json::parse(res->body)["pagination"]["total"], 5);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  fclose(f);
  // The program has to catch the signal and exit with 0. If SIGTERM simply killed it, WIFEXITED
  // would be false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A browser-like client of the fake site's account side: it keeps the
// session cookie and sends the token with every call that changes something.
class SiteUser {
 public:
  // Keeps a reference to the site, which therefore has to outlive the user. Each user has its own
  // cookie, so two of them act as two browsers.
  explicit SiteUser(const Site& site) : site_(site), cli_(site.Origin()) {}
  // Returns the status and the parsed body, or 0 and null when the exchange failed.
  std::pair<int, Json> call(const std::string& method, const std::string& path, const Json& body = Json::object()) {
    // The token is read afresh for each call, so a user carries on working after the site has
    // changed it.
    httplib::Headers h{{"X-CSRF-Token", site_.CsrfToken()}, {"Origin", site_.Origin()}};
    if (!cookie_.empty()) h.emplace("Cookie", cookie_);
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = h;
    if (method != "GET") {
      req.body = body.dump();
      req.set_header("Content-Type", "application/json");
    }
    auto res = cli_.send(req);
    if (!res) return {0, nullptr};
    // Keeps the part before the first semicolon: "sid=abc; Path=/" is stored as "sid=abc". A
    // cookie sent with an empty value, "sid=", ends the session, and clearing it stops the header
    // from being sent.
    std::string set = res->get_header_value("Set-Cookie");
    if (!set.empty()) cookie_ = set.substr(0, set.find(';'));
    if (cookie_.ends_with("=")) cookie_.clear();
    return {res->status, Json::parse(res->body, nullptr, false)};
  }
  // Asks for a code and signs in with it; the sign-in answer.
  Json signIn(const std::string& email) {
    EXPECT_EQ(
        call("POST", "/api/auth/code-login/verification-code/request", {{"email", email}, {"channel", "email"}}).first,
        200);
    // Code reads from the site what a person would find in the mail, so the request above must
    // come first. Signing in twice with one address in a row also needs the codeCooldown knob at
    // 0.
    auto [status, body] = call(
        "POST", "/api/auth/code-login",
        {{"email", email}, {"channel", "email"}, {"verification_code", site_.Code(email)}, {"terms_accepted", true}});
    EXPECT_EQ(status, 200) << body.dump();
    return body;
  }

 private:
  const Site& site_;
  httplib::Client cli_;
  std::string cookie_;
};

TEST(FakeSiteAccount, CodesSignInAndTheToken) {
  auto site = startSite(3);
  SiteUser u(*site);
  const Json email = {{"email", "a@example.org"}, {"channel", "email"}};
  EXPECT_EQ(u.call("GET", "/api/me").first, 401);
  EXPECT_EQ(
      u.call("POST", "/api/auth/code-login/verification-code/request", {{"email", "nope"}, {"channel", "email"}}).first,
      400);
  EXPECT_EQ(u.call("POST", "/api/auth/code-login/verification-code/request", email).first, 200);
  EXPECT_EQ(u.call("POST", "/api/auth/code-login/verification-code/request", email).first, 429) << "cooldown";
  const std::string code = site->Code("a@example.org");
  ASSERT_EQ(code.size(), 6u);
  Json wrong = email;
  // Picks a code that surely differs from the real one, even if that happens to be 000000.
  wrong["verification_code"] = code == "000000" ? "000001" : "000000";
  wrong["terms_accepted"] = true;
  EXPECT_EQ(u.call("POST", "/api/auth/code-login", wrong).first, 400);
  Json right = wrong;
  right["verification_code"] = code;
  right["terms_accepted"] = false;
  // Neither the wrong code nor the missing consent uses up the real code: the sign-in below
  // succeeds with it, and just the next try is refused.
  EXPECT_EQ(u.call("POST", "/api/auth/code-login", right).first, 400) << "terms not accepted";
  right["terms_accepted"] = true;
  auto [status, in] = u.call("POST", "/api/auth/code-login", right);
  ASSERT_EQ(status, 200) << in.dump();
  EXPECT_TRUE(in["created"].get<bool>());
  EXPECT_EQ(u.call("POST", "/api/auth/code-login", right).first, 400) << "a code is used once";
  EXPECT_EQ(u.call("GET", "/api/me").second["user"]["email"], "a@example.org");

  // The token knob: a call with the token held before is refused as stale.
  httplib::Client raw(site->Origin());
  const std::string old = site->CsrfToken();
  ASSERT_TRUE(site->Control({{"staleToken", true}}));
  EXPECT_NE(site->CsrfToken(), old);
  // A plain client is needed because SiteUser would send the new token. The CSRF text in the body
  // shows that the token is what was refused, although this client has no session either.
  auto refused = raw.Post("/api/auth/logout", httplib::Headers{{"X-CSRF-Token", old}}, "{}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_THAT(refused->body, testing::HasSubstr("CSRF"));

  // Signing in again finds the same account; signing out ends the session.
  SiteUser again(*site);
  // This address asked for a code a moment ago, so without this the next request would get 429.
  ASSERT_TRUE(site->Control({{"codeCooldown", 0}}));
  EXPECT_FALSE(again.signIn("a@example.org")["created"].get<bool>());
  EXPECT_EQ(again.call("POST", "/api/auth/logout").first, 200);
  EXPECT_EQ(again.call("GET", "/api/me").first, 401);
}

TEST(FakeSiteAccount, CommentsLikesAndNotifications) {
  auto site = startSite(3);
  ASSERT_TRUE(site->Control({{"codeCooldown", 0}}));
  const Json play = site->Records().front();
  const std::string slug = play["slug"], kind = play["source"];
  const std::string comments = "/api/plays/" + slug + "/comments";
  SiteUser a(*site), b(*site);
  a.signIn("a@example.org");
  b.signIn("b@example.org");

  struct Case {
    const char* name;
    Json body;
    int status;
  } cases[] = {
      {"review without rating", {{"body", "good"}, {"kind", "review"}}, 400},
      {"rating out of range", {{"body", "good"}, {"kind", "review"}, {"rating", 6}}, 400},
      {"empty text", {{"body", "   "}, {"kind", "suggestion"}}, 400},
      {"too long", {{"body", std::string(2001, 'x')}, {"kind", "suggestion"}}, 400},
      {"unknown parent", {{"body", "hi"}, {"kind", "suggestion"}, {"parentCommentId", 999}}, 400},
  };
  // None of the refused comments may leave anything behind; the list below is expected to hold one
  // comment.
  for (const auto& c : cases) EXPECT_EQ(a.call("POST", comments, c.body).first, c.status) << c.name;

  auto [st, posted] = a.call("POST", comments, {{"body", " great "}, {"kind", "review"}, {"rating", 4}});
  ASSERT_EQ(st, 200) << posted.dump();
  const int64_t id = posted["comment"]["id"];
  // Spaces around the text are removed before it is stored, which is also why the text of three
  // spaces counted as empty.
  EXPECT_EQ(posted["comment"]["body"], "great");
  EXPECT_EQ(b.call("POST", comments, {{"body", "thanks"}, {"kind", "suggestion"}, {"parentCommentId", id}}).first, 200);
  EXPECT_EQ(b.call("PUT", comments + "/" + std::to_string(id) + "/like").second["likes"], 1);
  EXPECT_EQ(b.call("DELETE", comments + "/" + std::to_string(id)).first, 403) << "not b's comment";

  Json list = a.call("GET", comments).second;
  // The reply hangs under its parent and doesn't count as a comment of its own in the list.
  ASSERT_EQ(list["comments"].size(), 1u);
  EXPECT_EQ(list["comments"][0]["replies"].size(), 1u);
  // b's reply has no rating and must not pull the average down: one review with 4 gives 4.0.
  EXPECT_EQ(list["summary"]["averageRating"], 4.0);
  EXPECT_TRUE(list["comments"][0]["canDelete"].get<bool>());

  // The reply told a; reading it clears the count.
  Json unread = a.call("GET", "/api/me/notifications?status=unread").second;
  // b also liked the comment, but the count of 2 shows that a like sends no notification.
  EXPECT_EQ(unread["unreadCount"], 2) << "the welcome and the reply: " << unread.dump();
  EXPECT_EQ(a.call("PATCH", "/api/me/notifications/read-all").first, 200);
  EXPECT_EQ(a.call("GET", "/api/me/notifications?status=unread").second["unreadCount"], 0);

  // Likes and saves land in the user's lists.
  const std::string heart = "/api/engagement/" + kind + "/" + slug + "/heart";
  const int64_t hearts = play["hearts"];
  // The count starts from what the record says and rises by one for this user. PUT sets a state,
  // so repeating it changes nothing.
  EXPECT_EQ(a.call("PUT", heart).second["hearts"], hearts + 1);
  EXPECT_EQ(a.call("PUT", heart).second["hearts"], hearts + 1) << "liking twice counts once";
  // Following goes by the play's id whereas the heart goes by source and slug, yet both lists give
  // the play back with its slug.
  EXPECT_EQ(a.call("PUT", "/api/me/follows/play/" + std::to_string(play["id"].get<int64_t>())).second["saved"], true);
  EXPECT_EQ(a.call("GET", "/api/me/likes").second["items"][0]["slug"], slug);
  EXPECT_EQ(a.call("GET", "/api/me/follows?kind=play").second["items"][0]["slug"], slug);
  EXPECT_EQ(b.call("GET", "/api/me/likes").second["items"].size(), 0u);

  // Moderated comments wait, seen only by their author.
  ASSERT_TRUE(site->Control({{"moderate", true}}));
  EXPECT_EQ(b.call("POST", comments, {{"body", "later"}, {"kind", "suggestion"}}).second["comment"]["status"],
            "pending");
  // a sees the one approved comment; b sees that and the pending one as well.
  EXPECT_EQ(a.call("GET", comments).second["comments"].size(), 1u);
  EXPECT_EQ(b.call("GET", comments).second["comments"].size(), 2u);
}

TEST(FakeSiteAccount, SubmissionsKnob) {
  auto site = startSite(3);
  SiteUser u(*site);
  EXPECT_EQ(u.call("GET", "/api/me/submissions").first, 401);
  u.signIn("a@example.org");
  EXPECT_EQ(u.call("GET", "/api/me/submissions").second["submissions"], Json::array());

  // The second entry has no title and is still accepted, and the list must come back exactly as it
  // was given.
  const Json mine =
      Json::array({{{"slug", "my-clock"}, {"title", {{"zh", "时钟"}, {"en", "Clock"}}}, {"status", "pending"}},
                   {{"slug", "my-game"}, {"status", "rejected"}}});
  ASSERT_TRUE(site->Control({{"submissions", mine}}));
  EXPECT_EQ(u.call("GET", "/api/me/submissions").second["submissions"], mine);
  // A bad list changes nothing; a reset clears it.
  EXPECT_FALSE(site->Control({{"submissions", Json::array({{{"slug", "x"}}})}}));
  EXPECT_FALSE(site->Control({{"submissions", "none"}}));
  // Both bad values were refused, one an entry with nothing but a slug and the other a string in
  // place of a list, and the earlier list is still there.
  EXPECT_EQ(u.call("GET", "/api/me/submissions").second["submissions"], mine);
  ASSERT_TRUE(site->Control({{"reset", true}}));
  // A new user signs in from the start after the reset. That works although the address asked for
  // a code just before, so the reset forgets the cooldown too.
  SiteUser fresh(*site);
  fresh.signIn("a@example.org");
  EXPECT_EQ(fresh.call("GET", "/api/me/submissions").second["submissions"], Json::array());
}

}  // namespace
}  // namespace fakes
