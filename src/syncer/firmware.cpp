// Firmware images: the download of one play's image, when a local image is
// current, the ready set, the single fetch and the sync run's firmware phase.

#include <algorithm>
#include <thread>

#include "base/codes.h"
#include "base/fs.h"
#include "base/strings.h"
#include "esp/target.h"
#include "firmware/firmware.h"
#include "platform/platform.h"
#include "syncer/internal.h"

namespace syncer {

const base::Error ErrNoFirmware("firmware not available");

namespace detail {

namespace {

namespace codes = base::codes;

// Single fetches waiting to jump the firmware phase's queue, at most.
constexpr size_t kPriorityRoom = 32;
// Failed downloads a run reports one by one; the rest only count.
constexpr size_t kMaxFailures = 500;
// Free space a single fetch needs besides the image: room for the play's record.
constexpr uint64_t kFetchRoom = 1 << 20;
constexpr uint64_t kMiB = 1 << 20;

// The play's record as stored in its meta.json, checked for an offered image.
base::Result<RemotePlay> offeredRecord(const std::string& root, const std::string& slug) {
  // The slug becomes part of a path, so it is checked before anything is read from disk.
  if (root.empty() || !library::ValidSlug(slug)) {
    return base::Fail(base::Error::Coded(codes::kInvalidPlay, std::string(codes::kInvalidPlay)));
  }
  auto meta = readMeta(root, slug);
  if (!meta) return base::Fail(base::Error::Coded(codes::kPlayNotFound, std::string(codes::kPlayNotFound)));
  // A meta.json without the site's record has no Remote; the text null then gives the decoder
  // valid JSON without members instead of empty input.
  auto record = decodeRemotePlay(meta->Remote.value_or("null"));
  if (!record) return base::Fail(record.error());
  if (!record->offered()) return base::Fail(ErrNoFirmware);
  return record;
}

}  // namespace

// Compares the recorded hash instead of reading the image again, which is enough because
// fetchFirmware records a hash only after its download succeeded. The size on disk must match too,
// so a shortened file does not count as current.
bool firmwareCurrent(const std::string& root, const RemotePlay& record, const std::optional<MetaFile>& meta) {
  if (!record.Firmware || !meta) return false;
  if (base::ToLower(meta->Local.SHA256) != base::ToLower(record.Firmware->SHA256)) return false;
  return base::FileSize(library::Library{root}.FirmwarePath(record.Slug)) == record.Firmware->Size;
}

// Requires record.Firmware to be set. The local state is written only after the download
// succeeded, and the play is marked ready only after that write, so a failure at either step
// leaves it unmarked. The false given to retryLoop means a 429 is not retried here: it goes back
// to the caller, which puts it to the shared throttle.
base::Result<> Engine::fetchFirmware(const base::Ctx& ctx, const std::string& root, const RemotePlay& record) {
  const auto& fw = *record.Firmware;
  auto verify = [&](const std::string& tmp) { return firmware::Verify(tmp, fw.Size, fw.SHA256); };
  const std::string dest = library::Library{root}.FirmwarePath(record.Slug);
  // No image larger than the device's flash is worth keeping.
  if (auto r = retryLoop(
          ctx, false, [&] { return download(ctx, fw.URL, root, esp::kFlashSize, verify, dest); }, client_.Sleep);
      !r) {
    return r;
  }
  // No record bytes are passed, as only the local state changes. The write is durable at once,
  // since a staged one would wait for a Flush that this path does not make.
  if (auto r = metas_.Update(
          root, record.Slug, std::nullopt,
          [&](LocalState& local) {
            local.SHA256 = base::ToLower(fw.SHA256);
            local.FirmwareSize = fw.Size;
            local.RevisionID = record.RevisionID;
          },
          MetaStore::Write::Durable);
      !r) {
    return r;
  }
  markReady(record.Slug);
  return {};
}

// Success means the request was accepted or the image is already current, not that a download has
// finished; the outcome is left in fetch_. A new fetch either gets a thread of its own or, while a
// sync run is in its firmware phase, joins that run's queue. In any other phase it is refused as
// busy.
base::Result<> Engine::fetchOne(const std::string& root, const std::string& slug) {
  auto record = offeredRecord(root, slug);
  if (!record) return base::Fail(record.error());
  if (firmwareCurrent(root, *record, readMeta(root, slug))) {
    markReady(slug);
    std::lock_guard lock(mu_);
    fetch_ = FetchState{};
    fetch_.Slug = slug;
    fetch_.Done = true;
    return {};
  }
  // Held to the end, so that finding the engine free and claiming fetch_ are one step and two
  // callers cannot both start.
  std::lock_guard lock(mu_);
  if (!fetch_.Running && !batch_.Running && !life_->Done()) {
    if (!state_.Running) {
      fetch_ = FetchState{};
      fetch_.Slug = slug;
      fetch_.Running = true;
      // The task owns copies of the root and the record, because the caller's references may be
      // gone before it runs.
      startTask([this, root, record = std::move(*record)] { fetchAlone(root, record); });
      return {};
    }
    if (state_.Phase == Phase::Firmware && priority_) {
      if (priority_->size() >= kPriorityRoom) return base::Fail(base::Error::Coded(codes::kBusy, "busy"));
      priority_->push_back(slug);
      // The slug alone is not enough: if the play is not in the queue, a worker serves it from
      // this copy.
      joined_ = *record;
      fetch_ = FetchState{};
      fetch_.Slug = slug;
      fetch_.Running = true;
      return {};
    }
  }
  return base::Fail(base::Error::Coded(codes::kBusy, "busy"));
}

// Runs after fetchOne has set fetch_.Running. Each way out replaces fetch_ with a state that is no
// longer running; a new exit must do so too, or later fetches stay refused as busy.
void Engine::fetchAlone(const std::string& root, const RemotePlay& record) {
  const base::Time until = throttle_.until();
  // A pause left by an earlier 429 is reported with its end instead of waited out, unlike in the
  // run's workers.
  if (until > throttle_.now()) {
    std::lock_guard lock(mu_);
    fetch_ = FetchState{};
    fetch_.Slug = record.Slug;
    fetch_.ErrorCode = codes::kRateLimited;
    fetch_.Error = "rate limited";
    fetch_.ThrottledUntil = until;
    return;
  }
  FetchState next;
  next.Slug = record.Slug;
  // The image and its record must fit, with room to spare, before it is fetched.
  const uint64_t need = static_cast<uint64_t>(record.Firmware->Size) + kFetchRoom;
  // If the free space cannot be read, the download goes ahead.
  if (auto free = platform::FreeSpace(root); free && *free < need) {
    next.ErrorCode = codes::kDiskSpace;
    // The need is rounded up and the free space down, so the message always shows more needed than
    // free. An image of exactly 3 MiB plus the room gives 4; one byte more gives 5.
    next.Error = needSpace((need + kMiB - 1) / kMiB, *free / kMiB).message();
    std::lock_guard lock(mu_);
    fetch_ = next;
    return;
  }
  // Descends from life_, so shutdown ends the download as well as the time limit.
  auto ctx = base::Context::WithTimeout(life_, kFirmwareLimit);
  auto result = fetchFirmware(ctx, root, record);
  ctx->Cancel();
  if (!result) {
    if (const auto* h = tooMany(result.error())) {
      next.ErrorCode = codes::kRateLimited;
      next.ThrottledUntil = throttle_.hit(h->RetryAfter);
      next.Error = result.error().message();
    } else if (base::IsDiskFault(result.error())) {
      next.ErrorCode = codes::kTarget;
      next.Error = diskError(result.error()).message();
    } else {
      next.ErrorCode = codes::kNetwork;
      next.Error = result.error().message();
    }
  } else {
    throttle_.ok();
    next.Done = true;
  }
  std::lock_guard lock(mu_);
  fetch_ = next;
}

// Called for each download the firmware phase completes, so the test lets through only the play a
// single fetch is waiting for. If that play was already downloading when it was asked for, this
// answers it; its slug left in priority_ then finds no joined_, and the worker takes the front
// record.
void Engine::fetchDone(const std::string& slug, const base::Result<>& result) {
  std::lock_guard lock(mu_);
  if (fetch_.Slug != slug || !fetch_.Running) return;
  fetch_.Running = false;
  joined_.reset();
  if (result) {
    fetch_.Done = true;
  } else {
    fetch_.ErrorCode = codes::kOther;
    fetch_.Error = result.error().message();
  }
}

// Takes no lock, as the caller holds mu_. Once fetchDone has answered the fetch, joined_ is empty
// and the result in fetch_ stays.
void Engine::endJoinedFetch() {
  // A single fetch that joined the firmware phase must not outlive the run,
  // or every later task would be refused as busy.
  if (joined_ && fetch_.Running && fetch_.Slug == joined_->Slug) {
    fetch_.Running = false;
    fetch_.ErrorCode = codes::kOther;
    fetch_.Error = "the sync ended before this firmware was downloaded; try again";
  }
  joined_.reset();
}

namespace {

// The firmware phase's work list.
struct FirmwareQueue {
  // Taken only after a worker has let go of the engine's mu_, so the two locks are not nested.
  std::mutex mu;
  std::deque<RemotePlay> items;

  // The record of `slug` wherever it stands, else the front one.
  std::optional<RemotePlay> pop(const std::optional<std::string>& slug) {
    std::lock_guard lock(mu);
    if (items.empty()) return std::nullopt;
    auto it = items.begin();
    if (slug) {
      auto found = std::find_if(items.begin(), items.end(), [&](const RemotePlay& r) { return r.Slug == *slug; });
      if (found != items.end()) it = found;
    }
    RemotePlay r = std::move(*it);
    items.erase(it);
    return r;
  }

  void pushFront(RemotePlay record) {
    std::lock_guard lock(mu);
    items.push_front(std::move(record));
  }
};

}  // namespace

// Copies the planned records, since workers move them out of the queue, and returns only when all
// workers have ended. They hold references to this function's locals, so the joins must stay.
void Engine::runFirmwareQueue(const base::Ctx& ctx, const std::string& root,
                              const std::vector<const RemotePlay*>& planned,
                              const std::map<std::string, std::optional<MetaFile>>& before) {
  FirmwareQueue queue;
  for (const auto* p : planned) queue.items.push_back(*p);

  auto worker = [&] {
    while (!ctx->Done()) {
      // Waits before taking a record, so that a single fetch requested during the pause can still
      // be served first.
      if (!throttle_.wait(ctx)) return;
      std::optional<std::string> wanted;
      std::optional<RemotePlay> joined;
      {
        std::lock_guard lock(mu_);
        if (priority_ && !priority_->empty()) {
          wanted = priority_->front();
          priority_->pop_front();
          if (joined_ && joined_->Slug == *wanted) joined = joined_;
        }
      }
      std::optional<RemotePlay> record = queue.pop(wanted);
      // With A and B queued and C wanted, pop yields A; A returns to the front and C is served
      // from the joined copy.
      if (wanted && joined && (!record || record->Slug != *wanted)) {
        // The asked-for play is not queued (it failed earlier in this run or
        // was current when the run began): serve it from its own record.
        if (record) queue.pushFront(std::move(*record));
        record = std::move(joined);
      }
      // Leaving is fine while others still download: a worker that puts a record back after a 429
      // loops and takes it up again.
      if (!record) return;

      addCurrent(record->Title.Zh);
      auto result = fetchFirmware(ctx, root, *record);
      removeCurrent(record->Title.Zh);

      if (!result) {
        // Cancels the shared context, which stops the other workers too.
        if (endOnDiskFault(ctx, result.error())) return;
        if (const auto* h = tooMany(result.error())) {
          const base::Time until = throttle_.hit(h->RetryAfter);
          // A 429 is not a failure of the play: nothing is counted, a waiting single fetch stays
          // running, and the record is next in line after the pause.
          queue.pushFront(std::move(*record));
          set([&](State& s) { s.ThrottledUntil = until; });
          continue;
        }
      }
      // A download that ends after cancellation is not counted either way; a joined fetch is left
      // to endJoinedFetch.
      if (ctx->Done()) return;
      throttle_.ok();
      fetchDone(record->Slug, result);
      auto it = before.find(record->Slug);
      // Uses the state found when the run began, because fetchFirmware has by now written the new
      // hash to meta.json.
      const bool replaced = it != before.end() && it->second && !it->second->Local.SHA256.empty();
      set([&](State& s) {
        s.ThrottledUntil = base::Time{};
        ++s.Done;
        ++s.FirmwareDone;
        if (!result) {
          ++s.Failed;
          if (s.Failures.size() < kMaxFailures) {
            s.Failures.push_back({record->Slug, {record->Title.Zh, record->Title.En}, result.error().message()});
          }
        } else if (replaced) {
          ++s.Updated;
        } else {
          ++s.Added;
        }
      });
    }
  };
  std::vector<std::thread> workers;
  // At least one worker starts even when the setting is zero or negative, or the queue would never
  // be worked off.
  for (int i = 0; i < std::max(1, firmwareWorkers_); ++i) workers.emplace_back(worker);
  for (auto& w : workers) w.join();
}

}  // namespace detail

base::Result<> Manager::FetchOne(const std::string& root, const std::string& slug) {
  return engine_->fetchOne(root, slug);
}

// Works from the stored record without asking the site. A relative reference such as /fw/7.bin is
// resolved against the site's origin, and one that leaves it is refused.
base::Result<std::string> Manager::FirmwareURL(const std::string& root, const std::string& slug) const {
  auto record = detail::offeredRecord(root, slug);
  if (!record) return base::Fail(record.error());
  return detail::absolute(engine_->client_, record->Firmware->URL);
}

// Judges the image by the local state alone, so an older image still counts after the site lists a
// newer one, where firmwareCurrent would say no. The size check rules out a file that no longer
// matches what was recorded.
std::optional<std::pair<std::string, int64_t>> LocalFirmware(const std::string& root, const std::string& slug) {
  auto meta = detail::readMeta(root, slug);
  if (!meta || meta->Local.SHA256.empty()) return std::nullopt;
  if (base::FileSize(library::Library{root}.FirmwarePath(slug)) != meta->Local.FirmwareSize) return std::nullopt;
  return std::make_pair(meta->Local.SHA256, meta->Local.FirmwareSize);
}

}  // namespace syncer
