// The file functions on Linux (and other POSIX systems).

#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "base/fs_internal.h"

namespace base {

// The source is left with -1, so exactly one File closes the descriptor.
File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads from the current position to the end and fails once the content would pass `limit`.
// Content of exactly `limit` bytes is accepted.
Result<std::string> File::ReadAll(const std::string& what, size_t limit) {
  std::string out;
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && st.st_size > 0) {
    // The size is just a hint for the allocation, capped by the limit; the loop below decides how
    // much is really read.
    out.reserve(std::min(static_cast<size_t>(st.st_size), limit) + 1);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read " + what, errno));
    }
    if (n == 0) return out;
    // `out` never grows past `limit`, so the subtraction cannot wrap. With limit 99999 and a
    // 100000-byte file read in full buffers, the first read leaves 34463, and the next one of
    // 34464 bytes fails.
    if (static_cast<size_t>(n) > limit - out.size()) {
      return Fail(Error::Wrap(ErrFileTooLarge, what));
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<> File::WriteAll(const std::string& what, std::string_view bytes) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write " + what, errno));
    }
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
    done += static_cast<size_t>(n);
  }
  return {};
}

// Hands the file to `chunk` piece by piece until the end or until `chunk` returns false. The total
// includes the piece that stopped it. Each view points into the reused buffer and is valid only
// during its call.
Result<int64_t> File::Stream(const std::string& what, const std::function<bool(std::string_view)>& chunk) {
  int64_t total = 0;
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read " + what, errno));
    }
    if (n == 0) return total;
    total += n;
    if (!chunk(std::string_view(buf.data(), static_cast<size_t>(n)))) return total;
  }
}

Result<> File::SyncAndClose(const std::string& what) {
  if (::fsync(fd_) != 0) {
    // The error is built before Close, which may overwrite errno. The descriptor is given up on
    // this path too, and the sync error is the one reported.
    Error e = ErrnoError("sync " + what, errno);
    (void)Close(what);
    return Fail(e);
  }
  return Close(what);
}

// Asks the open descriptor rather than a path, so the answer belongs to this file even if its name
// has since been moved or replaced.
Result<Time> File::Modified(const std::string& what) const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(ErrnoError("stat " + what, errno));
  return Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
}

Result<> File::Close(const std::string& what) {
  // The descriptor is given up before the result is known, so a failed close is not tried again by
  // the destructor, and a second Close does nothing and succeeds.
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return Fail(ErrnoError("close " + what, errno));
  return {};
}

Result<File> OpenRead(const std::string& path) {
  File f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return Fail(ErrnoError("open " + path, errno));
  return f;
}

// Opens a regular file below `root` without following a link in any part of `rel`. O_NOFOLLOW
// guards only the last component of a path, so the folders are opened one by one, each relative to
// the one before. `root` itself may be a link.
Result<File> OpenBeneath(const std::string& root, std::string_view rel) {
  // Refused names and entries that are not regular files answer ENOENT, the same as a missing
  // file.
  auto notFound = [&] { return Fail(ErrnoError("open " + std::string(rel), ENOENT)); };
  File dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Fail(ErrnoError("open " + root, errno));
  std::vector<std::string> parts;
  for (size_t i = 0; i <= rel.size();) {
    size_t j = std::min(rel.find('/', i), rel.size());
    // Empty components are skipped, so "a//b" gives "a" and "b", and a leading slash still means
    // below `root`.
    if (j > i) parts.emplace_back(rel.substr(i, j - i));
    i = j + 1;
  }
  if (parts.empty()) return notFound();
  for (const auto& p : parts) {
    if (p == "." || p == "..") return notFound();
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    File next(::openat(dir.Fd(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return Fail(ErrnoError("open " + std::string(rel), errno));
    // The move closes the parent folder, so only one folder stays open after each step.
    dir = std::move(next);
  }
  // O_NONBLOCK: opening a pipe must not wait for a writer.
  File file(::openat(dir.Fd(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return Fail(ErrnoError("open " + std::string(rel), errno));
  struct stat st {};
  if (::fstat(file.Fd(), &st) != 0) return Fail(ErrnoError("stat " + std::string(rel), errno));
  if (!S_ISREG(st.st_mode)) return notFound();
  // Regular files never block; reads go back to the ordinary blocking mode.
  ::fcntl(file.Fd(), F_SETFL, ::fcntl(file.Fd(), F_GETFL) & ~O_NONBLOCK);
  return file;
}

namespace {

// Opens `path` for reading when it is a regular file, and answers its size.
// O_NONBLOCK: opening a pipe must not wait for a writer; only regular files
// are read, so a pipe or a device never hangs or floods the reader.
Result<std::pair<File, int64_t>> openRegular(const std::string& path, int flags) {
  // `flags` adds to the open, such as O_NOFOLLOW to refuse a link as the last component.
  File f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags));
  if (!f) return Fail(ErrnoError("open " + path, errno));
  struct stat st {};
  if (::fstat(f.Fd(), &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  // A folder fails as reading it would; anything else that is not a file
  // is refused before a byte is read.
  if (S_ISDIR(st.st_mode)) return Fail(ErrnoError("read " + path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(Error::Wrap(ErrNotRegular, path));
  ::fcntl(f.Fd(), F_SETFL, ::fcntl(f.Fd(), F_GETFL) & ~O_NONBLOCK);
  return std::pair{std::move(f), static_cast<int64_t>(st.st_size)};
}

}  // namespace

Result<std::string> ReadFileLimited(const std::string& path, size_t limit) {
  auto opened = openRegular(path, 0);
  if (!opened) return Fail(opened.error());
  // Refuses early by the size seen at opening. ReadAll applies the limit again, because a file can
  // grow meanwhile, and files under /proc report size 0 yet have content.
  if (static_cast<uint64_t>(opened->second) > limit) return Fail(Error::Wrap(ErrFileTooLarge, path));
  return opened->first.ReadAll(path, limit);
}

// Just the last component may not be a link; links among the parent folders are followed.
Result<File> OpenFileNoFollow(const std::string& path) {
  auto opened = openRegular(path, O_NOFOLLOW);
  if (!opened) return Fail(opened.error());
  return std::move(opened->first);
}

// An existing file is emptied at once and keeps its mode; `mode`, reduced by the umask, applies to
// a new file.
Result<File> CreateFile(const std::string& path, mode_t mode) {
  File f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!f) return Fail(ErrnoError("create " + path, errno));
  return f;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Unlike IsDir, this answers false for a link to a folder, because lstat looks at the link itself.
bool IsRealDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A link counts as existing even when its target is gone.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Result<int64_t> FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error(path + ": not a regular file"));
  return static_cast<int64_t>(st.st_size);
}

Result<std::vector<std::string>> ListDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return Fail(ErrnoError("open " + path, errno));
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  // readdir gives no useful order, so the names are sorted bytewise to make the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// Adds up the regular files below the open folder `dirfd` (which it closes).
void walk(int dirfd, DiskUsage& usage) {
  DIR* dir = ::fdopendir(dirfd);
  // fdopendir takes over the descriptor only on success, so on failure it must be closed here.
  if (!dir) {
    ::close(dirfd);
    return;
  }
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry that cannot be examined, for example because it was just deleted, is left out and
    // the walk goes on.
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      // Adds the file length, not the disk blocks used. A file with two hard links below the
      // folder is counted twice.
      usage.Bytes += st.st_size;
      usage.Files += 1;
    } else if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW covers a folder swapped for a link after the check above. Each level of depth
      // keeps one folder open until its walk returns.
      int sub = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) walk(sub, usage);
    }
  }
  ::closedir(dir);
}

}  // namespace

// Answers zero usage when the folder cannot be opened. A link given as `path` is followed, but
// links found inside are not.
DiskUsage Usage(const std::string& path) {
  DiskUsage usage;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) walk(fd, usage);
  return usage;
}

namespace {

// With lstat a link has its own type and ends up as Other, together with pipes, sockets and
// devices.
EntryType entryType(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::Dir;
  if (S_ISREG(mode)) return EntryType::File;
  return EntryType::Other;
}

}  // namespace

namespace detail {

const bool kDrivePaths = false;

Result<EntryType> TypeOf(const std::string& path, bool followLink) {
  struct stat st {};
  if ((followLink ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    return Fail(ErrnoError((followLink ? "stat " : "lstat ") + path, errno));
  }
  return entryType(st.st_mode);
}

// SIGKILL cannot be caught, so no destructor or exit handler runs and temporary files stay on
// disk.
void KillSelf() {
  ::kill(::getpid(), SIGKILL);
  std::abort();
}

}  // namespace detail

Result<TempFile> TempFile::Create(const std::string& dir, std::string_view prefix) {
  std::string path = JoinPath(dir, std::string(prefix) + "XXXXXX");
  // mkstemp replaces the six X characters in place, so `path` holds the real name afterwards. It
  // creates the file with mode 0600, which a later rename keeps.
  int fd = ::mkstemp(path.data());
  if (fd < 0) return Fail(ErrnoError("create temporary file in " + dir, errno));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  detail::Reached("created");
  return TempFile(std::move(path), File(fd));
}

TempFile::~TempFile() {
  file_ = File();
  // An empty path means RenameTo succeeded and the file now belongs to its new name.
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<> TempFile::RenameTo(const std::string& dest) {
  // Closing first brings out write errors the system reports late, before `dest` is replaced. On
  // any failure `path_` stays set, so the destructor still removes the temporary.
  if (auto r = file_.Close(path_); !r) return r;
  detail::Reached("written");
  if (auto r = Rename(path_, dest); !r) return r;
  detail::Reached("renamed");
  path_.clear();
  return {};
}

// Overwrites in place: the old content is gone as soon as the open succeeds, and a later failure
// removes the file altogether. A link as the last component makes the open fail, leaving its
// target alone.
Result<> WriteFile(const std::string& path, std::string_view bytes, mode_t mode) {
  File f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!f) return Fail(ErrnoError("open " + path, errno));
  auto written = [&]() -> Result<> {
    // An existing file keeps its old mode through O_CREAT; set the asked one.
    if (::fchmod(f.Fd(), mode) != 0) return Fail(ErrnoError("chmod " + path, errno));
    if (auto r = f.WriteAll(path, bytes); !r) return r;
    return f.SyncAndClose(path);
  }();
  if (!written) ::unlink(path.c_str());
  return written;
}

// O_APPEND puts each write at the current end of the file, even with several writers. `mode`
// matters only when the file is created, and nothing is synced.
Result<> AppendFile(const std::string& path, std::string_view bytes, mode_t mode) {
  File f(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!f) return Fail(ErrnoError("open " + path, errno));
  if (auto r = f.WriteAll(path, bytes); !r) return r;
  return f.Close(path);
}

// An existing folder is an error, so success tells the caller that it made the folder.
Result<> MakeNewDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return Fail(ErrnoError("mkdir " + path, errno));
  return {};
}

Result<> Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(ErrnoError("rename " + from + " " + to, errno));
  return {};
}

Result<> Remove(const std::string& path) {
  // Takes a file or an empty folder. A missing path counts as removed.
  if (::remove(path.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError("remove " + path, errno));
  return {};
}

Result<> RemoveAll(const std::string& path) {
  std::error_code ec;
  // Links are removed, not followed, and a path that does not exist is no error.
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(ErrnoError("remove " + path, ec.value()));
  return {};
}

// Makes missing parents first by recursion. For "/a/b/c" with only "/a" present, it descends to
// "/a", returns, then makes "/a/b" and "/a/b/c". A link to a folder is accepted as a folder.
Result<> MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoError("mkdir " + path, ENOTDIR));
  }
  std::string parent = DirName(path);
  // Stops the recursion at a path that is its own parent.
  if (parent != path) {
    if (auto r = MakeDirs(parent, mode); !r) return r;
  }
  // EEXIST is accepted because another process may make the folder between the stat and this call.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Fail(ErrnoError("mkdir " + path, errno));
  return {};
}

// A rename or a new file is sure to survive a power loss once the folder holding its name is
// synced too, not just the file.
Result<> SyncDir(const std::string& path) {
  File dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Fail(ErrnoError("open " + path, errno));
  return dir.SyncAndClose(path);
}

Result<std::string> WorkingDir() {
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  if (ec) return Fail(ErrnoError("working folder", ec.value()));
  return cwd;
}

// First half of an atomic replace: writes the bytes to a new file in the folder of `path`, so that
// the later rename stays on one file system. On success the caller owns the returned name and must
// rename or remove it.
Result<std::string> WriteTemporaryBeside(const std::string& path, std::string_view bytes, mode_t mode, bool durable) {
  const std::string dir = DirName(path);
  if (auto r = MakeDirs(dir, 0755); !r) return Fail(r.error());

  // One generator per thread, so concurrent callers need no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = detail::AtomicTemporaryName(path, rng());
    // O_EXCL refuses any existing name, links included, and a clash draws another number. The file
    // starts private, and the asked mode is set afterwards, free of the umask.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return Fail(ErrnoError("open " + tmp, errno));
  }
  if (fd < 0) return Fail(ErrnoError("open " + tmp, EEXIST));

  File file(fd);
  detail::Reached("created");
  std::optional<Error> failure;
  if (mode != 0600 && ::fchmod(fd, mode) != 0) failure = ErrnoError("chmod " + tmp, errno);
  if (!failure) {
    if (auto r = file.WriteAll(tmp, bytes); !r) failure = r.error();
  }
  // The file is closed even after a failure, and the first error is the one kept.
  auto closed = durable ? file.SyncAndClose(tmp) : file.Close(tmp);
  if (!closed && !failure) failure = closed.error();
  if (failure) {
    ::unlink(tmp.c_str());
    return Fail(*failure);
  }
  detail::Reached("written");
  return tmp;
}

// Second half of the replace. Readers of `path` see either the old file or the new one, never a
// part. When the rename fails the target is unchanged, and the temporary is gone either way.
Result<> ReplaceWithTemporary(const std::string& tmp, const std::string& path) {
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Built before unlink, which may change errno.
    Error failure = ErrnoError("rename " + tmp + " " + path, errno);
    ::unlink(tmp.c_str());
    return Fail(failure);
  }
  detail::Reached("renamed");
  return {};
}

// Flushes the whole file system that holds `path`, so one call can cover many files written
// without a sync of their own.
Result<> SyncFileSystem(const std::string& path) {
  File f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return Fail(ErrnoError("open " + path, errno));
  if (::syncfs(f.Fd()) != 0) return Fail(ErrnoError("sync the file system of " + path, errno));
  return f.Close(path);
}

}  // namespace base
