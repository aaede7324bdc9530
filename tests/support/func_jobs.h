#pragma once

// Device jobs that run a function instead of driving a device: the stand-in
// for the real jobs where a test drives the device task manager. The
// function sees the kind and parameters of each job it stands in for.

#include <functional>
#include <memory>
#include <utility>

#include "device/job.h"
#include "flasher/manager.h"

namespace support {

using JobFunc = std::function<base::Result<>(device::JobKind kind, const device::Request& req, const base::Ctx& ctx,
                                             const device::Emit& emit, const base::Ctx& stop)>;

inline flasher::JobSource FuncJobs(JobFunc fn) {
  class FuncJob : public device::Job {
   public:
    FuncJob(device::JobKind kind, device::Request req, JobFunc fn)
        : kind_(kind), req_(std::move(req)), fn_(std::move(fn)) {}
    device::JobKind Kind() const override { return kind_; }
    base::Result<> Run(const base::Ctx& ctx, const device::Emit& emit, const base::Ctx& stop) override {
      return fn_(kind_, req_, ctx, emit, stop);
    }

   private:
    const device::JobKind kind_;
    const device::Request req_;
    const JobFunc fn_;
  };
  return [fn = std::move(fn)](device::JobKind kind, const device::Request& req) {
    return std::make_unique<FuncJob>(kind, req, fn);
  };
}

}  // namespace support
