/*
 * Keeps the last saved cards under a state folder: one JSON index of texts keyed by upper-case SN,
 * and a folder per SN for its two pictures. Load and Save check the SN first, then take the mutex,
 * sweep leftover temporary files once, and read the index afresh from disk, so no copy of it is
 * cached between calls. Save merges the given texts into the old record, writes pictures before
 * the index, and removes evicted folders after it. An unreadable or damaged index counts as empty,
 * not as an error.
 */
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/base64.h"
#include "base/codes.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/time.h"
#include "cards/cards.h"

namespace cards {

namespace {

constexpr std::string_view kFolder = "solvenar";
constexpr std::string_view kIndexFile = "synced.json";
constexpr std::string_view kAvatarFile = "avatar.png";
constexpr std::string_view kFullscreenFile = "fullscreen.jpg";
// Eight records of texts, each arriving in an API body of at most 1 MiB.
constexpr size_t kIndexLimit = 16 << 20;
// The records and pictures are the user's alone.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

int64_t wallClock() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::Time::Now().Sys().time_since_epoch()).count();
}

std::string upper(std::string_view sn) {
  std::string out(sn);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The index: one object of records by SN.
void decodeIndex(const base::Json& j, RecordIndex& out) {
  if (!j.is_object()) base::JsonReader::TypeError("(index)", "object", j);
  // Keys are taken as they stand, without ValidSN, so code that turns an index key into a path
  // must check it first, as Save does when it evicts.
  for (const auto& [sn, rec] : j.items()) from_json(rec, out[sn]);
}

}  // namespace

const base::Error ErrInvalidSN = base::Error::Coded(base::codes::kRequest, "invalid SN");
const base::Error ErrAvatarTooLarge = base::Error::Coded(
    base::codes::kRequest, fmt::format("the avatar picture is larger than {} bytes", kMaxAvatarBytes));
const base::Error ErrFullscreenTooLarge = base::Error::Coded(
    base::codes::kRequest, fmt::format("the full-screen picture is larger than {} bytes", kMaxFullscreenBytes));

// Exactly 12 hex digits of either case. Dots and separators fail the character check, so a passing
// SN names one folder directly below the root.
bool ValidSN(std::string_view sn) {
  return sn.size() == 12 && std::all_of(sn.begin(), sn.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

void to_json(base::Json& j, const Record& r) {
  j = base::Json::object();
  std::apply(
      [&](const auto&... m) {
        auto put = [&](const auto& member) {
          const auto& v = r.*member.field;
          // An unset optional is left out, while one holding an empty string is written, so the
          // two stay distinct when the index is read back.
          if constexpr (requires { v.has_value(); }) {
            if (v) j[member.key] = *v;
          } else {
            j[member.key] = v;
          }
        };
        (put(m), ...);
      },
      Record::kMembers);
}

void from_json(const base::Json& j, Record& r) { base::ReadMembers(j, r, Record::kMembers); }

void to_json(base::Json& j, const Kept& l) {
  to_json(j, l.Record);
  if (l.Avatar) j["avatar"] = base::EncodeBase64(*l.Avatar);
  if (l.Fullscreen) j["fullscreen"] = base::EncodeBase64(*l.Fullscreen);
}

Records::Records(std::string stateDir, Clock now)
    : stateDir_(std::move(stateDir)), now_(now ? std::move(now) : Clock(wallClock)) {}

std::string Records::folder() const { return base::JoinPath(stateDir_, kFolder); }

RecordIndex Records::readIndex() const {
  const std::string path = base::JoinPath(folder(), kIndexFile);
  auto text = base::ReadFileLimited(path, kIndexLimit);
  if (!text) {
    // A missing file is the normal first run, so only a file that exists and still cannot be read
    // is logged.
    if (base::Exists(path)) base::LogLine("card records: " + text.error().message() + "; starting empty");
    return {};
  }
  auto doc = base::ParseJSON(*text);
  base::Result<RecordIndex> index = doc ? base::DecodeJSON<RecordIndex>(*doc, decodeIndex) : base::Fail(doc.error());
  if (!index) {
    // The next save replaces it; the records it held are lost.
    base::LogLine("card records: " + path + " is damaged (" + index.error().message() + "); starting empty");
    return {};
  }
  return std::move(*index);
}

// Load and Save call this with mu_ held, which is what guards swept_. The flag is set before the
// work, so a failed listing is not tried again.
void Records::sweep() const {
  if (swept_) return;
  swept_ = true;
  const std::string root = folder();
  auto clean = [](const std::string& dir) {
    for (const auto& name : base::ListDir(dir).value_or(std::vector<std::string>{})) {
      if (base::IsAtomicTemporary(name)) (void)base::Remove(base::JoinPath(dir, name));
    }
  };
  clean(root);
  for (const auto& name : base::ListDir(root).value_or(std::vector<std::string>{})) {
    // Only real folders named by an SN are entered; links and foreign folders are left alone.
    if (ValidSN(name) && base::IsRealDir(base::JoinPath(root, name))) clean(base::JoinPath(root, name));
  }
}

RecordIndex Records::Index() const {
  std::lock_guard lock(mu_);
  return readIndex();
}

base::Result<std::optional<Kept>> Records::Load(std::string_view sn) const {
  // Without a state folder there is nowhere to look, and the caller gets the same error as for a
  // bad SN.
  if (!ValidSN(sn) || stateDir_.empty()) return base::Fail(ErrInvalidSN);
  const std::string key = upper(sn);
  std::lock_guard lock(mu_);
  sweep();
  RecordIndex index = readIndex();
  auto it = index.find(key);
  if (it == index.end()) return std::nullopt;

  Kept out{it->second};
  const std::string dir = base::JoinPath(folder(), key);
  // A picture that cannot be read is left out; the texts still load.
  if (out.Record.PlimAvatar.value_or("").empty()) {
    // A non-empty PlimAvatar means a built-in avatar is in use, so a picture file that Save failed
    // to remove is not loaded.
    if (auto bytes = base::ReadFileLimited(base::JoinPath(dir, kAvatarFile), kMaxAvatarBytes)) out.Avatar = *bytes;
  }
  if (auto bytes = base::ReadFileLimited(base::JoinPath(dir, kFullscreenFile), kMaxFullscreenBytes)) {
    out.Fullscreen = *bytes;
  }
  return out;
}

base::Result<> Records::Save(const Record& given, std::string_view sn, std::string_view avatar,
                             std::string_view fullscreen) {
  if (!ValidSN(sn) || stateDir_.empty()) return base::Fail(ErrInvalidSN);
  if (avatar.size() > kMaxAvatarBytes) return base::Fail(ErrAvatarTooLarge);
  if (fullscreen.size() > kMaxFullscreenBytes) return base::Fail(ErrFullscreenTooLarge);
  const std::string key = upper(sn);
  const std::string root = folder();
  const std::string dir = base::JoinPath(root, key);

  std::lock_guard lock(mu_);
  sweep();
  // MakeDirs keeps an existing folder as it is; the state folder above is
  // owner-only already.
  if (auto made = base::MakeDirs(dir, kFolderMode); !made) return made;
  RecordIndex index = readIndex();
  // For a new card operator[] inserts a blank record, so the merge below needs no case of its own.
  Record rec = index[key];

  for (auto field :
       {&Record::Name, &Record::Title, &Record::Intro, &Record::SleepMin, &Record::Volume, &Record::Score}) {
    // An unset text keeps its stored value; an empty one overwrites it. UpdatedAt is not in the
    // list, so a caller's stamp is ignored.
    if (given.*field) rec.*field = given.*field;
  }
  const std::string avatarPath = base::JoinPath(dir, kAvatarFile);
  if (given.PlimAvatar) {
    // A built-in avatar replaces the user's picture.
    rec.PlimAvatar = given.PlimAvatar;
    if (auto removed = base::Remove(avatarPath); !removed) base::LogLine("card records: " + removed.error().message());
  }
  if (!avatar.empty()) {
    if (auto written = base::WriteFileAtomic(avatarPath, avatar, kFileMode); !written) return written;
    // This comes after the built-in case, so a picture wins when both are given. The empty string
    // marks the user's own picture as the one in use.
    rec.PlimAvatar = "";
  }
  if (!fullscreen.empty()) {
    if (auto written = base::WriteFileAtomic(base::JoinPath(dir, kFullscreenFile), fullscreen, kFileMode); !written) {
      return written;
    }
  }

  // Later than every kept stamp, so that equal or backward clock readings
  // never make this save the oldest one and evict it.
  int64_t newest = 0;
  for (const auto& [_, r] : index) newest = std::max(newest, r.UpdatedAt);
  // With a newest stamp of 1000 and a clock reading 400, the new stamp is 1001.
  rec.UpdatedAt = std::max(now_(), newest + 1);
  index[key] = std::move(rec);

  std::vector<std::pair<int64_t, std::string>> order;
  for (const auto& [k, r] : index) order.emplace_back(r.UpdatedAt, k);
  // Newest first, with the key breaking ties so that equal stamps in the file give a fixed order.
  // Entries from position kMaxKept on are evicted.
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  std::vector<std::string> evicted;
  for (size_t i = kMaxKept; i < order.size(); ++i) {
    index.erase(order[i].second);
    evicted.push_back(order[i].second);
  }

  base::Json doc = base::Json::object();
  for (const auto& [k, r] : index) doc[k] = r;
  if (auto written = base::WriteFileAtomic(base::JoinPath(root, kIndexFile), base::EncodeJSON(doc), kFileMode);
      !written) {
    return written;
  }
  // Only once the index no longer names them: a failed write keeps their pictures too.
  for (const auto& k : evicted) {
    // Keys come from the file: one such as ".." would otherwise make RemoveAll work on the state
    // folder.
    if (!ValidSN(k)) continue;
    // The index is already saved, so a folder that cannot be removed is logged and the save still
    // succeeds.
    if (auto removed = base::RemoveAll(base::JoinPath(root, k)); !removed) {
      base::LogLine("card records: " + removed.error().message());
    }
  }
  return {};
}

}  // namespace cards
