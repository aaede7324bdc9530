#include "platform/windows/command_line.h"

namespace platform {

std::string QuoteArgument(std::string_view arg) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only in front of a quote: there each stands for
    // two, and one more makes the quote a literal one.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');  // before the closing quote
  out += '"';
  return out;
}

base::Result<std::string> CommandLine(std::string_view program, const std::vector<std::string>& args) {
  if (program.empty()) return base::Fail("no program to start");
  if (program.find_first_of(std::string_view("\"\0", 2)) != std::string_view::npos) {
    return base::Fail("a program name cannot hold a quote or a NUL: " + std::string(program));
  }
  std::string line = "\"" + std::string(program) + "\"";
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) return base::Fail("an argument cannot hold a NUL");
    line += ' ';
    line += QuoteArgument(a);
  }
  return line;
}

}  // namespace platform
