#pragma once

#include <fmt/format.h>

#include <string_view>

namespace base {

// Writes one log line to standard error: the local date and time
// ("YYYY/MM/DD hh:mm:ss "), the text, and a newline.
void LogLine(std::string_view text);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Writes the log line and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view text);

}  // namespace base
