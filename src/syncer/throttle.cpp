// The brake every firmware download waits on after the site answered 429.

#include <algorithm>

#include "syncer/internal.h"

namespace syncer::detail {

// Holds callers back until a shared moment that each hit can only push later. Workers report
// through hit and ok and block in wait; the mutex guards the moment and the strike count. The
// clock and sleeper can be replaced, as tests do.
Throttle::Throttle() : Throttle([] { return base::Time::Now(); }, ContextSleep) {}

Throttle::Throttle(NowFn now, Sleeper sleep) : now_(std::move(now)), sleep_(std::move(sleep)) {}

void Throttle::setClock(NowFn now, Sleeper sleep) {
  now_ = std::move(now);
  sleep_ = std::move(sleep);
}

base::Time Throttle::now() const { return now_(); }

base::Time Throttle::until() const {
  std::lock_guard lock(mu_);
  return until_;
}

base::Time Throttle::hit(Duration retryAfter) {
  std::lock_guard lock(mu_);
  int s = strikes_++;
  // With a 30 s base, the third strike gives 30 s * 4 = 120 s; bounding the exponent keeps the
  // shift from overflowing.
  Duration delay = kBaseDelay * (int64_t{1} << std::min(s, kMaxExponent));
  delay = std::min(delay, kMaxDelay);
  delay = std::max(delay, retryAfter);
  base::Time next = now_().Add(delay);
  if (next > until_) until_ = next;
  return until_;
}

void Throttle::ok() {
  std::lock_guard lock(mu_);
  strikes_ = 0;
}

base::Result<> Throttle::wait(const base::Ctx& ctx) const {
  for (;;) {
    // Read afresh on every round, so a hit during the sleep lengthens this wait.
    Duration left = until().Sub(now_());
    if (left <= Duration(0)) return {};
    if (auto err = ctx->Err()) return base::Fail(*err);
    sleep_(ctx, std::min(left, kWaitStep));
  }
}

}  // namespace syncer::detail
