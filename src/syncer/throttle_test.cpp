// The firmware throttle's back-off and its waiting.

#include <gtest/gtest.h>

#include "syncer/internal.h"

namespace syncer::detail {
namespace {

using namespace std::chrono_literals;

TEST(ThrottleTest, BacksOffAndResets) {
  auto t0 = base::Time::FromUnix(1700000000);
  base::Time now = t0;
  Throttle th([&] { return now; }, ContextSleep);
  EXPECT_TRUE(th.until().IsZero());
  // Each hit counts from its own moment.
  std::vector<Duration> want = {30s, 60s, 120s, 240s, 480s, 600s, 600s};
  for (size_t i = 0; i < want.size(); ++i) {
    now = t0.Add(Duration(std::chrono::hours(1) * static_cast<int>(i)));
    EXPECT_EQ(th.hit(Duration(0)), now.Add(want[i])) << "strike " << i;
  }
  th.ok();
  now = t0.Add(std::chrono::hours(10));
  EXPECT_EQ(th.hit(Duration(0)), now.Add(30s));

  // Advice beyond the cap still counts in full.
  Throttle big([&] { return now; }, ContextSleep);
  EXPECT_EQ(big.hit(900s), now.Add(900s));
  // A smaller delay never moves the moment earlier.
  EXPECT_EQ(big.hit(Duration(0)), now.Add(900s));
  EXPECT_EQ(big.until(), now.Add(900s));
}

TEST(ThrottleTest, WaitSleepsInSteps) {
  auto t0 = base::Time::FromUnix(1700000000);
  base::Time now = t0;
  std::vector<Duration> slept;
  Throttle* self = nullptr;
  bool extended = false;
  Throttle th([&] { return now; },
              [&](const base::Ctx&, Duration d) {
                slept.push_back(d);
                now = now.Add(d);
                if (!extended) {  // another worker's 429 extends the wait
                  extended = true;
                  self->hit(60500ms);
                }
                return true;
              });
  self = &th;
  th.hit(2500ms);  // 30 s
  auto ctx = base::Context::Background();
  ASSERT_TRUE(th.wait(ctx));
  EXPECT_EQ(now, t0.Add(61500ms)) << "the second hit at t0+1s asked for 60.5 s";
  ASSERT_EQ(slept.size(), 62u);
  for (size_t i = 0; i + 1 < slept.size(); ++i) EXPECT_EQ(slept[i], 1s);
  EXPECT_EQ(slept.back(), 500ms);

  auto cancelled = base::Context::WithCancel(base::Context::Background());
  cancelled->Cancel();
  th.hit(Duration(0));
  auto r = th.wait(cancelled);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));
}

// The throttle starts at the zero time; from late 2046 on the distance from
// there to now no longer fits a duration and must not wrap into a wait.
TEST(ThrottleTest, FarTimesNeitherWrapNorOverflow) {
  for (const char* when : {"2026-05-04T03:02:01Z", "2046-12-31T00:00:00Z", "2100-01-01T00:00:00Z"}) {
    SCOPED_TRACE(when);
    base::Time now = *base::Time::ParseRFC3339(when);
    int sleeps = 0;
    Throttle th([&] { return now; },
                [&](const base::Ctx&, Duration) {
                  ++sleeps;
                  return false;
                });
    ASSERT_TRUE(th.wait(base::Context::Background()));
    EXPECT_EQ(sleeps, 0);

    // A Retry-After in the year 9999 holds downloads as long as a duration
    // reaches, counted from now, and waiting still ends with its context.
    base::Time until = th.hit(Duration::max());
    EXPECT_EQ(until, now.Add(Duration::max()));
    EXPECT_EQ(until.Sub(now), Duration::max());
    auto cancelled = base::Context::WithCancel(base::Context::Background());
    cancelled->Cancel();
    EXPECT_FALSE(th.wait(cancelled));
  }
}

}  // namespace
}  // namespace syncer::detail
