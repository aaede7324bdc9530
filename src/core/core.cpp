#include "core/core.h"

#include <optional>
#include <set>
#include <thread>

#include "base/codes.h"
#include "base/fs.h"
#include "platform/platform.h"

namespace core {

namespace codes = base::codes;

namespace {

// The mode of "/api/library/set" that takes the library along.

// How long the start-up update check may take.
constexpr auto kUpdateCheckLimit = std::chrono::seconds(30);

// The folder holds a library to take along: an index, or play folders.
bool hasLibraryData(const std::string& dir) {
  if (dir.empty()) return false;
  return library::Library{dir}.HasIndex() || base::IsDir(base::JoinPath(dir, "plays"));
}

// A refusal of the sync manager is reported with its message as the code
// ("busy", "invalid play", "play not found"): the interface knows them by it.
base::Error refusal(const base::Error& err) { return base::Error::Coded(err.message(), err); }

}  // namespace

void to_json(base::Json& j, const LibraryInfo& info) {
  j = {
      {"dir", info.Dir}, {"defaultDir", info.DefaultDir}, {"configured", info.Configured}, {"hasIndex", info.HasIndex}};
  base::SetUnlessZero(j, "syncedAt", info.SyncedAt);
  j["complete"] = info.Complete;
  j["plays"] = info.Plays;
  j["ready"] = info.Ready;
  base::SetUnlessZero(j, "free", info.Free);
}

Core::Core(std::string version, settings::Store& settings, syncer::Manager& sync, flasher::Manager& flash,
           device::Runner runner, std::string productService)
    : version_(std::move(version)),
      settings_(settings),
      sync_(sync),
      flash_(flash),
      runner_(std::move(runner)),
      cards_(settings.Dir()),
      products_(std::move(productService)) {
  sync_.SetOnIndex([this](const syncer::IndexWritten& written) { indexWritten(written); });
}

Core::~Core() {
  Shutdown();
  sync_.SetOnIndex(nullptr);
}

void Core::Shutdown() {
  // The library tasks call back into the core: they end first.
  life_->Cancel();
  sync_.Shutdown();
  std::unique_lock lock(tasksMu_);
  tasksDone_.wait(lock, [&] { return tasks_ == 0; });
}

namespace {

// index.json says which plays were ready when it was written; firmware
// fetched since then is on disk only (and, until the program ends, in the
// sync manager's ready set). A play whose image is on disk and recorded is
// ready, so the index is brought up to the disk: every play when it is
// loaded, and the plays of the ready set when that set grows.
bool markOnDisk(const std::string& root, library::Play& p) {
  if (p.Ready || !base::FileSize(library::Library{root}.FirmwarePath(p.Slug))) return false;
  auto local = syncer::LocalFirmware(root, p.Slug);
  if (!local) return false;
  p.Ready = true;
  p.Firmware.SHA256 = local->first;
  p.Firmware.Size = local->second;
  return true;
}

// Brings the plays of `slugs` up to the disk. The index is copied only when
// one of them has become ready; otherwise `cached` is returned as it is.
Core::Cached markReady(const std::string& root, Core::Cached cached, const std::vector<std::string>& slugs) {
  const std::set<std::string> fresh(slugs.begin(), slugs.end());
  std::optional<library::Index> idx;
  const auto& plays = cached.index->Plays;
  for (size_t i = 0; i < plays.size(); ++i) {
    if (plays[i].Ready || !fresh.contains(plays[i].Slug)) continue;
    library::Play marked = plays[i];
    if (!markOnDisk(root, marked)) continue;
    if (!idx) idx = *cached.index;
    idx->Plays[i] = std::move(marked);
  }
  if (idx) cached.index = std::make_shared<const library::Index>(std::move(*idx));
  return cached;
}

}  // namespace

base::Result<Core::Cached> Core::Index() {
  const std::string dir = settings_.Get().LibraryDir;
  auto [readySlugs, readyVersion] = sync_.Ready();
  Cached base;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (cache_.index && indexDir_ == dir && readyVersion_ == readyVersion) return cache_;
    if (indexDir_ == dir) base = cache_;
    // The index a sync has just handed over is what index.json holds. The
    // sync marks ready every play whose firmware is on disk as it builds the
    // index, then empties the ready set, which from then on holds whatever
    // becomes ready after.
    if (!base.index && written_.Root == dir) base.index = written_.Index;
    generation = generation_;
  }
  if (dir.empty()) return base::Fail(base::ErrnoError("open index.json", ENOENT));

  // The disk is read without the lock; a result that an invalidation has
  // overtaken meanwhile is returned but not kept.
  Cached next;
  if (base.index) {
    next = markReady(dir, base, readySlugs);
  } else {
    auto loaded = library::Library{dir}.LoadIndex();
    if (!loaded) return base::Fail(loaded.error());
    for (auto& p : loaded->Plays) markOnDisk(dir, p);
    next.index = std::make_shared<const library::Index>(std::move(*loaded));
  }
  std::lock_guard lock(mu_);
  if (generation_ == generation) {
    if (next.index != cache_.index) catalog_.reset();
    cache_ = next;
    indexDir_ = dir;
    readyVersion_ = readyVersion;
    written_ = {};
  }
  return next;
}

base::Result<std::shared_ptr<const std::string>> Core::Catalog() {
  auto cached = Index();
  if (!cached) return base::Fail(cached.error());
  {
    std::lock_guard lock(mu_);
    if (catalog_ && cache_.index == cached->index) return catalog_;
  }
  auto bytes = std::make_shared<const std::string>(base::EncodeJSON(base::Json(*cached->index)));
  std::lock_guard lock(mu_);
  if (cache_.index == cached->index) catalog_ = bytes;
  return bytes;
}

void Core::invalidate() {
  std::lock_guard lock(mu_);
  cache_ = {};
  catalog_.reset();
  written_ = {};
  indexDir_.clear();
  ++generation_;
}

void Core::indexWritten(const syncer::IndexWritten& written) {
  invalidate();
  std::lock_guard lock(mu_);
  written_ = written;
}

Core::Usage Core::LibraryUsage() const {
  const std::string dir = settings_.Get().LibraryDir;
  if (dir.empty()) return {};
  return {library::Library{dir}.Usage(), platform::FreeSpace(dir).value_or(0)};
}

std::pair<std::vector<std::string>, int64_t> Core::Ready() const { return sync_.Ready(); }

void Core::CancelSync() { sync_.Cancel(); }

syncer::State Core::SyncState() const { return sync_.Snapshot(); }
syncer::UpdateInfo Core::UpdateInfo() const { return sync_.Update(); }
syncer::FetchState Core::FetchState() const { return sync_.Fetch(); }
syncer::BatchState Core::BatchState() const { return sync_.Batch(); }

LibraryInfo Core::LibraryInfo() {
  core::LibraryInfo info;
  info.Dir = settings_.Get().LibraryDir;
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
    if (life_->Done()) return;
    ++tasks_;
  }
  std::thread([this, index = cached->index] {
    auto ctx = base::Context::WithTimeout(life_, kUpdateCheckLimit);
    sync_.CheckUpdates(ctx, *index);
    ctx->Cancel();
    std::lock_guard lock(tasksMu_);
    --tasks_;
    tasksDone_.notify_all();
  }).detach();
}

base::Result<> Core::StartSync() {
  if (DeviceActive()) return base::Fail(base::Error::Coded(codes::kBusy, "flashing in progress"));
  const std::string dir = settings_.Get().LibraryDir;
  if (dir.empty()) return base::Fail(base::Error::Coded(codes::kNoLibrary, "choose a library folder first"));
  sync_.SetPrefetchFirmware(false);
  if (auto r = sync_.Start(dir); !r) return base::Fail(refusal(r.error()));
  return {};
}

base::Result<> Core::FetchFirmware(const std::string& slug) {
  // Renamed away, the library has no plays to look up: say why.
  if (libraryMoving()) return base::Fail(base::Error::Coded(codes::kBusy, "library is being moved"));
  auto r = sync_.FetchOne(settings_.Get().LibraryDir, slug);
  if (r) return {};
  if (r.error().Is(syncer::ErrNoFirmware)) return base::Fail(base::Error::Coded(codes::kNoFirmware, r.error()));
  return base::Fail(refusal(r.error()));
}

base::Result<> Core::StartBatch(const std::vector<std::string>& slugs) {
  const std::string dir = settings_.Get().LibraryDir;
  if (dir.empty()) return base::Fail(base::Error::Coded(codes::kTarget, "no library folder"));
  if (auto r = sync_.StartBatch(dir, slugs); !r) return base::Fail(base::Error::Coded(codes::kBusy, r.error()));
  return {};
}

void Core::CancelBatch() { sync_.CancelBatch(); }

bool Core::HasLibraryData() const { return hasLibraryData(settings_.Get().LibraryDir); }

bool Core::libraryMoving() const {
  const syncer::State s = sync_.Snapshot();
  return s.Running && s.Kind == syncer::Kind::Move;
}

base::Result<> Core::SetLibrary(const std::string& rawDir, LibraryChange change) {
  // A download writes into the library folder too: moving it away under a
  // fetch or a batch would lose the file being written.
  if (sync_.Running() || sync_.Fetch().Running || sync_.Batch().Running || DeviceActive()) {
    return base::Fail(base::Error::Coded(codes::kBusy, "another task is running"));
  }
  auto dir = settings::AbsoluteFolder(rawDir);
  if (!dir) return base::Fail(dir.error());
  const std::string current = settings_.Get().LibraryDir;
  if (change != LibraryChange::Move || *dir == current || !hasLibraryData(current)) return switchLibrary(*dir);
  auto moved = sync_.Move(current, *dir, [this, dir = *dir] { return useLibrary(dir); });
  if (moved) return {};
  if (moved.error().Is(syncer::ErrTargetNotEmpty))
    return base::Fail(base::Error::Coded(codes::kNotEmpty, moved.error()));
  // The manager's own "busy" (a task started since the check above) keeps its code.
  if (!moved.error().code().empty()) return base::Fail(moved.error());
  return base::Fail(base::Error::Coded(codes::kPath, moved.error()));
}

base::Result<> Core::useLibrary(const std::string& dir) {
  auto updated = settings_.Update([&](settings::Settings& s) { s.LibraryDir = dir; });
  invalidate();
  sync_.ResetReady();
  if (!updated) return base::Fail(updated.error());
  return {};
}

base::Result<> Core::switchLibrary(const std::string& dir) {
  if (auto r = base::MakeDirs(dir, 0755); !r) return base::Fail(base::Error::Coded(codes::kPath, r.error()));
  if (auto used = useLibrary(dir); !used) return base::Fail(base::Error::Coded(codes::kOther, used.error()));
  return {};
}

base::Result<> Core::SetLanguage(const std::string& language) {
  auto r = settings_.Update([&](settings::Settings& s) { s.Language = language; });
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<library::Play> Core::play(const std::string& slug) {
  if (!library::ValidSlug(slug)) return base::Fail("invalid play");
  auto cached = Index();
  if (!cached) return base::Fail(cached.error());
  for (const auto& p : cached->index->Plays) {
    if (p.Slug == slug) return p;
  }
  return base::Fail("play not found");
}

base::Result<std::string> Core::PlayURL(const std::string& slug) {
  auto found = play(slug);
  if (!found) return base::Fail(found.error());
  return sync_.client().Origin + "/plays/" + std::to_string(found->ID) + "/";
}

base::Result<std::string> Core::RevealPath(RevealTarget target, const std::string& slug) {
  if (target == RevealTarget::Backups) {
    const std::string backups = settings_.Get().Backups();
    if (auto made = base::MakeDirs(backups, 0755); !made) return base::Fail(made.error());
    return backups;
  }
  if (target == RevealTarget::RestoreSession) {
    std::string session = flash_.Snapshot().Session;
    if (session.empty()) return base::Fail("no restore backup yet");
    return session;
  }
  const std::string dir = settings_.Get().LibraryDir;
  if (dir.empty()) return base::Fail("no library");
  if (target == RevealTarget::Play) {
    if (!library::ValidSlug(slug)) return base::Fail("invalid play");
    return library::Library{dir}.PlayDir(slug);
  }
  return dir;
}

}  // namespace core
