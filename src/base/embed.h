#pragma once

#include <string_view>
#include <vector>

namespace embed {

// A file linked into the program at build time.
struct File {
  std::string_view path;  // "/" followed by the path below the embedded folder
  std::string_view bytes;
};

}  // namespace embed
