// The local API: the routes behind the token, and the state document the
// interface polls.

#include <fmt/format.h>

#include <functional>
#include <map>

#include "base/fs.h"
#include "desktop/server.h"
#include "platform/platform.h"
#include "syncer/manager.h"

namespace desktop {

namespace {

constexpr size_t kMaxBody = 1 << 20;

// The generic request body: every key optional, unknown keys ignored.
struct Body {
  std::string language, dir, mode, slug, port, target, path, sn;
  std::optional<bool> fullBackup;  // absent or null: true
  std::vector<std::string> slugs;
};

base::Result<Body> decodeBody(std::string_view text) {
  Body b;
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return b;
  auto doc = base::ParseJSON(text);
  if (!doc) return base::Fail(doc.error());
  if (doc->is_null()) return b;
  if (!doc->is_object()) return base::Fail("request body must be a JSON object");
  const std::pair<const char*, std::string Body::*> texts[] = {
      {"language", &Body::language}, {"dir", &Body::dir},       {"mode", &Body::mode}, {"slug", &Body::slug},
      {"port", &Body::port},         {"target", &Body::target}, {"path", &Body::path}, {"sn", &Body::sn},
  };
  for (const auto& [key, member] : texts) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_string()) return base::Fail(fmt::format("\"{}\" must be a string", key));
    b.*member = it->get<std::string>();
  }
  if (auto it = doc->find("fullBackup"); it != doc->end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Fail("\"fullBackup\" must be a boolean");
    b.fullBackup = it->get<bool>();
  }
  if (auto it = doc->find("slugs"); it != doc->end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail("\"slugs\" must be a list of strings");
    for (const auto& s : *it) {
      if (!s.is_string()) return base::Fail("\"slugs\" must be a list of strings");
      b.slugs.push_back(s.get<std::string>());
    }
  }
  return b;
}

Response ok() { return Server::Reply(200, base::Json{{"ok", true}}); }

// The error-code rule: a coded error keeps its code, anything else is "other".
Response failWith(const base::Error& err) {
  std::string code = err.code();
  return Server::FailWith(code.empty() ? "other" : code, err);
}

Response result(const base::Result<>& r) { return r ? ok() : failWith(r.error()); }

const base::Error ErrNotAvailable("not available");

constexpr auto kPortListLimit = std::chrono::seconds(20);

}  // namespace

base::Json Server::state() const {
  auto& core = *core_;
  const settings::Settings s = core.Settings.Get();
  base::Json doc;
  doc["version"] = version_;
  doc["platform"] = "linux";
  doc["worker"] = true;
  doc["native"] = Native();
  doc["language"] = s.Language;
  doc["systemLanguage"] = systemLanguage_;
  doc["origin"] = "";  // the community account client's origin, once there is one
  doc["installer"] = "community-bc6850b5";
  doc["library"] = core::ToJSON(core.LibraryInfo());
  doc["sync"] = core.Sync.Snapshot();
  doc["update"] = core.Sync.Update();
  doc["fetch"] = core.Sync.Fetch();
  doc["batch"] = core.Sync.Batch();
  doc["ready"] = core.ReadyVersion();
  doc["flash"] = core.Flash.Snapshot();
  doc["restore"] = {{"backupDir", s.Backups()},
                    {"defaultBackupDir", settings::DefaultBackupDir()},
                    {"firmware", "AI-Solvenar-Factory-Default-v1.1.2"}};
  doc["ble"] = false;
  return doc;
}

Response Server::serveAPI(const Request& req) const {
  auto& core = *core_;

  if (req.path.starts_with("/api/ble/")) {
    if (req.path == "/api/ble/state") return Reply(200, base::Json{{"supported", false}});
    return FailWith("ble_unavailable", base::Error("bluetooth is not available"));
  }

  if (req.method == "GET") {
    using Get = std::function<Response()>;
    const std::map<std::string_view, Get> routes = {
        {"/api/state", [&] { return Reply(200, state()); }},
        {"/api/ready",
         [&] {
           auto [slugs, version] = core.Sync.Ready();
           return Reply(200, base::Json{{"slugs", slugs}, {"version", version}});
         }},
        {"/api/catalog",
         [&] {
           auto cached = core.Index();
           if (!cached) {
             Response res = Reply(404, base::Json{{"code", "no_index"}, {"error", "library has no index"}});
             return res;
           }
           Response res;
           res.headers.Set("Content-Type", "application/json; charset=utf-8");
           res.body = *cached->catalog;
           return res;
         }},
        {"/api/ports",
         [&] {
           auto ctx = base::Context::WithTimeout(base::Context::Background(), kPortListLimit);
           auto ports = core.Runner.Ports(ctx);
           ctx->Cancel();
           if (!ports) return FailWith("worker", ports.error());
           return Reply(200, base::Json(*ports));
         }},
        {"/api/library/usage",
         [&] {
           const std::string dir = core.Settings.Get().LibraryDir;
           library::DiskUsage usage;
           uint64_t free = 0;
           if (!dir.empty()) {
             usage = library::Library{dir}.Usage();
             free = platform::FreeSpace(dir).value_or(0);
           }
           return Reply(200, base::Json{{"bytes", usage.Bytes}, {"files", usage.Files}, {"free", free}});
         }},
    };
    auto it = routes.find(req.path);
    return it == routes.end() ? TextResponse(404, "404 page not found") : it->second();
  }

  if (req.method != "POST") return TextResponse(405, "Method not allowed");

  if (req.body.size() > kMaxBody) {
    return FailWith("request", base::Error(fmt::format("request body too large (limit {} bytes)", kMaxBody)));
  }
  auto decoded = decodeBody(req.body);
  if (!decoded) return FailWith("request", decoded.error());
  const Body& b = *decoded;

  using Post = std::function<Response()>;
  const std::map<std::string_view, Post> routes = {
      {"/api/settings", [&] { return result(core.SetLanguage(b.language)); }},
      {"/api/library/choose",
       [&] {
         if (!ChooseDir) return FailWith("no_picker", base::Error("native folder picker unavailable"));
         auto dir = ChooseDir("选择玩法存储目录 / Choose library folder", core.Settings.Get().LibraryDir);
         if (!dir) return FailWith("other", dir.error());
         return Reply(200, base::Json{{"dir", *dir}});
       }},
      {"/api/library/set", [&] { return result(core.SetLibrary(b.dir, b.mode)); }},
      {"/api/sync/start", [&] { return result(core.StartSync()); }},
      {"/api/sync/cancel",
       [&] {
         core.Sync.Cancel();
         return ok();
       }},
      {"/api/update/check",
       [&] {
         core.CheckUpdatesInBackground();
         return ok();
       }},
      {"/api/firmware/fetch", [&] { return result(core.FetchFirmware(b.slug)); }},
      {"/api/flash/start", [&] { return result(core.StartFlash(b.slug, b.port)); }},
      {"/api/flash/file", [&] { return result(core.StartFlashFile(b.path, b.port)); }},
      {"/api/flash/reset",
       [&] {
         core.Flash.Reset();
         return ok();
       }},
      {"/api/file/choose",
       [&] {
         if (!ChooseFile) return FailWith("no_picker", base::Error("native file picker unavailable"));
         auto path = ChooseFile("选择固件文件 / Choose a firmware file");
         if (!path) return FailWith("other", path.error());
         return Reply(200, base::Json{{"path", *path}});
       }},
      {"/api/backup/set", [&] { return result(core.SetBackupDir(b.dir)); }},
      {"/api/backup/choose",
       [&] {
         if (!ChooseDir) return FailWith("no_picker", base::Error("native folder picker unavailable"));
         auto dir = ChooseDir("选择备份目录 / Choose backup folder", core.Settings.Get().Backups());
         if (!dir) return FailWith("other", dir.error());
         if (dir->empty()) return ok();
         return result(core.SetBackupDir(*dir));
       }},
      {"/api/wireless/plan",
       [&] {
         auto plan = core.PlanWireless(b.slug);
         if (!plan) return failWith(plan.error());
         return Reply(200, base::Json(*plan));
       }},
      {"/api/reveal",
       [&] {
         if (!Reveal) return failWith(ErrNotAvailable);
         auto path = core.RevealPath(b.target, b.slug);
         if (!path) return failWith(path.error());
         return result(Reveal(*path));
       }},
      {"/api/open-web",
       [&] {
         if (!OpenURL) return failWith(ErrNotAvailable);
         auto url = core.PlayURL(b.slug);
         if (!url) return failWith(url.error());
         return result(OpenURL(*url));
       }},
      {"/api/open-site",
       [&] {
         // Site pages are opened on the community account's origin; without
         // an account client there is none to open.
         return failWith(ErrNotAvailable);
       }},
  };
  auto it = routes.find(req.path);
  return it == routes.end() ? TextResponse(404, "404 page not found") : it->second();
}

}  // namespace desktop
