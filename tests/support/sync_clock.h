#pragma once

// What the sync tests share: a clock whose waits take no time, and
// phases printed by name in failure messages.

#include <mutex>
#include <ostream>
#include <vector>

#include "syncer/internal.h"

namespace syncer {

inline void PrintTo(Phase phase, std::ostream* os) { *os << ToString(phase); }

namespace detail {

// A clock for the retry loop and the throttle that jumps over waits instead
// of sleeping them out, and records them.
struct FakeClock {
  std::mutex mu;
  std::vector<Duration> waits;
  Duration offset{0};

  Sleeper sleeper() {
    return [this](const base::Ctx& ctx, Duration d) {
      std::lock_guard lock(mu);
      waits.push_back(d);
      offset += d;
      return !ctx->Done();
    };
  }
  Throttle::NowFn now() {
    return [this] {
      std::lock_guard lock(mu);
      return base::Time::Now().Add(offset);
    };
  }
  std::vector<Duration> recorded() {
    std::lock_guard lock(mu);
    return waits;
  }
};

}  // namespace detail
}  // namespace syncer
