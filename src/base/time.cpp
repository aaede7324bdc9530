/*
 * Converts between calendar dates, RFC 3339 text and a count of Unix seconds plus nanoseconds, and
 * does arithmetic that stops at the limits. Parsing checks the fields, turns the date into days
 * and subtracts the offset; formatting adds the offset and goes back through the same day count.
 * FromUnix keeps the nanoseconds within 0 to 999999999, on which comparison, Sub and formatting
 * depend.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <cctype>
#include <limits>

namespace base {

// Howard Hinnant's civil calendar algorithms, valid for any year.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count with the year before, which puts the leap day at the year's end.
  // For 1970-01-01 y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
  // 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first: -1 gives era -1, which
  // keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days before dividing. On an era's last day, 146096, they leave
  // 145999 and so year 399; plain division by 365 would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. Day 306 gives mp 10, which becomes January, and d 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

Time Time::Now() { return FromSys(std::chrono::system_clock::now()); }

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  // Rounds down for times before 1970: -1 ns becomes second -1 with 999999999 ns.
  if (rem < 0) {
    rem += 1000000000;
    sec -= 1;
  }
  return FromUnix(sec, static_cast<int32_t>(rem));
}

// Accepts nanoseconds of either sign and beyond one second: (5, -1) becomes second 4 with
// 999999999 ns. The offset is 0.
Time Time::FromUnix(int64_t seconds, int32_t nanos) {
  Time t;
  t.sec_ = seconds + nanos / 1000000000;
  t.nsec_ = nanos % 1000000000;
  if (t.nsec_ < 0) {
    t.nsec_ += 1000000000;
    t.sec_ -= 1;
  }
  return t;
}

std::chrono::system_clock::time_point Time::Sys() const {
  using Sys = std::chrono::system_clock;
  return Sys::time_point(std::chrono::duration_cast<Sys::duration>(Sub(FromUnix(0))));
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  // A nanosecond count reaches only 292 years either way, less than the span
  // from the zero time to now: differences beyond it stop at the limit.
  using ns = std::chrono::nanoseconds;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kNanos = 1000000000;
  // Both tests are arranged so that they cannot overflow themselves, and they come before the
  // subtraction that could.
  if (other.sec_ < 0 && sec_ > kMax + other.sec_) return ns::max();
  if (other.sec_ > 0 && sec_ < kMin + other.sec_) return ns::min();
  int64_t secs = sec_ - other.sec_;
  int64_t nanos = nsec_ - other.nsec_;
  if (nanos < 0) {
    if (secs == kMin) return ns::min();
    nanos += kNanos;
    secs -= 1;
  }
  if (secs >= 0) {
    // At 9223372036 s the largest nanosecond part that fits is 854775807; one more returns the
    // maximum.
    if (secs > (kMax - nanos) / kNanos) return ns::max();
    return ns(secs * kNanos + nanos);
  }
  // Below zero the nanoseconds count down from the next whole second, so
  // that the smallest differences that fit are not taken for overflows.
  if (secs + 1 < kMin / kNanos) return ns::min();
  // For minus half a second, secs is -1 and nanos 500000000, so whole is 0 and part -500000000.
  const int64_t whole = (secs + 1) * kNanos;
  const int64_t part = nanos - kNanos;
  if (part < kMin - whole) return ns::min();
  return ns(whole + part);
}

Time Time::Add(std::chrono::nanoseconds d) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kNanos = 1000000000;
  const int64_t n = d.count();
  const int64_t secs = n / kNanos;
  // A duration holds few seconds; only a time already at the edge of the
  // range could pass it, and it stays at the edge (one second inside, which
  // leaves room for carrying the nanoseconds).
  int64_t sec;
  if (secs > 0 && sec_ > kMax - 1 - secs) {
    sec = kMax - 1;
  } else if (secs < 0 && sec_ < kMin + 1 - secs) {
    sec = kMin + 1;
  } else {
    sec = sec_ + secs;
  }
  // The remainder keeps the sign of n, so the sum lies between -999999999 and 1999999998. That
  // fits 32 bits, and FromUnix carries it.
  Time t = FromUnix(sec, static_cast<int32_t>(nsec_ + n % kNanos));
  t.offset_ = offset_;
  return t;
}

Time Time::UTC() const {
  Time t = *this;
  // Changes only how the time is written; the instant stays the same.
  t.offset_ = 0;
  return t;
}

std::string Time::RFC3339() const {
  const int64_t local = sec_ + offset_;
  int64_t days = local / 86400;
  int64_t secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, secs / 3600, secs / 60 % 60, secs % 60);
  // 500000000 is written as ".5". A nonzero value has a nonzero digit, so the trimming loop below
  // must stop.
  if (nsec_ != 0) {
    std::string frac = fmt::format("{:09}", nsec_);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset_ == 0) {
    out += "Z";
  } else {
    int off = offset_ < 0 ? -offset_ : offset_;
    out += fmt::format("{}{:02}:{:02}", offset_ < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

// Signs and spaces are refused. After a failure `out` may hold a partial number, so use it only on
// success.
bool ParseDigits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool ValidDateTime(int64_t y, int64_t m, int64_t d, int64_t h, int64_t mi, int64_t sec) {
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is tested before it indexes the table. February allows 29 there, and the leap test
  // then rejects 1900-02-29 but accepts 2000-02-29.
  return m >= 1 && m <= 12 && d >= 1 && d <= kDays[m - 1] && !(m == 2 && d == 29 && !leap) && h >= 0 && h <= 23 &&
         mi >= 0 && mi <= 59 && sec >= 0 && sec <= 59;
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(fmt::format("parsing time \"{}\": not RFC 3339", s)); };
  int64_t y, mo, d, h, mi, se;
  // The size test precedes all direct indexing. Twenty is the 19 characters of date and time plus
  // at least one for the zone.
  if (!ParseDigits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !ParseDigits(s, 5, 2, mo) || s[7] != '-' ||
      !ParseDigits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !ParseDigits(s, 11, 2, h) || s[13] != ':' ||
      !ParseDigits(s, 14, 2, mi) || s[16] != ':' || !ParseDigits(s, 17, 2, se)) {
    return bad();
  }
  if (!ValidDateTime(y, mo, d, h, mi, se)) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int scale = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      // Digits after the ninth are read but dropped, so the fraction is cut, not rounded. The loop
      // after it scales ".5" up to 500000000.
      if (scale < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++scale;
      }
      ++pos;
    }
    if (pos == start) return bad();
    for (; scale < 9; ++scale) nanos *= 10;
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    // The first ParseDigits and the size test guard the access to s[pos + 3].
    if (!ParseDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !ParseDigits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = static_cast<int32_t>((oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1));
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t local =
      DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se;
  // The text gives local time, so an eastern offset is subtracted: 12:00+02:00 is 10:00 UTC.
  Time t = FromUnix(local - offset, static_cast<int32_t>(nanos));
  t.offset_ = offset;
  return t;
}

}  // namespace base
