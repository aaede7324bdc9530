// Library routes: the catalogue, the ready set, the library folder, the sync,
// and the single and batch firmware downloads.

#include "desktop/api.h"

namespace desktop {

namespace {

// Mode is free text and is not checked: {"dir":"/x"} leaves it empty, which the route reads as a
// switch.
struct LibrarySetBody {
  std::string Dir, Mode;
  static constexpr auto kMembers =
      std::tuple{base::Member("dir", &LibrarySetBody::Dir), base::Member("mode", &LibrarySetBody::Mode)};
};

struct BatchBody {
  std::vector<std::string> Slugs;
  static constexpr auto kMembers = std::tuple{base::Member("slugs", &BatchBody::Slugs)};
};

// Sends the kept catalogue text as it stands, without parsing or encoding it again. A library
// without an index answers 404 instead of going through Refuse. The first dereference opens the
// optional result, the second reaches the text.
Response catalog(const Api& api) {
  auto catalog = api.Core.Catalog();
  if (!catalog) return Reply(404, base::Json{{"code", base::codes::kNoIndex}, {"error", "library has no index"}});
  Response res;
  res.headers.Set("Content-Type", "application/json; charset=utf-8");
  res.body = **catalog;
  return res;
}

// The version is the same number that the state document shows as "ready", so a client that polls
// the state can ask for the slugs only when it moves.
Response ready(const Api& api) {
  auto [slugs, version] = api.Core.Ready();
  return Reply(200, base::Json{{"slugs", slugs}, {"version", version}});
}

Response usage(const Api& api) {
  auto u = api.Core.LibraryUsage();
  return Reply(200, base::Json{{"bytes", u.Disk.Bytes}, {"files", u.Disk.Files}, {"free", u.Free}});
}

// Opens the picker at the current library folder and only reports the choice, whereas
// chooseBackupDir applies it at once. The change itself goes through /api/library/set, which also
// needs to know whether to move or switch.
Response chooseLibrary(const Api& api) {
  if (!api.Native.ChooseDir) {
    return Refuse(base::codes::kNoPicker, base::Error("native folder picker unavailable"));
  }
  auto dir = api.Native.ChooseDir("选择玩法存储目录 / Choose library folder", api.Core.Settings().LibraryDir);
  if (!dir) return Refuse(base::codes::kOther, dir.error());
  return Reply(200, base::Json{{"dir", *dir}});
}

// The request names a play and Core supplies the address, so this route opens no address taken
// from the body. The hook is checked first: without it, no address is looked up.
Response openWeb(const Api& api, const SlugBody& b) {
  if (!api.Native.OpenURL) return Refuse(ErrNotAvailable);
  auto url = api.Core.PlayURL(b.Slug);
  if (!url) return Refuse(url.error());
  return Answer(api.Native.OpenURL(*url));
}

}  // namespace

void AddLibraryRoutes(Routes& r) {
  r.Get("/api/catalog", catalog);
  r.Get("/api/ready", ready);
  r.Get("/api/library/usage", usage);
  r.Post("/api/library/choose", chooseLibrary);
  r.Post<LibrarySetBody>("/api/library/set", [](auto& api, auto& b) {
    // "move" moves the library there; anything else switches to the folder.
    using enum core::Core::LibraryChange;
    return Answer(api.Core.SetLibrary(b.Dir, b.Mode == "move" ? Move : Switch));
  });
  // A start can be refused and its result is the answer; the cancel below has none to pass on.
  r.Post("/api/sync/start", [](const Api& api) { return Answer(api.Core.StartSync()); });
  r.Post("/api/sync/cancel", [](const Api& api) {
    api.Core.CancelSync();
    return Ok();
  });
  // The answer says nothing of what the check found; the state document carries that under
  // "update".
  r.Post("/api/update/check", [](const Api& api) {
    api.Core.CheckUpdatesInBackground();
    return Ok();
  });
  // Answers before the download ends; its progress is read from "fetch" in the state document, and
  // a batch's from "batch".
  r.Post<SlugBody>("/api/firmware/fetch", [](auto& api, auto& b) { return Answer(api.Core.FetchFirmware(b.Slug)); });
  r.Post<BatchBody>("/api/batch/start", [](auto& api, auto& b) { return Answer(api.Core.StartBatch(b.Slugs)); });
  r.Post("/api/batch/cancel", [](const Api& api) {
    api.Core.CancelBatch();
    return Ok();
  });
  r.Post<SlugBody>("/api/open-web", openWeb);
}

}  // namespace desktop
