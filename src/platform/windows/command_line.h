#pragma once

// Windows hands a program its arguments as one line of text, which the
// program's C runtime splits again. These build that line so that the
// program gets back exactly the arguments given.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

// `arg` in double quotes, escaped for the C runtime's splitting: a run of
// backslashes is doubled where a quote follows it (the closing one
// included), and each quote inside gets a backslash. Every argument is
// quoted, also one that would not need it, so that programs that split on
// further characters (explorer splits on commas) see it whole too.
std::string QuoteArgument(std::string_view arg);

// The command line (UTF-8) for `program` started with `args`. The program
// name is read up to its closing quote with no escapes at all, so it may
// not hold a quote; no part may hold a NUL.
base::Result<std::string> CommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace platform
