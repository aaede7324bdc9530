#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);

// Creates `path` and its missing parents with `mode`; an existing folder is fine.
Result<> MakeDirs(const std::string& path, mode_t mode = 0755);

// Replaces `path` with `bytes` so that readers see the old or the new
// content and never a mix: the bytes go to "." + base name + ".tmp-" + a
// random number in the same folder (created exclusively, owner-only), are
// flushed to stable storage, and the file is renamed over `path`. The
// temporary file never outlives the call. The folder is created (0755).
Result<> WriteFileAtomic(const std::string& path, std::string_view bytes);

// The lexical clean of a rooted path: "." elements and doubled slashes
// removed, ".." taking away the element before it but never climbing above
// "/". The result starts with "/" whatever `path` starts with.
std::string CleanPath(std::string_view path);

// Folder and base name of a slash-separated path.
std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace base
