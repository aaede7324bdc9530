#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace base {

// A file descriptor owned by one object and closed when it goes out of scope.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int Fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Reads to the end, at most `limit` bytes; more than that fails with
  // ErrFileTooLarge. `what` names the file in errors.
  Result<std::string> ReadAll(const std::string& what, size_t limit = SIZE_MAX);
  // Writes every byte (retrying short writes).
  Result<> WriteAll(const std::string& what, std::string_view bytes);
  // Hands the bytes from the current position to `chunk` in order until the
  // end or until `chunk` answers false; answers the number of bytes handed over.
  Result<int64_t> Stream(const std::string& what, const std::function<bool(std::string_view)>& chunk);
  // Flushes to stable storage, then closes; the first failure is returned.
  Result<> SyncAndClose(const std::string& what);
  // The time of the last change of the file's content.
  Result<Time> Modified(const std::string& what) const;
  // Closes now; reports what close(2) says.
  Result<> Close(const std::string& what);

 private:
  int fd_ = -1;
};

// A file that holds more bytes than a reader accepts.
extern const Error ErrFileTooLarge;

// True when `err` (or an error it wraps) is the file system refusing to
// store anything more: no space, quota exhausted, read-only, an I/O error,
// a file larger than the process or the file system allows. Such a failure
// is the disk's, not the data's: trying again or going on with the next
// file does not help.
bool IsDiskFault(const Error& err);

// Opens `path` for reading.
Result<File> OpenRead(const std::string& path);

// Opens the regular file `rel` (slash-separated, without "." or ".."
// elements) below the folder `root` without following any link on the way,
// so that a link inside the folder can never hand out a file from elsewhere.
// A pipe or device is refused, and opening never waits for a writer.
Result<File> OpenBeneath(const std::string& root, std::string_view rel);

// A path that names a pipe, a device or a socket where a file's content
// was expected.
extern const Error ErrNotRegular;

// Opens the regular file `path` for reading without following a link in
// its last element. A folder fails with EISDIR, a link with ELOOP, anything
// else that is not a file with ErrNotRegular, without waiting for a writer.
Result<File> OpenFileNoFollow(const std::string& path);
// Creates the file `path`, or empties the one there, for writing; a new file
// gets `mode` less the process's umask. Links are not followed.
Result<File> CreateFile(const std::string& path, mode_t mode = 0666);

// Reads a whole regular file (links followed). A folder fails with EISDIR;
// anything else that is not a file fails with ErrNotRegular at once,
// without waiting for a writer.
Result<std::string> ReadFile(const std::string& path);
// Reads a whole regular file of at most `limit` bytes; a larger one fails
// with ErrFileTooLarge without being read further.
Result<std::string> ReadFileLimited(const std::string& path, size_t limit);

// Hands the file's bytes to `chunk` in order until the end or until `chunk`
// answers false; answers the number of bytes handed over.
Result<int64_t> StreamFile(const std::string& path, const std::function<bool(std::string_view)>& chunk);

// The SHA-256 of a file's bytes (lower-case hex) and its length.
struct FileDigest {
  std::string SHA256;
  int64_t Size = 0;
};
Result<FileDigest> HashFile(const std::string& path);

// True when `path` names a folder (links followed).
bool IsDir(const std::string& path);
// True when `path` names a folder itself, not a link to one.
bool IsRealDir(const std::string& path);
// True when `path` names a regular file (links not followed).
bool IsRegularFile(const std::string& path);
// True when `path` names anything at all (links not followed).
bool Exists(const std::string& path);
// The length of the regular file at `path` (links followed).
Result<int64_t> FileSize(const std::string& path);

// The names in a folder, sorted, without "." and "..".
Result<std::vector<std::string>> ListDir(const std::string& path);

// What Walk finds at a path; Other is a link, a pipe, a device or a socket.
enum class EntryType { Dir, File, Other };
// Visits `root` itself as "." (a link there is followed), then everything
// below it by slash-separated relative path: a folder before what it holds,
// the names of each folder in sorted order, links not followed. A folder
// that cannot be listed, an entry that cannot be examined, or a failed
// visit ends the walk with that error.
Result<> Walk(const std::string& root, const std::function<Result<>(const std::string& rel, EntryType type)>& visit);

// The regular files below a folder, counted without following links.
struct DiskUsage {
  int64_t Bytes = 0;
  int64_t Files = 0;
};
DiskUsage Usage(const std::string& path);

// Creates an empty, owner-only file named `prefix` + random text in `dir`;
// the file is removed again when the object goes out of scope unless it was
// renamed away first.
class TempFile {
 public:
  static Result<TempFile> Create(const std::string& dir, std::string_view prefix);
  TempFile(TempFile&&) noexcept = default;
  TempFile& operator=(TempFile&&) noexcept = default;
  ~TempFile();

  const std::string& Path() const { return path_; }
  File& Handle() { return file_; }
  // Moves the file to `dest` (same file system); afterwards nothing is removed.
  Result<> RenameTo(const std::string& dest);

 private:
  TempFile(std::string path, File file) : path_(std::move(path)), file_(std::move(file)) {}
  std::string path_;
  File file_;
};

// Writes `bytes` to `path` with `mode`, replacing what was there, and
// flushes them to stable storage. Links are not followed. On failure the
// file is removed.
Result<> WriteFile(const std::string& path, std::string_view bytes, mode_t mode = 0644);

// Adds `bytes` at the end of `path`, creating it with `mode`. Links are not
// followed. Not flushed: for logs, where losing the last lines in a power
// cut is acceptable.
Result<> AppendFile(const std::string& path, std::string_view bytes, mode_t mode = 0644);
// Creates the folder `path`, which must not exist yet; its parent must.
Result<> MakeNewDir(const std::string& path, mode_t mode = 0755);

// Moves `from` to `to` on the same file system, replacing what `to` named.
Result<> Rename(const std::string& from, const std::string& to);
// Removes the file (or empty folder) `path`; one that is not there is no error.
Result<> Remove(const std::string& path);
// Removes `path` and everything below it without following links; a missing
// path is no error.
Result<> RemoveAll(const std::string& path);

// Creates `path` and its missing parents with `mode`; an existing folder is fine.
Result<> MakeDirs(const std::string& path, mode_t mode = 0755);

// Flushes the folder `path` itself (the names it holds) to stable storage:
// what a new file, folder or rename inside it needs to survive a power cut.
Result<> SyncDir(const std::string& path);

// Replaces `path` with `bytes` so that readers see the old or the new
// content and never a mix: the bytes go to "." + base name + ".tmp-" + a
// random number in the same folder (created exclusively, owner-only), are
// flushed to stable storage, and the file is renamed over `path`, where it
// has `mode`. The temporary file never outlives the call. The folder is
// created (0755).
Result<> WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode = 0600);
// WriteFileAtomic in two steps, for writes whose flush to stable storage is
// paid once for many files: WriteTemporaryBeside writes `bytes` to a new
// temporary named as WriteFileAtomic names them (flushed only when
// `durable`) and answers its path; ReplaceWithTemporary renames it over
// `path`. Either removes the temporary when it fails. A caller that does not
// flush each file makes them durable (SyncFileSystem) before the renames.
Result<std::string> WriteTemporaryBeside(const std::string& path, std::string_view bytes, mode_t mode, bool durable);
Result<> ReplaceWithTemporary(const std::string& tmp, const std::string& path);

// Flushes everything written to the file system that holds `path` to
// stable storage: one flush for many files written since.
Result<> SyncFileSystem(const std::string& path);

// True for a name WriteFileAtomic gives its temporary files: one left
// behind only by a process that was killed mid-write. (The kill tests stop
// the program at chosen steps of these writes through SOLVENAR_KILL_AT;
// see fs.cpp.)
bool IsAtomicTemporary(std::string_view name);

// The lexical clean of a rooted path: "." elements and doubled slashes
// removed, ".." taking away the element before it but never climbing above
// "/". The result starts with "/" whatever `path` starts with, after the
// drive where paths have drives ("C:\a\..\b" is "C:/b" there).
std::string CleanPath(std::string_view path);

// `path` made absolute against the working folder, then cleaned.
Result<std::string> AbsolutePath(std::string_view path);
// True for a path from the root ("/a", or "C:/a" where there are drives).
bool IsAbsolutePath(std::string_view path);
// The process's working folder.
Result<std::string> WorkingDir();

// Folder and base name of a slash-separated path.
std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace base
