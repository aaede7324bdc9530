/*
 * Turns the index document into JSON and back, and maps play names and picture paths to places
 * under the library root. One member table per record drives both writing and reading, so a key is
 * spelled in one place for both directions. LoadIndex passes file text through size limit, parser,
 * decoder and version check in that order, while SaveIndex stamps the version and hands the
 * document to the atomic writer. Resolve normalises a requested path before testing it, so its
 * checks see the form that is finally joined to the root.
 */
#include "library/library.h"

#include <algorithm>
#include <array>

#include "base/fs.h"
#include "base/json_members.h"
#include "base/strings.h"
#include "settings/settings.h"

namespace library {

const base::Error ErrUnsupportedVersion("unsupported index version");

namespace {

using base::Json;
using base::Member;
using base::MemberUnlessZero;

constexpr auto kTextMembers = std::tuple{Member("zh", &Text::Zh), Member("en", &Text::En)};

constexpr auto kCategoryMembers = std::tuple{Member("key", &Category::Key), Member("icon", &Category::Icon),
                                             Member("name", &Category::Name), Member("count", &Category::Count)};

constexpr auto kTopicMembers = std::tuple{Member("key", &Topic::Key), Member("tag", &Topic::Tag),
                                          Member("name", &Topic::Name), Member("ids", &Topic::IDs)};

// An author without a picture who is not official is written with the name key alone.
constexpr auto kAuthorMembers = std::tuple{Member("name", &Author::Name), MemberUnlessZero("avatar", &Author::Avatar),
                                           MemberUnlessZero("official", &Author::Official)};

constexpr auto kFirmwareMembers = std::tuple{Member("size", &Firmware::Size), Member("sha256", &Firmware::SHA256),
                                             Member("format", &Firmware::Format)};

// Inherited PlayFacts members and Play's own are mixed here, so the key order does not follow the
// structs: "category" sits between "changelog" and "tags". Moving a line changes the written file.
constexpr auto kPlayMembers = std::tuple{
    Member("id", &Play::ID),
    Member("slug", &Play::Slug),
    Member("source", &Play::Source),
    Member("revisionId", &Play::RevisionID),
    Member("title", &Play::Title),
    Member("description", &Play::Description),
    Member("instructions", &Play::Instructions),
    Member("changelog", &Play::Changelog),
    Member("category", &Play::Category),
    Member("tags", &Play::Tags),
    Member("mustPlay", &Play::MustPlay),
    Member("multiDevice", &Play::MultiDevice),
    Member("childFriendly", &Play::ChildFriendly),
    Member("official", &Play::Official),
    Member("author", &Play::Author),
    Member("publishedAt", &Play::PublishedAt),
    MemberUnlessZero("updatedAt", &Play::UpdatedAt),
    Member("downloads", &Play::Downloads),
    Member("hearts", &Play::Hearts),
    Member("favorites", &Play::Favorites),
    Member("comments", &Play::Comments),
    Member("views", &Play::Views),
    MemberUnlessZero("cover", &Play::Cover),
    MemberUnlessZero("thumb", &Play::Thumb),
    Member("gallery", &Play::Gallery),
    Member("firmware", &Play::Firmware),
    Member("ready", &Play::Ready),
    Member("downloadable", &Play::Downloadable),
    MemberUnlessZero("removed", &Play::Removed),
};

// An empty taxonomy leaves its key out, while the lists are written as [] when empty.
constexpr auto kIndexMembers = std::tuple{
    Member("version", &Index::Version),
    Member("origin", &Index::Origin),
    Member("syncedAt", &Index::SyncedAt),
    Member("complete", &Index::Complete),
    MemberUnlessZero("taxonomy", &Index::Taxonomy),
    Member("categories", &Index::Categories),
    Member("topics", &Index::Topics),
    Member("recommendations", &Index::Recommendations),
    Member("plays", &Index::Plays),
};

}  // namespace

void to_json(Json& j, const Text& v) { base::WriteMembers(j, v, kTextMembers); }
void from_json(const Json& j, Text& v) { base::ReadMembers(j, v, kTextMembers); }

void to_json(Json& j, const Category& v) { base::WriteMembers(j, v, kCategoryMembers); }
void from_json(const Json& j, Category& v) { base::ReadMembers(j, v, kCategoryMembers); }

void to_json(Json& j, const Topic& v) { base::WriteMembers(j, v, kTopicMembers); }
void from_json(const Json& j, Topic& v) { base::ReadMembers(j, v, kTopicMembers); }

void to_json(Json& j, const Author& v) { base::WriteMembers(j, v, kAuthorMembers); }
void from_json(const Json& j, Author& v) { base::ReadMembers(j, v, kAuthorMembers); }

void to_json(Json& j, const Firmware& v) { base::WriteMembers(j, v, kFirmwareMembers); }
void from_json(const Json& j, Firmware& v) { base::ReadMembers(j, v, kFirmwareMembers); }

void to_json(Json& j, const Play& v) { base::WriteMembers(j, v, kPlayMembers); }
void from_json(const Json& j, Play& v) { base::ReadMembers(j, v, kPlayMembers); }

void to_json(Json& j, const Index& v) {
  // Has to come first: it gives syncedAt its place after origin, and the assignment below then
  // replaces just the value.
  base::WriteMembers(j, v, kIndexMembers);
  // Whatever offset the time was read with, the index holds it in UTC.
  j["syncedAt"] = v.SyncedAt.UTC();
}
void from_json(const Json& j, Index& v) { base::ReadMembers(j, v, kIndexMembers); }

bool PictureExtension(std::string_view ext) {
  // The comparison is exact, so ".PNG" is not found; a caller lowers the case first, as Resolve
  // does.
  static constexpr std::array<std::string_view, 5> kPictures = {".gif", ".jpg", ".png", ".jpeg", ".webp"};
  return std::find(kPictures.begin(), kPictures.end(), ext) != kPictures.end();
}

bool ValidSlug(std::string_view s) {
  // Length counts bytes, and the empty test also guards the s[0] read below.
  if (s.empty() || s.size() > 128) return false;
  // Explicit ASCII ranges do not depend on the locale, and the bytes of a UTF-8 letter such as "ä"
  // fall outside them.
  auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lowerOrDigit(s[0])) return false;
  for (char c : s) {
    if (!lowerOrDigit(c) && c != '.' && c != '_' && c != '-') return false;
  }
  // Single dots pass, as in "a.b"; "a..b" and "a.." do not.
  return s.find("..") == std::string_view::npos;
}

std::string Library::IndexPath() const { return base::JoinPath(Root, "index.json"); }

std::string Library::PlayDir(std::string_view slug) const {
  return base::JoinPath(base::JoinPath(Root, "plays"), slug);
}

std::string Library::MetaPath(std::string_view slug) const { return base::JoinPath(PlayDir(slug), "meta.json"); }

std::string Library::FirmwarePath(std::string_view slug) const { return base::JoinPath(PlayDir(slug), "firmware.bin"); }

std::string Library::TempDir() const { return base::JoinPath(Root, ".tmp"); }

bool Library::HasIndex() const { return base::IsRegularFile(IndexPath()); }

base::Result<Index> Library::LoadIndex() const {
  auto text = base::ReadFileLimited(IndexPath(), kMaxIndexSize);
  if (!text) return base::Fail(text.error());
  auto doc = base::ParseJSON(*text);
  if (!doc) return base::Fail(doc.error());
  auto index = base::DecodeJSON<Index>(*doc);
  if (!index) return index;
  // A missing or null version decodes to 0 and is refused here too. Since decoding comes first, a
  // document of another version with a wrongly typed member reports the decoding error instead.
  if (index->Version != kIndexVersion) return base::Fail(ErrUnsupportedVersion);
  return index;
}

base::Result<> Library::SaveIndex(const Index& index) const {
  Json doc(index);
  // Changes the JSON copy, so the caller's Index keeps its own Version.
  doc["version"] = kIndexVersion;
  return settings::WriteJSONAtomic(IndexPath(), doc);
}

void Library::RemoveTemporaries() const {
  (void)base::RemoveAll(TempDir());
  // Looks at direct entries of one folder without descending, so a similar name inside a play's
  // gallery stays.
  auto clean = [](const std::string& dir) {
    // A folder that cannot be listed counts as empty, and a failed removal does not stop the rest.
    for (const auto& name : base::ListDir(dir).value_or(std::vector<std::string>{})) {
      if (base::IsAtomicTemporary(name)) (void)base::Remove(base::JoinPath(dir, name));
    }
  };
  clean(Root);
  const std::string plays = base::JoinPath(Root, "plays");
  for (const auto& slug : base::ListDir(plays).value_or(std::vector<std::string>{})) {
    // Folders whose names break the slug rule, such as "Upper", are left alone.
    if (ValidSlug(slug)) clean(PlayDir(slug));
  }
}

std::optional<std::string> Library::Resolve(std::string_view rel) const {
  // A NUL would cut the name short when the file is opened.
  if (rel.find('\0') != std::string_view::npos) return std::nullopt;
  // The leading slash anchors the path before cleaning, so ".." cannot climb past the root:
  // "../plays/x/cover.jpg" becomes "/plays/x/cover.jpg".
  std::string clean = base::CleanPath("/" + std::string(rel));
  // Done after cleaning, so "plays\..\index.png" turns into "plays/../index.png" with its ".."
  // intact and is refused below. "plays\x\cover.jpg" simply becomes a normal path.
  std::replace(clean.begin(), clean.end(), '\\', '/');
  if (clean == "/") return std::nullopt;
  std::string_view p(clean);
  p.remove_prefix(1);
  // Matches anywhere, so a file name such as "a..jpg" is refused as well.
  if (p.find("..") != std::string_view::npos) return std::nullopt;
  // The trailing slashes matter: "playsx/cover.png" and "plays.png" fail both tests.
  if (!p.starts_with("plays/") && !p.starts_with("avatars/")) return std::nullopt;

  // The extension comes from the last component alone, so a dot in a folder name does not count,
  // and "cover.png.bin" yields ".bin".
  std::string_view last = p.substr(p.find_last_of('/') + 1);
  auto dot = last.find_last_of('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // Lower case serves the comparison only; the returned path keeps its spelling, as in
  // "cover.PNG".
  if (!PictureExtension(base::ToLower(last.substr(dot)))) return std::nullopt;
  return base::JoinPath(Root, p);
}

// The root itself may be a link (a library kept on another disk); below it
// links are not followed.
DiskUsage Library::Usage() const { return base::Usage(Root); }

}  // namespace library
