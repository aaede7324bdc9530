// The file functions on Windows. A File holds a C runtime descriptor over a
// handle opened with CreateFileW, shared for reading, writing and deletion
// so that a file can be replaced or removed while another reader has it
// open, as on Linux. Paths arrive as UTF-8 with "/" or "\" and go to the
// system as UTF-16 with "\". Links (reparse points) are never followed where
// the Linux side does not follow them.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#undef CreateFile  // base::CreateFile, not the Windows macro

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/fs_internal.h"
#include "base/windows/error.h"
#include "base/windows/wide.h"

namespace base {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::wstring sysPath(std::string_view path) {
  std::wstring w = Wide(path);
  std::replace(w.begin(), w.end(), L'/', L'\\');
  return w;
}

// 100 ns ticks since 1601 to the program's time.
Time fromFileTime(const FILETIME& ft) {
  const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr uint64_t kUnixEpoch = 116444736000000000ULL;
  const int64_t since = static_cast<int64_t>(ticks - kUnixEpoch);
  return Time::FromUnix(since / 10000000, static_cast<int32_t>((since % 10000000) * 100));
}

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// Opens `path` with CreateFileW and hands the handle to a descriptor.
Result<File> openHandle(const std::string& path, std::string_view op, DWORD access, DWORD disposition, DWORD flags) {
  HANDLE h = ::CreateFileW(sysPath(path).c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastWindowsError(std::string(op) + " " + path));
  int mode = _O_BINARY;
  if (!(access & (GENERIC_WRITE | FILE_APPEND_DATA))) mode |= _O_RDONLY;
  if ((access & FILE_APPEND_DATA) && !(access & GENERIC_WRITE)) mode |= _O_APPEND;
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), mode);
  if (fd < 0) {
    ::CloseHandle(h);
    return Fail(ErrnoError(std::string(op) + " " + path, EMFILE));
  }
  return File(fd);
}

struct Info {
  DWORD attributes = 0;
  int64_t size = 0;
};

// What the handle names: a folder, a link, a file, or a device or pipe.
Result<Info> infoOf(HANDLE h, const std::string& what) {
  if (::GetFileType(h) != FILE_TYPE_DISK) return Info{FILE_ATTRIBUTE_DEVICE, 0};
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!::GetFileInformationByHandle(h, &bi)) return Fail(LastWindowsError("stat " + what));
  return Info{bi.dwFileAttributes,
              static_cast<int64_t>((static_cast<uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow)};
}

// The attributes of `path` itself (a link is not followed), or nothing.
std::optional<WIN32_FILE_ATTRIBUTE_DATA> attributesOf(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(sysPath(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return data;
}

bool isLink(DWORD attributes) { return attributes & FILE_ATTRIBUTE_REPARSE_POINT; }
bool isFolder(DWORD attributes) { return attributes & FILE_ATTRIBUTE_DIRECTORY; }
bool isFile(DWORD attributes) {
  return !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE));
}

// The attributes of what `path` names, links followed.
std::optional<Info> followedInfo(const std::string& path) {
  HANDLE h = ::CreateFileW(sysPath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  auto info = infoOf(h, path);
  ::CloseHandle(h);
  if (!info) return std::nullopt;
  return *info;
}

std::mt19937_64& rng() {
  static thread_local std::mt19937_64 r{std::random_device{}()};
  return r;
}

}  // namespace

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::_close(fd_);
}

namespace {

// One read of at most `n` bytes from the descriptor's handle; 0 at the end.
Result<size_t> readSome(int fd, char* buf, size_t n, const std::string& what) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  if (!::ReadFile(handleOf(fd), buf, want, &got, nullptr)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return size_t{0};
    return Fail(WindowsError("read " + what, err));
  }
  return static_cast<size_t>(got);
}

}  // namespace

Result<std::string> File::ReadAll(const std::string& what, size_t limit) {
  std::string out;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(handleOf(fd_), &size) && size.QuadPart > 0) {
    out.reserve(std::min(static_cast<size_t>(size.QuadPart), limit) + 1);
  }
  char buf[65536];
  for (;;) {
    auto n = readSome(fd_, buf, sizeof buf, what);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    if (*n > limit - out.size()) return Fail(Error::Wrap(ErrFileTooLarge, what));
    out.append(buf, *n);
  }
}

Result<> File::WriteAll(const std::string& what, std::string_view bytes) {
  for (size_t done = 0; done < bytes.size();) {
    DWORD wrote = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    if (!::WriteFile(handleOf(fd_), bytes.data() + done, want, &wrote, nullptr)) {
      return Fail(LastWindowsError("write " + what));
    }
    done += wrote;
  }
  return {};
}

Result<int64_t> File::Stream(const std::string& what, const std::function<bool(std::string_view)>& chunk) {
  int64_t total = 0;
  std::string buf(1 << 16, '\0');
  for (;;) {
    auto n = readSome(fd_, buf.data(), buf.size(), what);
    if (!n) return Fail(n.error());
    if (*n == 0) return total;
    total += static_cast<int64_t>(*n);
    if (!chunk(std::string_view(buf.data(), *n))) return total;
  }
}

Result<> File::SyncAndClose(const std::string& what) {
  if (!::FlushFileBuffers(handleOf(fd_))) {
    Error e = LastWindowsError("sync " + what);
    (void)Close(what);
    return Fail(e);
  }
  return Close(what);
}

Result<Time> File::Modified(const std::string& what) const {
  FILETIME written{};
  if (!::GetFileTime(handleOf(fd_), nullptr, nullptr, &written)) return Fail(LastWindowsError("stat " + what));
  return fromFileTime(written);
}

Result<> File::Close(const std::string& what) {
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::_close(fd) != 0) return Fail(ErrnoError("close " + what, errno));
  return {};
}

Result<File> OpenRead(const std::string& path) {
  return openHandle(path, "open", GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
}

namespace {

// Opens `path` for reading when it is a regular file, and answers its size.
// A link in the last element is refused with ELOOP when `noFollow`.
Result<std::pair<File, int64_t>> openRegular(const std::string& path, bool noFollow) {
  if (noFollow) {
    if (auto a = attributesOf(path); a && isLink(a->dwFileAttributes)) {
      return Fail(ErrnoError("open " + path, ELOOP));
    }
  }
  // Backup semantics lets a folder open, so that it fails as reading it would.
  auto f = openHandle(path, "open", GENERIC_READ, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | (noFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0));
  if (!f) return Fail(f.error());
  auto info = infoOf(handleOf(f->Fd()), path);
  if (!info) return Fail(info.error());
  if (isFolder(info->attributes)) return Fail(ErrnoError("read " + path, EISDIR));
  if (!isFile(info->attributes)) return Fail(Error::Wrap(ErrNotRegular, path));
  return std::pair{std::move(*f), info->size};
}

}  // namespace

Result<File> OpenBeneath(const std::string& root, std::string_view rel) {
  auto notFound = [&] { return Fail(ErrnoError("open " + std::string(rel), ENOENT)); };
  auto top = attributesOf(root);
  if (!top) return Fail(LastWindowsError("open " + root));
  std::vector<std::string> parts;
  for (size_t i = 0; i <= rel.size();) {
    size_t j = std::min(rel.find_first_of("/\\", i), rel.size());
    if (j > i) parts.emplace_back(rel.substr(i, j - i));
    i = j + 1;
  }
  if (parts.empty()) return notFound();
  for (const auto& p : parts) {
    // A name with a drive or a stream ("C:", "a:b") could leave the folder.
    if (p == "." || p == ".." || p.find(':') != std::string::npos) return notFound();
  }
  // Every folder on the way must be a real folder, not a link.
  std::string at = root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    at = JoinPath(at, parts[i]);
    auto a = attributesOf(at);
    if (!a) return Fail(LastWindowsError("open " + std::string(rel)));
    if (isLink(a->dwFileAttributes)) return Fail(ErrnoError("open " + std::string(rel), ELOOP));
    if (!isFolder(a->dwFileAttributes)) return Fail(ErrnoError("open " + std::string(rel), ENOTDIR));
  }
  auto opened = openRegular(JoinPath(at, parts.back()), true);
  if (!opened) {
    if (opened.error().Is(ErrNotRegular)) return notFound();
    return Fail(opened.error());
  }
  return std::move(opened->first);
}

Result<std::string> ReadFileLimited(const std::string& path, size_t limit) {
  auto opened = openRegular(path, false);
  if (!opened) return Fail(opened.error());
  if (static_cast<uint64_t>(opened->second) > limit) return Fail(Error::Wrap(ErrFileTooLarge, path));
  return opened->first.ReadAll(path, limit);
}

Result<File> OpenFileNoFollow(const std::string& path) {
  auto opened = openRegular(path, true);
  if (!opened) return Fail(opened.error());
  return std::move(opened->first);
}

Result<File> CreateFile(const std::string& path, mode_t) {
  if (auto a = attributesOf(path); a && isLink(a->dwFileAttributes)) return Fail(ErrnoError("create " + path, ELOOP));
  return openHandle(path, "create", GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
}

bool IsDir(const std::string& path) {
  auto info = followedInfo(path);
  return info && isFolder(info->attributes);
}

bool IsRealDir(const std::string& path) {
  auto a = attributesOf(path);
  return a && isFolder(a->dwFileAttributes) && !isLink(a->dwFileAttributes);
}

bool IsRegularFile(const std::string& path) {
  auto a = attributesOf(path);
  return a && isFile(a->dwFileAttributes);
}

bool Exists(const std::string& path) { return attributesOf(path).has_value(); }

Result<int64_t> FileSize(const std::string& path) {
  auto info = followedInfo(path);
  if (!info) return Fail(LastWindowsError("stat " + path));
  if (!isFile(info->attributes)) return Fail(Error(path + ": not a regular file"));
  return info->size;
}

namespace {

// Calls `each` with every entry of the folder but "." and "..".
Result<> forEachEntry(const std::string& path, const std::function<void(const WIN32_FIND_DATAW&)>& each) {
  if (auto a = attributesOf(path); a && !isFolder(a->dwFileAttributes))
    return Fail(ErrnoError("open " + path, ENOTDIR));
  WIN32_FIND_DATAW data{};
  HANDLE h = ::FindFirstFileExW(sysPath(JoinPath(path, "*")).c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND && IsDir(path)) return {};  // an empty drive root
    return Fail(WindowsError("open " + path, err == ERROR_INVALID_NAME ? ERROR_DIRECTORY : err));
  }
  do {
    std::wstring_view name = data.cFileName;
    if (name != L"." && name != L"..") each(data);
  } while (::FindNextFileW(h, &data));
  const DWORD err = ::GetLastError();
  ::FindClose(h);
  if (err != ERROR_NO_MORE_FILES) return Fail(WindowsError("list " + path, err));
  return {};
}

void usageBelow(const std::string& path, DiskUsage& usage) {
  (void)forEachEntry(path, [&](const WIN32_FIND_DATAW& e) {
    if (isLink(e.dwFileAttributes)) return;
    if (isFolder(e.dwFileAttributes)) {
      usageBelow(JoinPath(path, Narrow(e.cFileName)), usage);
    } else {
      usage.Bytes += static_cast<int64_t>((static_cast<uint64_t>(e.nFileSizeHigh) << 32) | e.nFileSizeLow);
      usage.Files += 1;
    }
  });
}

}  // namespace

Result<std::vector<std::string>> ListDir(const std::string& path) {
  std::vector<std::string> names;
  if (auto r = forEachEntry(path, [&](const WIN32_FIND_DATAW& e) { names.push_back(Narrow(e.cFileName)); }); !r) {
    return Fail(r.error());
  }
  std::sort(names.begin(), names.end());
  return names;
}

DiskUsage Usage(const std::string& path) {
  DiskUsage usage;
  if (IsRealDir(path)) usageBelow(path, usage);
  return usage;
}

namespace detail {

const bool kDrivePaths = true;

Result<EntryType> TypeOf(const std::string& path, bool followLink) {
  DWORD attributes = 0;
  if (followLink) {
    auto info = followedInfo(path);
    if (!info) return Fail(LastWindowsError("stat " + path));
    attributes = info->attributes;
  } else {
    auto a = attributesOf(path);
    if (!a) return Fail(LastWindowsError("lstat " + path));
    attributes = a->dwFileAttributes;
  }
  if (isLink(attributes)) return EntryType::Other;
  if (isFolder(attributes)) return EntryType::Dir;
  return isFile(attributes) ? EntryType::File : EntryType::Other;
}

void KillSelf() {
  ::TerminateProcess(::GetCurrentProcess(), 137);
  std::abort();
}

}  // namespace detail

Result<TempFile> TempFile::Create(const std::string& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = JoinPath(dir, std::string(prefix) + std::to_string(rng()() % 1000000000000ULL));
    auto f =
        openHandle(path, "create temporary file in", GENERIC_READ | GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    if (!f) {
      if (f.error().As<std::errc>() && *f.error().As<std::errc>() == std::errc::file_exists) continue;
      return Fail(f.error());
    }
    detail::Reached("created");
    return TempFile(std::move(path), std::move(*f));
  }
  return Fail(ErrnoError("create temporary file in " + dir, EEXIST));
}

TempFile::~TempFile() {
  file_ = File();
  if (!path_.empty()) ::DeleteFileW(sysPath(path_).c_str());
}

Result<> TempFile::RenameTo(const std::string& dest) {
  if (auto r = file_.Close(path_); !r) return r;
  detail::Reached("written");
  if (auto r = Rename(path_, dest); !r) return r;
  detail::Reached("renamed");
  path_.clear();
  return {};
}

Result<> WriteFile(const std::string& path, std::string_view bytes, mode_t mode) {
  auto f = CreateFile(path, mode);
  if (!f) return Fail(f.error());
  auto written = [&]() -> Result<> {
    if (auto r = f->WriteAll(path, bytes); !r) return r;
    return f->SyncAndClose(path);
  }();
  if (!written) {
    *f = File();
    ::DeleteFileW(sysPath(path).c_str());
  }
  return written;
}

Result<> AppendFile(const std::string& path, std::string_view bytes, mode_t) {
  if (auto a = attributesOf(path); a && isLink(a->dwFileAttributes)) return Fail(ErrnoError("open " + path, ELOOP));
  auto f = openHandle(path, "open", FILE_APPEND_DATA, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  if (!f) return Fail(f.error());
  if (auto r = f->WriteAll(path, bytes); !r) return r;
  return f->Close(path);
}

Result<> MakeNewDir(const std::string& path, mode_t) {
  if (!::CreateDirectoryW(sysPath(path).c_str(), nullptr)) return Fail(LastWindowsError("mkdir " + path));
  return {};
}

// A file another program has open without sharing deletion (a virus
// scanner looking at a file just written, an indexer) refuses to be
// replaced for a moment; the rename tries again for up to half a second.
Result<> Rename(const std::string& from, const std::string& to) {
  const std::wstring src = sysPath(from), dst = sysPath(to);
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(src.c_str(), dst.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD err = ::GetLastError();
    if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || attempt == 10) {
      return Fail(WindowsError("rename " + from + " " + to, err));
    }
    ::Sleep(50);
  }
}

Result<> Remove(const std::string& path) {
  auto a = attributesOf(path);
  if (!a) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    return Fail(WindowsError("remove " + path, err));
  }
  const std::wstring w = sysPath(path);
  const bool ok = isFolder(a->dwFileAttributes) ? ::RemoveDirectoryW(w.c_str()) : ::DeleteFileW(w.c_str());
  if (!ok) return Fail(LastWindowsError("remove " + path));
  return {};
}

Result<> RemoveAll(const std::string& path) {
  auto a = attributesOf(path);
  if (!a) return {};
  if (isFolder(a->dwFileAttributes) && !isLink(a->dwFileAttributes)) {
    auto names = ListDir(path);
    if (!names) return Fail(names.error());
    for (const auto& name : *names) {
      if (auto r = RemoveAll(JoinPath(path, name)); !r) return r;
    }
  }
  return Remove(path);
}

Result<> MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  if (auto info = followedInfo(path)) {
    if (isFolder(info->attributes)) return {};
    return Fail(ErrnoError("mkdir " + path, ENOTDIR));
  }
  std::string parent = DirName(path);
  if (parent != path && parent != ".") {
    if (auto r = MakeDirs(parent, mode); !r) return r;
  }
  if (!::CreateDirectoryW(sysPath(path).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return Fail(LastWindowsError("mkdir " + path));
  }
  return {};
}

// A folder's names are written with the change that makes them on NTFS (its
// log holds them); Windows offers no flush of a folder to ask for more.
Result<> SyncDir(const std::string& path) {
  if (!IsDir(path)) return Fail(ErrnoError("open " + path, ENOENT));
  return {};
}

Result<std::string> WorkingDir() {
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  std::wstring w(n, L'\0');
  n = ::GetCurrentDirectoryW(n, w.data());
  if (n == 0) return Fail(LastWindowsError("working folder"));
  w.resize(n);
  std::string out = Narrow(w);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Windows cannot flush a whole volume without administrator rights, so the
// temporary files are always flushed one by one (`durable` is not needed
// for the promise the name makes) and SyncFileSystem has nothing left to do.
Result<std::string> WriteTemporaryBeside(const std::string& path, std::string_view bytes, mode_t, bool) {
  const std::string dir = DirName(path);
  if (auto r = MakeDirs(dir, 0755); !r) return Fail(r.error());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string tmp = detail::AtomicTemporaryName(path, rng()());
    auto f = openHandle(tmp, "open", GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    if (!f) {
      if (f.error().As<std::errc>() && *f.error().As<std::errc>() == std::errc::file_exists) continue;
      return Fail(f.error());
    }
    detail::Reached("created");
    auto written = f->WriteAll(tmp, bytes);
    auto closed = f->SyncAndClose(tmp);
    if (!written || !closed) {
      ::DeleteFileW(sysPath(tmp).c_str());
      return Fail(!written ? written.error() : closed.error());
    }
    detail::Reached("written");
    return tmp;
  }
  return Fail(ErrnoError("open " + path, EEXIST));
}

Result<> ReplaceWithTemporary(const std::string& tmp, const std::string& path) {
  if (auto r = Rename(tmp, path); !r) {
    ::DeleteFileW(sysPath(tmp).c_str());
    return r;
  }
  detail::Reached("renamed");
  return {};
}

Result<> SyncFileSystem(const std::string& path) {
  if (!Exists(path)) return Fail(ErrnoError("open " + path, ENOENT));
  return {};
}

}  // namespace base
