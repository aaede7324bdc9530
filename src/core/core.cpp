#include "core/core.h"

#include <thread>

#include "base/codes.h"
#include "base/fs.h"
#include "base/strings.h"
#include "platform/platform.h"

namespace core {

namespace codes = base::codes;

namespace {

// A refusal of the sync manager is reported with its message as the code
// ("busy", "invalid play", "play not found"): the interface knows them by it.
base::Error refusal(const base::Error& err) { return base::Error::Coded(err.message(), err); }

}  // namespace

base::Json ToJSON(const LibraryInfo& info) {
  base::Json j = {
      {"dir", info.Dir}, {"defaultDir", info.DefaultDir}, {"configured", info.Configured}, {"hasIndex", info.HasIndex}};
  if (!info.SyncedAt.IsZero()) j["syncedAt"] = info.SyncedAt;
  j["complete"] = info.Complete;
  j["plays"] = info.Plays;
  j["ready"] = info.Ready;
  if (info.Free != 0) j["free"] = info.Free;
  return j;
}

Core::Core(std::string version, settings::Store& settings, syncer::Manager& sync, flasher::Manager& flash,
           device::Runner runner)
    : Version(std::move(version)), Settings(settings), Sync(sync), Flash(flash), Runner(std::move(runner)) {
  Sync.OnIndex = [this] { Invalidate(); };
}

Core::~Core() {
  Sync.OnIndex = nullptr;
  std::unique_lock lock(tasksMu_);
  tasksDone_.wait(lock, [&] { return tasks_ == 0; });
}

library::Library Core::Library() const { return library::Library{Settings.Get().LibraryDir}; }

base::Result<Core::Cached> Core::Index() {
  const std::string dir = Settings.Get().LibraryDir;
  std::lock_guard lock(mu_);
  if (cache_.index && indexDir_ == dir) return cache_;
  if (dir.empty()) return base::Fail(base::ErrnoError("open index.json", ENOENT));
  auto idx = library::Library{dir}.LoadIndex();
  if (!idx) return base::Fail(idx.error());
  auto bytes = std::make_shared<const std::string>(base::EncodeJSON(base::Json(*idx)));
  cache_ = {std::make_shared<const library::Index>(std::move(*idx)), std::move(bytes)};
  indexDir_ = dir;
  return cache_;
}

void Core::Invalidate() {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(mu_);
    cache_ = {};
    indexDir_.clear();
    listeners = onIndex_;
  }
  for (const auto& fn : listeners) fn();
}

void Core::OnIndexChange(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  onIndex_.push_back(std::move(listener));
}

LibraryInfo Core::LibraryInfo() {
  core::LibraryInfo info;
  info.Dir = Settings.Get().LibraryDir;
  info.DefaultDir = settings::DefaultLibraryDir();
  info.Configured = !info.Dir.empty();
  if (auto cached = Index()) {
    info.HasIndex = true;
    info.SyncedAt = cached->index->SyncedAt;
    info.Complete = cached->index->Complete;
    for (const auto& p : cached->index->Plays) {
      if (p.Removed) continue;
      ++info.Plays;
      if (p.Ready) ++info.Ready;
    }
  }
  info.Free = platform::FreeSpace(info.Dir.empty() ? info.DefaultDir : info.Dir).value_or(0);
  return info;
}

void Core::CheckUpdatesInBackground() {
  auto cached = Index();
  if (!cached) return;
  {
    std::lock_guard lock(tasksMu_);
    ++tasks_;
  }
  std::thread([this, index = cached->index] {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    Sync.CheckUpdates(ctx, *index);
    ctx->Cancel();
    std::lock_guard lock(tasksMu_);
    --tasks_;
    tasksDone_.notify_all();
  }).detach();
}

base::Result<> Core::StartSync() {
  if (deviceActive()) return base::Fail(base::Error::Coded(codes::kBusy, "flashing in progress"));
  const std::string dir = Settings.Get().LibraryDir;
  if (dir.empty()) return base::Fail(base::Error::Coded(codes::kNoLibrary, "choose a library folder first"));
  Sync.SetPrefetchFirmware(false);
  if (auto r = Sync.Start(dir); !r) return base::Fail(refusal(r.error()));
  return {};
}

base::Result<> Core::FetchFirmware(const std::string& slug) {
  auto r = Sync.FetchOne(Settings.Get().LibraryDir, slug);
  if (r) return {};
  if (r.error().Is(syncer::ErrNoFirmware)) return base::Fail(base::Error::Coded(codes::kNoFirmware, r.error()));
  return base::Fail(refusal(r.error()));
}

base::Result<> Core::SetLibrary(const std::string& rawDir, const std::string& mode) {
  if (Sync.Running() || deviceActive()) return base::Fail(base::Error::Coded(codes::kBusy, "another task is running"));
  std::string dir(base::TrimSpace(rawDir));
  if (dir.empty() || dir[0] != '/')
    return base::Fail(base::Error::Coded(codes::kPath, "choose an absolute folder path"));
  dir = base::CleanPath(dir);
  // Moving an existing library comes with the library move; until then
  // every change of folder is a plain switch, whatever `mode` asks.
  (void)mode;
  return switchLibrary(dir);
}

base::Result<> Core::switchLibrary(const std::string& dir) {
  if (auto r = base::MakeDirs(dir, 0755); !r) return base::Fail(base::Error::Coded(codes::kPath, r.error()));
  auto updated = Settings.Update([&](settings::Settings& s) { s.LibraryDir = dir; });
  Invalidate();
  Sync.ResetReady();
  if (!updated) return base::Fail(base::Error::Coded(codes::kOther, updated.error()));
  return {};
}

base::Result<> Core::SetLanguage(const std::string& language) {
  auto r = Settings.Update([&](settings::Settings& s) { s.Language = language; });
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<library::Play> Core::Play(const std::string& slug) {
  if (!library::ValidSlug(slug)) return base::Fail("invalid play");
  auto cached = Index();
  if (!cached) return base::Fail(cached.error());
  for (const auto& p : cached->index->Plays) {
    if (p.Slug == slug) return p;
  }
  return base::Fail("play not found");
}

base::Result<std::string> Core::PlayURL(const std::string& slug) {
  auto play = Play(slug);
  if (!play) return base::Fail(play.error());
  return Sync.client().Origin + "/plays/" + std::to_string(play->ID) + "/";
}

bool Core::HasLibraryData() {
  const std::string dir = Settings.Get().LibraryDir;
  if (dir.empty()) return false;
  const library::Library lib{dir};
  return lib.HasIndex() || base::IsDir(base::JoinPath(dir, "plays"));
}

bool Core::FirmwareReady(const std::string& slug) {
  const std::string dir = Settings.Get().LibraryDir;
  if (dir.empty() || !library::ValidSlug(slug)) return false;
  return syncer::LocalFirmware(dir, slug).has_value();
}

int64_t Core::ReadyVersion() const { return Sync.Ready().second; }

base::Result<std::string> Core::RevealPath(const std::string& target, const std::string& slug) {
  if (target == "backup") {
    const std::string backups = Settings.Get().Backups();
    if (auto made = base::MakeDirs(backups, 0755); !made) return base::Fail(made.error());
    return backups;
  }
  if (target == "restore-session") {
    std::string session = Flash.Snapshot().Session;
    if (session.empty()) return base::Fail("no restore backup yet");
    return session;
  }
  const std::string dir = Settings.Get().LibraryDir;
  if (dir.empty()) return base::Fail("no library");
  if (target == "play") {
    if (!library::ValidSlug(slug)) return base::Fail("invalid play");
    return library::Library{dir}.PlayDir(slug);
  }
  return dir;
}

}  // namespace core
