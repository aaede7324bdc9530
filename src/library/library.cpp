#include "library/library.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>

#include "base/fs.h"
#include "base/strings.h"
#include "settings/settings.h"

namespace library {

const base::Error ErrUnsupportedVersion("unsupported index version");

namespace {

using base::Json;

using Reader = base::JsonReader;

}  // namespace

void to_json(Json& j, const Text& v) { j = Json{{"zh", v.Zh}, {"en", v.En}}; }

void from_json(const Json& j, Text& v) {
  Reader r(j);
  v = {};
  r("zh", v.Zh);
  r("en", v.En);
}

void to_json(Json& j, const Category& v) {
  j = Json{{"key", v.Key}, {"icon", v.Icon}, {"name", v.Name}, {"count", v.Count}};
}

void from_json(const Json& j, Category& v) {
  Reader r(j);
  v = {};
  r("key", v.Key);
  r("icon", v.Icon);
  r("name", v.Name);
  r("count", v.Count);
}

void to_json(Json& j, const Topic& v) {
  j = Json{{"key", v.Key}, {"tag", v.Tag}, {"name", v.Name}, {"ids", Json::array()}};
  for (int64_t id : v.IDs) j["ids"].push_back(id);
}

void from_json(const Json& j, Topic& v) {
  Reader r(j);
  v = {};
  r("key", v.Key);
  r("tag", v.Tag);
  r("name", v.Name);
  r("ids", v.IDs);
}

void to_json(Json& j, const Author& v) {
  j = Json{{"name", v.Name}};
  if (!v.Avatar.empty()) j["avatar"] = v.Avatar;
  if (v.Official) j["official"] = true;
}

void from_json(const Json& j, Author& v) {
  Reader r(j);
  v = {};
  r("name", v.Name);
  r("avatar", v.Avatar);
  r("official", v.Official);
}

void to_json(Json& j, const Firmware& v) { j = Json{{"size", v.Size}, {"sha256", v.SHA256}, {"format", v.Format}}; }

void from_json(const Json& j, Firmware& v) {
  Reader r(j);
  v = {};
  r("size", v.Size);
  r("sha256", v.SHA256);
  r("format", v.Format);
}

void to_json(Json& j, const Play& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["slug"] = v.Slug;
  j["source"] = v.Source;
  j["revisionId"] = v.RevisionID;
  j["title"] = v.Title;
  j["description"] = v.Description;
  j["instructions"] = v.Instructions;
  j["changelog"] = v.Changelog;
  j["category"] = v.Category;
  j["tags"] = Json::array();
  for (const auto& t : v.Tags) j["tags"].push_back(t);
  j["mustPlay"] = v.MustPlay;
  j["multiDevice"] = v.MultiDevice;
  j["childFriendly"] = v.ChildFriendly;
  j["official"] = v.Official;
  j["author"] = v.Author;
  j["publishedAt"] = v.PublishedAt;
  if (!v.UpdatedAt.empty()) j["updatedAt"] = v.UpdatedAt;
  j["downloads"] = v.Downloads;
  j["hearts"] = v.Hearts;
  j["favorites"] = v.Favorites;
  j["comments"] = v.Comments;
  j["views"] = v.Views;
  if (!v.Cover.empty()) j["cover"] = v.Cover;
  if (!v.Thumb.empty()) j["thumb"] = v.Thumb;
  j["gallery"] = Json::array();
  for (const auto& g : v.Gallery) j["gallery"].push_back(g);
  j["firmware"] = v.Firmware;
  j["ready"] = v.Ready;
  j["downloadable"] = v.Downloadable;
  if (v.Removed) j["removed"] = true;
}

void from_json(const Json& j, Play& v) {
  Reader r(j);
  v = {};
  r("id", v.ID);
  r("slug", v.Slug);
  r("source", v.Source);
  r("revisionId", v.RevisionID);
  r("title", v.Title);
  r("description", v.Description);
  r("instructions", v.Instructions);
  r("changelog", v.Changelog);
  r("category", v.Category);
  r("tags", v.Tags);
  r("mustPlay", v.MustPlay);
  r("multiDevice", v.MultiDevice);
  r("childFriendly", v.ChildFriendly);
  r("official", v.Official);
  r("author", v.Author);
  r("publishedAt", v.PublishedAt);
  r("updatedAt", v.UpdatedAt);
  r("downloads", v.Downloads);
  r("hearts", v.Hearts);
  r("favorites", v.Favorites);
  r("comments", v.Comments);
  r("views", v.Views);
  r("cover", v.Cover);
  r("thumb", v.Thumb);
  r("gallery", v.Gallery);
  r("firmware", v.Firmware);
  r("ready", v.Ready);
  r("downloadable", v.Downloadable);
  r("removed", v.Removed);
}

void to_json(Json& j, const Index& v) {
  j = Json::object();
  j["version"] = v.Version;
  j["origin"] = v.Origin;
  j["syncedAt"] = v.SyncedAt.UTC().RFC3339();
  j["complete"] = v.Complete;
  if (!v.Taxonomy.empty()) j["taxonomy"] = v.Taxonomy;
  j["categories"] = Json::array();
  for (const auto& c : v.Categories) j["categories"].push_back(c);
  j["topics"] = Json::array();
  for (const auto& t : v.Topics) j["topics"].push_back(t);
  j["recommendations"] = Json::array();
  for (int64_t id : v.Recommendations) j["recommendations"].push_back(id);
  j["plays"] = Json::array();
  for (const auto& p : v.Plays) j["plays"].push_back(p);
}

void from_json(const Json& j, Index& v) {
  Reader r(j);
  v = {};
  r("version", v.Version);
  r("origin", v.Origin);
  r("syncedAt", v.SyncedAt);
  r("complete", v.Complete);
  r("taxonomy", v.Taxonomy);
  r("categories", v.Categories);
  r("topics", v.Topics);
  r("recommendations", v.Recommendations);
  r("plays", v.Plays);
}

bool ValidSlug(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lowerOrDigit(s[0])) return false;
  for (char c : s) {
    if (!lowerOrDigit(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return s.find("..") == std::string_view::npos;
}

std::string Library::IndexPath() const { return base::JoinPath(Root, "index.json"); }

std::string Library::PlayDir(std::string_view slug) const {
  return base::JoinPath(base::JoinPath(Root, "plays"), slug);
}

std::string Library::MetaPath(std::string_view slug) const { return base::JoinPath(PlayDir(slug), "meta.json"); }

std::string Library::FirmwarePath(std::string_view slug) const { return base::JoinPath(PlayDir(slug), "firmware.bin"); }

std::string Library::TempDir() const { return base::JoinPath(Root, ".tmp"); }

bool Library::HasIndex() const {
  struct stat st {};
  return ::lstat(IndexPath().c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

base::Result<Index> Library::LoadIndex() const {
  auto text = base::ReadFile(IndexPath());
  if (!text) return base::Fail(text.error());
  auto doc = base::ParseJSON(*text);
  if (!doc) return base::Fail(doc.error());
  auto index = base::DecodeJSON<Index>(*doc);
  if (!index) return index;
  if (index->Version != 1) return base::Fail(ErrUnsupportedVersion);
  return index;
}

base::Result<> Library::SaveIndex(Index& index) const {
  index.Version = 1;
  return settings::WriteJSONAtomic(IndexPath(), Json(index));
}

std::optional<std::string> Library::Resolve(std::string_view rel) const {
  // A NUL would cut the name short when the file is opened.
  if (rel.find('\0') != std::string_view::npos) return std::nullopt;
  std::string clean = base::CleanPath("/" + std::string(rel));
  std::replace(clean.begin(), clean.end(), '\\', '/');
  if (clean == "/") return std::nullopt;
  std::string_view p(clean);
  p.remove_prefix(1);
  if (p.find("..") != std::string_view::npos) return std::nullopt;
  if (!p.starts_with("plays/") && !p.starts_with("avatars/")) return std::nullopt;

  std::string_view last = p.substr(p.find_last_of('/') + 1);
  auto dot = last.find_last_of('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext(last.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::array<std::string_view, 5> kPictures = {".gif", ".jpg", ".png", ".jpeg", ".webp"};
  if (std::find(kPictures.begin(), kPictures.end(), ext) == kPictures.end()) return std::nullopt;
  return base::JoinPath(Root, p);
}

// The root itself may be a link (a library kept on another disk); below it
// links are not followed.
DiskUsage Library::Usage() const { return base::Usage(Root); }

}  // namespace library
