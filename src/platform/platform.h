#pragma once

// Operating-system facilities. Everything the program asks of the OS beyond
// plain files goes through here, so that a port is one new folder.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

// The user's configuration folder ($XDG_CONFIG_HOME, else ~/.config).
base::Result<std::string> UserConfigDir();
// The user's home folder.
base::Result<std::string> HomeDir();

// The system interface language: "zh" for Chinese, else "en".
std::string SystemLanguage();

// Fills `out` from the cryptographically secure random source.
base::Result<> RandomBytes(std::span<uint8_t> out);

// Bytes available to the user on the file system holding `path`, or the
// nearest existing folder above it when `path` does not exist yet.
base::Result<uint64_t> FreeSpace(const std::string& path);

// An exclusive advisory lock on the first byte of a file, held until destroyed.
class FileLock {
 public:
  virtual ~FileLock() = default;
};
// Opens or creates `path` (read-write, owner read and write) and locks it
// without waiting. A refused lock fails with ErrLockRefused.
extern const base::Error ErrLockRefused;
base::Result<std::unique_ptr<FileLock>> LockFile(const std::string& path);

// Starts `program` with `args` as its only arguments, without a shell and
// without waiting for it to finish.
base::Result<> StartDetached(const std::string& program, const std::vector<std::string>& args);

// Opens a URL or a path in the user's default application.
base::Result<> OpenWithDefault(const std::string& target);

}  // namespace platform
