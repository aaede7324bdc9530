/*
 * Exercises the atomic write against a real temporary folder, and the path functions on plain
 * text. The write tests look at the folder's listing as well as the file, since a leftover
 * temporary would show up only there.
 */
#include "base/fs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace base {
namespace {

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  // Directory iteration has no specified order, so sorting makes the comparisons stable.
  std::sort(out.begin(), out.end());
  return out;
}

class FsTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/fs_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    // One test takes away write permission; without restoring it, the clean-up could not delete
    // the folder's entries.
    chmod(dir_.c_str(), 0755);
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(FsTest, WriteFileAtomicReplacesAndLeavesNoTemporary) {
  std::string path = dir_ + "/sub/dir/data.json";
  ASSERT_TRUE(WriteFileAtomic(path, "one"));
  ASSERT_TRUE(WriteFileAtomic(path, "two"));
  EXPECT_EQ(*ReadFile(path), "two");
  EXPECT_EQ(names(dir_ + "/sub/dir"), std::vector<std::string>{"data.json"});
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FsTest, FailedRenameRemovesTemporaryAndKeepsTarget) {
  // A folder in the way makes the final rename fail after the bytes were written.
  std::string path = dir_ + "/target";
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((path + "/keep").c_str(), 0755), 0);
  auto r = WriteFileAtomic(path, "bytes");
  ASSERT_FALSE(r);
  // The word "rename" shows that the write got as far as its last step instead of failing earlier.
  EXPECT_NE(r.error().message().find("rename"), std::string::npos) << r.error().message();
  EXPECT_EQ(names(dir_), std::vector<std::string>{"target"});
}

TEST_F(FsTest, UnwritableFolderFailsCleanly) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/f", "old"));
  chmod(dir_.c_str(), 0555);
  EXPECT_FALSE(WriteFileAtomic(dir_ + "/f", "new"));
  // The temporary has to be created in the same folder, so the refusal comes before the old file
  // is touched.
  EXPECT_EQ(*ReadFile(dir_ + "/f"), "old");
}

TEST(Paths, SplitAndJoin) {
  EXPECT_EQ(DirName("/a/b/c.json"), "/a/b");
  EXPECT_EQ(DirName("/c.json"), "/");
  EXPECT_EQ(DirName("c.json"), ".");
  EXPECT_EQ(BaseName("/a/b/c.json"), "c.json");
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
  // In "/a/../../b" the first ".." removes "a", the second finds nothing left to remove, and the
  // result is "/b".
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"/a//b/./c/", "/a/b/c"}, {"/a/../../b", "/b"}, {"", "/"}, {"/..", "/"}, {"a/b", "/a/b"}}) {
    EXPECT_EQ(CleanPath(in), out) << in;
  }
}

}  // namespace
}  // namespace base
