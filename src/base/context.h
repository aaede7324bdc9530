#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace base {

class Context;
using Ctx = std::shared_ptr<Context>;

// The reasons a context ends when no other reason is given.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

// The one cancellation type of the program. A context ends when it is
// cancelled, when its deadline passes or when its parent ends; once ended it
// stays ended and keeps the first reason. Every long task, HTTP exchange and
// serial wait takes one.
class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;
  using Callback = std::function<void()>;

  // A context that never ends.
  static Ctx Background();
  static Ctx WithCancel(const Ctx& parent);
  static Ctx WithDeadline(const Ctx& parent, Clock::time_point deadline);
  static Ctx WithTimeout(const Ctx& parent, Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void Cancel() { Cancel(ErrCanceled); }
  void Cancel(const Error& reason);

  bool Done() const;
  // The reason the context ended, or nothing while it runs.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Waits until the context ends or `timeout` passes; true when it ended.
  bool Wait(Clock::duration timeout) const;
  void Wait() const;
  // Sleeps for `d` unless the context ends first; true when the full time passed.
  bool Sleep(Clock::duration d) const { return !Wait(d); }

  // Runs `fn` once when the context ends: at once, on the calling thread, when
  // it already has; otherwise on the thread that ends it. The returned id
  // takes the callback back with RemoveOnDone.
  uint64_t OnDone(Callback fn);
  void RemoveOnDone(uint64_t id);

 private:
  struct Token {};

 public:
  explicit Context(Token) {}

 private:
  static Ctx make(const Ctx& parent, std::optional<Clock::time_point> deadline);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Error> err_;
  std::optional<Clock::time_point> deadline_;
  std::map<uint64_t, Callback> callbacks_;
  uint64_t nextID_ = 1;
  Ctx parent_;
  uint64_t parentReg_ = 0;
};

}  // namespace base
