// The card records on disk: one index file and a folder of pictures per SN
// under the state folder, merged saves, the eight-card limit, and the SN
// rule before any SN becomes a path.

#include <fmt/format.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/codes.h"
#include "base/fs.h"
#include "cards/cards.h"
#include "support/file_modes.h"
#include "support/temp_dir.h"

namespace cards {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;

// The same SN in both letter cases: tests save under the lower-case form and look for the folder
// and index key in the upper-case one.
constexpr std::string_view kSN = "5c0ffee12345";
constexpr std::string_view kSNUpper = "5C0FFEE12345";

// Only the permission bits are kept. If stat fails, the zeroed struct gives mode 0, which matches
// none of the expected modes.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

Record texts(std::optional<std::string> name, std::optional<std::string> title, std::optional<std::string> intro) {
  Record r;
  r.Name = std::move(name);
  r.Title = std::move(title);
  r.Intro = std::move(intro);
  return r;
}

// Gives each test its own state folder and a clock that moves only when the test changes it, so
// stamps can be predicted exactly.
class RecordsTest : public testing::Test {
 protected:
  std::string cards() const { return state_ / "solvenar"; }
  std::string folder(std::string_view sn) const { return cards() + "/" + std::string(sn); }

  // Returns an empty Kept after a failed expectation, so the test goes on to its other checks
  // instead of dereferencing nothing.
  Kept mustLoad(std::string_view sn) {
    auto got = records_.Load(sn);
    EXPECT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got && *got) << "no record for " << sn;
    return got && *got ? **got : Kept{};
  }
  void mustSave(const Record& r, std::string_view sn, std::string_view avatar = {}, std::string_view fullscreen = {}) {
    auto saved = records_.Save(r, sn, avatar, fullscreen);
    EXPECT_TRUE(saved) << saved.error().message();
  }

  support::TempDir state_{"cards-test"};
  int64_t clock_ = 1'700'000'000'000;
  // Declared last because its initialiser reads state_. The lambda reads clock_ at each save, so a
  // test can change the time between saves.
  Records records_{state_.Path(), [this] { return clock_; }};
};

TEST_F(RecordsTest, SNCaseFoldsToOneRecordInAnUpperCaseFolder) {
  mustSave(texts("Ada", "Engineer", "Hello"), kSN, "PNG-bytes", "JPEG-bytes");

  Kept got = mustLoad(kSNUpper);
  EXPECT_EQ(got.Record.Name, "Ada");
  EXPECT_EQ(got.Record.Title, "Engineer");
  EXPECT_EQ(got.Record.Intro, "Hello");
  EXPECT_EQ(got.Record.PlimAvatar, "") << "the user's own avatar is in use";
  // No earlier stamp is in the way, so the clock reading is used unchanged.
  EXPECT_EQ(got.Record.UpdatedAt, clock_);
  EXPECT_EQ(got.Avatar, "PNG-bytes");
  EXPECT_EQ(got.Fullscreen, "JPEG-bytes");
  EXPECT_EQ(mustLoad("5c0fFEE12345").Record, got.Record);

  // The match is exact: a second folder in lower case or a leftover temporary file would fail it.
  EXPECT_THAT(base::ListDir(cards()).value_or(std::vector<std::string>{}), ElementsAre(kSNUpper, "synced.json"));
  EXPECT_THAT(records_.Index(), ElementsAre(Pair(std::string(kSNUpper), got.Record)));
  // Owner-only, whatever the umask.
  if (support::kPosixFileModes) {
    EXPECT_EQ(modeOf(cards()), 0700u);
    EXPECT_EQ(modeOf(folder(kSNUpper)), 0700u);
    for (const char* file : {"avatar.png", "fullscreen.jpg"}) EXPECT_EQ(modeOf(folder(kSNUpper) + "/" + file), 0600u);
    EXPECT_EQ(modeOf(cards() + "/synced.json"), 0600u);
  }
  // Compact JSON with absent texts left out.
  EXPECT_EQ(
      base::ReadFile(cards() + "/synced.json").value_or(""),
      R"({"5C0FFEE12345":{"name":"Ada","title":"Engineer","intro":"Hello","plimAvatar":"","updatedAt":1700000000000}})");

  // A valid SN without a record is a success holding nothing, unlike an invalid SN, which is an
  // error.
  auto none = records_.Load("5C0FFEE99999");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, std::nullopt);
}

TEST_F(RecordsTest, SaveCopiesOnlyTheTextsItGives) {
  Record first = texts("Ada", "Engineer", "Hello");
  first.SleepMin = "5";
  first.Volume = "50";
  first.Score = "a:c,e,g";
  mustSave(first, kSN);

  Record scoreOnly;
  // Present but empty, so it must overwrite the stored score, while the texts left unset must
  // survive.
  scoreOnly.Score = "";
  scoreOnly.UpdatedAt = 42;  // never taken from a request
  // One tick forward makes the clock reading equal to the old stamp plus one, so both sides of
  // Save's maximum agree on 1700000000001.
  ++clock_;
  mustSave(scoreOnly, kSN);

  Record want = first;
  want.Score = "";
  want.UpdatedAt = clock_;
  EXPECT_EQ(mustLoad(kSN).Record, want);
}

TEST_F(RecordsTest, BuiltInAvatarRemovesTheUsersPicture) {
  mustSave({}, kSN, "PNG-bytes");
  ASSERT_EQ(mustLoad(kSN).Avatar, "PNG-bytes");

  Record plim;
  plim.PlimAvatar = "avatar-03";
  mustSave(plim, kSN);
  Kept got = mustLoad(kSN);
  EXPECT_EQ(got.Record.PlimAvatar, "avatar-03");
  EXPECT_EQ(got.Avatar, std::nullopt);
  // Load skips the file whenever a built-in avatar is set, so its result alone would not show that
  // the picture is gone from disk.
  EXPECT_FALSE(base::Exists(folder(kSNUpper) + "/avatar.png"));

  // A picture again puts the user's avatar back in use.
  mustSave({}, kSN, "PNG-2");
  got = mustLoad(kSN);
  EXPECT_EQ(got.Record.PlimAvatar, "");
  EXPECT_EQ(got.Avatar, "PNG-2");
  EXPECT_EQ(got.Fullscreen, std::nullopt);
}

TEST_F(RecordsTest, KeepsTheEightMostRecentlySavedCards) {
  // The clock stands still and then goes back: the order of the saves
  // decides, and a save is never the one evicted.
  std::vector<std::string> sns;
  // Eleven zeros and one hex digit make ten valid SNs that are already in their upper-case form,
  // so they can be used directly as index keys and folder names.
  for (int i = 0; i < 10; ++i) sns.push_back(fmt::format("00000000000{:X}", i));
  // The clock stands still, so the stamps climb by one per save: the first card gets 1700000000000
  // and the eighth 1700000000007.
  for (int i = 0; i < 8; ++i) mustSave(texts(sns[i], {}, {}), sns[i], {}, "JPEG");
  // A minute back puts the clock below every kept stamp. The next two saves therefore get newest
  // plus one, ending in 008 for sns[0] and 009 for sns[8].
  clock_ -= 60'000;
  mustSave(texts("again", {}, {}), sns[0]);  // now the newest
  mustSave(texts(sns[8], {}, {}), sns[8], {}, "JPEG");

  // sns[0] was saved again, which leaves sns[1] with the lowest stamp, ending in 001, when the
  // ninth card arrives.
  EXPECT_FALSE(base::Exists(folder(sns[1]))) << "the card saved longest ago goes with its folder";
  auto index = records_.Index();
  EXPECT_EQ(index.size(), kMaxKept);
  EXPECT_FALSE(index.contains(sns[1]));
  for (int i : {0, 2, 3, 4, 5, 6, 7, 8}) {
    EXPECT_TRUE(index.contains(sns[i])) << sns[i];
    EXPECT_TRUE(base::IsDir(folder(sns[i]))) << sns[i];
  }
  EXPECT_EQ(index[sns[0]].Name, "again");
  EXPECT_GT(index[sns[8]].UpdatedAt, index[sns[0]].UpdatedAt);

  // A key that is no SN never names a folder, not even when it is evicted.
  ASSERT_TRUE(base::WriteFile(cards() + "/synced.json", R"({"..":{"updatedAt":1}})"));
  // This folder sits beside the cards folder, so removing ".." as seen from there would take it
  // away too.
  ASSERT_TRUE(base::MakeDirs(state_ / "keep"));
  // The ".." entry has stamp 1 and is the oldest. The eighth save brings the index to nine entries
  // and evicts it; the ninth then evicts sns[0].
  for (int i = 0; i < 9; ++i) mustSave({}, sns[i]);
  EXPECT_FALSE(records_.Index().contains(".."));
  EXPECT_TRUE(base::IsDir(state_ / "keep"));
}

TEST_F(RecordsTest, DamagedIndexReadsAsEmptyAndIsReplaced) {
  const char* damaged[] = {
      "",
      "{\"5C0FFEE12345\":{\"name\":\"Ada\"",  // cut short
      "[]",
      R"({"5C0FFEE12345":{"name":5}})",  // a text of the wrong type
      R"({"5C0FFEE12345":"Ada"})",
  };
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    state_.Write("solvenar/synced.json", text);
    EXPECT_THAT(records_.Index(), IsEmpty());
    auto got = records_.Load(kSN);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::nullopt);

    // The save starts from an empty index, so afterwards the file holds this card alone, whichever
    // damaged text came before.
    mustSave(texts("Bo", {}, {}), "5C0FFEE99999");
    auto kept = records_.Index();
    EXPECT_THAT(kept, ElementsAre(Pair("5C0FFEE99999", testing::Field(&Record::Name, "Bo"))));
  }
}

TEST_F(RecordsTest, InvalidSNNeverBecomesAPath) {
  // Several of these are exactly 12 characters long, such as "../../../etc" and "5c0ffee/2345", so
  // the length check alone would let them through. The last begins with a full-width digit.
  const char* bad[] = {"",
                       "../../../etc",
                       "..",
                       "5c0ffee1234",
                       "5c0ffee123456",
                       "5c0ffee1234g",
                       "5c0ffee1234 ",
                       "../5c0ffee12",
                       "5c0ffee/2345",
                       "５c0ffee12345"};
  for (const char* sn : bad) {
    SCOPED_TRACE(sn);
    EXPECT_FALSE(ValidSN(sn));
    auto saved = records_.Save(texts("x", {}, {}), sn, "PNG", "JPEG");
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().Is(ErrInvalidSN));
    EXPECT_EQ(saved.error().code(), base::codes::kRequest);
    EXPECT_EQ(saved.error().message(), "invalid SN");
    auto loaded = records_.Load(sn);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().Is(ErrInvalidSN));
  }
  // Neither call may create even the cards folder. The "?" stands in for a failed listing, which
  // would otherwise pass as an empty one.
  EXPECT_THAT(base::ListDir(state_.Path()).value_or(std::vector<std::string>{"?"}), IsEmpty());

  Records nowhere("");
  // The SN is valid here, so only the empty state folder can cause the refusal.
  EXPECT_TRUE(nowhere.Save({}, kSN, {}, {}).error().Is(ErrInvalidSN));
  EXPECT_TRUE(nowhere.Load(kSN).error().Is(ErrInvalidSN));
}

TEST_F(RecordsTest, PicturesBeyondTheEditorsSizesAreRefused) {
  const std::string avatar(45'152, 'a'), fullscreen(126'976, 'f');
  mustSave({}, kSN, avatar, fullscreen);

  // Each case goes one byte past one limit and leaves the other picture empty, so only the
  // expected check can refuse it.
  struct Case {
    size_t avatar, fullscreen;
    const base::Error* want;
  } cases[] = {
      {kMaxAvatarBytes + 1, 0, &ErrAvatarTooLarge},
      {0, kMaxFullscreenBytes + 1, &ErrFullscreenTooLarge},
  };
  for (const auto& c : cases) {
    auto saved =
        records_.Save(texts("changed", {}, {}), kSN, std::string(c.avatar, 'b'), std::string(c.fullscreen, 'g'));
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().Is(*c.want)) << saved.error().message();
    EXPECT_EQ(saved.error().code(), base::codes::kRequest);
  }
  // Save checks sizes before it creates, reads or writes anything, so the name "changed" and the
  // other picture bytes must not show up.
  Kept got = mustLoad(kSN);
  EXPECT_EQ(got.Record.Name, std::nullopt) << "a refused save changes nothing";
  EXPECT_EQ(got.Avatar, avatar);
  EXPECT_EQ(got.Fullscreen, fullscreen);
}

TEST_F(RecordsTest, PictureThatCannotBeReadIsLeftOut) {
  mustSave(texts("Ada", {}, {}), kSN, "PNG", "JPEG");
  ASSERT_TRUE(base::Remove(folder(kSNUpper) + "/fullscreen.jpg"));
  // A folder in the file's place makes the read fail although the path exists.
  ASSERT_TRUE(base::MakeDirs(folder(kSNUpper) + "/fullscreen.jpg"));
  Kept got = mustLoad(kSN);
  EXPECT_EQ(got.Record.Name, "Ada");
  EXPECT_EQ(got.Avatar, "PNG");
  EXPECT_EQ(got.Fullscreen, std::nullopt);
}

TEST_F(RecordsTest, LeftoversOfAKilledWriteAreRemoved) {
  mustSave({}, kSN, "PNG");
  // One leftover lies beside the index and one in a card's folder, which covers both passes of the
  // sweep.
  const std::string leftovers[] = {cards() + "/.synced.json.tmp-123", folder(kSNUpper) + "/.avatar.png.tmp-4567"};
  for (const auto& path : leftovers) ASSERT_TRUE(base::WriteFile(path, "half"));
  // A new object is needed: records_ already swept during the save above and would not do so
  // again.
  Records restarted(state_.Path());
  ASSERT_TRUE(restarted.Load(kSN));
  for (const auto& path : leftovers) EXPECT_FALSE(base::Exists(path)) << path;
}

TEST_F(RecordsTest, ConcurrentSavesLoseNothing) {
  // Each save rewrites the whole index: interleaved, one would drop the
  // others' cards.
  Records shared(state_.Path());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Eight threads with one SN each stay exactly at the limit, so eviction cannot hide a lost card.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string sn = fmt::format("AAAAAAAAAAA{}", t);
      for (int i = 0; i < 10; ++i) {
        if (!shared.Save(texts(std::to_string(i), {}, {}), sn, "PNG", {})) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  auto index = shared.Index();
  EXPECT_EQ(index.size(), 8u);
  // Each thread saves its card in order from "0" to "9", so the last name must be the one kept.
  for (const auto& [sn, r] : index) EXPECT_EQ(r.Name, "9") << sn;
}

TEST(RecordJSONTest, AbsentDiffersFromEmpty) {
  Kept l;
  l.Record.Title = "";
  l.Record.Score = "a:";
  l.Record.UpdatedAt = 7;
  // The length is given for the two raw bytes FF D8. Base64 turns them into three characters and
  // one pad, "/9g=".
  l.Fullscreen = std::string("\xFF\xD8", 2);
  EXPECT_EQ(base::EncodeJSON(base::Json(l)), R"({"title":"","score":"a:","updatedAt":7,"fullscreen":"/9g="})");

  // "Title" still fills the title although its first letter differs in case, and a null score
  // reads as unset, not as empty.
  auto back = base::DecodeJSON<Record>(*base::ParseJSON(R"({"Title":"","score":null,"updatedAt":9})"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Title, "");
  EXPECT_EQ(back->Score, std::nullopt);
  EXPECT_EQ(back->Name, std::nullopt);
  EXPECT_EQ(back->UpdatedAt, 9);
}

}  // namespace
}  // namespace cards
