// Decoding catalogue answers and play records, each record keeping its bytes.

#include <gtest/gtest.h>

#include "base/json.h"
#include "syncer/internal.h"

namespace syncer::detail {
namespace {

// The body mixes odd spacing, escapes, brackets inside strings and an unknown member, so a record
// that was serialised again or cut at the wrong bracket would differ from its source text.
TEST(DecodeTest, RawKeepsTheExactBytes) {
  const std::string first =
      "{ \"id\" :7,\"slug\":\"caf\\u00e9-game\" ,\n\t\"title\":{\"zh\":\"\\u6e38\\u620f\",\"en\":\"A \\\"quoted\\\" "
      "]}\"},"
      "\"unknownKey\": {\"nested\": [1, {\"x\": \"}\"}], \"n\": 1.5e3},"
      "\"firmware\":{\"available\":true,\"size\":1024,\"sha256\":\"AB\",\"url\":\"/fw/7.bin\",\"format\":\"\"}}";
  const std::string second = "{\"id\":8,\"slug\":\"b\",\"authorProfile\":null,\"firmware\":null,\"updatedAt\":null}";
  const std::string third =
      "{\"id\":9,\"emoji\":\"\\ud83d\\ude00\",\"tags\":[\"x\"],\"categoryKey\":\"\",\"category\":\"games\"}";
  // The plays key is spelled with an escape and stray bytes follow the object, so this passes only
  // if keys are compared decoded and parsing stops at the end of the first value.
  const std::string body = "  {\"ok\" : true, \"pl\\u0061ys\" :\r\n [ " + first + " ,\n  " + second + "," + third +
                           "\n ], \"pagination\":{\"total\":3,\"hasMore\":false},\"taxonomyVersion\":\"t2\","
                           "\"bootstrap\":null, \"extra\": [[[]]]}  trailing bytes are ignored";
  auto r = decodeListResponse(body);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Plays.size(), 3u);
  EXPECT_EQ(r->Plays[0].raw, first);
  EXPECT_EQ(r->Plays[1].raw, second);
  EXPECT_EQ(r->Plays[2].raw, third);

  const auto& p = r->Plays[0];
  EXPECT_EQ(p.ID, 7);
  EXPECT_EQ(p.Slug, "café-game");
  EXPECT_EQ(p.Title.Zh, "游戏");
  EXPECT_EQ(p.Title.En, "A \"quoted\" ]}");
  ASSERT_TRUE(p.Firmware);
  EXPECT_EQ(p.Firmware->Size, 1024);
  // The format in the first record is empty, which offered() accepts just like the install format.
  EXPECT_TRUE(p.offered());
  // Missing keys read as empty, null objects as absent.
  EXPECT_FALSE(r->Plays[1].AuthorProfile);
  EXPECT_FALSE(r->Plays[1].Firmware);
  EXPECT_FALSE(r->Plays[1].UpdatedAt);
  EXPECT_FALSE(r->Plays[1].offered());
  EXPECT_TRUE(r->Plays[1].Tags.empty());
  EXPECT_EQ(r->Plays[1].RevisionID, 0);
  // Here categoryKey is present but empty, so category() falls back to the other member.
  EXPECT_EQ(r->Plays[2].category(), "games");
  EXPECT_TRUE(r->OK);
  EXPECT_EQ(r->Pagination.Total, 3);
  EXPECT_EQ(r->TaxonomyVersion, "t2");
  EXPECT_FALSE(r->Bootstrap);

  // The raw bytes are themselves the record.
  auto again = base::ParseJSON(r->Plays[0].raw);
  ASSERT_TRUE(again);
  // This brace sits inside a string; had the scan counted it as structure, the record would have
  // ended early.
  EXPECT_EQ((*again)["unknownKey"]["nested"][1]["x"], "}");
}

TEST(DecodeTest, LastPlaysKeyWinsAndBadInputFails) {
  // With a duplicate key the scanner keeps the elements of the last array, so id 1 is dropped and
  // ids 2 and 3 remain.
  auto r = decodeListResponse(R"({"plays":[{"id":1}],"ok":true,"plays":[{"id":2},{"id":3}]})");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Plays.size(), 2u);
  EXPECT_EQ(r->Plays[0].raw, R"({"id":2})");

  auto nulls = decodeListResponse(R"({"ok":true,"plays":null})");
  ASSERT_TRUE(nulls);
  EXPECT_TRUE(nulls->Plays.empty());

  // The first three bodies and the last, with its raw control byte, are not valid JSON. The others
  // parse but hold a wrong type, such as a string or fractional id, or an array at the top.
  for (std::string bad : {"", "{", R"({"ok":true,"plays":[{"id":1},]})", R"({"ok":true,"plays":[{"id":"1"}]})",
                          R"({"ok":true,"plays":{"id":1}})", R"({"ok":"yes"})", R"({"plays":[{"id":1.5}]})",
                          R"({"plays":[{"title":"x"}]})", "[1,2]", "{\"ok\":true,\"plays\":[\"\x01\"]}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeListResponse(bad));
  }
}

TEST(DecodeTest, ScannerReadsEveryEscapeAndRefusesOthers) {
  // Escapes in keys, in values and inside records; the key below reads "plays".
  const std::string record = R"({"s":"\/\b\f\n\r\t\\\"\u00e9\ud83d\ude00"})";
  // The first value holds an escaped quote and then a bracket; neither may end the string or count
  // as structure.
  const std::string text = R"({"a\tb":"\"]", "\u0070lays":[)" + record + "]} tail";
  auto spans = scanPlays(text);
  ASSERT_TRUE(spans);
  ASSERT_EQ(spans->Plays.size(), 1u);
  EXPECT_EQ(spans->Plays[0], record);
  EXPECT_EQ(text.substr(spans->End), " tail");
  for (std::string bad : {R"({"a":"\x"})", R"({"a":"\u12"})", R"({"a":"\)", "{\"a\":\"\t\"}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(scanPlays(bad));
  }
}

TEST(DecodeTest, FirmwareOffered) {
  struct Case {
    const char* name;
    std::optional<RemoteFirmware> fw;
    bool want;
  };
  RemoteFirmware good{true, 10, "ab", "/fw.bin", ""};
  // Changes a copy, so each case differs from the good image in one field and one condition of
  // offered() decides it.
  auto with = [&](auto change) {
    RemoteFirmware f = good;
    change(f);
    return f;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", good, true},
           {"merged format", with([](auto& f) { f.Format = "esp-merged-0x0"; }), true},
           {"absent", std::nullopt, false},
           {"unavailable", with([](auto& f) { f.Available = false; }), false},
           {"no url", with([](auto& f) { f.URL.clear(); }), false},
           {"other format", with([](auto& f) { f.Format = "esp-app-0x10000"; }), false},
       }) {
    SCOPED_TRACE(c.name);
    RemotePlay p;
    p.Firmware = c.fw;
    EXPECT_EQ(p.offered(), c.want);
  }
  RemotePlay p;
  p.Category = "media";
  EXPECT_EQ(p.category(), "media");
  p.CategoryKey = "games";
  EXPECT_EQ(p.category(), "games");
}

}  // namespace
}  // namespace syncer::detail
