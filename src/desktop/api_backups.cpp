// Backup routes: the folder that keeps identity copies and device backups.

#include "desktop/api.h"

namespace desktop {

namespace {

struct DirBody {
  std::string Dir;
  static constexpr auto kMembers = std::tuple{base::Member("dir", &DirBody::Dir)};
};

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
}

}  // namespace desktop
