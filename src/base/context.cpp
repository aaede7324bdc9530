/*
 * Implements cancellation contexts that form a tree. A child registers a callback with its parent,
 * so ending the parent ends the child with the same reason. Deadlines wait in a queue ordered by
 * time, and one background thread cancels each context as its time comes. All ways of ending meet
 * in Cancel, which keeps the first reason, wakes the waiters and runs the callbacks.
 */
#include "base/context.h"

#include <thread>
#include <vector>

namespace base {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

namespace {

// One thread serves every deadline of the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    // Never deleted, because the detached thread goes on using its mutex and queue until the
    // process ends.
    static DeadlineTimer* timer = new DeadlineTimer();  // lives until exit
    return *timer;
  }

  void add(Context::Clock::time_point when, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    // The thread needs waking only when its next wake-up moves forward; a later deadline is found
    // in turn.
    bool first = queue_.empty() || when < queue_.begin()->first;
    queue_.emplace(when, std::move(ctx));
    if (first) cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.begin()->first;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lock, when);
        // Starts over instead of assuming the time has come: the wake-up may be spurious or mean
        // that an earlier deadline was added.
        continue;
      }
      // The queue holds weak pointers, so a pending deadline does not keep a dropped context
      // alive.
      auto ctx = queue_.begin()->second.lock();
      queue_.erase(queue_.begin());
      if (ctx) {
        // Cancel runs callbacks that may create a context with a deadline and so call add, which
        // would deadlock on mu_. The reference is dropped before relocking for the same reason: it
        // may be the last.
        lock.unlock();
        ctx->Cancel(ErrDeadlineExceeded);
        ctx.reset();
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context>> queue_;
};

}  // namespace

Ctx Context::Background() {
  static const Ctx background = std::make_shared<Context>(Token{});
  return background;
}

Ctx Context::make(const Ctx& parent, std::optional<Clock::time_point> deadline) {
  auto ctx = std::make_shared<Context>(Token{});
  if (parent) {
    auto pd = parent->Deadline();
    // The earlier deadline wins: a child asking for 2 hours under a parent with 1 hour left gets 1
    // hour.
    if (pd && (!deadline || *pd < *deadline)) deadline = pd;
  }
  ctx->deadline_ = deadline;
  if (parent && parent != Background()) {
    std::weak_ptr<Context> weak = ctx;
    Ctx p = parent;
    ctx->parent_ = p;
    Context* raw = p.get();  // the parent outlives its own callbacks
    // The weak pointer keeps the parent's callback list from owning the child. If the parent has
    // already ended, this runs at once and the child starts out ended.
    ctx->parentReg_ = p->OnDone([weak, raw] {
      if (auto child = weak.lock()) child->Cancel(*raw->Err());
    });
  }
  if (deadline && !ctx->Done()) {
    if (*deadline <= Clock::now()) {
      ctx->Cancel(ErrDeadlineExceeded);
    } else {
      DeadlineTimer::get().add(*deadline, ctx);
    }
  }
  return ctx;
}

Ctx Context::WithCancel(const Ctx& parent) { return make(parent, std::nullopt); }

Ctx Context::WithDeadline(const Ctx& parent, Clock::time_point deadline) { return make(parent, deadline); }

Ctx Context::WithTimeout(const Ctx& parent, Clock::duration timeout) { return make(parent, Clock::now() + timeout); }

Context::~Context() {
  // Id 0 means nothing was registered. Otherwise a long-lived parent would collect callbacks of
  // dead children.
  if (parent_ && parentReg_) parent_->RemoveOnDone(parentReg_);
}

void Context::Cancel(const Error& reason) {
  std::map<uint64_t, Callback> callbacks;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = reason;
    // Taken out under the lock but run after it, because a callback may call Err or OnDone on this
    // context, which lock mu_.
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : callbacks) fn();
}

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return err_.has_value();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool Context::Wait(Clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return err_.has_value(); });
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return err_.has_value(); });
}

uint64_t Context::OnDone(Callback fn) {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      uint64_t id = nextID_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  // Called without the lock, for the same reason as in Cancel.
  fn();
  return 0;
}

void Context::RemoveOnDone(uint64_t id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

}  // namespace base
