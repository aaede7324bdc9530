/*
 * Builds the fake site's plays and the JSON that the catalogue API sends for them. Generate turns
 * a seed and a generation number into a Play, drawing random properties from salted hashes and
 * forcing rare shapes at fixed generation numbers. Record joins that Play with a revision,
 * firmware facts and URL settings supplied by its caller. The path functions name files from the
 * play's id and stored extensions, and Record turns those paths into URLs. The one piece of shared
 * state is the author list, built on first use, which a Play refers to by index.
 */
#include "fakes/site_catalog.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/time.h"
#include "fakes/site_files.h"

namespace fakes::catalog {

namespace {

using files::Mix;

struct Word {
  const char* en;
  const char* zh;
};

// Generate picks by hash modulo the table length, so adding or removing a word can rename existing
// plays under the same seed.
constexpr Word kAdjectives[] = {
    {"Pixel", "像素"}, {"Lucky", "幸运"},  {"Tiny", "迷你"},   {"Night", "夜间"},  {"Retro", "复古"},
    {"Happy", "快乐"}, {"Smart", "智能"},  {"Cosmic", "宇宙"}, {"Quiet", "安静"},  {"Rainbow", "彩虹"},
    {"Ocean", "海洋"}, {"Forest", "森林"}, {"Swift", "疾速"},  {"Golden", "金色"}, {"Sleepy", "困倦"},
};
constexpr Word kNouns[] = {
    {"Garden", "花园"},  {"Clock", "时钟"},   {"Quiz", "问答"},  {"Piano", "钢琴"},   {"Pet", "宠物"},
    {"Timer", "计时器"}, {"Weather", "天气"}, {"Maze", "迷宫"},  {"Dice", "骰子"},    {"Notes", "便签"},
    {"Radio", "电台"},   {"Badge", "徽章"},   {"Lab", "实验室"}, {"Snake", "贪吃蛇"}, {"Compass", "指南针"},
};
// The "entry:" tabs in DiscoveryTabs name tags from this pool; a tab whose tag is missing here
// would select no generated play.
constexpr const char* kTagPool[] = {"holiday", "classroom", "retro", "music", "timer", "two-player", "sensor", "ai"};
// Runs parallel to kCategoryKeys: Generate uses one index for both, so the two lists must keep the
// same length and order. Index 1 is "tool" here and "productivity" there.
constexpr const char* kLegacyCategory[] = {"game", "tool", "info", "study", "media", "social", "dev"};
constexpr const char* kAgeRatings[] = {"all", "6+", "12+"};

// 2025-06-01T08:00:00Z; plays are published before it, newest first.
constexpr int64_t kNewest = 1748764800;

std::string rfc3339(int64_t unix) { return base::Time::FromUnix(unix).RFC3339(); }

// An empty path stays empty instead of becoming a bare origin, so a missing avatar or gallery
// picture is written as an empty URL.
std::string pictureURL(const RecordURLs& urls, const std::string& path) {
  if (path.empty()) return "";
  return (urls.offsitePictures ? urls.offsiteOrigin : urls.origin) + path;
}

}  // namespace

// The lambda runs once, on the first call, and the language guards that against concurrent
// callers. Since Play::author is an index into this list, reordering the names hands plays to
// other authors and also moves the avatar oddities, which are set by position.
const std::vector<Author>& Authors() {
  static const std::vector<Author> authors = [] {
    const char* names[] = {
        "AI Solvenar 官方", "小鹿工作室", "Maker Lin",  "阿杰", "PixelFox",   "Ms. Chen", "青柠实验室",
        "Bad Avatar",       "Rui & Co",   "No Picture", "星河", "Tinker Tom", "小满",     "Byte Garden",
        "老周的工具箱"};
    std::vector<Author> out;
    for (int i = 0; i < static_cast<int>(std::size(names)); ++i) {
      Author a{names[i], i == 0, ""};
      // The patterns vary extension, letter case and separator. PictureFor goes by the extension
      // alone, so index 1 ("Author_01.JPG") counts as JPEG and index 2 ("author-02.webp") as WebP.
      switch (i % 5) {
        case 0:
          a.avatarPath = fmt::format("/files/avatars/author-{:02}.png", i);
          break;
        case 1:
          a.avatarPath = fmt::format("/files/avatars/Author_{:02}.JPG", i);
          break;
        case 2:
          a.avatarPath = fmt::format("/files/avatars/author-{:02}.webp", i);
          break;
        case 3:
          a.avatarPath = fmt::format("/files/avatars/author-{:02}.jpeg", i);
          break;
        default:
          a.avatarPath = fmt::format("/files/avatars/author_{:02}.png", i);
      }
      // These two lines must follow the switch because they replace its choice: index 7 would
      // otherwise get a .webp path, as 7 % 5 = 2. "%20" is a space in URL encoding.
      if (i == 7) a.avatarPath = "/files/avatars/bad%20name.png";
      if (i == 9) a.avatarPath.clear();
      out.push_back(std::move(a));
    }
    return out;
  }();
  return authors;
}

Play Generate(uint64_t seed, int generation) {
  uint64_t h = Mix(seed, static_cast<uint64_t>(generation));
  // Each draw has its own salt, so a new property with an unused salt leaves the existing ones as
  // they were. The loops below use ranges: tags take 6 to 8 and gallery pictures 18 to 21, so
  // those numbers are in use although most are not spelled out.
  auto pick = [&](uint64_t salt, uint64_t n) { return Mix(h, salt) % n; };
  Play p;
  p.generation = generation;
  p.id = kFirstID + generation;
  const Word& adj = kAdjectives[pick(1, std::size(kAdjectives))];
  const Word& noun = kNouns[pick(2, std::size(kNouns))];
  std::string en = fmt::format("{} {}", adj.en, noun.en);
  // The slug is built before " & Friends" is added, so it holds only the two words and the id:
  // "Pixel Garden" with id 103 gives "pixel-garden-103". The id keeps slugs apart, since there are
  // only 15 x 15 = 225 word pairs.
  std::string lowerEn = en;
  for (char& c : lowerEn) c = c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  p.slug = fmt::format("{}-{}", lowerEn, p.id);
  if (generation % 29 == 3) en += " & Friends";  // text the app must carry unchanged
  p.title = {fmt::format("{}{}", adj.zh, noun.zh), en};
  p.description = {fmt::format("在 AI Solvenar 上体验「{}{}」。", adj.zh, noun.zh),
                   fmt::format("{} on your AI Solvenar. Tips <inside>.", en)};
  p.instructions = {"按下按钮开始，长按返回菜单。", "Press the button to start; hold it to return to the menu."};
  p.ageRating = kAgeRatings[pick(3, std::size(kAgeRatings))];
  // Must come after the general texts, which it overwrites. Only slug, title and description are
  // fixed here; the official author is forced further down, while category, tags, counts and
  // firmware kind are drawn as for other plays.
  if (generation == kInstallerGeneration) {
    p.slug = std::string(kInstallerSlug);
    p.title = {"玩法安装器", "Play Installer"};
    p.description = {"让 AI Solvenar 进入安装模式，之后可以通过 Wi-Fi 无线安装玩法。",
                     "Puts AI Solvenar into install mode, so that it takes apps over Wi-Fi."};
  }

  size_t cat = pick(4, kCategoryKeys.size());
  p.categoryKey = std::string(kCategoryKeys[cat]);
  p.category = kLegacyCategory[cat];
  // Generations 9, 50, 91 and so on send an empty "categoryKey", and CategoryOf then falls back to
  // "category". The key has to be copied before it is cleared. Generations 13, 110 and so on get
  // the unlisted key but keep the legacy word in "category".
  if (generation % 41 == 9) {
    p.category = p.categoryKey;  // older records name the key only in "category"
    p.categoryKey.clear();
  } else if (generation % 97 == 13) {
    p.categoryKey = "labs";  // not one of the app's categories
  }

  size_t tagCount = 1 + pick(5, 3);
  for (size_t k = 0; k < tagCount; ++k) {
    std::string tag = kTagPool[pick(6 + k, std::size(kTagPool))];
    // A tag drawn twice is kept once, so a play has one to three tags and may have fewer than
    // tagCount.
    if (std::find(p.tags.begin(), p.tags.end(), tag) == p.tags.end()) p.tags.push_back(tag);
  }
  p.mustPlay = pick(10, 100) < 8;
  p.multiDevice = pick(11, 100) < 10;
  p.childFriendly = pick(12, 100) < 40;

  // About one play in six comes from the official account.
  p.author =
      pick(13, 6) == 0 || generation == kInstallerGeneration ? 0 : 1 + static_cast<int>(pick(14, Authors().size() - 1));
  // Other authors are drawn from index 1 upwards, so index 0 alone decides whether a play is
  // official.
  p.official = p.author == 0;
  p.profileNull = generation % 23 == 5;
  // The two oddities exclude each other so that the record still names its author somewhere.
  // Generation 534 meets both conditions (534 % 23 = 5, 534 % 31 = 7) and gets only the null
  // profile.
  p.authorTextEmpty = !p.profileNull && generation % 31 == 7;

  // Repeated entries weight the draw: two in five covers are ".png". The empty thumbnail extension
  // gives a path such as "/files/plays/103/thumb", which PictureFor treats as WebP.
  constexpr const char* coverExts[] = {".png", ".png", ".jpg", ".webp", ".JPG"};
  constexpr const char* thumbExts[] = {".png", ".webp", ".jpeg", ""};
  constexpr const char* galleryExts[] = {".png", ".jpg", ".webp"};
  p.coverExt = coverExts[pick(15, std::size(coverExts))];
  p.thumbExt = thumbExts[pick(16, std::size(thumbExts))];
  size_t gallery = pick(17, 5);
  for (size_t k = 0; k < gallery; ++k) p.galleryExts.push_back(galleryExts[pick(18 + k, std::size(galleryExts))]);
  // With at least three pictures, the empty URL lands between filled ones. The size check also
  // keeps index 1 inside the list.
  if (gallery >= 3 && generation % 17 == 4) p.galleryExts[1].clear();

  // Generations are 77760 seconds (21.6 hours) apart and the random part stays below one hour, so
  // a higher generation is always published earlier. A larger random range could break that order.
  p.publishedUnix = kNewest - static_cast<int64_t>(generation) * 77760 - static_cast<int64_t>(pick(30, 3600));
  p.neverUpdated = pick(31, 10) < 3;
  p.downloads = static_cast<int64_t>(pick(32, 5000));
  p.hearts = static_cast<int64_t>(pick(33, 800));
  p.favorites = static_cast<int64_t>(pick(34, 300));
  p.comments = static_cast<int64_t>(pick(35, 60));
  p.views = p.downloads * 3 + static_cast<int64_t>(pick(36, 1000));

  // The thresholds are cumulative: about 4 plays in 100 have no firmware, 6 are unavailable, 3 are
  // application only and 3 lack a format. A draw of 16 or more keeps Merged, the default in Play.
  uint64_t fw = pick(40, 100);
  if (fw < 4) {
    p.firmware = FirmwareKind::None;
  } else if (fw < 10) {
    p.firmware = FirmwareKind::Unavailable;
  } else if (fw < 13) {
    p.firmware = FirmwareKind::ApplicationOnly;
  } else if (fw < 16) {
    p.firmware = FirmwareKind::MergedNoFormat;
  }
  p.upperCaseDigest = pick(41, 13) == 5;
  p.absoluteFirmwareURL = pick(42, 4) == 0;
  return p;
}

std::string CategoryOf(const Play& play) { return play.categoryKey.empty() ? play.category : play.categoryKey; }

// The cover's name carries the revision, so a new revision changes that one
// picture URL and leaves the others alone.
std::string CoverPath(const Play& play, int64_t revision) {
  return fmt::format("/files/plays/{}/cover-r{}{}", play.id, revision, play.coverExt);
}

std::string ThumbPath(const Play& play) { return fmt::format("/files/plays/{}/thumb{}", play.id, play.thumbExt); }

// An index past the end gives the same empty result as an empty entry, so a caller needs no bounds
// check of its own.
std::string GalleryPath(const Play& play, size_t index) {
  if (index >= play.galleryExts.size() || play.galleryExts[index].empty()) return "";
  return fmt::format("/files/plays/{}/gallery-{}{}", play.id, index, play.galleryExts[index]);
}

// Unlike the thumbnail and gallery paths, this one carries the revision, so a revision bump moves
// the firmware file along with the cover.
std::string FirmwarePath(const Play& play, int64_t revision) {
  const char* name = play.firmware == FirmwareKind::ApplicationOnly ? "app.bin" : "firmware.bin";
  return fmt::format("/files/firmware/{}/r{}/{}", play.id, revision, name);
}

base::Json Record(const Play& p, int64_t revision, const FirmwareFacts& firmware, const RecordURLs& urls) {
  using base::Json;
  const Author& author = Authors()[static_cast<size_t>(p.author)];
  auto text = [](const Text& t) { return Json{{"zh", t.zh}, {"en", t.en}}; };

  Json r = Json::object();
  r["id"] = p.id;
  r["slug"] = p.slug;
  r["source"] = p.official ? "official" : "community";
  r["revisionId"] = revision;
  r["title"] = text(p.title);
  r["description"] = text(p.description);
  r["instructions"] = text(p.instructions);
  // Revisions count from 1 and the minor version is one less: revision 3 reads "1.2.0" here and in
  // the firmware entry below, and the two must agree.
  r["changelog"] = text({fmt::format("版本 1.{}.0：修复若干问题。", revision - 1),
                         fmt::format("Version 1.{}.0: assorted fixes.", revision - 1)});
  r["ageRating"] = p.ageRating;
  r["categoryKey"] = p.categoryKey;
  r["category"] = p.category;
  r["tags"] = p.tags;
  r["mustPlay"] = p.mustPlay;
  r["multiDevice"] = p.multiDevice;
  r["childFriendly"] = p.childFriendly;
  r["isOfficial"] = p.official;
  r["author"] = p.authorTextEmpty ? "" : author.name;
  if (p.profileNull) {
    r["authorProfile"] = nullptr;
  } else {
    r["authorProfile"] = Json{
        {"name", author.name}, {"isOfficial", author.official}, {"avatarUrl", pictureURL(urls, author.avatarPath)}};
  }
  r["image"] = pictureURL(urls, CoverPath(p, revision));
  r["thumbnail"] = pictureURL(urls, ThumbPath(p));
  Json images = Json::array();
  for (size_t k = 0; k < p.galleryExts.size(); ++k) images.push_back(pictureURL(urls, GalleryPath(p, k)));
  r["images"] = images;
  r["publishedAt"] = rfc3339(p.publishedUnix);
  // The null lasts only through revision 1. After that the time is one day per revision plus an
  // hour after publication, so each bump moves it forward by a day.
  if (p.neverUpdated && revision == 1) {
    r["updatedAt"] = nullptr;
  } else {
    r["updatedAt"] = rfc3339(p.publishedUnix + revision * 86400 + 3600);
  }
  r["downloads"] = p.downloads;
  r["hearts"] = p.hearts;
  r["favorites"] = p.favorites;
  r["commentCount"] = p.comments;
  r["views"] = p.views;
  r["downloadUrl"] = fmt::format("/plays/{}/download", p.id);

  if (p.firmware == FirmwareKind::None) {
    r["firmware"] = nullptr;
  } else if (p.firmware == FirmwareKind::Unavailable) {
    r["firmware"] = Json{{"available", false}, {"size", 0}, {"sha256", ""}, {"url", ""}, {"format", "esp-merged-0x0"}};
  } else {
    std::string path = FirmwarePath(p, revision);
    // The off-site setting wins over the play's own flag. Without either, the URL is the bare
    // path, such as "/files/firmware/103/r1/firmware.bin", which the client must resolve against
    // the site.
    std::string url = urls.offsiteFirmware    ? urls.offsiteOrigin + path
                      : p.absoluteFirmwareURL ? urls.origin + path
                                              : path;
    // Works on a copy, so the caller's facts keep their own spelling of the digest.
    std::string digest = firmware.sha256;
    if (p.upperCaseDigest) {
      for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const char* format = p.firmware == FirmwareKind::ApplicationOnly  ? "esp-app-0x10000"
                         : p.firmware == FirmwareKind::MergedNoFormat ? ""
                                                                      : "esp-merged-0x0";
    r["firmware"] =
        Json{{"available", true}, {"size", firmware.size}, {"sha256", digest},
             {"url", url},        {"format", format},      {"version", fmt::format("1.{}.0", revision - 1)}};
  }
  r["extensions"] = Json{{"generation", p.generation}, {"badges", Json::array({"fake", "kept-as-sent"})}};
  return r;
}

base::Json DiscoveryTags() {
  using base::Json;
  return Json::array({
      Json{{"key", "must-play"}, {"name", {{"zh", "必玩"}, {"en", "Must play"}}}, {"enabled", true}},
      Json{{"key", "new-arrivals"}, {"name", {{"zh", "新上架"}, {"en", "New arrivals"}}}, {"enabled", true}},
      Json{{"key", "staff-picks"}, {"name", {{"zh", "编辑精选"}, {"en", "Staff picks"}}}, {"enabled", false}},
  });
}

base::Json DiscoveryTabs() {
  using base::Json;
  // Enabled and visible are separate: "entry:retro" is enabled but hidden and "entry:music" is
  // visible but disabled, so a client has to check both.
  auto tab = [](const char* key, const char* zh, const char* en, bool enabled, bool visible) {
    return Json{{"key", key}, {"name", {{"zh", zh}, {"en", en}}}, {"enabled", enabled}, {"visible", visible}};
  };
  return Json::array({
      tab("latest", "最新", "Latest", true, true),
      tab("entry:holiday", "节日", "Holidays", true, true),
      tab("entry:classroom", "课堂", "Classroom", true, true),
      tab("entry:retro", "怀旧", "Retro", true, false),
      tab("entry:music", "音乐", "Music", false, true),
  });
}

// "must-play" reads the flag and never the tag list. Other names are compared with the play's tags
// after an "entry:" prefix is dropped, so "entry:retro" and "retro" select the same plays.
bool MatchesTag(const Play& play, std::string_view tag) {
  if (tag == "must-play") return play.mustPlay;
  if (tag.starts_with("entry:")) tag.remove_prefix(6);
  return std::find(play.tags.begin(), play.tags.end(), tag) != play.tags.end();
}

}  // namespace fakes::catalog
