/*
 * Converts between HTTP date text and Time. Parsing tries three fixed layouts in turn; each checks
 * separators and digits by position, then passes the fields to unixOf, which refuses impossible
 * dates and counts seconds since 1970. The day name must be a known one but is not compared with
 * the date.
 */
#include "base/httpdate.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <iterator>

namespace base {

namespace {

constexpr std::string_view kShortDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::string_view kLongDays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Matches case exactly. An unknown name gives 0, which the parsers pass on, leaving its refusal to
// ValidDateTime.
int monthOf(std::string_view s) {
  for (int m = 0; m < 12; ++m) {
    if (s == kMonths[m]) return m + 1;
  }
  return 0;
}

template <size_t N>
bool oneOf(std::string_view s, const std::string_view (&names)[N]) {
  return std::find(std::begin(names), std::end(names), s) != std::end(names);
}

// "hh:mm:ss" at pos.
bool clock(std::string_view s, size_t pos, int64_t& h, int64_t& mi, int64_t& sec) {
  return ParseDigits(s, pos, 2, h) && pos + 2 < s.size() && s[pos + 2] == ':' && ParseDigits(s, pos + 3, 2, mi) &&
         pos + 5 < s.size() && s[pos + 5] == ':' && ParseDigits(s, pos + 6, 2, sec);
}

std::optional<int64_t> unixOf(int64_t y, int64_t m, int64_t d, int64_t h, int64_t mi, int64_t sec) {
  if (!ValidDateTime(y, m, d, h, mi, sec)) return std::nullopt;
  // For 6 Nov 1994 08:49:37 this is 9075 days * 86400 + 31777 = 784111777.
  return DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + sec;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<int64_t> parseIMFFixdate(std::string_view s) {
  int64_t d, y, h, mi, sec;
  // The length test comes first because the indexing after it relies on all 29 characters being
  // there.
  if (s.size() != 29 || !oneOf(s.substr(0, 3), kShortDays) || s.substr(3, 2) != ", " || !ParseDigits(s, 5, 2, d) ||
      s[7] != ' ' || s[11] != ' ' || !ParseDigits(s, 12, 4, y) || s[16] != ' ' || !clock(s, 17, h, mi, sec) ||
      s.substr(25) != " GMT") {
    return std::nullopt;
  }
  return unixOf(y, monthOf(s.substr(8, 3)), d, h, mi, sec);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year more than 50 years
// ahead of `nowYear` belongs to the century before.
std::optional<int64_t> parseRFC850(std::string_view s, int64_t nowYear) {
  auto comma = s.find(", ");
  if (comma == std::string_view::npos || !oneOf(s.substr(0, comma), kLongDays)) return std::nullopt;
  // Long day names differ in length, so the name is cut off first; what remains has 22 characters
  // at fixed positions.
  s = s.substr(comma + 2);
  int64_t d, yy, h, mi, sec;
  if (s.size() != 22 || !ParseDigits(s, 0, 2, d) || s[2] != '-' || s[6] != '-' || !ParseDigits(s, 7, 2, yy) ||
      s[9] != ' ' || !clock(s, 10, h, mi, sec) || s.substr(18) != " GMT") {
    return std::nullopt;
  }
  int64_t top = nowYear + 50;
  // Picks the latest year not after `top` that ends in yy. With nowYear 2024, top is 2074: 94
  // gives 2074 - 80 = 1994, 74 gives 2074 and 75 gives 1975. Adding 100 keeps the remainder from
  // going negative.
  int64_t y = top - ((top - yy) % 100 + 100) % 100;
  return unixOf(y, monthOf(s.substr(3, 3)), d, h, mi, sec);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<int64_t> parseAsctime(std::string_view s) {
  int64_t d, y, h, mi, sec;
  if (s.size() != 24 || !oneOf(s.substr(0, 3), kShortDays) || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' ||
      !clock(s, 11, h, mi, sec) || s[19] != ' ' || !ParseDigits(s, 20, 4, y)) {
    return std::nullopt;
  }
  // asctime pads a one-digit day with a space, so "Nov  6" has its only digit at position 9.
  if (s[8] == ' ') {
    if (!ParseDigits(s, 9, 1, d)) return std::nullopt;
  } else if (!ParseDigits(s, 8, 2, d)) {
    return std::nullopt;
  }
  return unixOf(y, monthOf(s.substr(4, 3)), d, h, mi, sec);
}

}  // namespace

std::optional<Time> ParseHTTPDate(std::string_view text, Time now) {
  int64_t y;
  unsigned m, d;
  // Division truncates towards zero, so times before 1970 need one day less: -1 second belongs to
  // day -1, not day 0.
  int64_t days = now.Unix() / 86400 - (now.Unix() % 86400 < 0 ? 1 : 0);
  CivilFromDays(days, y, m, d);
  std::optional<int64_t> when = parseIMFFixdate(text);
  if (!when) when = parseRFC850(text, y);
  if (!when) when = parseAsctime(text);
  if (!when) return std::nullopt;
  return Time::FromUnix(*when);
}

std::string FormatHTTPDate(const Time& t) {
  std::time_t secs = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  // Broken down in UTC, which is what makes the literal "GMT" in the format true.
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace base
