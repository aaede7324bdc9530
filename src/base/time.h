#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// An instant with nanosecond precision and the UTC offset it was written
// with. The default value is the zero time, 0001-01-01T00:00:00Z, which JSON
// documents use for "never".
class Time {
 public:
  Time() = default;
  static Time Now();
  static Time FromSys(std::chrono::system_clock::time_point tp);
  static Time FromUnix(int64_t seconds, int32_t nanos = 0);

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int32_t Nanos() const { return nsec_; }
  int32_t Offset() const { return offset_; }  // seconds east of UTC
  // The system clock's form, at the clock's limit when it lies beyond it.
  std::chrono::system_clock::time_point Sys() const;
  // this - other. A duration spans about 292 years either way, and times as
  // far apart as the zero time and now do not fit: such a difference is
  // the largest (or smallest) duration instead of an overflow.
  std::chrono::nanoseconds Sub(const Time& other) const;
  Time Add(std::chrono::nanoseconds d) const;
  Time UTC() const;

  // RFC 3339 with as many fractional digits as needed (at most nine).
  std::string RFC3339() const;
  // Accepts RFC 3339 with any fractional digits and "Z" or a "±hh:mm" offset.
  static Result<Time> ParseRFC3339(std::string_view text);

  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// Reads exactly `n` decimal digits of `s` at `pos`.
bool ParseDigits(std::string_view s, size_t pos, size_t n, int64_t& out);
// A real calendar day and time of day (no leap seconds).
bool ValidDateTime(int64_t y, int64_t m, int64_t d, int64_t h, int64_t mi, int64_t sec);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t days, int64_t& y, unsigned& m, unsigned& d);

}  // namespace base
