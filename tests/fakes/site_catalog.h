#pragma once

// The fake site's generated catalogue: every play is a pure function of the
// seed and its generation number, so a catalogue is reproducible from
// (plays, seed) plus the changes a test makes (revision bumps, removals,
// shifts).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace fakes::catalog {

// The seven category keys of the app's fixed category list, in its order.
inline constexpr std::array<std::string_view, 7> kCategoryKeys = {"games", "productivity", "information", "learning",
                                                                  "media", "social",       "developer"};

// Ids are 100 + generation number, so they never collide across shifts.
inline constexpr int64_t kFirstID = 100;

// Like the real site, the catalogue holds the official play installer (the
// play that puts a device into install mode for wireless installs), under
// the slug the app knows it by; any catalogue of three plays or more has it.
inline constexpr int kInstallerGeneration = 2;
inline constexpr std::string_view kInstallerSlug = "community-bc6850b5";

struct Text {
  std::string zh;
  std::string en;
};

struct Author {
  std::string name;
  bool official = false;
  std::string avatarPath;  // site path of the avatar picture; empty for none
};

// Authors are a fixed pool shared by all catalogues. Entry 0 is the official
// account. A few carry deliberate oddities: an avatar file name with a space
// (which the app must not store), and one without any avatar.
const std::vector<Author>& Authors();

enum class FirmwareKind {
  Merged,           // available, format "esp-merged-0x0"
  MergedNoFormat,   // available, format "" (still installable)
  ApplicationOnly,  // available, format "esp-app-0x10000" (not installable)
  Unavailable,      // "available": false, no URL
  None,             // "firmware": null
};

struct Play {
  int64_t id = 0;
  int generation = 0;
  std::string slug;
  bool official = false;
  Text title, description, instructions;
  std::string ageRating;
  std::string categoryKey;  // may be empty (then "category" holds the key) or unknown
  std::string category;
  std::vector<std::string> tags;
  bool mustPlay = false, multiDevice = false, childFriendly = false;
  int author = 0;                        // index into Authors()
  bool authorTextEmpty = false;          // "author" is "" and only the profile names the author
  bool profileNull = false;              // "authorProfile" is null
  std::string coverExt, thumbExt;        // thumbExt may be empty (no extension in the URL)
  std::vector<std::string> galleryExts;  // an empty entry stands for an empty URL
  int64_t publishedUnix = 0;
  bool neverUpdated = false;  // "updatedAt" null while the revision is 1
  int64_t downloads = 0, hearts = 0, favorites = 0, comments = 0, views = 0;
  FirmwareKind firmware = FirmwareKind::Merged;
  bool upperCaseDigest = false;  // the record's "sha256" in capitals
  bool absoluteFirmwareURL = false;
};

Play Generate(uint64_t seed, int generation);

// The "category" the app uses: "categoryKey" when set, else "category".
std::string CategoryOf(const Play& play);

// Site paths of a play's files at a revision.
std::string CoverPath(const Play& play, int64_t revision);
std::string ThumbPath(const Play& play);
std::string GalleryPath(const Play& play, size_t index);  // empty for an empty entry
std::string FirmwarePath(const Play& play, int64_t revision);

// What the record says about the firmware file (filled in by the site).
struct FirmwareFacts {
  int64_t size = 0;
  std::string sha256;
};

// How URLs are written into a record.
struct RecordURLs {
  std::string origin;         // "http://127.0.0.1:PORT"
  std::string offsiteOrigin;  // another host naming the same server
  bool offsitePictures = false;
  bool offsiteFirmware = false;
};

// The play record as the catalogue API sends it: every key the app reads, in
// the app's order, plus a few keys the app does not know ("ageRating" in the
// middle, "extensions" at the end) that it has to keep.
base::Json Record(const Play& play, int64_t revision, const FirmwareFacts& firmware, const RecordURLs& urls);

// Discovery tags and tabs, and the play tags behind them: the "must-play" tag
// selects plays with "mustPlay"; a tab "entry:X" selects plays tagged X.
base::Json DiscoveryTags();
base::Json DiscoveryTabs();
bool MatchesTag(const Play& play, std::string_view tag);

inline constexpr std::string_view kTaxonomyVersion = "2025.06-fake";

}  // namespace fakes::catalog
