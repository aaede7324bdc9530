#pragma once

// The device task manager: at most one device job (a flash, a factory
// restore or a firmware backup) at a time, on a worker task of its own, and
// the one record of it that the interface polls.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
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

// Where the manager's jobs come from: a job of `kind` with its parameters.
using JobSource = std::function<std::unique_ptr<device::Job>(device::JobKind kind, const device::Request& req)>;
// The jobs of a device runner.
JobSource FromDevice(device::Runner runner);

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
  explicit Manager(JobSource jobs);
  // Stops a running job and waits for its worker to return.
  ~Manager();

  // Starts a job of `kind` on a worker of its own; fails with "busy" when a
  // job is active. A flash's file is checked against the request's size and
  // digest first; `slug` names the play it installs, if any.
  base::Result<> Start(device::JobKind kind, const device::Request& req, const std::string& slug = "");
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

  JobSource jobs_;
  mutable std::mutex mu_;
  mutable std::condition_variable idle_;
  State state_;
  base::Ctx cancel_;  // the current job's context
  base::Ctx stop_;    // the current restore or backup's stop signal
  std::thread worker_;
};

}  // namespace flasher
