// The file functions that are the same on every system: whole-file reads,
// digests, the folder walk, the atomic write's steps and path text.

#include "base/fs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "base/digest.h"
#include "base/fs_internal.h"

namespace base {

const Error ErrFileTooLarge("file too large");
const Error ErrNotRegular("not a regular file");

bool IsDiskFault(const Error& err) {
  const auto* errc = err.As<std::errc>();
  if (!errc) return false;
  switch (*errc) {
    case std::errc::no_space_on_device:
    case std::errc::read_only_file_system:
    case std::errc::io_error:
    case std::errc::file_too_large:
      return true;
    default:
#ifdef EDQUOT
      return static_cast<int>(*errc) == EDQUOT;  // quota exhausted, where there are quotas
#else
      return false;
#endif
  }
}

Result<std::string> ReadFile(const std::string& path) { return ReadFileLimited(path, SIZE_MAX); }

Result<int64_t> StreamFile(const std::string& path, const std::function<bool(std::string_view)>& chunk) {
  auto f = OpenRead(path);
  if (!f) return Fail(f.error());
  return f->Stream(path, chunk);
}

Result<FileDigest> HashFile(const std::string& path) {
  SHA256Hasher hasher;
  auto size = StreamFile(path, [&](std::string_view chunk) {
    hasher.Update(chunk);
    return true;
  });
  if (!size) return Fail(size.error());
  return FileDigest{HexText(hasher.Sum()), *size};
}

namespace {

Result<> walkBelow(const std::string& dir, const std::string& rel,
                   const std::function<Result<>(const std::string&, EntryType)>& visit) {
  auto names = ListDir(dir);
  if (!names) return Fail(names.error());
  for (const auto& name : *names) {
    const std::string path = JoinPath(dir, name);
    const std::string childRel = rel == "." ? name : rel + "/" + name;
    auto type = detail::TypeOf(path, false);
    if (!type) return Fail(type.error());
    if (auto r = visit(childRel, *type); !r) return r;
    if (*type == EntryType::Dir) {
      if (auto r = walkBelow(path, childRel, visit); !r) return r;
    }
  }
  return {};
}

}  // namespace

Result<> Walk(const std::string& root, const std::function<Result<>(const std::string& rel, EntryType type)>& visit) {
  auto type = detail::TypeOf(root, true);
  if (!type) return Fail(type.error());
  if (auto r = visit(".", *type); !r) return r;
  if (*type != EntryType::Dir) return {};
  return walkBelow(root, ".", visit);
}

// ---------------------------------------------------------------------------
// Atomic writes.

namespace {

constexpr std::string_view kAtomicMark = ".tmp-";

// The kill tests end the program at an exact step of its file writes:
// SOLVENAR_KILL_AT="<step>:<n>" ends the process the n-th time a write
// reaches <step>. The steps: "created" (a temporary file exists, still
// empty), "written" (it holds every byte, not yet in place), "renamed" (it
// has just replaced its destination). Without the variable this is one look
// at the environment per process.
struct KillAt {
  std::string step;
  long n = 0;
  std::atomic<long> seen{0};
};

KillAt* killAt() {
  static KillAt* at = [] {
    const char* v = std::getenv("SOLVENAR_KILL_AT");
    if (!v) return static_cast<KillAt*>(nullptr);
    std::string_view text(v);
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return static_cast<KillAt*>(nullptr);
    auto* k = new KillAt;  // lives until the process ends
    k->step = std::string(text.substr(0, colon));
    k->n = std::strtol(std::string(text.substr(colon + 1)).c_str(), nullptr, 10);
    return k;
  }();
  return at;
}

}  // namespace

namespace detail {

void Reached(std::string_view step) {
  KillAt* at = killAt();
  if (at && at->step == step && ++at->seen == at->n) KillSelf();
}

std::string AtomicTemporaryName(const std::string& path, uint64_t n) {
  return JoinPath(DirName(path), "." + BaseName(path) + std::string(kAtomicMark) + std::to_string(n % 10000000000ULL));
}

}  // namespace detail

bool IsAtomicTemporary(std::string_view name) {
  if (name.size() < 2 || name[0] != '.') return false;
  const size_t mark = name.rfind(kAtomicMark);
  if (mark == std::string_view::npos || mark < 2) return false;
  const std::string_view digits = name.substr(mark + kAtomicMark.size());
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<> WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  auto tmp = WriteTemporaryBeside(path, bytes, mode, true);
  if (!tmp) return Fail(tmp.error());
  return ReplaceWithTemporary(*tmp, path);
}

// ---------------------------------------------------------------------------
// Path text. Paths are slash-separated; where the system has drives, a
// path may start with one ("C:/Users"), and "\" separates as "/" does.

namespace {

bool isSeparator(char c) { return c == '/' || (detail::kDrivePaths && c == '\\'); }

// The length of the drive at the start of `path` ("C:"), or 0.
size_t driveLength(std::string_view path) {
  if (!detail::kDrivePaths || path.size() < 2 || path[1] != ':') return 0;
  const char d = path[0];
  return (d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z') ? 2 : 0;
}

size_t lastSeparator(std::string_view path) {
  for (size_t i = path.size(); i-- > 0;) {
    if (isSeparator(path[i])) return i;
  }
  return std::string_view::npos;
}

}  // namespace

bool IsAbsolutePath(std::string_view path) {
  const size_t drive = driveLength(path);
  return path.size() > drive && isSeparator(path[drive]);
}

Result<std::string> AbsolutePath(std::string_view path) {
  if (IsAbsolutePath(path)) return CleanPath(path);
  auto cwd = WorkingDir();
  if (!cwd) return Fail(cwd.error());
  return CleanPath(JoinPath(*cwd, path));
}

std::string DirName(const std::string& path) {
  const size_t drive = driveLength(path);
  auto slash = lastSeparator(path);
  if (slash == std::string::npos || slash < drive) return drive ? path.substr(0, drive) : ".";
  if (slash == drive) return path.substr(0, drive + 1);
  return path.substr(0, slash);
}

std::string CleanPath(std::string_view path) {
  const size_t drive = driveLength(path);
  std::string out(path.substr(0, drive));
  path.remove_prefix(drive);
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = i;
    while (j < path.size() && !isSeparator(path[j])) ++j;
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return parts.empty() ? out + "/" : out;
}

std::string BaseName(const std::string& path) {
  auto slash = lastSeparator(path);
  if (slash == std::string::npos) return path.substr(driveLength(path));
  return path.substr(slash + 1);
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (!isSeparator(out.back())) out += '/';
  out.append(b);
  return out;
}

}  // namespace base
