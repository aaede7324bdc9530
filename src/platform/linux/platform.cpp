#include "platform/platform.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include "base/fs.h"
#include "base/strings.h"

extern char** environ;

namespace platform {

const char* const kName = "linux";

using base::ErrnoError;
using base::Error;
using base::Fail;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

base::Result<std::string> HomeDir() {
  std::string home = env("HOME");
  if (!home.empty()) return home;
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
  return Fail("$HOME is not defined");
}

base::Result<std::string> UserConfigDir() {
  std::string dir = env("XDG_CONFIG_HOME");
  if (!dir.empty()) {
    if (dir[0] != '/') return Fail("path in $XDG_CONFIG_HOME is relative");
    return dir;
  }
  std::string home = env("HOME");
  if (home.empty()) return Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return home + "/.config";
}

namespace {

// The folder `key` names in a user-dirs.dirs file: lines of KEY="value",
// the value "$HOME/..." or an absolute path, a backslash escaping the
// character after it; of several lines the last counts, as when the shell
// reads the file. Nothing when no usable line is there.
std::optional<std::string> userDir(std::string_view text, std::string_view key, const std::string& home) {
  std::optional<std::string> found;
  while (!text.empty()) {
    const size_t eol = std::min(text.find('\n'), text.size());
    std::string_view line = base::TrimSpace(text.substr(0, eol));
    text.remove_prefix(std::min(eol + 1, text.size()));
    if (!line.starts_with(key) || line.substr(key.size(), 1) != "=") continue;
    std::string_view raw = line.substr(key.size() + 1);
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
    std::string value;
    for (size_t i = 0; i < raw.size(); ++i) value += raw[i] == '\\' && i + 1 < raw.size() ? raw[++i] : raw[i];
    if (value == "$HOME" || value.starts_with("$HOME/")) {
      value = home + value.substr(5);
    } else if (!value.starts_with('/')) {
      continue;
    }
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    found = value;
  }
  return found;
}

}  // namespace

base::Result<std::string> DocumentsDir() {
  auto home = HomeDir();
  if (!home) return home;
  if (auto config = UserConfigDir()) {
    if (auto text = base::ReadFileLimited(*config + "/user-dirs.dirs", 64 << 10)) {
      if (auto dir = userDir(*text, "XDG_DOCUMENTS_DIR", *home)) return *dir;
    }
  }
  return *home + "/Documents";
}

std::string SystemLanguage() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string v = env(name);
    if (v.empty()) continue;
    return v.rfind("zh", 0) == 0 ? "zh" : "en";
  }
  return "en";
}

base::Result<> RandomBytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("getrandom", errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

base::Result<uint64_t> FreeSpace(const std::string& path) {
  // A folder that is about to be made is measured on the nearest one that exists.
  std::string p = path;
  struct statvfs st {};
  while (::statvfs(p.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return Fail(ErrnoError("statvfs " + p, errno));
    std::string parent = base::DirName(p);
    if (parent == p) return Fail(ErrnoError("statvfs " + path, ENOENT));
    p = parent;
  }
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

namespace {

// Open-file-description locks: unlike classic fcntl locks they belong to the
// open file, so a second lock attempt inside the same process is refused too
// and closing some other descriptor of the file does not drop the lock.
class FcntlLock : public FileLock {
 public:
  explicit FcntlLock(int fd) : fd_(fd) {}
  ~FcntlLock() override {
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    ::fcntl(fd_, F_OFD_SETLK, &fl);
    ::close(fd_);
  }

 private:
  int fd_;
};

}  // namespace

const base::Error ErrLockRefused("file is locked by another process");

base::Result<std::unique_ptr<FileLock>> LockFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(ErrLockRefused.WithCause(ErrnoError(path, err)));
  }
  return std::unique_ptr<FileLock>(new FcntlLock(fd));
}

base::Result<> StartDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The program blocks its stop signals in every thread (StopSignals); a
  // child must not inherit that, or it could not be stopped.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(ErrnoError("start " + program, rc));
  // Reap the child whenever it ends, so no zombie is left behind.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return {};
}

void LowerThreadPriority() {
  // Linux keeps the nice value per thread, and a new thread takes its
  // creator's. Ten steps lower, a thread gets about a tenth of the
  // processor's time that one at the program's own priority gets when both
  // want it, and all of it when nothing else does.
  constexpr int kSteps = 10, kLowest = 19;
  const auto tid = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, tid);
  if (now == -1 && errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, tid, std::min(now + kSteps, kLowest));
}

base::Result<> OpenWithDefault(const std::string& target) { return StartDetached("xdg-open", {target}); }

}  // namespace platform
