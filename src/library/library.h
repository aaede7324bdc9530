#pragma once

// The library folder: its layout, the play-name rule, the index document
// and the check that decides which library files the interface may load.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/time.h"

namespace library {

// A text in both interface languages; either may be empty.
struct Text {
  std::string Zh;
  std::string En;
  bool operator==(const Text&) const = default;
};

struct Category {
  std::string Key;
  std::string Icon;
  Text Name;
  int64_t Count = 0;  // listed (not removed) plays of this category
  bool operator==(const Category&) const = default;
};

struct Topic {
  std::string Key;
  std::string Tag;
  Text Name;
  std::vector<int64_t> IDs;
  bool operator==(const Topic&) const = default;
};

struct Author {
  std::string Name;
  std::string Avatar;  // "avatars/<file>", library-relative
  bool Official = false;
  bool operator==(const Author&) const = default;
};

struct Firmware {
  int64_t Size = 0;
  std::string SHA256;
  std::string Format;
  bool operator==(const Firmware&) const = default;
};

// What the catalogue says of a play and the index repeats as it is: the
// site's record and the index entry share these members and their keys.
struct PlayFacts {
  int64_t ID = 0;
  std::string Slug;
  std::string Source;
  int64_t RevisionID = 0;
  Text Title;
  Text Description;
  Text Instructions;
  Text Changelog;
  std::vector<std::string> Tags;
  bool MustPlay = false;
  bool MultiDevice = false;
  bool ChildFriendly = false;
  std::string PublishedAt;
  int64_t Downloads = 0;
  int64_t Hearts = 0;
  int64_t Favorites = 0;
  int64_t Views = 0;
  bool operator==(const PlayFacts&) const = default;
};

// A play as the index lists it: the catalogue's facts, then what the sync
// made of the record (its category, author, pictures on disk, firmware).
struct Play : PlayFacts {
  std::string Category;
  bool Official = false;
  library::Author Author;
  std::string UpdatedAt;
  int64_t Comments = 0;
  std::string Cover;
  std::string Thumb;
  std::vector<std::string> Gallery;
  library::Firmware Firmware;
  bool Ready = false;
  bool Downloadable = false;
  bool Removed = false;
  bool operator==(const Play&) const = default;
};

struct Index {
  int64_t Version = 0;
  std::string Origin;
  base::Time SyncedAt;  // written in UTC
  bool Complete = false;
  std::string Taxonomy;
  std::vector<Category> Categories;
  std::vector<Topic> Topics;
  std::vector<int64_t> Recommendations;
  std::vector<Play> Plays;
  bool operator==(const Index&) const = default;
};

// JSON forms of the index document. Keys are written in one fixed order, the
// order of each record's member list in library.cpp, which every index.json
// has had. Decoding follows base::JsonReader: unknown keys are ignored,
// missing or null ones leave the zero value and a value of the wrong type
// throws a nlohmann::json exception; use base::DecodeJSON for a result.
void to_json(base::Json& j, const Text& v);
void from_json(const base::Json& j, Text& v);
void to_json(base::Json& j, const Category& v);
void from_json(const base::Json& j, Category& v);
void to_json(base::Json& j, const Topic& v);
void from_json(const base::Json& j, Topic& v);
void to_json(base::Json& j, const Author& v);
void from_json(const base::Json& j, Author& v);
void to_json(base::Json& j, const Firmware& v);
void from_json(const base::Json& j, Firmware& v);
void to_json(base::Json& j, const Play& v);
void from_json(const base::Json& j, Play& v);
void to_json(base::Json& j, const Index& v);
void from_json(const base::Json& j, Index& v);

// The play-name rule: 1 to 128 characters of [a-z0-9._-], starting with a
// letter or digit, without "..". Every path built from a slug needs it first.
bool ValidSlug(std::string_view s);

// True for the extensions (lower case, with the dot) of the pictures a
// library keeps: the sync saves no other kind and Resolve serves no other.
bool PictureExtension(std::string_view ext);

using base::DiskUsage;

// The largest index.json read: many times a large catalogue's, and far less
// than what would hurt when something else sits in its place.
inline constexpr size_t kMaxIndexSize = 256 << 20;
// The version of index.json this program reads and writes.
inline constexpr int64_t kIndexVersion = 1;

// A library folder. Root must not be empty; slugs given to the path helpers
// must have passed ValidSlug.
struct Library {
  std::string Root;

  std::string IndexPath() const;
  std::string PlayDir(std::string_view slug) const;
  std::string MetaPath(std::string_view slug) const;
  std::string FirmwarePath(std::string_view slug) const;
  std::string TempDir() const;

  // index.json exists and is a regular file (a link does not count).
  bool HasIndex() const;
  // Reads index.json, a regular file of at most kMaxIndexSize bytes. A
  // missing file fails with the file system's error, whose std::errc payload
  // is no_such_file_or_directory.
  base::Result<Index> LoadIndex() const;
  // Replaces index.json atomically with `index` as version kIndexVersion,
  // whatever index.Version says.
  base::Result<> SaveIndex(const Index& index) const;

  // The file path of a library-relative picture path, or nothing when the
  // path may not be served (outside plays/ and avatars/, not a picture
  // extension, climbing with ".."). Whether the file exists is not checked.
  std::optional<std::string> Resolve(std::string_view rel) const;

  // Size and number of the regular files under Root; unreadable entries are
  // skipped and links are not followed.
  DiskUsage Usage() const;

  // Removes what a task stopped halfway (a killed program) leaves behind:
  // the ".tmp" folder of downloads in progress, and the atomic writer's
  // temporary files beside index.json and in the play folders. Only for
  // when no task writes to the library.
  void RemoveTemporaries() const;
};

// The error LoadIndex gives for an index of another format version.
extern const base::Error ErrUnsupportedVersion;

}  // namespace library
