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

bool num(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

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
bool clock(std::string_view s, size_t pos, int& h, int& mi, int& sec) {
  return num(s, pos, 2, h) && pos + 2 < s.size() && s[pos + 2] == ':' && num(s, pos + 3, 2, mi) && pos + 5 < s.size() &&
         s[pos + 5] == ':' && num(s, pos + 6, 2, sec);
}

std::optional<int64_t> unixOf(int y, int m, int d, int h, int mi, int sec) {
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || h > 23 || mi > 59 || sec > 59 || d < 1) return std::nullopt;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int days = kDaysIn[m - 1] + (m == 2 && leap ? 1 : 0);
  if (d > days) return std::nullopt;
  return DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + sec;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<int64_t> parseIMFFixdate(std::string_view s) {
  int d, y, h, mi, sec;
  if (s.size() != 29 || !oneOf(s.substr(0, 3), kShortDays) || s.substr(3, 2) != ", " || !num(s, 5, 2, d) ||
      s[7] != ' ' || s[11] != ' ' || !num(s, 12, 4, y) || s[16] != ' ' || !clock(s, 17, h, mi, sec) ||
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
  s = s.substr(comma + 2);
  int d, yy, h, mi, sec;
  if (s.size() != 22 || !num(s, 0, 2, d) || s[2] != '-' || s[6] != '-' || !num(s, 7, 2, yy) || s[9] != ' ' ||
      !clock(s, 10, h, mi, sec) || s.substr(18) != " GMT") {
    return std::nullopt;
  }
  int64_t top = nowYear + 50;
  int64_t y = top - ((top - yy) % 100 + 100) % 100;
  return unixOf(static_cast<int>(y), monthOf(s.substr(3, 3)), d, h, mi, sec);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<int64_t> parseAsctime(std::string_view s) {
  int d, y, h, mi, sec;
  if (s.size() != 24 || !oneOf(s.substr(0, 3), kShortDays) || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' ||
      !clock(s, 11, h, mi, sec) || s[19] != ' ' || !num(s, 20, 4, y)) {
    return std::nullopt;
  }
  if (s[8] == ' ') {
    if (!num(s, 9, 1, d)) return std::nullopt;
  } else if (!num(s, 8, 2, d)) {
    return std::nullopt;
  }
  return unixOf(y, monthOf(s.substr(4, 3)), d, h, mi, sec);
}

}  // namespace

std::optional<Time> ParseHTTPDate(std::string_view text, Time now) {
  int64_t y;
  unsigned m, d;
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
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace base
