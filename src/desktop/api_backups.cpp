// Backup routes: the folder that keeps identity copies and device backups,
// and the catalogue of the whole-flash images in it.

#include "desktop/api.h"

namespace desktop {

namespace {

struct DirBody {
  std::string Dir;
  static constexpr auto kMembers = std::tuple{base::Member("dir", &DirBody::Dir)};
};

struct BackupBody {
  std::string Path, Port;
  static constexpr auto kMembers =
      std::tuple{base::Member("path", &BackupBody::Path), base::Member("port", &BackupBody::Port)};
};

Response listBackups(const Api& api) {
  auto list = api.Core.ListBackups();
  if (!list) return Refuse(list.error());
  return Reply(200, base::Json(*list));
}

// Only the run folder of a listed image is shown: the parent of any path a
// request names could be a file, which the file manager would open with
// its default program.
Response revealBackup(const Api& api, const BackupBody& b) {
  if (!api.Native.Reveal) return Refuse(ErrNotAvailable);
  auto folder = api.Core.RevealBackup(b.Path);
  if (!folder) return Refuse(folder.error());
  return Answer(api.Native.Reveal(*folder));
}

Response chooseBackupDir(const Api& api) {
  if (!api.Native.ChooseDir) {
    return Refuse(base::codes::kNoPicker, base::Error("native folder picker unavailable"));
  }
  auto dir = api.Native.ChooseDir("选择备份目录 / Choose backup folder", api.Core.Settings().Backups());
  if (!dir) return Refuse(base::codes::kOther, dir.error());
  if (dir->empty()) return Ok();
  return Answer(api.Core.SetBackupDir(*dir));
}

}  // namespace

void AddBackupRoutes(Routes& r) {
  r.Post<DirBody>("/api/backup/set", [](auto& api, auto& b) { return Answer(api.Core.SetBackupDir(b.Dir)); });
  r.Post("/api/backup/choose", chooseBackupDir);
  r.Get("/api/backups", listBackups);
  r.Post<BackupBody>("/api/backups/restore",
                     [](auto& api, auto& b) { return Answer(api.Core.StartRestoreBackup(b.Path, b.Port)); });
  r.Post<BackupBody>("/api/backups/delete", [](auto& api, auto& b) { return Answer(api.Core.DeleteBackup(b.Path)); });
  r.Post<BackupBody>("/api/backups/reveal", revealBackup);
}

}  // namespace desktop
