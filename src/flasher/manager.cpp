#include "flasher/manager.h"

#include <fmt/format.h>

#include "base/codes.h"
#include "firmware/firmware.h"

namespace flasher {

using namespace std::chrono_literals;
using device::EventType;
using device::JobKind;
using device::JobStage;

namespace {

// How long a job may take before it is stopped.
constexpr auto kFlashTimeLimit = 600s;
constexpr auto kRestoreTimeLimit = 1800s;
// The log keeps this many lines; when it is full, the oldest make room a
// hundred at once.
constexpr size_t kMaxLogs = 400;
constexpr size_t kLogsDropped = 100;

const base::Error ErrBusy("busy");

// What the manager does differently for each kind of job.
struct Policy {
  std::chrono::seconds limit;   // how long a job may take before it is stopped
  JobStage first;               // the stage shown until the job reports its own
  bool (*stoppable)(JobStage);  // whether the user may stop it now
};

const Policy& policyOf(JobKind kind) {
  static const Policy flash{kFlashTimeLimit, JobStage::Checking, [](JobStage) { return false; }};
  // From the identity check on, a restore changes the device: it runs to its end.
  static const Policy restore{kRestoreTimeLimit, JobStage::Preparing, [](JobStage s) {
                                return s != JobStage::CardID && s != JobStage::Writing && s != JobStage::Verifying &&
                                       s != JobStage::Resetting;
                              }};
  // A backup changes nothing on the device: it may be stopped at any point.
  static const Policy backup{kRestoreTimeLimit, JobStage::Preparing, [](JobStage) { return true; }};
  switch (kind) {
    case JobKind::Restore:
      return restore;
    case JobKind::Backup:
      return backup;
    case JobKind::Flash:
    case JobKind::None:
      break;
  }
  return flash;
}

}  // namespace

void to_json(base::Json& j, const State& s) {
  j = base::Json::object();
  j["active"] = s.Active;
  base::SetUnlessZero(j, "kind", device::ToString(s.Kind));
  base::SetUnlessZero(j, "slug", s.Slug);
  base::SetUnlessZero(j, "port", s.Port);
  j["stage"] = device::ToString(s.Stage);
  j["percent"] = s.Percent;
  base::SetUnlessZero(j, "chip", s.Chip);
  base::SetUnlessZero(j, "mac", s.MAC);
  base::SetUnlessZero(j, "flash", s.Flash);
  base::SetUnlessZero(j, "errorCode", s.ErrorCode);
  base::SetUnlessZero(j, "error", s.Error);
  j["logs"] = s.Logs.empty() ? base::Json(nullptr) : base::Json(s.Logs);
  base::SetUnlessZero(j, "hint", s.Hint);
  base::SetUnlessZero(j, "session", s.Session);
  base::SetUnlessZero(j, "file", s.File);
  base::SetUnlessZero(j, "cardid", s.CardID);
  base::SetUnlessZero(j, "cancelling", s.Cancelling);
  base::SetUnlessZero(j, "cardidOverwritten", s.CardIDOverwritten);
  base::SetUnlessZero(j, "restarted", s.Restarted);
  j["startedAt"] = s.StartedAt;
  j["endedAt"] = s.EndedAt;
}

JobSource FromDevice(device::Runner runner) {
  return [runner = std::move(runner)](JobKind kind, const device::Request& req) { return runner.NewJob(kind, req); };
}

Manager::Manager(JobSource jobs) : jobs_(std::move(jobs)) {}

Manager::~Manager() {
  // The program is ending: a running job is stopped (its device closed)
  // rather than waited for.
  std::thread worker;
  {
    std::lock_guard lock(mu_);
    if (state_.Active && cancel_) cancel_->Cancel();
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
}

void Manager::launch(base::Ctx ctx, std::function<void(const base::Ctx&)> work) {
  // Called under mu_. The previous worker has made its final state change
  // already (nothing is active), so joining it here does not wait long.
  if (worker_.joinable()) worker_.join();
  worker_ = std::thread([ctx = std::move(ctx), work = std::move(work)] {
    work(ctx);
    ctx->Cancel();
  });
}

base::Result<> Manager::Start(JobKind kind, const device::Request& req, const std::string& slug) {
  std::unique_ptr<device::Job> job = jobs_ ? jobs_(kind, req) : nullptr;
  if (!job) return base::Fail(fmt::format("no device job of kind \"{}\"", device::ToString(kind)));
  std::lock_guard lock(mu_);
  if (state_.Active) return base::Fail(ErrBusy);
  const Policy& policy = policyOf(kind);
  cancel_ = base::Context::WithTimeout(base::Context::Background(), policy.limit);
  stop_ = base::Context::WithCancel(base::Context::Background());
  state_ = State{};
  state_.Active = true;
  state_.Kind = kind;
  state_.Slug = slug;
  state_.Port = req.Port;
  state_.Stage = policy.first;
  state_.StartedAt = base::Time::Now();
  launch(cancel_, [this, job = std::shared_ptr<device::Job>(std::move(job)), req, stop = stop_](const base::Ctx& ctx) {
    if (job->Kind() == JobKind::Flash) {
      if (auto ok = firmware::Verify(req.Image, req.Size, req.SHA256); !ok) {
        fail(firmware::Code(ok.error()), ok.error());
        return;
      }
    }
    base::Result<> result = job->Run(
        ctx, [this](const device::Event& e) { event(e); }, stop);
    if (!result && result.error().code() == base::codes::kCancelled) {
      std::lock_guard lock(mu_);
      state_.Active = false;
      state_.Stage = JobStage::Cancelled;
      state_.Cancelling = false;
      state_.EndedAt = base::Time::Now();
      idle_.notify_all();
      return;
    }
    finish(result);
  });
  return {};
}

void Manager::finish(const base::Result<>& result) {
  if (!result) {
    std::string code = result.error().code();
    fail(code.empty() ? base::codes::kOther : std::string_view(code), result.error());
    return;
  }
  std::lock_guard lock(mu_);
  state_.Active = false;
  state_.Stage = JobStage::Done;
  state_.Percent = 100;
  state_.EndedAt = base::Time::Now();
  idle_.notify_all();
}

void Manager::fail(std::string_view code, const base::Error& err) {
  std::lock_guard lock(mu_);
  state_.Active = false;
  state_.Stage = JobStage::Failed;
  state_.ErrorCode = code;
  state_.Error = err.message();
  state_.EndedAt = base::Time::Now();
  idle_.notify_all();
}

bool Manager::Cancel() {
  std::lock_guard lock(mu_);
  if (!state_.Active || !policyOf(state_.Kind).stoppable(state_.Stage)) return false;
  state_.Cancelling = true;
  stop_->Cancel();  // a context ends once; later calls change nothing
  return true;
}

bool Manager::Active() const {
  std::lock_guard lock(mu_);
  return state_.Active;
}

void Manager::Reset() {
  std::lock_guard lock(mu_);
  if (!state_.Active) state_ = State{};
}

State Manager::Snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Manager::WaitIdle() const {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return !state_.Active; });
}

void Manager::event(const device::Event& e) {
  std::lock_guard lock(mu_);
  State& s = state_;
  switch (e.Type) {
    case EventType::Log:
      if (s.Logs.size() >= kMaxLogs) s.Logs.erase(s.Logs.begin(), s.Logs.begin() + kLogsDropped);
      s.Logs.push_back(e.Message);
      break;
    case EventType::Hint:
      s.Hint = e.Code;
      if (!e.Port.empty()) s.Port = e.Port;
      break;
    case EventType::Stage:
      s.Stage = e.Stage;
      if (e.Stage == JobStage::Writing || e.Stage == JobStage::Verifying || e.Stage == JobStage::Backup) s.Percent = 0;
      if (e.Stage == JobStage::Connecting) s.Hint.clear();
      break;
    case EventType::Progress:
      s.Percent = e.Percent;
      break;
    case EventType::Identified:
      s.Chip = e.Chip;
      s.MAC = e.MAC;
      s.Flash = e.Flash;
      s.Hint.clear();
      break;
    case EventType::CardID:
      s.CardID = e.Status;
      s.CardIDOverwritten = e.Overwrite && e.Status == "keys";
      break;
    case EventType::Complete:
      s.Restarted = e.Restarted;
      if (!e.Session.empty()) s.Session = e.Session;
      s.File = e.File;
      if (!e.CardID.empty()) s.CardID = e.CardID;
      break;
  }
}

}  // namespace flasher
