// The sync manager: one library task at a time, its progress record, and
// the threads the tasks run on.

#include "syncer/manager.h"

#include <algorithm>
#include <thread>

#include "base/codes.h"
#include "platform/platform.h"
#include "syncer/internal.h"

namespace syncer::detail {

namespace {

// The shown speed is smoothed: each second it keeps this share of itself
// and takes the rest from the bytes of that second.
constexpr double kSpeedKept = 0.7;
// The two shares add up to 1, so a steady rate is approached and not overshot: at 1000 bytes a
// second the shown speed goes 300, 510, 657.
constexpr double kSpeedNew = 0.3;

}  // namespace

Engine::Engine(Client client, int catalogWorkers, int firmwareWorkers)
    : client_(std::move(client)), catalogWorkers_(catalogWorkers), firmwareWorkers_(firmwareWorkers) {}

Engine::~Engine() { shutdown(); }

// Cancelling life_ reaches the contexts begin derives from it and makes begin refuse new work. A
// task must not call this, since it would wait for its own end.
void Engine::shutdown() {
  life_->Cancel();
  std::unique_lock lock(tasksMu_);
  tasksDone_.wait(lock, [&] { return tasks_ == 0; });
}

// The hook runs with hookMu_ held, which is how setOnIndex waits for a call in progress. A hook
// that calls setOnIndex itself would deadlock.
void Engine::indexWritten(const IndexWritten& written) {
  std::lock_guard lock(hookMu_);
  if (onIndex_) onIndex_(written);
}

void Engine::setOnIndex(IndexHook fn) {
  std::lock_guard lock(hookMu_);
  onIndex_ = std::move(fn);
}

void Engine::startTask(std::function<void()> fn) {
  {
    std::lock_guard lock(tasksMu_);
    // Counted before the thread exists, so shutdown cannot see zero while a task is still
    // starting.
    ++tasks_;
  }
  std::thread([this, fn = std::move(fn)] {
    platform::LowerThreadPriority();
    fn();
    // The lock is held through the notify: shutdown can return, and the engine go away, only after
    // this thread has let go of the mutex.
    std::lock_guard lock(tasksMu_);
    --tasks_;
    tasksDone_.notify_all();
  }).detach();
}

void Engine::set(const std::function<void(State&)>& change) {
  std::lock_guard lock(mu_);
  change(state_);
}

State Engine::snapshot() const {
  std::lock_guard lock(mu_);
  State s = state_;
  s.BytesDone = bytes_.load();
  return s;
}

base::Result<base::Ctx> Engine::begin(Kind kind) {
  base::Ctx ctx;
  {
    std::lock_guard lock(mu_);
    // Tested and claimed under one lock, so two callers cannot both find the engine free.
    if (state_.Running || fetch_.Running || batch_.Running || life_->Done())
      return base::Fail(base::Error::Coded(base::codes::kBusy, "busy"));
    ctx = base::Context::WithCancel(life_);
    cancel_ = ctx;
    bytes_ = 0;
    state_ = State{};
    state_.Running = true;
    state_.Kind = kind;
    state_.Phase = kind == Kind::Move ? Phase::Moving : Phase::Listing;
    state_.StartedAt = base::Time::Now();
  }
  startTask([this, ctx] { speedMeter(ctx); });
  return ctx;
}

void Engine::speedMeter(base::Ctx ctx) {
  double speed = 0;
  int64_t last = bytes_.load();
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // The deadline advances from the previous deadline, not from now, so late wake-ups don't add
    // up and each sample covers about one second.
    next += std::chrono::seconds(1);
    if (ctx->Wait(next - std::chrono::steady_clock::now())) return;
    int64_t now = bytes_.load();
    speed = kSpeedKept * speed + kSpeedNew * static_cast<double>(now - last);
    last = now;
    set([&](State& s) {
      // finish sets Speed to 0; without this test a late tick would put a speed back on an ended
      // run.
      if (s.Running) s.Speed = speed;
    });
  }
}

void Engine::finish(const Ending& end) {
  base::Ctx ctx;
  {
    std::lock_guard lock(mu_);
    state_.Running = false;
    state_.Phase = end.Phase;
    state_.Speed = 0;
    state_.Current.clear();
    state_.ThrottledUntil = base::Time{};
    state_.FinishedAt = base::Time::Now();
    state_.BytesDone = bytes_.load();
    priority_.reset();
    endJoinedFetch();
    if (end.Err) {
      state_.ErrorCode = end.Code;
      state_.Error = end.Err->message();
    }
    // Copied under the lock because a new begin may replace cancel_ as soon as it is released.
    // Cancelling the copy ends this run's speed meter.
    ctx = cancel_;
  }
  idle_.notify_all();
  if (ctx) ctx->Cancel();
}

void Engine::addCurrent(const std::string& title) {
  set([&](State& s) { s.Current.push_back(title); });
}

void Engine::removeCurrent(const std::string& title) {
  set([&](State& s) {
    // Removes one entry only, so another play with the same title that is still being worked on
    // stays listed.
    if (auto it = std::find(s.Current.begin(), s.Current.end(), title); it != s.Current.end()) s.Current.erase(it);
  });
}

void Engine::forEach(const base::Ctx& ctx, const std::vector<const RemotePlay*>& plays, int n,
                     const std::function<void(const RemotePlay&)>& work) {
  // A worker that is free takes the next play itself: none is given out
  // before a worker is ready for it, none is taken once the context has
  // ended, and no play waits for another thread to hand it over.
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < std::max(1, n); ++i) {
    workers.emplace_back([&] {
      while (!ctx->Done()) {
        // Each index goes to one worker. With 3 plays and 2 workers, 0 to 2 are worked on, and a
        // worker that draws 3 or more stops.
        const size_t k = next.fetch_add(1);
        if (k >= plays.size()) return;
        work(*plays[k]);
      }
    });
  }
  for (auto& w : workers) w.join();
}

// ---- ready set and records ----

void Engine::markReady(const std::string& slug) {
  std::lock_guard lock(mu_);
  ready_.insert(slug);
  // Rises even when the slug was already in the set, so an unchanged version means an unchanged
  // set, but not the reverse.
  ++readyVersion_;
}

void Engine::resetReady() {
  std::lock_guard lock(mu_);
  ready_.clear();
  ++readyVersion_;
}

}  // namespace syncer::detail

namespace syncer {

// ---- the ways in ----

Manager::Manager(Client client, int catalogWorkers, int firmwareWorkers)
    : engine_(std::make_unique<detail::Engine>(std::move(client), catalogWorkers, firmwareWorkers)) {}

// Defined here, where Engine is a complete type, as unique_ptr needs. Destroying the engine runs
// its shutdown.
Manager::~Manager() = default;

void Manager::SetOnIndex(IndexHook hook) { engine_->setOnIndex(std::move(hook)); }

void Manager::Shutdown() { engine_->shutdown(); }

const Client& Manager::client() const { return engine_->client_; }

base::Result<> Manager::Start(const std::string& root) {
  // Checked before begin, so a refused call leaves the last run's progress record as it was.
  if (root.empty()) return base::Fail(base::Error::Coded(base::codes::kTarget, "no library folder"));
  auto ctx = engine_->begin(Kind::Sync);
  if (!ctx) return base::Fail(ctx.error());
  // The raw pointer stays valid because the engine's destructor waits for this task.
  engine_->startTask([engine = engine_.get(), ctx = *ctx, root] { engine->run(ctx, root); });
  return {};
}

void Manager::Cancel() {
  std::lock_guard lock(engine_->mu_);
  // cancel_ outlives its run, hence the test of Running. Running stays true until the task itself
  // reaches finish.
  if (engine_->state_.Running && engine_->cancel_) engine_->cancel_->Cancel();
}

bool Manager::Running() const {
  std::lock_guard lock(engine_->mu_);
  return engine_->state_.Running;
}

State Manager::Snapshot() const { return engine_->snapshot(); }

void Manager::WaitIdle() const {
  std::unique_lock lock(engine_->mu_);
  engine_->idle_.wait(lock, [&] { return !engine_->state_.Running; });
}

void Manager::SetPrefetchFirmware(bool on) { engine_->prefetch_ = on; }

std::pair<std::vector<std::string>, int64_t> Manager::Ready() const {
  std::lock_guard lock(engine_->mu_);
  // Both are copied under one lock, so the version belongs to exactly this list.
  return {std::vector<std::string>(engine_->ready_.begin(), engine_->ready_.end()), engine_->readyVersion_};
}

void Manager::ResetReady() { engine_->resetReady(); }

FetchState Manager::Fetch() const {
  std::lock_guard lock(engine_->mu_);
  return engine_->fetch_;
}

UpdateInfo Manager::Update() const {
  std::lock_guard lock(engine_->mu_);
  return engine_->update_;
}

BatchState Manager::Batch() const {
  std::lock_guard lock(engine_->mu_);
  return engine_->batch_;
}

}  // namespace syncer
