#include "flasher/manager.h"

#include "firmware/firmware.h"

namespace flasher {

using namespace std::chrono_literals;

namespace {

constexpr auto kFlashLimit = 600s;
constexpr auto kRestoreLimit = 1800s;
// When the log is full, this many of the oldest lines make room at once.
constexpr size_t kLogsDropped = 100;

const base::Error ErrBusy("busy");

}  // namespace

void to_json(base::Json& j, const State& s) {
  j = base::Json::object();
  j["active"] = s.Active;
  base::SetUnlessZero(j, "kind", s.Kind);
  base::SetUnlessZero(j, "slug", s.Slug);
  base::SetUnlessZero(j, "port", s.Port);
  j["stage"] = s.Stage;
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

Runner FromDevice(device::Runner runner) {
  Runner r;
  r.Flash = [runner](const base::Ctx& ctx, const device::Request& req, const device::Emit& emit) {
    return runner.Flash(ctx, req, emit);
  };
  // The factory restore and the firmware backup are not part of the device
  // runner yet; a start reaches the worker and fails there.
  r.Restore = [](const base::Ctx&, const device::Request&, const device::Emit&, const base::Ctx&) -> base::Result<> {
    return base::Fail("the factory restore and firmware backup are not available in this build");
  };
  return r;
}

Manager::Manager(Runner runner) : runner_(std::move(runner)) {}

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

base::Result<> Manager::Start(const Job& job) {
  std::lock_guard lock(mu_);
  if (state_.Active) return base::Fail(ErrBusy);
  cancel_ = base::Context::WithTimeout(base::Context::Background(), kFlashLimit);
  state_ = State{};
  state_.Active = true;
  state_.Kind = "flash";
  state_.Slug = job.Slug;
  state_.Port = job.Port;
  state_.Stage = "checking";
  state_.StartedAt = base::Time::Now();
  launch(cancel_, [this, job](const base::Ctx& ctx) {
    if (auto ok = firmware::Verify(job.Image, job.Size, job.SHA256); !ok) {
      const base::Error& err = ok.error();
      std::string code = "image";
      if (err.Is(firmware::ErrSHA256Mismatch) || err.Is(firmware::ErrSizeMismatch)) {
        code = "checksum";
      } else if (err.Is(firmware::ErrWrongChip)) {
        code = "image_chip";
      }
      fail(code, err);
      return;
    }
    device::Request req;
    req.Port = job.Port;
    req.Image = job.Image;
    req.SHA256 = job.SHA256;
    req.Size = job.Size;
    req.Baud = job.Baud;
    req.BackupDir = job.BackupDir;
    req.ExpectMAC = job.ExpectMAC;
    finish(runner_.Flash ? runner_.Flash(ctx, req, [this](const device::Event& e) { event(e); })
                         : base::Result<>(base::Fail("no device runner")));
  });
  return {};
}

base::Result<> Manager::StartRestore(const RestoreJob& job) {
  std::lock_guard lock(mu_);
  if (state_.Active) return base::Fail(ErrBusy);
  cancel_ = base::Context::WithTimeout(base::Context::Background(), kRestoreLimit);
  stop_ = base::Context::WithCancel(base::Context::Background());
  state_ = State{};
  state_.Active = true;
  state_.Kind = job.Backup ? "backup" : "restore";
  state_.Stage = "preparing";
  state_.StartedAt = base::Time::Now();
  launch(cancel_, [this, job, stop = stop_](const base::Ctx& ctx) {
    device::Request req;
    if (job.Backup) req.Command = "backup";
    req.FirmwareDir = job.FirmwareDir;
    req.BackupDir = job.BackupDir;
    req.FullBackup = job.FullBackup;
    base::Result<> result = runner_.Restore ? runner_.Restore(
                                                  ctx, req, [this](const device::Event& e) { event(e); }, stop)
                                            : base::Result<>(base::Fail("no device runner"));
    if (!result && result.error().code() == "cancelled") {
      std::lock_guard lock(mu_);
      state_.Active = false;
      state_.Stage = "cancelled";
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
    fail(code.empty() ? "other" : code, result.error());
    return;
  }
  std::lock_guard lock(mu_);
  state_.Active = false;
  state_.Stage = "done";
  state_.Percent = 100;
  state_.EndedAt = base::Time::Now();
  idle_.notify_all();
}

void Manager::fail(const std::string& code, const base::Error& err) {
  std::lock_guard lock(mu_);
  state_.Active = false;
  state_.Stage = "failed";
  state_.ErrorCode = code;
  state_.Error = err.message();
  state_.EndedAt = base::Time::Now();
  idle_.notify_all();
}

bool Manager::Cancel() {
  std::lock_guard lock(mu_);
  if (!state_.Active || (state_.Kind != "restore" && state_.Kind != "backup")) return false;
  if (state_.Kind == "restore") {
    const std::string& s = state_.Stage;
    if (s == "cardid" || s == "writing" || s == "verifying" || s == "resetting") return false;
  }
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
  if (e.Type == "log") {
    if (s.Logs.size() >= kMaxLogs) s.Logs.erase(s.Logs.begin(), s.Logs.begin() + kLogsDropped);
    s.Logs.push_back(e.Message);
  } else if (e.Type == "hint") {
    s.Hint = e.Code;
    if (!e.Port.empty()) s.Port = e.Port;
  } else if (e.Type == "stage") {
    s.Stage = e.Stage;
    if (e.Stage == "writing" || e.Stage == "verifying" || e.Stage == "backup") s.Percent = 0;
    if (e.Stage == "connecting") s.Hint.clear();
  } else if (e.Type == "progress") {
    s.Percent = e.Percent;
  } else if (e.Type == "identified") {
    s.Chip = e.Chip;
    s.MAC = e.MAC;
    s.Flash = e.Flash;
    s.Hint.clear();
  } else if (e.Type == "cardid") {
    s.CardID = e.Status;
    s.CardIDOverwritten = e.Overwrite && e.Status == "keys";
  } else if (e.Type == "complete") {
    s.Restarted = e.Restarted;
    if (!e.Session.empty()) s.Session = e.Session;
    s.File = e.File;
    if (!e.CardID.empty()) s.CardID = e.CardID;
  }
}

}  // namespace flasher
