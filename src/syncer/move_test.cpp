// The library move: where it may go, the one-rename move on a file system,
// the copy to another one, and how a failed, cancelled or unsaved move
// leaves the library where it was.

#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/fs.h"
#include "support/temp_dir.h"
#include "syncer/internal.h"
#include "syncer/manager.h"

namespace syncer::detail {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// Every entry below `dir` by relative path: a file's bytes, "<folder>", or
// "<other>" for links, pipes and the like (which are not followed).
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir);
    if (e.is_symlink() || !(e.is_regular_file() || e.is_directory())) {
      out[rel] = "<other>";
    } else if (e.is_directory()) {
      out[rel] = "<folder>";
    } else {
      out[rel] = base::ReadFile(e.path()).value_or("<unreadable>");
    }
  }
  return out;
}

// Only the regular files and folders of a tree: what a copy takes along.
std::map<std::string, std::string> content(std::map<std::string, std::string> t) {
  std::erase_if(t, [](const auto& e) { return e.second == "<other>"; });
  return t;
}

ino_t inode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool sameFileSystem(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

mode_t umaskNow() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// A tmpfs of a few hundred KB that only this test sees: a child process
// makes a mount namespace of its own (inside a user namespace where the
// kernel allows one, so no root is needed), mounts the tmpfs on `dir` and
// waits; the test reaches the tmpfs through the child's /proc root. The
// child makes only system calls, so forking a test with threads is safe.
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, size_t bytes) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) {
      why_ = "pipe failed";
      return;
    }
    const std::string uidMap = "0 " + std::to_string(::geteuid()) + " 1";
    const std::string gidMap = "0 " + std::to_string(::getegid()) + " 1";
    const std::string options = "size=" + std::to_string(bytes);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      auto fail = [&](const char* what) {
        const char* reason = ::strerrordesc_np(errno);
        (void)!::write(ready[1], what, ::strlen(what));
        (void)!::write(ready[1], ": ", 2);
        (void)!::write(ready[1], reason, ::strlen(reason));
        ::_exit(1);
      };
      auto put = [](const char* path, const std::string& text) {
        int fd = ::open(path, O_WRONLY);
        bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0) ::close(fd);
        return ok;
      };
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
        if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", uidMap) ||
            !put("/proc/self/gid_map", gidMap)) {
          fail("map ids in the user namespace");
        }
      } else if (::unshare(CLONE_NEWNS) != 0) {
        fail("unshare a user or a mount namespace");
      }
      if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make the mounts private");
      if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) fail("mount a tmpfs");
      (void)!::write(ready[1], "ok", 2);
      char c;
      (void)!::read(hold[0], &c, 1);  // until the test closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char buf[512];
    ssize_t n = pid_ > 0 ? ::read(ready[0], buf, sizeof buf) : -1;
    ::close(ready[0]);
    const std::string answer = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "no answer from the child";
    if (answer == "ok") {
      path_ = "/proc/" + std::to_string(pid_) + "/root" + dir;
    } else {
      why_ = answer;
    }
  }
  ~SmallDisk() {
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // The mounted folder as this process reaches it; empty when setting up failed.
  const std::string& path() const { return path_; }
  const std::string& why() const { return why_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  std::string path_, why_;
};

class MoveTest : public testing::Test {
 protected:
  void SetUp() override {
    tmp_.Write("lib/index.json", R"({"version":1,"plays":[]})");
    tmp_.Write("lib/avatars/a.png", std::string(3000, 'a'));
    tmp_.Write("lib/plays/alpha/meta.json", R"({"local":{}})");
    tmp_.Write("lib/plays/alpha/cover.jpg", std::string(5000, 'c'));
    // Larger than the small disk, so a copy there fails inside this file.
    std::string image(400 * 1024, '\0');
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + i / 251);
    tmp_.Write("lib/plays/alpha/firmware.bin", image);
    tmp_.Write("lib/plays/beta/gallery/1.png", std::string(700, 'g'));
    fs::create_directories(lib_ + "/plays/gamma");  // an empty folder goes along too
    fs::create_symlink("firmware.bin", lib_ + "/plays/alpha/latest");
    ASSERT_EQ(::mkfifo((lib_ + "/plays/beta/pipe").c_str(), 0644), 0);
    before_ = tree(lib_);
    manager_.SetOnIndex([this](const IndexWritten&) { ++indexCalls_; });
  }

  // Moves the library to `to` and waits for the end; `save` stands in for the
  // core's setting change and is counted.
  State move(
      const std::string& to, std::function<base::Result<>()> save = [] { return base::Result<>{}; }) {
    auto started = manager_.Move(lib_, to, [this, save] {
      ++saves_;
      return save();
    });
    EXPECT_TRUE(started) << started.error().message();
    manager_.WaitIdle();
    return manager_.Snapshot();
  }

  // A folder for `name` on another file system than the library's; empty
  // (and the test skipped) when there is none.
  std::string elsewhere(const std::string& name) {
    if (sameFileSystem(shm_.Path(), tmp_.Path())) return "";
    return shm_ / name;
  }

  support::TempDir tmp_{"move-test"};
  // /dev/shm is a tmpfs, another file system than the temporary folder's
  // (an absolute prefix puts the folder there).
  support::TempDir shm_{"/dev/shm/move-test"};
  const std::string lib_ = tmp_ / "lib";
  std::map<std::string, std::string> before_;
  Manager manager_{Client::New("http://127.0.0.1:9"), kCatalogWorkers, kFirmwareWorkers};
  std::atomic<int> indexCalls_{0}, saves_{0};
};

TEST_F(MoveTest, WhereTheLibraryMayGo) {
  tmp_.Write("full/notes.txt", "mine");
  tmp_.Write("finder/.DS_Store", "x");
  fs::create_directories(tmp_ / "empty");
  tmp_.Write("a-file", "x");
  const std::string relative = fs::relative(lib_, fs::current_path());
  struct Case {
    std::string name, to, error;  // no error: accepted
  } cases[] = {
      {"same folder with a trailing slash", lib_ + "/", "same folder"},
      {"same folder, relative", relative, "same folder"},
      {"same folder through ..", lib_ + "/plays/..", "same folder"},
      {"inside the library", lib_ + "/plays/new", "folders must not contain each other"},
      {"holding the library", tmp_.Path(), "folders must not contain each other"},
      {"a sibling whose name starts alike", lib_ + "2", ""},
      {"not empty", tmp_ / "full", "target folder is not empty"},
      {"only a Finder's .DS_Store", tmp_ / "finder", ""},
      {"empty", tmp_ / "empty", ""},
      {"missing, parents too", tmp_ / "new/deeper", ""},
      {"a file", tmp_ / "a-file", "Not a directory"},
  };
  for (const auto& c : cases) {
    auto r = Manager::CheckMoveTarget(lib_, c.to);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.name;
    }
  }
  EXPECT_TRUE(Manager::CheckMoveTarget(lib_, tmp_ / "full").error().Is(ErrTargetNotEmpty));
  // Move refuses the same, before any task begins.
  EXPECT_TRUE(manager_.Move(lib_, tmp_ / "full", [] { return base::Result<>{}; }).error().Is(ErrTargetNotEmpty));
  EXPECT_EQ(manager_.Snapshot().Phase, Phase::Idle);
  EXPECT_EQ(tree(lib_), before_);
}

// On one file system the folder itself is renamed: nothing is copied, links
// and pipes go along, and a target holding only .DS_Store makes way.
TEST_F(MoveTest, SameFileSystemIsOneRename) {
  const std::string to = tmp_ / "moved/library";
  tmp_.Write("moved/library/.DS_Store", "x");
  const ino_t folder = inode(lib_);
  State during;
  std::map<std::string, std::string> atSave;
  base::Result<> secondMove, sync;
  State s = move(to, [&]() -> base::Result<> {
    during = manager_.Snapshot();
    atSave = tree(to);
    secondMove = manager_.Move(to, tmp_ / "third", [] { return base::Result<>{}; });
    sync = manager_.Start(to);
    return {};
  });

  EXPECT_EQ(during.Kind, Kind::Move);
  EXPECT_EQ(during.Phase, Phase::Moving);
  EXPECT_TRUE(during.Running);
  EXPECT_EQ(atSave, before_) << "the library was not whole at the new place when the setting changed";
  EXPECT_EQ(secondMove.error().code(), "busy");
  EXPECT_EQ(sync.error().code(), "busy");

  EXPECT_EQ(s.Phase, Phase::Done) << s.Error;
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.Kind, Kind::Move);
  EXPECT_EQ(s.ErrorCode, "");
  EXPECT_EQ(s.Total, 0) << "nothing to count: no file was copied";
  EXPECT_EQ(inode(to), folder) << "the folder was copied, not renamed";
  EXPECT_EQ(tree(to), before_);
  EXPECT_FALSE(fs::exists(lib_));
  EXPECT_EQ(saves_, 1);
  EXPECT_EQ(indexCalls_, 1);
}

// To another file system the library is copied file by file with progress;
// the old folder goes only after the setting was saved.
TEST_F(MoveTest, OtherFileSystemCopiesFileByFile) {
  const std::string to = elsewhere("library");
  if (to.empty()) GTEST_SKIP() << "/dev/shm is on the same file system as the temporary folder";
  const base::DiskUsage usage = base::Usage(lib_);
  std::vector<std::pair<int64_t, int64_t>> steps;  // Done and BytesDone after each file
  detail::TestAccess::setCopyStep(manager_, [&] {
    State s = manager_.Snapshot();
    steps.emplace_back(s.Done, s.BytesDone);
  });
  State during;
  std::map<std::string, std::string> atSave, oldAtSave;
  State s = move(to, [&]() -> base::Result<> {
    during = manager_.Snapshot();
    atSave = tree(to);
    oldAtSave = tree(lib_);
    return {};
  });

  EXPECT_EQ(s.Phase, Phase::Done) << s.Error;
  EXPECT_EQ(usage.Files, 6);
  EXPECT_EQ(s.Total, usage.Files);
  EXPECT_EQ(s.BytesTotal, usage.Bytes);
  EXPECT_EQ(s.Done, usage.Files);
  EXPECT_EQ(s.BytesDone, usage.Bytes);
  ASSERT_EQ(steps.size(), static_cast<size_t>(usage.Files));
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].first, static_cast<int64_t>(i + 1));
    if (i > 0) {
      EXPECT_GT(steps[i].second, steps[i - 1].second) << "bytes are counted as they are copied";
    }
  }
  EXPECT_EQ(during.Phase, Phase::Moving);
  EXPECT_EQ(during.Done, usage.Files);
  EXPECT_EQ(atSave, content(before_)) << "the copy was not whole when the setting changed";
  EXPECT_EQ(oldAtSave, before_) << "the old library went before the setting changed";

  EXPECT_EQ(tree(to), content(before_)) << "links and pipes are not library content";
  EXPECT_FALSE(fs::exists(lib_));
  const mode_t mask = umaskNow();
  struct stat st {};
  ASSERT_EQ(::stat((to + "/plays/alpha/firmware.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  ASSERT_EQ(::stat((to + "/plays/gamma").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  EXPECT_EQ(saves_, 1);
  EXPECT_EQ(indexCalls_, 1);
}

// A disk that fills up under the copy: the partial copy goes, the library
// stays whole, and the setting is never touched.
TEST_F(MoveTest, FullTargetRollsBack) {
  fs::create_directories(tmp_ / "small");
  SmallDisk disk(tmp_ / "small", 256 * 1024);
  if (disk.path().empty()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << disk.why();
  State s = move(disk.path() + "/library");

  EXPECT_EQ(s.Phase, Phase::Failed);
  EXPECT_EQ(s.ErrorCode, "target");
  EXPECT_THAT(s.Error, testing::StartsWith("plays/alpha/firmware.bin: "));
  EXPECT_THAT(s.Error, HasSubstr("No space left on device"));
  EXPECT_GE(s.Done, 1) << "the copy had begun";
  EXPECT_LT(s.Done, s.Total);
  EXPECT_EQ(saves_, 0);
  EXPECT_EQ(indexCalls_, 0);
  EXPECT_EQ(tree(lib_), before_);
  EXPECT_EQ(base::ListDir(disk.path()).value_or(std::vector<std::string>{"(unreadable)"}), std::vector<std::string>{})
      << "the partial copy stayed";
}

TEST_F(MoveTest, CancelDuringACopyKeepsTheLibrary) {
  const std::string to = elsewhere("library");
  if (to.empty()) GTEST_SKIP() << "/dev/shm is on the same file system as the temporary folder";
  detail::TestAccess::setCopyStep(manager_, [&] { manager_.Cancel(); });  // after the first file
  State s = move(to);

  EXPECT_EQ(s.Phase, Phase::Cancelled);
  EXPECT_EQ(s.ErrorCode, "");
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.Done, 1);
  EXPECT_GT(s.Total, 1);
  EXPECT_EQ(saves_, 0);
  EXPECT_EQ(indexCalls_, 0);
  EXPECT_EQ(tree(lib_), before_);
  EXPECT_FALSE(fs::exists(to));
}

// A setting that cannot be saved puts the library back where it was; only
// when the way back is blocked too does it stay at the new place, and the
// message names both folders.
TEST_F(MoveTest, FailedSaveMovesTheLibraryBack) {
  const std::string copyTarget = elsewhere("library");
  if (copyTarget.empty()) GTEST_SKIP() << "/dev/shm is on the same file system as the temporary folder";
  const std::string renameTarget = tmp_ / "moved";
  const base::Error disk("settings disk is full");
  struct Case {
    std::string name, to;
    bool blockTheWayBack;
    std::string error;  // the whole message
  } cases[] = {
      {"renamed", renameTarget, false, "settings disk is full"},
      {"copied", copyTarget, false, "settings disk is full"},
      {"renamed, way back blocked", renameTarget, true,
       "save settings: settings disk is full; restore library from " + renameTarget + " to " + lib_ + ": rename " +
           renameTarget + " " + lib_ + ": Directory not empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    saves_ = 0;
    const ino_t folder = inode(lib_);
    State s = move(c.to, [&]() -> base::Result<> {
      if (c.blockTheWayBack) tmp_.Write("lib/new-file", "written meanwhile");
      return base::Fail(disk);
    });
    EXPECT_EQ(s.Phase, Phase::Failed);
    EXPECT_EQ(s.ErrorCode, "target");
    EXPECT_EQ(s.Error, c.error);
    EXPECT_EQ(saves_, 1);
    EXPECT_EQ(indexCalls_, 0);
    if (c.blockTheWayBack) {
      EXPECT_EQ(tree(c.to), before_) << "the library is lost";
      EXPECT_EQ(inode(c.to), folder);
    } else {
      EXPECT_EQ(tree(lib_), before_);
      EXPECT_EQ(inode(lib_), folder) << "not the library itself that came back";
      EXPECT_FALSE(fs::exists(c.to));
    }
  }
}

}  // namespace
}  // namespace syncer::detail
