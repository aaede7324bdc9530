#include "settings/settings.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/fs.h"
#include "base/strings.h"
#include "platform/platform.h"

namespace settings {

namespace {

constexpr const char* kFileName = "settings.json";

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Decodes the file's object into a fresh value. Keys match exactly first,
// then ignoring case; unknown keys are skipped; a value of the wrong type
// fails the whole decode.
std::optional<Settings> decode(const std::string& text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return std::nullopt;
  Settings s;
  if (doc->is_null()) return s;
  if (!doc->is_object()) return std::nullopt;
  struct Field {
    const char* key;
    std::string Settings::*member;
  };
  const Field fields[] = {
      {"libraryDir", &Settings::LibraryDir}, {"language", &Settings::Language}, {"backupDir", &Settings::BackupDir}};
  for (const auto& [key, value] : doc->items()) {
    const Field* match = nullptr;
    for (const auto& f : fields) {
      if (key == f.key) match = &f;
    }
    if (!match) {
      for (const auto& f : fields) {
        if (base::EqualFold(key, f.key)) match = &f;
      }
    }
    if (!match || value.is_null()) continue;
    if (!value.is_string()) return std::nullopt;
    s.*(match->member) = value.get<std::string>();
  }
  return s;
}

}  // namespace

std::string Settings::Backups() const { return BackupDir.empty() ? DefaultBackupDir() : BackupDir; }

base::Json Settings::ToJSON() const {
  base::Json j = {{"libraryDir", LibraryDir}, {"language", Language}};
  if (!BackupDir.empty()) j["backupDir"] = BackupDir;
  return j;
}

std::string DefaultLibraryDir() {
  auto home = platform::HomeDir();
  if (!home) return "";
  return base::JoinPath(base::JoinPath(*home, "Documents"), "AI Solvenar Plays");
}

std::string DefaultBackupDir() {
  auto home = platform::HomeDir();
  if (!home) return "";
  std::string docs = base::JoinPath(*home, "Documents");
  return base::JoinPath(isDir(docs) ? docs : *home, "Brenvik恢复出厂备份");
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
  } else if (auto decoded = decode(*text)) {
    store->cur_ = *decoded;
  }
  if (!ValidLanguage(store->cur_.Language)) store->cur_.Language = "auto";
  return store;
}

Settings Store::Get() const {
  std::lock_guard lock(mu_);
  return cur_;
}

base::Result<Settings> Store::Update(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(mu_);
  Settings next = cur_;
  change(next);
  if (!ValidLanguage(next.Language)) return base::Fail("invalid language");
  if (auto r = WriteJSONAtomic(path_, next.ToJSON()); !r) return base::Fail(r.error());
  cur_ = next;
  return cur_;
}

}  // namespace settings
