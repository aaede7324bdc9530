// The sync manager: one library task at a time, its progress record, and
// the sync run itself.

#include "syncer/manager.h"

#include <algorithm>
#include <thread>

#include "base/codes.h"
#include "base/fs.h"
#include "base/log.h"

namespace syncer {

namespace {

constexpr size_t kMaxFailures = 500;

// The catalogue revision of the record a meta.json holds; -1 when it has none.
int64_t recordedRevision(const metaFile& meta) {
  if (!meta.Remote) return -1;
  auto record = decodeRemotePlay(*meta.Remote);
  return record ? record->RevisionID : -1;
}

}  // namespace

base::Json ToJSON(const Failure& f) { return {{"slug", f.Slug}, {"title", base::Json(f.Title)}, {"error", f.Error}}; }

base::Json ToJSON(const State& s) {
  base::Json j = {{"running", s.Running}, {"kind", s.Kind}, {"phase", s.Phase}};
  if (!s.ErrorCode.empty()) j["errorCode"] = s.ErrorCode;
  if (!s.Error.empty()) j["error"] = s.Error;
  j["total"] = s.Total;
  j["done"] = s.Done;
  j["firmwareTotal"] = s.FirmwareTotal;
  j["firmwareDone"] = s.FirmwareDone;
  j["failed"] = s.Failed;
  j["added"] = s.Added;
  j["updated"] = s.Updated;
  j["removed"] = s.Removed;
  j["failures"] = base::Json::array();
  for (const auto& f : s.Failures) j["failures"].push_back(ToJSON(f));
  j["bytesDone"] = s.BytesDone;
  j["bytesTotal"] = s.BytesTotal;
  j["speed"] = s.Speed;
  j["current"] = s.Current;
  j["throttledUntil"] = s.ThrottledUntil;
  j["startedAt"] = s.StartedAt;
  j["finishedAt"] = s.FinishedAt;
  return j;
}

base::Json ToJSON(const FetchState& s) {
  base::Json j = base::Json::object();
  if (!s.Slug.empty()) j["slug"] = s.Slug;
  j["running"] = s.Running;
  j["done"] = s.Done;
  if (!s.ErrorCode.empty()) j["errorCode"] = s.ErrorCode;
  if (!s.Error.empty()) j["error"] = s.Error;
  j["throttledUntil"] = s.ThrottledUntil;
  return j;
}

base::Json ToJSON(const UpdateInfo& s) {
  base::Json j = {
      {"checking", s.Checking}, {"available", s.Available}, {"changes", s.Changes}, {"checkedAt", s.CheckedAt}};
  if (!s.Error.empty()) j["error"] = s.Error;
  return j;
}

base::Json ToJSON(const BatchState& s) {
  base::Json j = {
      {"running", s.Running}, {"total", s.Total}, {"done", s.Done}, {"skipped", s.Skipped}, {"failed", s.Failed}};
  if (!s.Current.empty()) j["current"] = s.Current;
  if (!s.ErrorCode.empty()) j["errorCode"] = s.ErrorCode;
  j["throttledUntil"] = s.ThrottledUntil;
  j["endedAt"] = s.EndedAt;
  return j;
}

Manager::Manager(Client client, int catalogWorkers, int firmwareWorkers)
    : client_(std::move(client)), catalogWorkers_(catalogWorkers), firmwareWorkers_(firmwareWorkers) {
  state_.Phase = "idle";
}

Manager::~Manager() {
  {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_->Cancel();
  }
  std::unique_lock lock(tasksMu_);
  tasksDone_.wait(lock, [&] { return tasks_ == 0; });
}

void Manager::startTask(std::function<void()> fn) {
  {
    std::lock_guard lock(tasksMu_);
    ++tasks_;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(tasksMu_);
    --tasks_;
    tasksDone_.notify_all();
  }).detach();
}

void Manager::set(const std::function<void(State&)>& change) {
  std::lock_guard lock(mu_);
  change(state_);
}

bool Manager::Running() const {
  std::lock_guard lock(mu_);
  return state_.Running;
}

State Manager::Snapshot() const {
  std::lock_guard lock(mu_);
  State s = state_;
  s.BytesDone = bytes_.load();
  return s;
}

void Manager::WaitIdle() const {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return !state_.Running; });
}

void Manager::Cancel() {
  std::lock_guard lock(mu_);
  if (state_.Running && cancel_) cancel_->Cancel();
}

base::Result<base::Ctx> Manager::begin(const std::string& kind) {
  base::Ctx ctx;
  {
    std::lock_guard lock(mu_);
    if (state_.Running || fetch_.Running || batch_.Running)
      return base::Fail(base::Error::Coded(base::codes::kBusy, "busy"));
    ctx = base::Context::WithCancel(base::Context::Background());
    cancel_ = ctx;
    bytes_ = 0;
    state_ = State{};
    state_.Running = true;
    state_.Kind = kind;
    state_.Phase = kind == "move" ? "moving" : "listing";
    state_.StartedAt = base::Time::Now();
  }
  startTask([this, ctx] { speedMeter(ctx); });
  return ctx;
}

void Manager::speedMeter(base::Ctx ctx) {
  double speed = 0;
  int64_t last = bytes_.load();
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += std::chrono::seconds(1);
    if (ctx->Wait(next - std::chrono::steady_clock::now())) return;
    int64_t now = bytes_.load();
    speed = 0.7 * speed + 0.3 * static_cast<double>(now - last);
    last = now;
    set([&](State& s) {
      if (s.Running) s.Speed = speed;
    });
  }
}

void Manager::finish(const std::string& phase, const std::string& code, const std::optional<base::Error>& err) {
  base::Ctx ctx;
  {
    std::lock_guard lock(mu_);
    state_.Running = false;
    state_.Phase = phase;
    state_.Speed = 0;
    state_.Current.clear();
    state_.ThrottledUntil = base::Time{};
    state_.FinishedAt = base::Time::Now();
    state_.BytesDone = bytes_.load();
    priority_.reset();
    endJoinedFetch();
    if (err) {
      state_.ErrorCode = code;
      state_.Error = err->message();
    }
    ctx = cancel_;
  }
  idle_.notify_all();
  if (ctx) ctx->Cancel();
}

void Manager::stop(const base::Ctx& ctx, const base::Error& err) {
  if (ctx->Done()) {
    finish("cancelled");
  } else {
    finish("failed", "network", err);
  }
}

base::Result<> Manager::Start(const std::string& root) {
  if (root.empty()) return base::Fail(base::Error::Coded("target", "no library folder"));
  auto ctx = begin("sync");
  if (!ctx) return base::Fail(ctx.error());
  startTask([this, ctx = *ctx, root] { run(ctx, root); });
  return {};
}

void Manager::addCurrent(const std::string& title) {
  set([&](State& s) { s.Current.push_back(title); });
}

void Manager::removeCurrent(const std::string& title) {
  set([&](State& s) {
    if (auto it = std::find(s.Current.begin(), s.Current.end(), title); it != s.Current.end()) s.Current.erase(it);
  });
}

void Manager::forEach(const base::Ctx& ctx, const std::vector<const remotePlay*>& plays, int n,
                      const std::function<void(const remotePlay&)>& work) {
  // An unbuffered hand-over: the caller gives the next play only to a worker
  // that is ready for it, so a cancellation stops new work at once.
  std::mutex mu;
  std::condition_variable cv;
  const remotePlay* slot = nullptr;
  bool closed = false;
  int waiting = 0;

  std::vector<std::thread> workers;
  for (int i = 0; i < std::max(1, n); ++i) {
    workers.emplace_back([&] {
      std::unique_lock lock(mu);
      for (;;) {
        ++waiting;
        cv.notify_all();
        cv.wait(lock, [&] { return slot != nullptr || closed; });
        --waiting;
        if (!slot) return;
        const remotePlay* play = std::exchange(slot, nullptr);
        cv.notify_all();
        lock.unlock();
        work(*play);
        lock.lock();
      }
    });
  }
  {
    std::unique_lock lock(mu);
    for (const remotePlay* play : plays) {
      cv.wait(lock, [&] { return (waiting > 0 && slot == nullptr) || ctx->Done(); });
      if (ctx->Done()) break;
      slot = play;
      cv.notify_all();
    }
    // Wait for the last play to be taken before closing.
    cv.wait(lock, [&] { return slot == nullptr || ctx->Done(); });
    slot = nullptr;
    closed = true;
    cv.notify_all();
  }
  for (auto& w : workers) w.join();
}

void Manager::run(base::Ctx ctx, std::string root) {
  const library::Library lib{root};
  for (const auto& dir : {root, base::JoinPath(root, "plays"), base::JoinPath(root, "avatars"), lib.TempDir()}) {
    if (auto r = base::MakeDirs(dir, 0755); !r) return finish("failed", "target", r.error());
  }

  // Listing.
  auto listed = client_.listAll(ctx, Query{}, [&](int64_t collected, int64_t total) {
    set([&](State& s) {
      s.Done = collected;
      s.Total = total;
    });
  });
  if (!listed) return stop(ctx, listed.error());

  std::optional<library::Index> previous;
  if (auto idx = lib.LoadIndex()) previous = std::move(*idx);

  // Topics and recommendations; neither can fail the run.
  set([](State& s) {
    s.Phase = "topics";
    s.Total = 0;
    s.Done = 0;
  });
  auto topics = fetchTopics(ctx, listed->First, previous);
  std::vector<int64_t> recommendations;
  if (auto rec = client_.recommendations(ctx)) {
    recommendations = std::move(*rec);
  } else if (previous) {
    recommendations = previous->Recommendations;
  }
  if (ctx->Done()) return stop(ctx, *ctx->Err());

  std::vector<remotePlay> kept;
  std::map<std::string, std::optional<metaFile>> before;
  for (auto& p : listed->Plays) {
    if (!library::ValidSlug(p.Slug)) continue;
    before[p.Slug] = readMeta(root, p.Slug);
    kept.push_back(std::move(p));
  }

  // Firmware plan, only with prefetch on.
  std::vector<const remotePlay*> planned;
  int64_t plannedBytes = 0;
  if (prefetch_) {
    for (const auto& p : kept) {
      if (p.offered() && !firmwareCurrent(root, p, before[p.Slug])) {
        planned.push_back(&p);
        plannedBytes += p.Firmware->Size;
      }
    }
  }
  if (plannedBytes > 0) {
    if (auto free = freeSpace(root)) {
      const uint64_t need = static_cast<uint64_t>(plannedBytes) + kept.size() * 409600ULL + 209715200ULL;
      if (*free < need) {
        return finish(
            "failed", "disk_space",
            base::Error(fmt::format("need about {} MB, {} MB free", plannedBytes / 1048576 + 200, *free / 1048576)));
      }
    }
  }

  // Catalogue phase.
  set([&](State& s) {
    s.Phase = "catalog";
    s.Total = static_cast<int64_t>(kept.size());
    s.Done = 0;
  });
  std::vector<const remotePlay*> order;
  for (const auto& p : kept) order.push_back(&p);
  forEach(ctx, order, catalogWorkers_, [&](const remotePlay& p) {
    addCurrent(p.Title.Zh);
    syncCatalog(ctx, root, p);
    removeCurrent(p.Title.Zh);
    if (!ctx->Done()) set([](State& s) { ++s.Done; });
  });
  if (ctx->Done()) {
    (void)writeIndex(root, kept, listed->First, false, topics, recommendations);
    return finish("cancelled");
  }

  if (!prefetch_) {
    // A play counts as updated when its catalogue record changed since the
    // last run. (The local revision only moves when firmware is downloaded,
    // so comparing against it would report every play without firmware as
    // updated on every run.)
    int64_t added = 0, updated = 0;
    for (const auto& p : kept) {
      const auto& meta = before[p.Slug];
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

  if (auto r = writeIndex(root, kept, listed->First, planned.empty(), topics, recommendations); !r) {
    return finish("failed", "target", r.error());
  }

  // Firmware phase: most downloaded first, catalogue order among equals.
  std::stable_sort(planned.begin(), planned.end(),
                   [](const remotePlay* a, const remotePlay* b) { return a->Downloads > b->Downloads; });
  set([&](State& s) {
    s.Phase = "firmware";
    s.Total = s.FirmwareTotal = static_cast<int64_t>(planned.size());
    s.Done = s.FirmwareDone = 0;
    s.BytesTotal = plannedBytes;
  });
  if (!planned.empty()) runFirmwareQueue(ctx, root, planned, before);

  set([](State& s) { s.Phase = "indexing"; });
  const bool complete = !ctx->Done() && Snapshot().Failed == 0;
  if (auto r = writeIndex(root, kept, listed->First, complete, topics, recommendations); !r) {
    return finish("failed", "target", r.error());
  }
  std::error_code ec;
  std::filesystem::remove_all(lib.TempDir(), ec);

  if (ctx->Done()) return finish("cancelled");
  {
    std::lock_guard lock(mu_);
    update_ = UpdateInfo{};
    update_.CheckedAt = base::Time::Now();
  }
  finish("done");
}

// ---- ready set and records ----

void Manager::markReady(const std::string& slug) {
  std::lock_guard lock(mu_);
  ready_.insert(slug);
  ++readyVersion_;
}

void Manager::ResetReady() {
  std::lock_guard lock(mu_);
  ready_.clear();
  ++readyVersion_;
}

std::pair<std::vector<std::string>, int64_t> Manager::Ready() const {
  std::lock_guard lock(mu_);
  return {std::vector<std::string>(ready_.begin(), ready_.end()), readyVersion_};
}

FetchState Manager::Fetch() const {
  std::lock_guard lock(mu_);
  return fetch_;
}

UpdateInfo Manager::Update() const {
  std::lock_guard lock(mu_);
  return update_;
}

BatchState Manager::Batch() const {
  std::lock_guard lock(mu_);
  return batch_;
}

}  // namespace syncer
