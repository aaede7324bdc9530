/*
 * Pins down the library's name and path rules, the exact JSON form of the index, and what the
 * folder operations count or remove. The name and path tests are pure string tables and need no
 * folder on disk. The index tests build on one sample holding a fully filled play and a bare one,
 * check its keys, and send it through SaveIndex and LoadIndex. The remaining tests lay out real
 * files, links and folders in a temporary directory and compare what Library reports or leaves
 * behind.
 */
#include "library/library.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "support/temp_dir.h"

namespace library {
namespace {

namespace fs = std::filesystem;

using support::TempDir;

TEST(ValidSlugTest, Table) {
  // The longest accepted name; max + "a" in the table is 129 characters and must fail.
  const std::string max(128, 'a');
  struct Case {
    std::string slug;
    bool valid;
  } cases[] = {
      {"a", true},        {"0x", true},  {"a.b", true},   {"snake-game_2.1", true}, {max, true},
      {max + "a", false}, {"", false},   {"A", false},    {"abC", false},           {"-a", false},
      {".a", false},      {"_a", false}, {"a..b", false}, {"a/b", false},           {"a b", false},
      {"a\\b", false},    {"ä", false},  {"a..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidSlug(c.slug), c.valid) << "slug \"" << c.slug << "\"";
}

// The helpers only join strings, so "/lib" does not have to exist.
TEST(LibraryTest, Paths) {
  Library lib{"/lib"};
  EXPECT_EQ(lib.IndexPath(), "/lib/index.json");
  EXPECT_EQ(lib.PlayDir("snake"), "/lib/plays/snake");
  EXPECT_EQ(lib.MetaPath("snake"), "/lib/plays/snake/meta.json");
  EXPECT_EQ(lib.FirmwarePath("snake"), "/lib/plays/snake/firmware.bin");
  EXPECT_EQ(lib.TempDir(), "/lib/.tmp");
}

TEST(ResolveTest, Table) {
  Library lib{"/lib"};
  // A value in want is the full path expected, and nullopt means refused. "plays/../avatars.png"
  // cleans to "avatars.png", which lies in neither picture folder, while "plays/x.png/" merely
  // loses its trailing slash. The NUL case passes its length, 8 + 4 + 1 + 4 = 17, because a string
  // built from the bare literal would end at the NUL.
  struct Case {
    std::string rel;
    std::optional<std::string> want;
  } cases[] = {
      {"plays/x/cover.PNG", "/lib/plays/x/cover.PNG"},
      {"avatars/a.webp", "/lib/avatars/a.webp"},
      {"plays/x/gallery/1.jpeg", "/lib/plays/x/gallery/1.jpeg"},
      {"plays/x/thumb.gif", "/lib/plays/x/thumb.gif"},
      {"plays\\x\\cover.jpg", "/lib/plays/x/cover.jpg"},
      {"//plays/./x//cover.jpg", "/lib/plays/x/cover.jpg"},
      {"plays/y/../x/cover.jpg", "/lib/plays/x/cover.jpg"},
      {"../plays/x/cover.jpg", "/lib/plays/x/cover.jpg"},  // cannot climb above the root
      {"plays/x/firmware.bin", std::nullopt},
      {"plays/x/meta.json", std::nullopt},
      {"index.json", std::nullopt},
      {"plays/../index.json", std::nullopt},
      {"plays/../avatars.png", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {".", std::nullopt},
      {"plays/x/y", std::nullopt},
      {"plays/x/a..jpg", std::nullopt},
      {"plays\\..\\index.png", std::nullopt},
      {"/etc/passwd.png", std::nullopt},
      {".tmp/dl-1.png", std::nullopt},
      {"playsx/cover.png", std::nullopt},
      {"plays.png", std::nullopt},
      {"plays/x.png/", "/lib/plays/x.png"},
      {"plays/x/cover.png.bin", std::nullopt},
      {std::string("plays/x/evil\0.png", 17), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lib.Resolve(c.rel), c.want) << "rel \"" << c.rel << "\"";
  }
}

// Version stays 0 here, so a test that expects another value shows that saving supplied it.
Index sampleIndex() {
  Index idx;
  idx.Origin = "https://plays.example";
  // Half a second past the whole second, so a writer that dropped fractions would fail the round
  // trip.
  idx.SyncedAt = base::Time::FromUnix(1700000000, 500000000);
  idx.Complete = true;
  idx.Taxonomy = "v3";
  idx.Categories = {{"games", "🎮", {"游戏", "Games"}, 1}, {"tools", "🔧", {"工具", "Tools"}, 0}};
  idx.Topics = {{"must-play", "must", {"必玩", "Must play"}, {7, 9}}};
  // Reverse of the topic's id order, so sorting either list on the way would show up.
  idx.Recommendations = {9, 7};
  Play full;
  full.ID = 7;
  full.Slug = "snake";
  full.Source = "community";
  full.RevisionID = 12;
  // Holds the three characters that the round-trip test expects to find escaped in the file.
  full.Title = {"贪吃蛇", "Snake <&>"};
  full.Description = {"d", "D"};
  full.Instructions = {"i", "I"};
  full.Changelog = {"c", "C"};
  full.Category = "games";
  full.Tags = {"retro", "fun"};
  full.MustPlay = true;
  full.MultiDevice = true;
  full.ChildFriendly = true;
  full.Official = true;
  full.Author = {"Ana", "avatars/ana.png", true};
  full.PublishedAt = "2024-01-02T03:04:05Z";
  full.UpdatedAt = "2024-02-02T03:04:05Z";
  // 2^40 = 1099511627776 does not fit in 32 bits, so a narrowing conversion would be noticed.
  full.Downloads = 1LL << 40;
  full.Hearts = 2;
  full.Favorites = 3;
  full.Comments = 4;
  full.Views = 5;
  full.Cover = "plays/snake/cover.png";
  full.Thumb = "plays/snake/thumb.png";
  full.Gallery = {"plays/snake/gallery/1.png"};
  full.Firmware = {123456, "ab12", "esp-merged-0x0"};
  full.Ready = true;
  full.Downloadable = true;
  full.Removed = true;
  // Only the id and slug are set; what else appears in its JSON comes from default values.
  Play bare;
  bare.ID = 9;
  bare.Slug = "bare";
  // Tests address these by position: plays[0] is the full one, plays[1] the bare one.
  idx.Plays = {full, bare};
  return idx;
}

// Follows the document's own iteration order, so comparing the result checks order as well as
// presence.
std::vector<std::string> keys(const base::Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(IndexTest, KeyOrderAndOmittedKeys) {
  base::Json j = sampleIndex();
  EXPECT_EQ(keys(j), (std::vector<std::string>{"version", "origin", "syncedAt", "complete", "taxonomy", "categories",
                                               "topics", "recommendations", "plays"}));
  EXPECT_EQ(keys(j["categories"][0]), (std::vector<std::string>{"key", "icon", "name", "count"}));
  EXPECT_EQ(keys(j["categories"][0]["name"]), (std::vector<std::string>{"zh", "en"}));
  EXPECT_EQ(keys(j["topics"][0]), (std::vector<std::string>{"key", "tag", "name", "ids"}));
  EXPECT_EQ(keys(j["plays"][0]),
            (std::vector<std::string>{"id",          "slug",         "source",        "revisionId", "title",
                                      "description", "instructions", "changelog",     "category",   "tags",
                                      "mustPlay",    "multiDevice",  "childFriendly", "official",   "author",
                                      "publishedAt", "updatedAt",    "downloads",     "hearts",     "favorites",
                                      "comments",    "views",        "cover",         "thumb",      "gallery",
                                      "firmware",    "ready",        "downloadable",  "removed"}));
  EXPECT_EQ(keys(j["plays"][0]["author"]), (std::vector<std::string>{"name", "avatar", "official"}));
  EXPECT_EQ(keys(j["plays"][0]["firmware"]), (std::vector<std::string>{"size", "sha256", "format"}));

  // The bare play leaves out exactly the optional keys and still has its lists.
  EXPECT_EQ(keys(j["plays"][1]),
            (std::vector<std::string>{"id",          "slug",         "source",        "revisionId", "title",
                                      "description", "instructions", "changelog",     "category",   "tags",
                                      "mustPlay",    "multiDevice",  "childFriendly", "official",   "author",
                                      "publishedAt", "downloads",    "hearts",        "favorites",  "comments",
                                      "views",       "gallery",      "firmware",      "ready",      "downloadable"}));
  // The name is empty here and still written; avatar and official are dropped for their zero
  // values.
  EXPECT_EQ(keys(j["plays"][1]["author"]), (std::vector<std::string>{"name"}));
  EXPECT_EQ(j["plays"][1]["tags"], base::Json::array());
  EXPECT_EQ(j["plays"][1]["gallery"], base::Json::array());
  // Firmware has no optional keys, so an unset one is written out in full with a size of 0.
  EXPECT_EQ(j["plays"][1]["firmware"], (base::Json{{"size", 0}, {"sha256", ""}, {"format", ""}}));
  EXPECT_EQ(j["plays"][0]["downloads"].get<int64_t>(), 1LL << 40);
}

TEST(IndexTest, EmptyIndexWritesEmptyListsAndUTCTime) {
  TempDir dir;
  Library lib{dir.Path()};
  Index idx;
  // An instant given with an offset is written as the same instant in UTC.
  idx.SyncedAt = *base::Time::ParseRFC3339("2024-05-01T10:30:00.25+02:00");
  ASSERT_TRUE(lib.SaveIndex(idx));
  auto text = base::ReadFile(lib.IndexPath());
  ASSERT_TRUE(text);
  // The comparison is byte for byte: two-space indentation, no final newline, no taxonomy key.
  // 10:30 at +02:00 becomes 08:30Z with its .25 kept, and version is 1 although idx.Version is 0.
  EXPECT_EQ(*text,
            "{\n"
            "  \"version\": 1,\n"
            "  \"origin\": \"\",\n"
            "  \"syncedAt\": \"2024-05-01T08:30:00.25Z\",\n"
            "  \"complete\": false,\n"
            "  \"categories\": [],\n"
            "  \"topics\": [],\n"
            "  \"recommendations\": [],\n"
            "  \"plays\": []\n"
            "}");
  Index zero;
  // The zero time is the start of year 1, not the Unix epoch.
  EXPECT_EQ(base::Json(zero)["syncedAt"], "0001-01-01T00:00:00Z");
}

TEST(IndexTest, SaveLoadRoundTrip) {
  TempDir dir;
  Library lib{dir.Path()};
  Index idx = sampleIndex();
  // Makes it explicit that the 1 found in the file comes from SaveIndex.
  idx.Version = 0;
  ASSERT_TRUE(lib.SaveIndex(idx));
  EXPECT_TRUE(lib.HasIndex());
  auto text = base::ReadFile(lib.IndexPath());
  ASSERT_TRUE(text);
  // The comma belongs to the search text, so a version such as 10 would not match.
  EXPECT_NE(text->find("\"version\": 1,"), std::string::npos);
  EXPECT_NE(text->find("Snake \\u003c\\u0026\\u003e"), std::string::npos);  // safe to embed in a page
  auto loaded = lib.LoadIndex();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->Version, kIndexVersion);
  // SaveIndex left idx at 0, so it is raised to the stored version before the whole-document
  // comparison.
  idx.Version = kIndexVersion;
  // The defaulted operator== compares member by member, so a field absent from the member tables
  // would fail here if the sample gives it a non-default value.
  EXPECT_EQ(*loaded, idx);
  EXPECT_EQ(loaded->SyncedAt.RFC3339(), "2023-11-14T22:13:20.5Z");
}

TEST(IndexTest, LoadVersionRulesAndErrors) {
  TempDir dir;
  Library lib{dir.Path()};

  // Has to run before the first Write below, while index.json does not exist yet.
  auto missing = lib.LoadIndex();
  ASSERT_FALSE(missing);
  // As gives a null pointer when the error carries no such payload, so this is asserted before the
  // dereference.
  ASSERT_NE(missing.error().As<std::errc>(), nullptr);
  EXPECT_EQ(*missing.error().As<std::errc>(), std::errc::no_such_file_or_directory);

  // The error text is searched for as a part of the message. A "null" document decodes to a zero
  // Index and fails on version 0, while "[]" already fails in decoding. 18446744073709551615 is
  // 2^64 - 1, beyond the signed 64-bit range.
  struct Case {
    std::string text;
    std::string error;  // empty: loads
  } cases[] = {
      {R"({"version": 1})", ""},
      {R"({"version": 2})", "unsupported index version"},
      {R"({"origin": "x"})", "unsupported index version"},
      {R"({"version": null})", "unsupported index version"},
      {"null", "unsupported index version"},
      {R"({"version": 1, "plays": [)", "invalid JSON"},
      {R"({"version": "1"})", "\"version\": expected integer"},
      {R"({"version": 1.5})", "\"version\": expected integer"},
      {R"({"version": 1, "plays": [{"id": 1, "tags": "x"}]})", "\"tags\": expected array"},
      {R"({"version": 1, "plays": [{"author": "ana"}]})", "\"author\": expected object"},
      {R"({"version": 1, "syncedAt": "yesterday"})", "\"syncedAt\""},
      {R"({"version": 1, "recommendations": [18446744073709551615]})", "expected 64-bit integer"},
      {"[]", "expected object"},
  };
  for (const auto& c : cases) {
    dir.Write("index.json", c.text);
    auto r = lib.LoadIndex();
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a loaded index.
      EXPECT_TRUE(r) << c.text << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.text << ": " << r.error().message();
    }
  }
  // Compares with the error object itself, which callers can test for without relying on the
  // wording.
  dir.Write("index.json", R"({"version": 7})");
  auto v7 = lib.LoadIndex();
  ASSERT_FALSE(v7);
  EXPECT_TRUE(v7.error().Is(ErrUnsupportedVersion));
}

// Something other than a file in the index's place fails at once instead
// of hanging (a pipe) or filling memory (a device).
TEST(IndexTest, LoadsOnlyARegularFile) {
  TempDir dir;
  Library lib{dir.Path()};
  // A plain blocking open of a pipe for reading waits for a writer, and none comes here.
  ASSERT_EQ(mkfifo(lib.IndexPath().c_str(), 0600), 0);
  auto fifo = lib.LoadIndex();
  ASSERT_FALSE(fifo);
  EXPECT_TRUE(fifo.error().Is(base::ErrNotRegular));
  // The name must be free again, since create_symlink throws when the path exists.
  fs::remove(lib.IndexPath());
  fs::create_symlink("/dev/zero", lib.IndexPath());
  auto zero = lib.LoadIndex();
  ASSERT_FALSE(zero);
  EXPECT_TRUE(zero.error().Is(base::ErrNotRegular));
}

TEST(IndexTest, ReadingIgnoresUnknownAndFillsMissing) {
  // Covers both ways a member can lack a value: topics and gallery are null, while syncedAt and
  // the play's author are absent.
  auto doc = base::ParseJSON(R"({
    "version": 1, "extra": {"deep": [1, 2]}, "topics": null,
    "plays": [{"id": 3, "slug": "x", "unknown": true, "firmware": {"size": 9}, "gallery": null}],
    "recommendations": [5]
  })");
  ASSERT_TRUE(doc);
  auto idx = base::DecodeJSON<Index>(*doc);
  ASSERT_TRUE(idx) << idx.error().message();
  EXPECT_TRUE(idx->SyncedAt.IsZero());
  EXPECT_TRUE(idx->Topics.empty());
  EXPECT_EQ(idx->Recommendations, std::vector<int64_t>{5});
  ASSERT_EQ(idx->Plays.size(), 1u);
  const Play& p = idx->Plays[0];
  EXPECT_EQ(p.ID, 3);
  EXPECT_EQ(p.Slug, "x");
  // Inside a nested object too, the keys not given keep their defaults: only size was present.
  EXPECT_EQ(p.Firmware, (Firmware{9, "", ""}));
  EXPECT_TRUE(p.Gallery.empty());
  EXPECT_FALSE(p.Removed);
  EXPECT_EQ(p.Author, Author{});
  // Read back and written again, the lists are empty lists, not null.
  base::Json again = *idx;
  EXPECT_EQ(again["topics"], base::Json::array());
  EXPECT_EQ(again["plays"][0]["gallery"], base::Json::array());
}

TEST(LibraryTest, HasIndexOnlyForRegularFile) {
  TempDir dir;
  Library lib{dir.Path()};
  EXPECT_FALSE(lib.HasIndex());
  // Here the library root itself is missing, which gives a plain false as well.
  EXPECT_FALSE(Library{dir.Path() + "/absent"}.HasIndex());

  fs::create_directory(lib.IndexPath());
  EXPECT_FALSE(lib.HasIndex());
  fs::remove(lib.IndexPath());

  // Gives the link a regular file as its target, so the false below can only come from the link
  // itself.
  dir.Write("real.json", "{}");
  fs::create_symlink(dir.Path() + "/real.json", lib.IndexPath());
  EXPECT_FALSE(lib.HasIndex());
  // Removes the link, not its target, and frees the name for the real file.
  fs::remove(lib.IndexPath());

  dir.Write("index.json", "{}");
  EXPECT_TRUE(lib.HasIndex());
}

TEST(LibraryTest, Usage) {
  TempDir dir;
  Library lib{dir.Path()};
  DiskUsage empty = lib.Usage();
  EXPECT_EQ(empty.Bytes, 0);
  EXPECT_EQ(empty.Files, 0);

  // Four files of 5, 3, 1000 and 1 bytes make 1009; the one in .tmp counts like the others, and
  // the empty folder adds nothing.
  dir.Write("index.json", "12345");
  dir.Write("plays/a/meta.json", "123");
  dir.Write("plays/a/gallery/1.png", std::string(1000, 'x'));
  dir.Write(".tmp/dl-1", "1");
  fs::create_directories(dir.Path() + "/avatars/empty-folder");
  // Links are neither counted nor followed.
  fs::create_symlink(lib.IndexPath(), dir.Path() + "/link.json");
  // A separate root, so its 5000 bytes are reachable from the library only through the link made
  // below.
  TempDir outside;
  outside.Write("big", std::string(5000, 'y'));
  fs::create_directory_symlink(outside.Path(), dir.Path() + "/plays/elsewhere");

  DiskUsage u = lib.Usage();
  // Following the folder link would give 6009 bytes and 5 files instead.
  EXPECT_EQ(u.Bytes, 5 + 3 + 1000 + 1);
  EXPECT_EQ(u.Files, 4);

  // A library folder reached through a link is still measured.
  TempDir holder;
  fs::create_directory_symlink(dir.Path(), holder.Path() + "/lib");
  DiskUsage viaLink = Library{holder.Path() + "/lib"}.Usage();
  EXPECT_EQ(viaLink.Files, 4);

  // A root that does not exist measures as zero rather than failing.
  DiskUsage none = Library{dir.Path() + "/absent"}.Usage();
  EXPECT_EQ(none.Files, 0);
}

// A program killed mid-write leaves the atomic writer's temporaries and the
// downloads in progress; they go, and nothing else does.
TEST(LibraryTest, RemoveTemporaries) {
  TempDir dir;
  Library lib{dir.Path()};
  // The near misses matter most: "tmp-old" lacks the digits that the removed names end in, and the
  // gallery and "Upper" entries have a matching form in places that are not searched.
  const std::vector<std::string> kept = {"index.json",
                                         "plays/a/meta.json",
                                         "plays/a/cover.png",
                                         "plays/a/gallery/.1.png.tmp-5",  // not where the writer writes
                                         "plays/Upper/.meta.json.tmp-1",  // not a play folder
                                         "avatars/x.png",
                                         "plays/b/.meta.json.tmp-old",
                                         "plays/b/firmware.bin"};
  // Names beside index.json and meta.json go one by one; those under .tmp go with the whole
  // folder, however deep they lie.
  const std::vector<std::string> gone = {".index.json.tmp-123", "plays/a/.meta.json.tmp-4567", ".tmp/dl-abc",
                                         ".tmp/deeper/dl-x", "plays/b/.meta.json.tmp-0"};
  for (const auto& f : kept) dir.Write(f, "x");
  for (const auto& f : gone) dir.Write(f, "x");
  lib.RemoveTemporaries();
  for (const auto& f : kept) EXPECT_TRUE(fs::exists(dir.Path() + "/" + f)) << f;
  for (const auto& f : gone) EXPECT_FALSE(fs::exists(dir.Path() + "/" + f)) << f;
  // The .tmp folder itself is gone too, not just emptied.
  EXPECT_FALSE(fs::exists(lib.TempDir()));
  // A library that does not exist yet has nothing to remove.
  Library{dir.Path() + "/absent"}.RemoveTemporaries();
}

}  // namespace
}  // namespace library
