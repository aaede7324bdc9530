#pragma once

// The calls in progress on an open port, so that closing it from another
// thread waits for them before the system's handle is released (a handle
// released under a waiting call could be reused for another file).

#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

#include "base/error.h"
#include "platform/serial.h"

namespace platform::detail {

class PortGate {
 public:
  // One call in progress, from Enter until it goes out of scope.
  class Use {
   public:
    explicit Use(PortGate* gate) : gate_(gate) {}
    Use(Use&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Use& operator=(Use&&) = delete;
    ~Use() {
      if (!gate_) return;
      std::lock_guard lock(gate_->mu_);
      if (--gate_->users_ == 0) gate_->idle_.notify_all();
    }

   private:
    PortGate* gate_;
  };

  // Fails with ErrPortClosed once closing has begun.
  base::Result<Use> Enter() {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrPortClosed);
    ++users_;
    return Use(this);
  }

  // Begins closing (false when it had begun already): `wake` ends the calls
  // that wait, and Close returns once every call has left.
  bool Close(const std::function<void()>& wake) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    closed_ = true;
    wake();
    idle_.wait(lock, [&] { return users_ == 0; });
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  int users_ = 0;
};

}  // namespace platform::detail
