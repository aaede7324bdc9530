// The state document the interface polls.

#include "desktop/api.h"
#include "settings/settings.h"

namespace desktop {

namespace {

base::Json state(const Api& api) {
  core::Core& core = api.Core;
  const settings::Settings s = core.Settings();
  base::Json doc;
  doc["version"] = core.Version();
  doc["platform"] = "linux";
  doc["worker"] = true;
  doc["native"] = static_cast<bool>(api.Native.ChooseDir);
  doc["language"] = s.Language;
  doc["systemLanguage"] = api.SystemLanguage;
  doc["origin"] = api.Account ? api.Account->Origin : std::string();
  doc["installer"] = "community-bc6850b5";
  // A download marks its play ready before it reports itself finished, so
  // the downloads are read before the library: a document that shows one
  // finished also counts its play ready.
  const syncer::FetchState fetch = core.FetchState();
  const syncer::BatchState batch = core.BatchState();
  doc["library"] = core.LibraryInfo();
  doc["sync"] = core.SyncState();
  doc["update"] = core.UpdateInfo();
  doc["fetch"] = fetch;
  doc["batch"] = batch;
  doc["ready"] = core.Ready().second;
  doc["flash"] = core.FlashState();
  doc["restore"] = {{"backupDir", s.Backups()},
                    {"defaultBackupDir", settings::DefaultBackupDir()},
                    {"firmware", "AI-Solvenar-Factory-Default-v1.1.2"}};
  doc["ble"] = api.BLE != nullptr;
  return doc;
}

}  // namespace

void AddStateRoutes(Routes& r) {
  r.Get("/api/state", [](const Api& api) { return Reply(200, state(api)); });
}

}  // namespace desktop
