// Which failures are retried, the waits between attempts, and Retry-After.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/sync_clock.h"
#include "syncer/internal.h"

namespace syncer::detail {
namespace {

using namespace std::chrono_literals;

// Each row is judged twice, with retry429 on and off, and only the bare 429 differs between the
// two columns. A failure without an HTTP status counts as a network fault and is retried, while
// 403 and 404 fall below the 500 limit and are not.
TEST(RetryTest, RetryableRules) {
  base::Error net("connection refused");
  struct Case {
    const char* name;
    base::Error err;
    bool with429, without429;
  };
  // The wrapped rows hold retryable to finding the status or the permanent mark beneath added
  // context. "wrapped permanent" marks a network error that would be retried by itself, so the
  // mark has to be checked first.
  for (const Case& c : std::vector<Case>{
           {"network", net, true, true},
           {"500", httpError(500, "u"), true, true},
           {"503", httpError(503, "u"), true, true},
           {"404", httpError(404, "u"), false, false},
           {"403", httpError(403, "u"), false, false},
           {"429", httpError(429, "u"), true, false},
           {"wrapped 503", base::Error::Wrap(httpError(503, "u"), "fetching"), true, true},
           {"permanent", permanent(base::Error("file too large")), false, false},
           {"wrapped permanent", base::Error::Wrap(permanent(net), "download"), false, false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retryable(c.err, true), c.with429);
    EXPECT_EQ(retryable(c.err, false), c.without429);
  }
  // Marking an error permanent keeps its message and holds the original as the cause, so callers
  // can still match it with Is.
  base::Error big("file too large");
  auto p = permanent(big);
  EXPECT_EQ(p.message(), "file too large");
  EXPECT_TRUE(p.Is(big));
}

TEST(RetryTest, LoopWaitsAndStops) {
  auto ctx = base::Context::Background();
  struct Case {
    const char* name;
    std::vector<base::Error> errors;  // one per attempt; fewer means success afterwards
    // One wait fewer than the failures when attempts run out: the loop stops after the last
    // attempt without sleeping.
    std::vector<Duration> waits;
    int attempts;
    bool ok;
  };
  // A 429 waits the longer of the server's advice and 10 s times the attempt number, so 25 s wins
  // over both 10 s and 20 s. Other failures wait 1.5 s times the attempt number squared: 1.5 s,
  // then 6 s.
  for (const Case& c : std::vector<Case>{
           {"429 without advice",
            {httpError(429, "u"), httpError(429, "u"), httpError(429, "u")},
            {10s, 20s},
            3,
            false},
           {"429 advising 25 s",
            {httpError(429, "u", 25s), httpError(429, "u", 25s), httpError(429, "u")},
            {25s, 25s},
            3,
            false},
           {"network then ok", {base::Error("reset")}, {1500ms}, 2, true},
           {"network twice then ok", {base::Error("reset"), base::Error("reset")}, {1500ms, 6s}, 3, true},
           {"permanent", {permanent(base::Error("file too large"))}, {}, 1, false},
       }) {
    SCOPED_TRACE(c.name);
    FakeClock log;
    int attempts = 0;
    auto r = retryLoop(
        ctx, true,
        [&]() -> base::Result<> {
          ++attempts;
          // The counter has already moved, so attempt 1 reads errors[0].
          if (static_cast<size_t>(attempts) <= c.errors.size()) return base::Fail(c.errors[attempts - 1]);
          return {};
        },
        log.sleeper());
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(log.waits, c.waits);
    EXPECT_EQ(static_cast<bool>(r), c.ok);
  }
}

TEST(RetryTest, CancellationDuringTheWaitEndsTheLoop) {
  auto ctx = base::Context::WithCancel(base::Context::Background());
  int attempts = 0;
  auto r = retryLoop(
      ctx, true,
      [&]() -> base::Result<> {
        ++attempts;
        return base::Fail(base::Error("reset"));
      },
      [](const base::Ctx& c, Duration) {
        c->Cancel();
        return !c->Done();
      });
  EXPECT_EQ(attempts, 1);
  ASSERT_FALSE(r);
  // The context's error replaces the attempt's "reset", because retryLoop looks at the context
  // once more after leaving the loop.
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));

  // The real wait: a cancel from elsewhere cuts the 1.5 s short.
  auto ctx2 = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx2->Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r2 = retryLoop(ctx2, true, [] { return base::Result<>(base::Fail("reset")); });
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before the assertions, since a failed ASSERT returns at once and destroying a joinable
  // thread ends the program.
  canceller.join();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().Is(base::ErrCanceled));
  EXPECT_LT(took, 1500ms);
}

TEST(RetryAfterTest, Forms) {
  auto now = base::Time::FromUnix(1700000000);  // Tue, 14 Nov 2023 22:13:20 GMT
  struct Case {
    std::string text;
    Duration want;
  };
  // Waits are counted from the fixed now: 22:13:50 less 22:13:20 gives 30 s. "-5" is read as a
  // number and refused for its sign, "12s" is neither all digits nor a date, and the twenty-digit
  // number exceeds the seconds a Duration holds; all give zero.
  for (const Case& c : std::vector<Case>{
           {"120", 120s},
           {"1", 1s},
           {"Tue, 14 Nov 2023 22:13:50 GMT", 30s},
           {"Tuesday, 14-Nov-23 22:13:50 GMT", 30s},
           {"Tue Nov 14 22:13:50 2023", 30s},
           {"Wed Nov  1 00:00:00 2023", 0s},  // past
           {"Wed Dec  6 22:13:20 2023", 22 * 24h},
           {"Tue, 14 Nov 2023 22:13:20 GMT", 0s},  // now
           {"Mon, 13 Nov 2023 22:13:20 GMT", 0s},
           {"Tue, 14 Nov 2023 22:13:50 PST", 0s},
           {"Tue, 31 Nov 2023 22:13:50 GMT", 0s},
           {"0", 0s},
           {"-5", 0s},
           {"soon", 0s},
           {"", 0s},
           {"12s", 0s},
           {"99999999999999999999", 0s},
           // The farthest date the header can carry is the longest wait there is.
           {"Fri, 31 Dec 9999 23:59:59 GMT", Duration::max()},
           {"Fri Dec 31 23:59:59 9999", Duration::max()},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseRetryAfter(c.text, now), c.want);
  }
  // A two-digit year far ahead belongs to the century before.
  EXPECT_EQ(parseRetryAfter("Sunday, 06-Nov-94 08:49:37 GMT", now), 0s);
  // Exactly 46 years after now, so the year 69 is read as 2069 and the wait still fits a Duration.
  auto in2069 = base::Time::FromUnix(base::DaysFromCivil(2069, 11, 14) * 86400 + 22 * 3600 + 13 * 60 + 20);
  EXPECT_EQ(parseRetryAfter("Thursday, 14-Nov-69 22:13:20 GMT", now), in2069.Sub(now));  // within 50 years
}

// A wait longer than the clock can count from now still waits, and still
// ends when the context does.
TEST(RetryTest, ContextSleepTakesTheLongestWait) {
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx->Cancel();
  });
  // The wait is taken in 24-hour slices, and the cancel interrupts the first one, which ends the
  // whole sleep with false.
  EXPECT_FALSE(ContextSleep(ctx, Duration::max()));
  canceller.join();
  EXPECT_TRUE(ContextSleep(base::Context::Background(), 1ms));
}

}  // namespace
}  // namespace syncer::detail
