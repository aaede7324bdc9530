/*
 * Checks that one member list drives both directions of JSON conversion. The lists feed the
 * to_json and from_json hooks, which the tests reach through Json(value) and DecodeJSON. Outer
 * mixes plain and omit-when-zero members and nests Inner in an array, so each record needs its own
 * pair of hooks.
 */
#include "base/json_members.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct Inner {
  std::string Name;
  bool operator==(const Inner&) const = default;
};

// Field order matters here: the tests build values positionally, so {3, "x"} means ID 3 and Note
// "x".
struct Outer {
  int64_t ID = 0;
  std::string Note;   // left out while empty
  bool Flag = false;  // left out while false
  std::vector<Inner> Items;
  Time When;
  bool operator==(const Outer&) const = default;
};

constexpr auto kInnerMembers = std::tuple{Member("name", &Inner::Name)};
constexpr auto kOuterMembers =
    std::tuple{Member("id", &Outer::ID), MemberUnlessZero("note", &Outer::Note), MemberUnlessZero("flag", &Outer::Flag),
               Member("items", &Outer::Items), Member("when", &Outer::When)};

void to_json(Json& j, const Inner& v) { WriteMembers(j, v, kInnerMembers); }
void from_json(const Json& j, Inner& v) { ReadMembers(j, v, kInnerMembers); }
void to_json(Json& j, const Outer& v) { WriteMembers(j, v, kOuterMembers); }
void from_json(const Json& j, Outer& v) { ReadMembers(j, v, kOuterMembers); }

TEST(JsonMembers, WritesInListOrderAndLeavesOutZeroMembers) {
  Outer bare;
  // The zero id, the empty items and the zero time are still written, because Member has no omit
  // rule; note and flag go through MemberUnlessZero and vanish.
  EXPECT_EQ(EncodeJSON(Json(bare)), R"({"id":0,"items":[],"when":"0001-01-01T00:00:00Z"})");
  Outer full{7, "n", true, {{"a"}}, Time::FromUnix(1700000000)};
  EXPECT_EQ(EncodeJSON(Json(full)),
            R"({"id":7,"note":"n","flag":true,"items":[{"name":"a"}],"when":"2023-11-14T22:13:20Z"})");
  auto back = DecodeJSON<Outer>(Json(full));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, full);
}

TEST(JsonMembers, ReadsWithTheOneKeyRule) {
  struct Case {
    const char* json;
    Outer want;
  } cases[] = {
      {R"({"ID": 3, "NOTE": "x", "unknown": [1]})", {3, "x"}},
      {R"({"note": "first", "Note": "second"})", {0, "second"}},  // the last matching key wins
      {R"({"id": null, "items": [{"name": "a"}, null]})", {0, "", false, {{"a"}, {}}}},
      {"null", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // A null member keeps its zero value, and a null array element still takes a slot as a default
    // Inner.
    auto got = DecodeJSON<Outer>(*ParseJSON(c.json));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // Reading starts from a fresh record, whatever the target held.
  Outer reused{9, "old", true};
  // Called directly, since DecodeJSON returns a new record and could not show that Note and Flag
  // are cleared.
  from_json(*ParseJSON(R"({"id": 1})"), reused);
  EXPECT_EQ(reused, (Outer{1}));

  for (const char* bad : {R"({"id": "1"})", R"({"items": [{"name": 5}]})", R"({"when": "soon"})", "[]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeJSON<Outer>(*ParseJSON(bad)));
  }
  auto named = DecodeJSON<Outer>(*ParseJSON(R"({"flag": 1})"));
  ASSERT_FALSE(named);
  EXPECT_NE(named.error().message().find("\"flag\": expected boolean"), std::string::npos) << named.error().message();
}

}  // namespace
}  // namespace base
