// Device routes: the port list, USB installs, the factory restore and the
// firmware backup, and the wireless install plan.

#include "desktop/api.h"

namespace desktop {

namespace {

constexpr auto kPortListLimit = std::chrono::seconds(20);

// Names a play by its slug, where FlashFileBody names a file by its path; the two routes differ in
// nothing else.
struct FlashBody {
  std::string Slug, Port;
  static constexpr auto kMembers =
      std::tuple{base::Member("slug", &FlashBody::Slug), base::Member("port", &FlashBody::Port)};
};

struct FlashFileBody {
  std::string Path, Port;
  static constexpr auto kMembers =
      std::tuple{base::Member("path", &FlashFileBody::Path), base::Member("port", &FlashFileBody::Port)};
};

// Skipping the backup has to be asked for with {"fullBackup":false}; an empty object keeps the
// default.
struct RestoreBody {
  bool FullBackup = true;  // absent or null: back the whole flash up first
  static constexpr auto kMembers = std::tuple{base::Member("fullBackup", &RestoreBody::FullBackup)};
};

// A Get handler receives no request context here, so the time limit hangs on the background one.
// The context is cancelled before the result is looked at, which ends it on both the failing and
// the successful path.
Response ports(const Api& api) {
  auto ctx = base::Context::WithTimeout(base::Context::Background(), kPortListLimit);
  auto list = api.Core.Ports(ctx);
  ctx->Cancel();
  if (!list) return Refuse(base::codes::kWorker, list.error());
  return Reply(200, base::Json(*list));
}

// Only reports the chosen path and starts nothing; /api/flash/file takes a path together with a
// port. An empty path is not treated apart and is answered as {"path":""}.
Response chooseFile(const Api& api) {
  if (!api.Native.ChooseFile) return Refuse(base::codes::kNoPicker, base::Error("native file picker unavailable"));
  auto path = api.Native.ChooseFile("选择固件文件 / Choose a firmware file");
  if (!path) return Refuse(base::codes::kOther, path.error());
  return Reply(200, base::Json{{"path", *path}});
}

// No code is given to Refuse, unlike in ports, so the answer depends on the error that the plan
// returned.
Response planWireless(const Api& api, const SlugBody& b) {
  auto plan = api.Core.PlanWireless(b.Slug);
  if (!plan) return Refuse(plan.error());
  return Reply(200, base::Json(*plan));
}

}  // namespace

void AddDeviceRoutes(Routes& r) {
  r.Get("/api/ports", ports);
  r.Post<FlashBody>("/api/flash/start", [](auto& api, auto& b) { return Answer(api.Core.StartFlash(b.Slug, b.Port)); });
  r.Post<FlashFileBody>("/api/flash/file",
                        [](auto& api, auto& b) { return Answer(api.Core.StartFlashFile(b.Path, b.Port)); });
  // Nothing from ResetFlash is looked at, so this route answers ok whatever the reset found.
  r.Post("/api/flash/reset", [](const Api& api) {
    api.Core.ResetFlash();
    return Ok();
  });
  r.Post("/api/file/choose", chooseFile);
  r.Post<RestoreBody>("/api/restore/start",
                      [](auto& api, auto& b) { return Answer(api.Core.StartRestore(b.FullBackup)); });
  // This cancel can be refused, since its result is the answer; the sync and batch cancels answer
  // ok regardless.
  r.Post("/api/restore/cancel", [](const Api& api) { return Answer(api.Core.CancelRestore()); });
  r.Post("/api/firmware-backup/start", [](const Api& api) { return Answer(api.Core.StartBackup()); });
  r.Post<SlugBody>("/api/wireless/plan", planWireless);
}

}  // namespace desktop
