/*
 * Keeps the program's settings in memory and in a JSON file. Open reads the file once and puts
 * defaults in place of values it cannot use; after that Get copies the settings in memory, and
 * Update changes a copy, writes it to disk and only then makes it current. An empty folder setting
 * means that none is chosen.
 */
#include "settings/settings.h"

#include "base/codes.h"
#include "base/fs.h"
#include "base/json_members.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/platform.h"

namespace settings {

namespace {

constexpr const char* kFileName = "settings.json";
// Three short settings; anything this large is not a settings file.
constexpr size_t kMaxFileSize = 64 << 10;

constexpr auto kSettingsMembers =
    std::tuple{base::Member("libraryDir", &Settings::LibraryDir), base::Member("language", &Settings::Language),
               base::MemberUnlessZero("backupDir", &Settings::BackupDir)};

}  // namespace

void to_json(base::Json& j, const Settings& v) { base::WriteMembers(j, v, kSettingsMembers); }
void from_json(const base::Json& j, Settings& v) { base::ReadMembers(j, v, kSettingsMembers); }

// The default is worked out on each call and not stored, so an empty BackupDir follows the
// Documents folder if that moves.
std::string Settings::Backups() const { return BackupDir.empty() ? DefaultBackupDir() : BackupDir; }

std::string DefaultLibraryDir() {
  auto docs = platform::DocumentsDir();
  if (!docs) return "";
  return base::JoinPath(*docs, "AI Solvenar Plays");
}

std::string DefaultBackupDir() {
  auto home = platform::HomeDir();
  auto docs = platform::DocumentsDir();
  if (!home || !docs) return "";
  // Documents may be known but not exist as a folder; the home folder then takes its place.
  return base::JoinPath(base::IsDir(*docs) ? *docs : *home, "Brenvik恢复出厂备份");
}

bool ValidLanguage(const std::string& language) { return language == "auto" || language == "zh" || language == "en"; }

base::Result<> WriteJSONAtomic(const std::string& path, const base::Json& value) {
  return base::WriteFileAtomic(path, base::EncodeJSON(value, 2));
}

// Trims before the check, so a blank entry fails like a relative one.
base::Result<std::string> AbsoluteFolder(std::string_view raw) {
  std::string dir(base::TrimSpace(raw));
  if (!base::IsAbsolutePath(dir)) {
    return base::Fail(base::Error::Coded(base::codes::kPath, "choose an absolute folder path"));
  }
  return base::CleanPath(dir);
}

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& dir) {
  if (auto r = base::MakeDirs(dir, 0700); !r) return base::Fail(r.error());
  std::unique_ptr<Store> store(new Store(base::JoinPath(dir, kFileName)));
  const std::string& path = store->path_;
  Settings& cur = store->cur_;
  // Set before the read, so it holds when there is no file yet or its content is unusable.
  cur.Language = "auto";
  auto text = base::ReadFileLimited(path, kMaxFileSize);
  if (!text) {
    const auto& err = text.error();
    const auto* errc = err.As<std::errc>();
    if (err.Is(base::ErrNotRegular) || err.Is(base::ErrFileTooLarge)) {
      // Not a settings file we can use (a pipe, a device, something huge):
      // the next change replaces it.
      base::Logf("settings: {}; starting with the default settings", err.message());
    } else if (!errc || *errc != std::errc::no_such_file_or_directory) {
      // A file that exists but cannot be read, for lack of permission say, stops the start: going
      // on with defaults would let the next Update write over the user's real settings.
      return base::Fail(err);
    }
  } else {
    auto doc = base::ParseJSON(*text);
    // A parse error is passed on as a failed decode, so one branch below handles both.
    auto decoded = doc ? base::DecodeJSON<Settings>(*doc) : base::Result<Settings>(std::unexpected(doc.error()));
    if (decoded) {
      cur = *decoded;
    } else {
      // A malformed file (or a member of the wrong type) is left for the
      // next update to replace.
      base::Logf("settings: {} is not a settings document ({}); starting with the default settings", path,
                 decoded.error().message());
    }
  }
  // Decoding replaced the whole struct, so the language is checked again: "fr" in the file becomes
  // "auto".
  if (!ValidLanguage(cur.Language)) cur.Language = "auto";
  // The folders must be absolute wherever they come from, as the API asks;
  // a relative one would land wherever the program was started.
  if (!cur.LibraryDir.empty()) {
    auto lib = AbsoluteFolder(cur.LibraryDir);
    if (!lib) {
      base::Logf("settings: libraryDir \"{}\" in {} is not an absolute folder path; no library folder is chosen",
                 cur.LibraryDir, path);
    }
    // Changes only the copy in memory; the file keeps its text until the next Update.
    cur.LibraryDir = lib.value_or("");
  }
  if (!cur.BackupDir.empty()) {
    auto backups = AbsoluteFolder(cur.BackupDir);
    if (!backups) {
      base::Logf("settings: backupDir \"{}\" in {} is not an absolute folder path; using the default backup folder {}",
                 cur.BackupDir, path, DefaultBackupDir());
    }
    cur.BackupDir = backups.value_or("");
  }
  return store;
}

std::string Store::Dir() const { return base::DirName(path_); }

void Store::RemoveTemporaries() const {
  const std::string dir = Dir();
  const std::string prefix = std::string(".") + kFileName;
  for (const auto& name : base::ListDir(dir).value_or(std::vector<std::string>{})) {
    // Both tests must hold, so temporaries of other files in this folder stay. A failed removal is
    // ignored.
    if (name.starts_with(prefix) && base::IsAtomicTemporary(name)) (void)base::Remove(base::JoinPath(dir, name));
  }
}

Settings Store::Get() const {
  std::lock_guard lock(mu_);
  return cur_;
}

// updateMu_ is held throughout, so two updates cannot start from the same copy and lose one
// change. mu_ is taken only for the short copies, so Get need not wait for the disk, and `change`
// may call it.
base::Result<Settings> Store::Update(const std::function<void(Settings&)>& change) {
  std::lock_guard turn(updateMu_);
  Settings next = Get();
  change(next);
  if (!ValidLanguage(next.Language)) return base::Fail("invalid language");
  // The file comes first: if the write fails, cur_ still holds the old settings.
  if (auto r = WriteJSONAtomic(path_, base::Json(next)); !r) return base::Fail(r.error());
  std::lock_guard lock(mu_);
  cur_ = next;
  return cur_;
}

}  // namespace settings
