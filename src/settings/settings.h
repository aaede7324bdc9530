#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace settings {

// The user's three choices, copied freely.
struct Settings {
  std::string LibraryDir;  // absolute library folder; empty until chosen
  std::string Language;    // "auto", "zh" or "en"
  std::string BackupDir;   // empty means the default backup folder

  // The backup folder in effect: BackupDir, else the default one.
  std::string Backups() const;

  bool operator==(const Settings&) const = default;
};

// settings.json: "libraryDir", "language", then "backupDir" unless empty.
void to_json(base::Json& j, const Settings& v);
void from_json(const base::Json& j, Settings& v);

// Home/Documents/AI Solvenar Plays (whether Documents exists is not checked);
// empty when there is no home folder.
std::string DefaultLibraryDir();
// Home/Documents (when that is a folder, else home itself)/Brenvik恢复出厂备份;
// empty when there is no home folder.
std::string DefaultBackupDir();

bool ValidLanguage(const std::string& language);

// The rule every folder setting follows, whether it comes from the API or
// from the settings file: white space trimmed, absolute, then cleaned.
// Anything else fails with the code "path".
base::Result<std::string> AbsoluteFolder(std::string_view raw);

// Replaces the JSON file at `path` atomically (two-space indentation).
base::Result<> WriteJSONAtomic(const std::string& path, const base::Json& value);

// The settings file of a state folder and the only way to change it.
class Store {
 public:
  // Creates `dir` (0700) and loads "settings.json" from it. A missing file
  // gives the defaults. A malformed one, one that is not a regular file or
  // is too large, and a folder setting that is not absolute are left out
  // (with a log line saying what is used instead) until the next update
  // replaces the file; an unreadable one is an error.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& dir);

  Settings Get() const;
  // The state folder the settings file lives in.
  std::string Dir() const;

  // Removes the atomic writer's temporaries a killed program left beside
  // the settings file. Only while holding the instance lock: another
  // instance's write in progress looks the same.
  void RemoveTemporaries() const;

  // Applies `change` to a copy, checks the language, writes the file and
  // only then makes the copy current. On failure nothing changes.
  base::Result<Settings> Update(const std::function<void(Settings&)>& change);

 private:
  explicit Store(std::string path) : path_(std::move(path)) {}

  std::string path_;
  // Updates take turns, each writing the file before its copy becomes
  // current, so that file and memory agree; readers never wait for a write.
  std::mutex updateMu_;
  mutable std::mutex mu_;  // guards cur_ only
  Settings cur_;
};

}  // namespace settings
