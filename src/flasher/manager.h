#pragma once

// The device task manager: at most one device job (a flash, a factory
// restore or a firmware backup) at a time, on a worker task of its own, and
// the one record of it that the interface polls.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "device/job.h"

namespace flasher {

// What the manager needs from the device jobs. `stop` is cancelled when the
// user asks a restore or backup to stop; the job checks it at its own points.
struct Runner {
  std::function<base::Result<>(const base::Ctx& ctx, const device::Request& req, const device::Emit& emit)> Flash;
  std::function<base::Result<>(const base::Ctx& ctx, const device::Request& req, const device::Emit& emit,
                               const base::Ctx& stop)>
      Restore;
};
// The jobs of a device runner.
Runner FromDevice(device::Runner runner);

// A flash job: the play it installs (if any) and what the device job gets.
struct Job {
  std::string Slug;
  device::Request Request;
};

struct RestoreJob {
  std::string FirmwareDir;
  std::string BackupDir;
  bool FullBackup = false;
  bool Backup = false;  // a firmware backup instead of a factory restore
};

struct State {
  bool Active = false;
  device::JobKind Kind = device::JobKind::None;
  std::string Slug;
  std::string Port;
  device::JobStage Stage = device::JobStage::Idle;
  int Percent = 0;
  std::string Chip, MAC, Flash;
  std::string ErrorCode;
  std::string Error;
  std::vector<std::string> Logs;  // oldest first, at most 400
  std::string Hint;
  std::string Session, File;
  std::string CardID;
  bool Cancelling = false;
  bool CardIDOverwritten = false;
  bool Restarted = false;
  base::Time StartedAt, EndedAt;
};
void to_json(base::Json& j, const State& s);

class Manager {
 public:
  explicit Manager(Runner runner);
  // Stops a running job and waits for its worker to return.
  ~Manager();

  // Fails with "busy" when a job is active.
  base::Result<> Start(const Job& job);
  base::Result<> StartRestore(const RestoreJob& job);
  // Asks a restore or backup to stop; false when that is not possible now.
  bool Cancel();
  bool Active() const;
  // Back to idle when no job is active.
  void Reset();
  State Snapshot() const;

  // Blocks until no job is active (tests and shutdown).
  void WaitIdle() const;

 private:
  void event(const device::Event& e);
  void finish(const base::Result<>& result);
  void fail(std::string_view code, const base::Error& err);
  void launch(base::Ctx ctx, std::function<void(const base::Ctx&)> work);

  Runner runner_;
  mutable std::mutex mu_;
  mutable std::condition_variable idle_;
  State state_;
  base::Ctx cancel_;  // the current job's context
  base::Ctx stop_;    // the current restore or backup's stop signal
  std::thread worker_;
};

}  // namespace flasher
