#include "settings/settings.h"

#include "base/fs.h"
#include "base/json_members.h"
#include "platform/platform.h"

namespace settings {

namespace {

constexpr const char* kFileName = "settings.json";

constexpr auto kSettingsMembers =
    std::tuple{base::Member("libraryDir", &Settings::LibraryDir), base::Member("language", &Settings::Language),
               base::MemberUnlessZero("backupDir", &Settings::BackupDir)};

}  // namespace

void to_json(base::Json& j, const Settings& v) { base::WriteMembers(j, v, kSettingsMembers); }
void from_json(const base::Json& j, Settings& v) { base::ReadMembers(j, v, kSettingsMembers); }

std::string Settings::Backups() const { return BackupDir.empty() ? DefaultBackupDir() : BackupDir; }

std::string DefaultLibraryDir() {
  auto home = platform::HomeDir();
  if (!home) return "";
  return base::JoinPath(base::JoinPath(*home, "Documents"), "AI Solvenar Plays");
}

std::string DefaultBackupDir() {
  auto home = platform::HomeDir();
  if (!home) return "";
  std::string docs = base::JoinPath(*home, "Documents");
  return base::JoinPath(base::IsDir(docs) ? docs : *home, "Brenvik恢复出厂备份");
}

bool ValidLanguage(const std::string& language) { return language == "auto" || language == "zh" || language == "en"; }

base::Result<> WriteJSONAtomic(const std::string& path, const base::Json& value) {
  return base::WriteFileAtomic(path, base::EncodeJSON(value, 2));
}

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& dir) {
  if (auto r = base::MakeDirs(dir, 0700); !r) return base::Fail(r.error());
  std::unique_ptr<Store> store(new Store(base::JoinPath(dir, kFileName)));
  store->cur_.Language = "auto";
  auto text = base::ReadFile(store->path_);
  if (!text) {
    const auto* err = text.error().As<std::errc>();
    if (!err || *err != std::errc::no_such_file_or_directory) return base::Fail(text.error());
  } else if (auto doc = base::ParseJSON(*text)) {
    // A malformed file (or a member of the wrong type) is left for the next
    // update to replace.
    if (auto decoded = base::DecodeJSON<Settings>(*doc)) store->cur_ = *decoded;
  }
  if (!ValidLanguage(store->cur_.Language)) store->cur_.Language = "auto";
  return store;
}

Settings Store::Get() const {
  std::lock_guard lock(mu_);
  return cur_;
}

base::Result<Settings> Store::Update(const std::function<void(Settings&)>& change) {
  std::lock_guard turn(updateMu_);
  Settings next = Get();
  change(next);
  if (!ValidLanguage(next.Language)) return base::Fail("invalid language");
  if (auto r = WriteJSONAtomic(path_, base::Json(next)); !r) return base::Fail(r.error());
  std::lock_guard lock(mu_);
  cur_ = next;
  return cur_;
}

}  // namespace settings
