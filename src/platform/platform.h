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

// The system this build is for: "linux" or "windows".
extern const char* const kName;

// The user's folders. On Windows they come with '/' between their parts, as
// the program's own paths do (Windows takes either).
// The configuration folder: $XDG_CONFIG_HOME, else ~/.config; on Windows
// the roaming application data folder.
base::Result<std::string> UserConfigDir();
// The home folder.
base::Result<std::string> HomeDir();
// The documents folder: XDG_DOCUMENTS_DIR of the user-dirs.dirs file in the
// configuration folder, else ~/Documents; on Windows the Documents folder.
base::Result<std::string> DocumentsDir();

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

// Lowers the calling thread's priority for the processor, for long work in
// the background, so that the threads answering the interface go first when
// both want it. On Linux threads it starts from then on keep the lower
// priority; on Windows they start at the normal one. Best effort: where the
// system refuses, the priority stays as it was.
void LowerThreadPriority();

// Opens a URL or a path in the user's default application. On Windows only
// http(s) URLs and existing local paths are taken, a folder opens in the
// file manager, and a file that would be run rather than shown is refused.
base::Result<> OpenWithDefault(const std::string& target);

// The requests to stop that a terminal or a service manager sends (SIGINT
// and SIGTERM). Blocked first thing in main, before the program starts a
// thread (a thread keeps the signal mask it started with), they never
// interrupt the program's threads; then either Wait takes them on a thread
// of its own, or the window's event loop unblocks and takes them on its own
// thread. (A thread a library started before main keeps its own mask; what
// lands there is passed on to the waiting thread.)
//
// On Windows they are the console's control events (Ctrl-C, Ctrl-Break, the
// console closing, logoff and shutdown), which the system delivers on a
// thread of its own. Windows ends the program when the handler of a close,
// logoff or shutdown returns, so that handler waits (a few seconds at most)
// until this object is destroyed: main destroys it last, after its shutdown.
class StopSignals {
 public:
  static base::Result<std::unique_ptr<StopSignals>> Block();
  virtual ~StopSignals() = default;  // ends the waiting thread, if any
  // Takes the signals on a thread of its own from the first call on, and
  // blocks until one has arrived (at once if one has already).
  virtual void Wait() = 0;
};

}  // namespace platform
