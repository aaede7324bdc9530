/*
 * Formats time-stamped lines for standard error and offers an exit that logs first. Each line is
 * built completely before the lock is taken, so threads do not mix their output.
 */
#include "base/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace base {

void LogLine(std::string_view text) {
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                 tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.append(text);
  // Text that already ends in a newline gets no second one.
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void Fatal(std::string_view text) {
  LogLine(text);
  std::exit(1);
}

}  // namespace base
