/*
 * Exercises the file functions against a real temporary folder, together with the path helpers and
 * the disk fault check. FsTest gives each test an empty folder, and most tests build files, links
 * or pipes there, call one function and look at what is left on disk. Several tests check both the
 * returned error and that the old content or the folder listing is undisturbed. Path and
 * classification tests need no folder and stand outside the fixture.
 */
#include "base/fs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.h"

namespace base {
namespace {

// Lists through the standard library rather than ListDir, so the checks do not rely on the code
// under test.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class FsTest : public testing::Test {
 protected:
  // A test may leave the folder read-only; it must still be removable.
  void TearDown() override { chmod(dir_.c_str(), 0755); }
  support::TempDir tmp_{"fs-test"};
  // Must stay below `tmp_`: members are initialised in order of declaration, and this one reads
  // it.
  const std::string dir_ = tmp_.Path();
};

TEST_F(FsTest, WriteFileAtomicReplacesAndLeavesNoTemporary) {
  std::string path = dir_ + "/sub/dir/data.json";
  // Neither "sub" nor "sub/dir" exists yet, so this also shows that parents are made.
  ASSERT_TRUE(WriteFileAtomic(path, "one"));
  ASSERT_TRUE(WriteFileAtomic(path, "two"));
  EXPECT_EQ(*ReadFile(path), "two");
  EXPECT_EQ(names(dir_ + "/sub/dir"), std::vector<std::string>{"data.json"});
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // 0600 is what a caller gets without asking for a mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FsTest, WriteFileAtomicGivesTheAskedMode) {
  std::string path = dir_ + "/report.txt";
  ASSERT_TRUE(WriteFileAtomic(path, "text", 0644));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(FsTest, AppendAndNewFolders) {
  const std::string log = dir_ + "/run.log";
  ASSERT_TRUE(AppendFile(log, "one\n"));
  ASSERT_TRUE(AppendFile(log, "two\n"));
  EXPECT_EQ(*ReadFile(log), "one\ntwo\n");
  std::filesystem::create_symlink(log, dir_ + "/link.log");
  // The open itself refuses the link, so the log is not touched.
  EXPECT_FALSE(AppendFile(dir_ + "/link.log", "through the link"));

  ASSERT_TRUE(MakeNewDir(dir_ + "/run"));
  auto again = MakeNewDir(dir_ + "/run");
  ASSERT_FALSE(again) << "a folder that exists is not new";
  EXPECT_NE(again.error().message().find(dir_ + "/run"), std::string::npos);
  EXPECT_FALSE(MakeNewDir(dir_ + "/missing/run")) << "parents are not made";
}

TEST_F(FsTest, FailedRenameRemovesTemporaryAndKeepsTarget) {
  // A folder in the way makes the final rename fail after the bytes were written.
  std::string path = dir_ + "/target";
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  // The folder is not empty, and a file cannot be renamed over a folder in any case.
  ASSERT_EQ(mkdir((path + "/keep").c_str(), 0755), 0);
  auto r = WriteFileAtomic(path, "bytes");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("rename"), std::string::npos) << r.error().message();
  // The listing would show a leftover temporary next to "target".
  EXPECT_EQ(names(dir_), std::vector<std::string>{"target"});
}

TEST_F(FsTest, UnwritableFolderFailsCleanly) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/f", "old"));
  // Mode 0555 forbids new names in the folder, so the temporary cannot be made and the old file is
  // never reached.
  chmod(dir_.c_str(), 0555);
  EXPECT_FALSE(WriteFileAtomic(dir_ + "/f", "new"));
  EXPECT_EQ(*ReadFile(dir_ + "/f"), "old");
}

TEST_F(FsTest, LimitedReadsStopAtTheLimit) {
  const std::string path = dir_ + "/f";
  ASSERT_TRUE(WriteFile(path, std::string(100000, 'x')));
  // The limit is inclusive: 100000 bytes pass with limit 100000 and fail with 99999.
  EXPECT_EQ(ReadFileLimited(path, 100000)->size(), 100000u);
  auto over = ReadFileLimited(path, 99999);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrFileTooLarge)) << over.error().message();
  auto missing = ReadFileLimited(dir_ + "/none", 10);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos) << missing.error().message();
}

// What sits where a file is read need not be a file: a pipe would hang the
// reader, a device would feed it without end. Neither is read at all.
TEST_F(FsTest, ReadsOnlyRegularFiles) {
  const std::string fifo = dir_ + "/fifo", zero = dir_ + "/zero", file = dir_ + "/file", folder = dir_ + "/folder";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The link leads to a device, so the check has to apply to the target, not to the link.
  std::filesystem::create_symlink("/dev/zero", zero);
  ASSERT_TRUE(WriteFile(dir_ + "/target", "content"));
  std::filesystem::create_symlink(dir_ + "/target", file);
  ASSERT_TRUE(MakeDirs(folder));
  for (const auto& path : {fifo, zero}) {
    SCOPED_TRACE(path);
    for (auto read : {ReadFile(path), ReadFileLimited(path, 1 << 20)}) {
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().Is(ErrNotRegular)) << read.error().message();
      EXPECT_EQ(read.error().message(), path + ": not a regular file");
    }
  }
  EXPECT_EQ(ReadFile(file).value_or(""), "content") << "a link to a file reads that file";
  auto dir = ReadFile(folder);
  ASSERT_FALSE(dir);
  // Checks the error code rather than the words; the fallback errc{} makes the comparison fail
  // when no code is attached.
  EXPECT_EQ(dir.error().As<std::errc>() ? *dir.error().As<std::errc>() : std::errc{}, std::errc::is_a_directory);
  // A file already larger than the limit is refused before it is read.
  auto big = ReadFileLimited(dir_ + "/target", 3);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(ErrFileTooLarge));
}

TEST(DiskFaultTest, Classification) {
  for (int err : {ENOSPC, EDQUOT, EROFS, EIO, EFBIG}) {
    EXPECT_TRUE(IsDiskFault(ErrnoError("write f", err))) << err;
    // Wrapped on its way up, it is still recognised.
    EXPECT_TRUE(IsDiskFault(Error::Wrap(ErrnoError("write f", err), "saving"))) << err;
  }
  for (int err : {ENOENT, EACCES, ENOTDIR, EINTR, ECONNRESET}) EXPECT_FALSE(IsDiskFault(ErrnoError("x", err))) << err;
  EXPECT_FALSE(IsDiskFault(Error("No space left on device"))) << "the words alone are not the fault";
}

TEST(AtomicTemporaryTest, Names) {
  // A temporary name needs a leading dot, a non-empty name, ".tmp-" and then digits alone.
  // ".tmp-12" has no name in the middle, ".x.tmp-" has no digits and "meta.json.tmp-12" has no dot
  // in front.
  const struct {
    const char* name;
    bool temporary;
  } cases[] = {
      {".meta.json.tmp-123", true},
      {".index.json.tmp-9876543210", true},
      {".settings.json.tmp-0", true},
      {".x.tmp-", false},
      {".x.tmp-12a", false},
      {"meta.json.tmp-12", false},
      {".tmp-12", false},
      {"meta.json", false},
      {".tmp", false},
      {"dl-abc123", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAtomicTemporary(c.name), c.temporary) << c.name;
}

TEST_F(FsTest, HashAndStreamSeeEveryByte) {
  const std::string path = dir_ + "/f";
  // File::Stream reads up to 65536 bytes at a time, so 200000 bytes take at least four reads.
  ASSERT_TRUE(WriteFile(path, std::string(200000, 'a')));  // several reads
  auto digest = HashFile(path);
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->SHA256, "2287d207f24a941ff3b56c04c8a25ad56b63e3023207b3bb5b4ac0c9869d74be");
  EXPECT_EQ(digest->Size, 200000);
  std::string head;
  auto read = StreamFile(path, [&](std::string_view chunk) {
    head.append(chunk);
    return false;  // stop after the first piece
  });
  ASSERT_TRUE(read);
  // The count includes the piece for which the callback returned false.
  EXPECT_EQ(static_cast<size_t>(*read), head.size());
  EXPECT_LT(head.size(), 200000u);
  EXPECT_FALSE(HashFile(dir_ + "/none"));
}

TEST_F(FsTest, OpenBeneathRefusesEverythingButARegularFileBelowTheRoot) {
  ASSERT_TRUE(MakeDirs(dir_ + "/root/a"));
  ASSERT_TRUE(WriteFile(dir_ + "/root/a/file.txt", "inside"));
  ASSERT_TRUE(WriteFile(dir_ + "/outside.txt", "outside"));
  std::filesystem::create_symlink(dir_ + "/outside.txt", dir_ + "/root/a/link.txt");
  // A link in the middle of a path: "up/outside.txt" would leave the root through it.
  std::filesystem::create_directory_symlink(dir_, dir_ + "/root/up");
  ASSERT_EQ(::mkfifo((dir_ + "/root/a/pipe").c_str(), 0600), 0);
  const std::string root = dir_ + "/root";

  auto ok = OpenBeneath(root, "a/file.txt");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok->ReadAll("file"), "inside");
  EXPECT_TRUE(ok->Modified("file"));
  // "a/../a/file.txt" would end inside the root, yet any ".." is refused. The empty path and "a"
  // name folders, not files.
  for (const char* rel : {"a/link.txt", "up/outside.txt", "a/pipe", "a", "a/../a/file.txt", "", "a/missing"}) {
    EXPECT_FALSE(OpenBeneath(root, rel)) << rel;
  }
}

TEST_F(FsTest, WriteFileReplacesWithTheModeAndNeverFollowsALink) {
  const std::string path = dir_ + "/f";
  ASSERT_TRUE(WriteFile(path, "one", 0600));
  ASSERT_TRUE(WriteFile(path, "two", 0644));
  EXPECT_EQ(*ReadFile(path), "two");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file already existed with 0600, so the mode is set on overwriting too, not just on
  // creation.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  std::filesystem::create_symlink(path, dir_ + "/link");
  EXPECT_FALSE(WriteFile(dir_ + "/link", "through the link"));
  EXPECT_EQ(*ReadFile(path), "two");
}

TEST_F(FsTest, TempFileIsGoneUnlessRenamed) {
  // Outlives the inner scope, so the name can be checked after the TempFile is destroyed.
  std::string dropped;
  {
    auto tmp = TempFile::Create(dir_, "dl-");
    ASSERT_TRUE(tmp) << tmp.error().message();
    dropped = tmp->Path();
    ASSERT_TRUE(tmp->Handle().WriteAll(dropped, "partial"));
    EXPECT_TRUE(Exists(dropped));
  }
  EXPECT_FALSE(Exists(dropped));
  {
    auto tmp = TempFile::Create(dir_, "dl-");
    ASSERT_TRUE(tmp);
    ASSERT_TRUE(tmp->Handle().WriteAll(tmp->Path(), "whole"));
    // After this the destructor has nothing to remove; the listing below shows one file under its
    // new name.
    ASSERT_TRUE(tmp->RenameTo(dir_ + "/kept"));
  }
  EXPECT_EQ(*ReadFile(dir_ + "/kept"), "whole");
  EXPECT_EQ(names(dir_), std::vector<std::string>{"kept"});
}

TEST_F(FsTest, QueriesAndListing) {
  ASSERT_TRUE(WriteFile(dir_ + "/b", "12345"));
  ASSERT_TRUE(MakeDirs(dir_ + "/a"));
  std::filesystem::create_symlink(dir_ + "/b", dir_ + "/c");
  // The files are made in the order b, a, c, so the expected order comes from sorting.
  EXPECT_EQ(*ListDir(dir_), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(ListDir(dir_ + "/b"));
  EXPECT_TRUE(IsDir(dir_ + "/a"));
  EXPECT_FALSE(IsDir(dir_ + "/b"));
  EXPECT_TRUE(IsRegularFile(dir_ + "/b"));
  EXPECT_FALSE(IsRegularFile(dir_ + "/c")) << "links are not followed";
  EXPECT_EQ(*FileSize(dir_ + "/c"), 5) << "links are followed";
  EXPECT_FALSE(FileSize(dir_ + "/a"));
  EXPECT_FALSE(Exists(dir_ + "/none"));
}

TEST(Paths, SplitAndJoin) {
  EXPECT_EQ(DirName("/a/b/c.json"), "/a/b");
  EXPECT_EQ(DirName("/c.json"), "/");
  // A bare name lies in the current folder, hence "." rather than an empty string.
  EXPECT_EQ(DirName("c.json"), ".");
  EXPECT_EQ(BaseName("/a/b/c.json"), "c.json");
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
  // The result is always absolute, and ".." cannot climb above the root: in "/a/../../b" the first
  // ".." drops "a", the second has nothing to drop, and "/b" remains.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"/a//b/./c/", "/a/b/c"}, {"/a/../../b", "/b"}, {"", "/"}, {"/..", "/"}, {"a/b", "/a/b"}}) {
    EXPECT_EQ(CleanPath(in), out) << in;
  }
}

}  // namespace
}  // namespace base
