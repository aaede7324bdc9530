// The state document the interface polls.

#include "desktop/api_state.h"

#include "desktop/api.h"
#include "platform/platform.h"
#include "settings/settings.h"

namespace desktop {

namespace {

base::Json state(const Api& api) {
  core::Core& core = api.Core;
  const settings::Settings s = core.Settings();
  base::Json doc;
  doc["version"] = core.Version();
  doc["platform"] = platform::kName;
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

Response jsonAnswer(std::shared_ptr<const std::string> body) {
  Response res;
  res.headers.Set("Content-Type", "application/json; charset=utf-8");
  res.body = *body;
  return res;
}

}  // namespace

std::shared_ptr<const std::string> StateCache::build(const Api& api) {
  base::Json doc = state(api);
  {
    std::lock_guard lock(mu_);
    if (body_ && doc == doc_) return body_;
  }
  auto body = std::make_shared<const std::string>(base::EncodeJSON(doc) + "\n");
  std::lock_guard lock(mu_);
  doc_ = std::move(doc);
  body_ = body;
  return body;
}

Response StateCache::Serve(const Api& api) {
  std::unique_lock lock(mu_);
  // The first build to begin from now on, or a later one, answers.
  const uint64_t need = started_ + 1;
  while (finished_ < need) {
    if (building_) {
      built_.wait(lock);
      continue;
    }
    building_ = true;
    ++started_;
    lock.unlock();
    std::shared_ptr<const std::string> body;
    try {
      body = build(api);
    } catch (...) {
      lock.lock();
      building_ = false;
      built_.notify_all();
      throw;
    }
    lock.lock();
    building_ = false;
    finished_ = started_;
    built_.notify_all();
    return jsonAnswer(std::move(body));
  }
  return jsonAnswer(body_);
}

void AddStateRoutes(Routes& r) {
  r.Get("/api/state", [](const Api& api) { return api.State->Serve(api); });
}

}  // namespace desktop
