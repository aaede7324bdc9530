/*
 * Pins down the JSON text format, the Time text format and the typed reading of records. Encoding
 * tests compare exact strings, so escaping, key order and spacing are all part of the contract.
 * Reading tests go from text through ParseJSON to DecodeJSON, which calls the from_json hooks
 * defined here; those pass each key and its field to a JsonReader. Failures are checked by a
 * fragment of their message.
 */
#include "base/json.h"

#include <map>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(JSON, EncodeEscapesMarkupCharactersAndKeepsOrder) {
  Json j;
  j["z"] = "<a href=\"x\">&</a>";
  // The three bytes are U+2028 in UTF-8, a line separator that the encoder must write as an
  // escape.
  j["a"] = std::string("line\xE2\x80\xA8sep");
  j["n"] = 3;
  EXPECT_EQ(EncodeJSON(j), R"({"z":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","a":"line\u2028sep","n":3})");
}

TEST(JSON, EncodeIndentsOnDemandWithoutTrailingNewline) {
  Json j = {{"libraryDir", "/x"}, {"list", Json::array({1})}};
  EXPECT_EQ(EncodeJSON(j, 2), "{\n  \"libraryDir\": \"/x\",\n  \"list\": [\n    1\n  ]\n}");
}

TEST(JSON, InvalidUTF8IsReplacedNotFatal) {
  // The literal is split because a hex escape takes as many hex digits as follow, and 'b' is one.
  Json j = std::string(
      "a\xFF"
      "b");
  // The bad byte becomes U+FFFD, whose UTF-8 form is EF BF BD, and its neighbours stay.
  EXPECT_EQ(EncodeJSON(j),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(JSON, IndentKeepsTokensVerbatim) {
  const std::string raw = R"({"b" :1.50,"a":[ ],"s":"\u00e9<x>","o":{"k":[1,{}]},"n":null})";
  // The second argument prefixes each line after the first, and the third is added per level:
  // members of the outer object get 2 + 2 = 4 spaces, its closing brace 2. Number text such as
  // 1.50 is not reformatted, but markup characters in strings are still escaped.
  auto out = IndentJSON(raw, "  ", "  ");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            "{\n    \"b\": 1.50,\n    \"a\": [],\n    \"s\": \"\\u00e9\\u003cx\\u003e\",\n    \"o\": {\n"
            "      \"k\": [\n        1,\n        {}\n      ]\n    },\n    \"n\": null\n  }");
  EXPECT_EQ(*IndentJSON("\"a\\\"b\"", "", "  "), "\"a\\\"b\"");
  EXPECT_FALSE(IndentJSON("{\"a\":}", "", "  "));
}

TEST(JSON, ParseRejectsGarbage) {
  EXPECT_TRUE(ParseJSON(R"({"a":1})").has_value());
  EXPECT_FALSE(ParseJSON(R"({"a":1} x)").has_value());
  EXPECT_FALSE(ParseJSON("").has_value());
}

TEST(Time, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.RFC3339(), "0001-01-01T00:00:00Z");
  auto parsed = Time::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsZero());
  Json j = zero;
  EXPECT_EQ(j, "0001-01-01T00:00:00Z");
}

TEST(Time, FormatsAndParses) {
  // Trailing zeros of the fraction are dropped on output, so .120000000 becomes .12, and a written
  // offset is kept. The 1969 case covers a fraction before the Unix epoch.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"2026-12-16T08:15:00.120000000Z", "2026-12-16T08:15:00.12Z"},
      {"2026-12-16T08:15:00.123456789Z", "2026-12-16T08:15:00.123456789Z"},
      {"2026-12-16T16:15:00+08:00", "2026-12-16T16:15:00+08:00"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->RFC3339(), c.out);
  }
  // 16:15 at +08:00 is 08:15 UTC, so both texts name one instant although they print differently.
  auto a = Time::ParseRFC3339("2026-12-16T16:15:00+08:00");
  auto b = Time::ParseRFC3339("2026-12-16T08:15:00Z");
  EXPECT_EQ(*a, *b) << "offsets compare as instants";
  EXPECT_EQ(a->UTC().RFC3339(), "2026-12-16T08:15:00Z");
}

TEST(Time, RejectsMalformed) {
  // Covers calendar checks as well as syntax: 2025 is not a leap year, hour 24 is out of range,
  // and the zone is required.
  for (const char* bad : {"", "2026-12-16", "2026-02-30T00:00:00Z", "2025-02-29T00:00:00Z", "2026-12-16T24:00:00Z",
                          "2026-12-16T08:15:00", "2026-12-16T08:15:00.Z", "2026-12-16T08:15:00Zx"}) {
    EXPECT_FALSE(Time::ParseRFC3339(bad)) << bad;
  }
}

TEST(Time, NowRoundTripsThroughText) {
  Time now = Time::Now();
  auto back = Time::ParseRFC3339(now.RFC3339());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, now);
  // Sub gives receiver minus argument, so subtracting a later time is negative.
  EXPECT_EQ(now.Sub(now.Add(std::chrono::milliseconds(1500))), std::chrono::milliseconds(-1500));
}

struct Inner {
  std::string Name;
};
void from_json(const Json& j, Inner& v) { JsonReader{j}("name", v.Name); }

struct Record {
  std::string Text;
  int64_t Big = 0;
  int Small = 0;
  double Real = 0;
  bool Flag = false;
  std::optional<bool> Maybe;
  std::vector<std::string> List;
  std::map<std::string, std::string> Map;
  Inner Nested;
};
// A single reader serves all fields; keys absent from the document leave the defaults of Record in
// place.
void from_json(const Json& j, Record& v) {
  JsonReader r(j);
  r("text", v.Text);
  r("big", v.Big);
  r("small", v.Small);
  r("real", v.Real);
  r("flag", v.Flag);
  r("maybe", v.Maybe);
  r("list", v.List);
  r("map", v.Map);
  r("nested", v.Nested);
}

TEST(JsonReader, OneKeyRuleAndTypedFields) {
  auto all = DecodeJSON<Record>(
      *ParseJSON(R"({"TEXT":"a","text":"b","big":9007199254740993,"small":-5,"real":2.5,"flag":true,"maybe":false,)"
                 R"("list":["x",null,"y"],"map":{"k":"v"},"nested":{"Name":"n"},"unknown":[1]})"));
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->Text, "b") << "the last key that matches ignoring case wins";
  // This is 2^53 + 1, which a double cannot hold, so it shows that integers do not pass through
  // floating point.
  EXPECT_EQ(all->Big, 9007199254740993);
  EXPECT_EQ(all->Small, -5);
  EXPECT_EQ(all->Real, 2.5);
  EXPECT_EQ(DecodeJSON<Record>(*ParseJSON(R"({"real":7})"))->Real, 7.0) << "an integer is a number too";
  EXPECT_TRUE(all->Flag);
  EXPECT_EQ(all->Maybe, std::optional<bool>(false));
  // The null element becomes an empty string and keeps its position.
  EXPECT_EQ(all->List, (std::vector<std::string>{"x", "", "y"}));
  EXPECT_EQ(all->Map, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(all->Nested.Name, "n");

  auto empty = DecodeJSON<Record>(*ParseJSON(R"({"text":null,"maybe":null})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Text, "");
  EXPECT_FALSE(empty->Maybe.has_value()) << "null is absence";

  // The `key` text is looked for inside the error message. 18446744073709551615 is 2^64 - 1, too
  // big for int64_t, and 4294967296 is 2^32, too big for int. The nested case reports the inner
  // key.
  struct Bad {
    const char* doc;
    const char* key;
  } bad[] = {
      {R"({"text":1})", "\"text\": expected string"},
      {R"({"big":1.5})", "\"big\": expected integer"},
      {R"({"big":18446744073709551615})", "\"big\": expected 64-bit integer"},
      {R"({"small":4294967296})", "\"small\": expected 32-bit integer"},
      {R"({"real":"1"})", "\"real\": expected number"},
      {R"({"flag":"true"})", "\"flag\": expected boolean"},
      {R"({"list":"x"})", "\"list\": expected array"},
      {R"({"map":[]})", "\"map\": expected object"},
      {R"({"nested":{"name":2}})", "\"name\": expected string"},
      {R"([1])", "expected object"},
  };
  for (const auto& c : bad) {
    auto got = DecodeJSON<Record>(*ParseJSON(c.doc));
    ASSERT_FALSE(got) << c.doc;
    EXPECT_NE(got.error().message().find(c.key), std::string::npos) << got.error().message();
  }
}

}  // namespace
}  // namespace base
