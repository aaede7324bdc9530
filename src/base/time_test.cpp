// Time arithmetic at the edges of the range: the zero time every "never"
// holds, and the far dates an HTTP header may carry.

#include <gtest/gtest.h>

#include <limits>

#include "base/httpdate.h"
#include "base/time.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using ns = std::chrono::nanoseconds;

Time at(const char* rfc3339) {
  auto t = Time::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t.value_or(Time{});
}

TEST(TimeArithmeticTest, SubSaturates) {
  const Time zero;
  const Time y2046 = at("2046-12-01T00:00:00Z");  // where a wrapped difference turns positive
  const Time y2026 = at("2026-05-04T03:02:01.5Z");
  const Time y9999 = at("9999-12-31T23:59:59.999999999Z");
  struct Case {
    const char* name;
    Time a, b;
    ns want;
  } cases[] = {
      {"zero time minus now", zero, y2026, ns::min()},
      {"now minus zero time", y2026, zero, ns::max()},
      {"zero time minus late 2046", zero, y2046, ns::min()},
      {"year 9999 minus now", y9999, y2026, ns::max()},
      {"now minus year 9999", y2026, y9999, ns::min()},
      {"zero time minus year 9999", zero, y9999, ns::min()},
      {"year 9999 minus zero time", y9999, zero, ns::max()},
      {"equal", y2026, y2026, 0ns},
      {"a second and a half", at("2026-05-04T03:02:03Z"), y2026, 1500ms},
      {"borrowing nanoseconds", at("2026-05-04T03:02:01.25Z"), at("2026-05-04T03:02:00.75Z"), 500ms},
      {"negative and small", y2026, at("2026-05-04T03:02:02Z"), -500ms},
      // The widest differences that still fit come back exactly.
      {"290 years", at("2316-05-04T03:02:01.5Z"), y2026, std::chrono::days(105920) + 0ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a.Sub(c.b), c.want);
  }
  // The edge itself: one nanosecond more than fits saturates, the one below does not.
  const Time base = Time::FromUnix(0);
  const ns max = ns::max();
  const Time top = base.Add(max);
  EXPECT_EQ(top.Sub(base), max);
  EXPECT_EQ(top.Add(1ns).Sub(base), max);
  EXPECT_EQ(base.Sub(top), -max);
  EXPECT_EQ(base.Sub(top.Add(1ns)), ns::min());
  EXPECT_EQ(base.Sub(top.Add(2ns)), ns::min());
}

TEST(TimeArithmeticTest, AddAndSysStayInRange) {
  const Time now = at("2026-05-04T03:02:01Z");
  // The largest durations move about 292 years and keep the nanoseconds exact.
  EXPECT_EQ(now.Add(ns::max()).Sub(now), ns::max());
  EXPECT_EQ(now.Add(ns::min()).Sub(now), ns::min());
  EXPECT_EQ(now.Add(-1500ms).RFC3339(), "2026-05-04T03:01:59.5Z");
  // A time at the very edge of the range stays there instead of wrapping.
  const Time edge = Time::FromUnix(std::numeric_limits<int64_t>::max() - 1);
  EXPECT_GE(edge.Add(ns::max()), edge);
  const Time low = Time::FromUnix(std::numeric_limits<int64_t>::min() + 1);
  EXPECT_LE(low.Add(ns::min()), low);

  // The system clock cannot hold the zero time; it gets the clock's limit.
  EXPECT_EQ(Time{}.Sys().time_since_epoch(), std::chrono::system_clock::duration::min());
  EXPECT_EQ(at("9999-12-31T23:59:59Z").Sys().time_since_epoch(), std::chrono::system_clock::duration::max());
  EXPECT_EQ(now.Sys(), std::chrono::system_clock::time_point(std::chrono::seconds(now.Unix())));
}

TEST(TimeArithmeticTest, FarHTTPDates) {
  const Time now = at("2026-05-04T03:02:01Z");
  // Every form HTTP allows, at the last moment its four-digit year reaches.
  for (const char* text : {"Fri, 31 Dec 9999 23:59:59 GMT", "Fri Dec 31 23:59:59 9999"}) {
    SCOPED_TRACE(text);
    auto when = ParseHTTPDate(text, now);
    ASSERT_TRUE(when);
    EXPECT_EQ(when->RFC3339(), "9999-12-31T23:59:59Z");
    EXPECT_EQ(when->Sub(now), ns::max());
    EXPECT_EQ(now.Sub(*when), ns::min());
  }
  // And the first moment.
  auto first = ParseHTTPDate("Mon, 01 Jan 0001 00:00:00 GMT", now);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->IsZero());
  EXPECT_EQ(first->Sub(now), ns::min());
}

}  // namespace
}  // namespace base
