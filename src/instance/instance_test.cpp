/*
 * Exercises the state-folder lock across process boundaries, using forked children that call
 * Acquire and report the outcome as an exit status. The parent holds, releases or never takes the
 * lock, then starts a child to see what another process would get. Each test works in its own
 * temporary folder, so a lock left by one test cannot affect the next.
 */
#include "instance/instance.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace instance {
namespace {

// Must match the literal in Acquire byte for byte: a refusal is told from other errors by message
// text alone.
const char* kRunning = "AI Solvenar 玩法社区已在运行，请切换回已有窗口";

// Runs Acquire in a child process; its exit status says what happened:
// 0 acquired, 1 refused as running, 2 another error.
int acquireInChild(const std::string& dir) {
  pid_t pid = fork();
  if (pid == 0) {
    auto r = Acquire(dir);
    // _exit skips destructors and exit handlers, so the child neither runs the parent's test
    // teardown nor deletes the shared temporary folder.
    _exit(r ? 0 : (r.error().message() == kRunning ? 1 : 2));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, which matches none of the three outcomes.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class InstanceTest : public testing::Test {
 protected:
  support::TempDir tmp_;
  // Declared after tmp_ because members are initialised in declaration order.
  const std::string dir_ = tmp_.Path();
};

TEST_F(InstanceTest, SecondProcessIsRefusedUntilRelease) {
  auto release = Acquire(dir_);
  ASSERT_TRUE(release) << release.error().message();
  EXPECT_EQ(acquireInChild(dir_), 1);

  support::TempDir other;
  EXPECT_EQ(acquireInChild(other.Path()), 0) << "another state folder is independent";

  (*release)();
  EXPECT_EQ(acquireInChild(dir_), 0);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/instance.lock")) << "the lock file is never deleted";
}

TEST_F(InstanceTest, SecondAcquireInSameProcessIsRefused) {
  auto first = Acquire(dir_);
  ASSERT_TRUE(first);
  auto second = Acquire(dir_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), kRunning);
  // The refused attempt must not have dropped the first lock.
  EXPECT_EQ(acquireInChild(dir_), 1);
}

TEST_F(InstanceTest, LockEndsWithTheProcess) {
  pid_t pid = fork();
  if (pid == 0) {
    auto r = Acquire(dir_);
    _exit(r ? 0 : 3);  // exits without releasing
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(acquireInChild(dir_), 0);
}

TEST_F(InstanceTest, MissingFolderIsAnOrdinaryError) {
  auto r = Acquire(dir_ + "/missing");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message(), kRunning);
}

}  // namespace
}  // namespace instance
