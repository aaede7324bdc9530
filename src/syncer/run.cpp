// The sync run, phase by phase: the library's folders, the listing, topics
// and recommendations, the firmware plan, the catalogue records and their
// pictures, the planned firmware, and the final index.

#include <algorithm>

#include "base/codes.h"
#include "base/fs.h"
#include "platform/platform.h"
#include "syncer/internal.h"

namespace syncer::detail {

namespace {

namespace codes = base::codes;

// Free space a run with planned firmware needs besides the images: room for
// each play's record and pictures, and a margin left to the rest of the disk.
constexpr uint64_t kRoomPerPlay = 400 << 10;
constexpr uint64_t kDiskMargin = 200 << 20;
constexpr uint64_t kMiB = 1 << 20;

// The catalogue revision of the record a meta.json holds; -1 when it has none.
int64_t recordedRevision(const MetaFile& meta) {
  if (!meta.Remote) return -1;
  auto record = decodeRemotePlay(*meta.Remote);
  return record ? record->RevisionID : -1;
}

// How a run whose context ended ends: failed when a disk failure ended it,
// else cancelled by the user.
Ending ended(const base::Ctx& ctx) {
  if (auto err = ctx->Err(); err && base::IsDiskFault(*err)) return {Phase::Failed, codes::kTarget, *err};
  return {Phase::Cancelled};
}

// A failure of the site ends the run as failed, unless the run had ended already.
Ending stopped(const base::Ctx& ctx, const base::Error& err) {
  if (ctx->Done()) return ended(ctx);
  return {Phase::Failed, codes::kNetwork, err};
}

}  // namespace

void Engine::run(base::Ctx ctx, std::string root) {
  Run r{.ctx = std::move(ctx), .root = std::move(root)};
  metas_.Forget();
  std::optional<Ending> end = makeFolders(r);
  if (!end) end = listPlays(r);
  if (!end) end = fetchExtras(r);
  if (!end) end = planFirmware(r);
  if (!end) end = syncCatalog(r);
  if (!end) end = fetchPlannedFirmware(r);
  if (!end) end = writeFinalIndex(r);
  // A run that failed before its records were flushed leaves none staged:
  // the next run sweeps temporaries, and an update must not start from one.
  metas_.Discard();
  metas_.Forget();
  finish(*end);
}

std::optional<Ending> Engine::makeFolders(Run& r) {
  const library::Library lib{r.root};
  // What an earlier task left when the program was stopped halfway:
  // downloads in progress and the atomic writer's temporaries. No other
  // task writes while a run starts.
  lib.RemoveTemporaries();
  for (const auto& dir : {r.root, base::JoinPath(r.root, "plays"), base::JoinPath(r.root, "avatars"), lib.TempDir()}) {
    if (auto made = base::MakeDirs(dir, 0755); !made) return Ending{Phase::Failed, codes::kTarget, made.error()};
  }
  return std::nullopt;
}

std::optional<Ending> Engine::listPlays(Run& r) {
  auto listed = listAll(client_, r.ctx, Query{}, [&](int64_t collected, int64_t total) {
    set([&](State& s) {
      s.Done = collected;
      s.Total = total;
    });
  });
  if (!listed) return stopped(r.ctx, listed.error());
  r.listed = std::move(*listed);
  if (auto idx = library::Library{r.root}.LoadIndex()) r.previous = std::move(*idx);
  return std::nullopt;
}

// Topics and recommendations; neither can fail the run.
std::optional<Ending> Engine::fetchExtras(Run& r) {
  set([](State& s) {
    s.Phase = Phase::Topics;
    s.Total = 0;
    s.Done = 0;
  });
  r.topics = fetchTopics(r.ctx, r.listed.First, r.previous);
  if (auto rec = recommendations(client_, r.ctx)) {
    r.recommendations = std::move(*rec);
  } else if (r.previous) {
    r.recommendations = r.previous->Recommendations;
  }
  if (r.ctx->Done()) return ended(r.ctx);
  return std::nullopt;
}

// Firmware is planned only with prefetch on, and only when the disk holds it.
std::optional<Ending> Engine::planFirmware(Run& r) {
  for (auto& p : r.listed.Plays) {
    if (!library::ValidSlug(p.Slug)) continue;
    r.before[p.Slug] = readMeta(r.root, p.Slug);
    r.kept.push_back(std::move(p));
  }
  if (prefetch_) {
    for (const auto& p : r.kept) {
      if (p.offered() && !firmwareCurrent(r.root, p, r.before[p.Slug])) {
        r.planned.push_back(&p);
        r.plannedBytes += p.Firmware->Size;
      }
    }
  }
  if (r.plannedBytes <= 0) return std::nullopt;
  auto free = platform::FreeSpace(r.root);
  if (!free) return std::nullopt;
  const uint64_t need = static_cast<uint64_t>(r.plannedBytes) + r.kept.size() * kRoomPerPlay + kDiskMargin;
  if (*free >= need) return std::nullopt;
  return Ending{Phase::Failed, codes::kDiskSpace, needSpace(r.plannedBytes / kMiB + kDiskMargin / kMiB, *free / kMiB)};
}

std::optional<Ending> Engine::syncCatalog(Run& r) {
  set([&](State& s) {
    s.Phase = Phase::Catalog;
    s.Total = static_cast<int64_t>(r.kept.size());
    s.Done = 0;
  });
  std::vector<const RemotePlay*> order;
  for (const auto& p : r.kept) order.push_back(&p);
  r.flusher = std::make_unique<BatchFlusher>(metas_, r.root, r.ctx);
  forEach(r.ctx, order, catalogWorkers_, [&](const RemotePlay& p) {
    // Free space is looked at where the writes happen, before each play: a
    // disk about to fill ends the run before anything is half written.
    if (auto low = lowSpace(r.root, kRoomPerPlay)) {
      r.ctx->Cancel(*low);
      return;
    }
    addCurrent(p.Title.Zh);
    syncRecord(r, p);
    removeCurrent(p.Title.Zh);
    if (!r.ctx->Done()) set([](State& s) { ++s.Done; });
  });
  r.flusher.reset();  // after a flush in progress
  if (r.ctx->Done()) {
    Ending end = ended(r.ctx);
    // A cancelled run still indexes what it did; a failing disk is left alone.
    if (end.Phase == Phase::Cancelled && metas_.Flush(r.root)) (void)writeRunIndex(r, false);
    return end;
  }
  // The records are durable and in place before an index names them.
  if (auto flushed = metas_.Flush(r.root); !flushed) return Ending{Phase::Failed, codes::kTarget, flushed.error()};

  if (!prefetch_) {
    // A play counts as updated when its catalogue record changed since the
    // last run. (The local revision only moves when firmware is downloaded,
    // so comparing against it would report every play without firmware as
    // updated on every run.)
    int64_t added = 0, updated = 0;
    for (const auto& p : r.kept) {
      const auto& meta = r.before[p.Slug];
      if (!meta) {
        ++added;
      } else if (recordedRevision(*meta) != p.RevisionID) {
        ++updated;
      }
    }
    set([&](State& s) {
      s.Added = added;
      s.Updated = updated;
    });
  }

  // The library can be browsed while firmware is fetched; with none to
  // fetch, the final index follows at once and is the only one written.
  if (r.planned.empty()) return std::nullopt;
  if (auto written = writeRunIndex(r, false); !written) {
    return Ending{Phase::Failed, codes::kTarget, written.error()};
  }
  return std::nullopt;
}

// Most downloaded first, catalogue order among equals.
std::optional<Ending> Engine::fetchPlannedFirmware(Run& r) {
  std::stable_sort(r.planned.begin(), r.planned.end(),
                   [](const RemotePlay* a, const RemotePlay* b) { return a->Downloads > b->Downloads; });
  // The queue of plays asked for meanwhile exists before the phase is told:
  // an ask that comes as the phase starts joins it instead of being refused.
  if (!r.planned.empty()) {
    std::lock_guard lock(mu_);
    priority_.emplace();
  }
  set([&](State& s) {
    s.Phase = Phase::Firmware;
    s.Total = s.FirmwareTotal = static_cast<int64_t>(r.planned.size());
    s.Done = s.FirmwareDone = 0;
    s.BytesTotal = r.plannedBytes;
  });
  if (!r.planned.empty()) runFirmwareQueue(r.ctx, r.root, r.planned, r.before);
  return std::nullopt;
}

Ending Engine::writeFinalIndex(Run& r) {
  if (Ending end = ended(r.ctx); end.Phase == Phase::Failed) return end;
  set([](State& s) { s.Phase = Phase::Indexing; });
  const bool complete = !r.ctx->Done() && snapshot().Failed == 0;
  if (auto written = writeRunIndex(r, complete); !written) {
    return {Phase::Failed, codes::kTarget, written.error()};
  }
  (void)base::RemoveAll(library::Library{r.root}.TempDir());

  if (r.ctx->Done()) return ended(r.ctx);
  {
    std::lock_guard lock(mu_);
    update_ = UpdateInfo{};
    update_.CheckedAt = base::Time::Now();
  }
  return {Phase::Done};
}

base::Result<> Engine::writeRunIndex(Run& r, bool complete) {
  if (auto written = writeIndex(r.root, r.kept, r.listed.First, complete, r.topics, r.recommendations); !written) {
    return written;
  }
  std::lock_guard lock(r.staleMu);
  for (const auto& file : r.stale) (void)base::Remove(file);
  r.stale.clear();
  return {};
}

}  // namespace syncer::detail
