// The file functions on Windows: what the program relies on of them, with
// the names and paths Windows users have.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/windows/wide.h"
#include "support/temp_dir.h"

namespace base {
namespace {

// Runs the file and path functions of base/fs.h against a real disk. Each fixture test gets its
// own temporary folder and builds every path below dir_, so tests share no files. Within a test
// the steps build on each other: later checks count on exactly the files that earlier lines left.
// The path test at the end needs no folder and works almost wholly on strings.
class WindowsFsTest : public testing::Test {
 protected:
  support::TempDir tmp_{"fs-test"};
  // Initialised from tmp_, so tmp_ must stay declared above it.
  const std::string dir_ = tmp_.Path();
};

TEST_F(WindowsFsTest, AtomicWritesReplaceAndLeaveNothingBehind) {
  const std::string path = dir_ + "/state/settings.json";
  // Nothing here has made the state folder, so this first write also requires that missing parents
  // are created.
  ASSERT_TRUE(WriteFileAtomic(path, "one"));
  ASSERT_TRUE(WriteFileAtomic(path, "two"));
  EXPECT_EQ(*ReadFile(path), "two");
  // Listing the whole folder, not just reading the file, is what would reveal a leftover temporary
  // file.
  EXPECT_EQ(*ListDir(dir_ + "/state"), std::vector<std::string>{"settings.json"});

  // Windows may refuse to replace a file another reader holds open; then
  // the old content stays whole and no temporary file is left.
  {
    auto reader = OpenRead(path);
    ASSERT_TRUE(reader);
    // Either outcome is accepted, so the result is kept and not asserted; the content expected
    // below follows from it.
    auto replaced = WriteFileAtomic(path, "three");
    EXPECT_EQ(*reader->ReadAll(path), "two") << "the reader keeps what it opened";
    EXPECT_EQ(*ReadFile(path), replaced ? "three" : "two");
    EXPECT_EQ(*ListDir(dir_ + "/state"), std::vector<std::string>{"settings.json"});
  }
  ASSERT_TRUE(WriteFileAtomic(path, "four")) << "once the reader is gone";
  EXPECT_EQ(*ReadFile(path), "four");
}

TEST_F(WindowsFsTest, NamesOutsideTheCodePageRoundTrip) {
  const std::string folder = dir_ + "/玩法库";
  const std::string file = folder + "/天气卡片.bin";
  ASSERT_TRUE(MakeDirs(folder));
  ASSERT_TRUE(WriteFile(file, "固件"));
  EXPECT_EQ(*ListDir(folder), std::vector<std::string>{"天气卡片.bin"});
  EXPECT_EQ(*ReadFile(file), "固件");
  // Sizes count bytes: two characters of three UTF-8 bytes each.
  EXPECT_EQ(*FileSize(file), 6);
  // The system sees the same name through its own wide calls.
  EXPECT_NE(::GetFileAttributesW(Wide(file).c_str()), INVALID_FILE_ATTRIBUTES);
  auto digest = HashFile(file);
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->Size, 6);
  ASSERT_TRUE(RemoveAll(folder));
  EXPECT_FALSE(Exists(folder));
}

TEST_F(WindowsFsTest, FoldersFilesAndTheirErrors) {
  ASSERT_TRUE(AppendFile(dir_ + "/run.log", "one\n"));
  ASSERT_TRUE(AppendFile(dir_ + "/run.log", "two\n"));
  EXPECT_EQ(*ReadFile(dir_ + "/run.log"), "one\ntwo\n");
  ASSERT_TRUE(MakeNewDir(dir_ + "/run"));
  auto again = MakeNewDir(dir_ + "/run");
  ASSERT_FALSE(again);
  // As gives a pointer, null when the error holds no such value, so this must stop the test before
  // the next line dereferences it.
  ASSERT_NE(again.error().As<std::errc>(), nullptr);
  EXPECT_EQ(*again.error().As<std::errc>(), std::errc::file_exists);

  auto missing = ReadFile(dir_ + "/none");
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().As<std::errc>(), nullptr);
  EXPECT_EQ(*missing.error().As<std::errc>(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(ReadFile(dir_ + "/run")) << "a folder is not read as a file";
  EXPECT_TRUE(IsDir(dir_ + "/run"));
  EXPECT_TRUE(IsRealDir(dir_ + "/run"));
  EXPECT_FALSE(IsRegularFile(dir_ + "/run"));
  EXPECT_TRUE(IsRegularFile(dir_ + "/run.log"));
  EXPECT_TRUE(Remove(dir_ + "/none")) << "removing what is not there is no error";

  // The log holds 8 bytes, so a limit of 4 must give an error and not the first 4 bytes.
  auto limited = ReadFileLimited(dir_ + "/run.log", 4);
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().Is(ErrFileTooLarge));

  const DiskUsage usage = Usage(dir_);
  // Only run.log counts: the empty folder run adds neither a file nor bytes.
  EXPECT_EQ(usage.Files, 1);
  EXPECT_EQ(usage.Bytes, 8);
}

TEST_F(WindowsFsTest, OpenBeneathStaysBelowItsRoot) {
  ASSERT_TRUE(MakeDirs(dir_ + "/root/a"));
  ASSERT_TRUE(WriteFile(dir_ + "/root/a/b.txt", "inside"));
  // This file really exists, so a path that climbed out of root would open it and fail the test.
  ASSERT_TRUE(WriteFile(dir_ + "/outside.txt", "outside"));
  auto inside = OpenBeneath(dir_ + "/root", "a/b.txt");
  ASSERT_TRUE(inside) << inside.error().message();
  EXPECT_EQ(*inside->ReadAll("b.txt"), "inside");
  // For example, a/../../outside.txt enters a, returns to root, then steps above it. The last two
  // stay inside but name a folder and nothing at all.
  for (const char* rel :
       {"../outside.txt", "a/../../outside.txt", "C:/Windows/win.ini", "a\\..\\..\\outside.txt", "a", "missing.txt"}) {
    EXPECT_FALSE(OpenBeneath(dir_ + "/root", rel)) << rel;
  }
}

TEST_F(WindowsFsTest, TemporaryFilesGoUnlessRenamed) {
  std::string dropped;
  {
    auto tmp = TempFile::Create(dir_, "dl-");
    ASSERT_TRUE(tmp) << tmp.error().message();
    dropped = tmp->Path();
    ASSERT_TRUE(tmp->Handle().WriteAll(dropped, "partial"));
  }
  // The block's end destroyed the TempFile, which removes a file that was never renamed.
  EXPECT_FALSE(Exists(dropped));
  auto tmp = TempFile::Create(dir_, "dl-");
  ASSERT_TRUE(tmp);
  ASSERT_TRUE(tmp->Handle().WriteAll(tmp->Path(), "whole"));
  ASSERT_TRUE(tmp->RenameTo(dir_ + "/kept"));
  EXPECT_EQ(*ReadFile(dir_ + "/kept"), "whole");
  // Neither dl- name may remain, the dropped one or the renamed one.
  EXPECT_EQ(*ListDir(dir_), std::vector<std::string>{"kept"});
}

TEST(WindowsPaths, DrivesAndBothSeparators) {
  // CleanPath resolves dots and turns backslashes round, while DirName and BaseName only split the
  // text at its last separator. So C:/a/../../.. cleans to C:/, yet splits into C:/a/../.. and a
  // base of two dots; a trailing separator gives an empty base.
  struct {
    std::string in, clean, dir, base;
  } cases[] = {
      {"C:\\Users\\ana\\..\\bo\\Documents", "C:/Users/bo/Documents", "C:\\Users\\ana\\..\\bo", "Documents"},
      {"C:/", "C:/", "C:/", ""},
      {"D:/plays/a.bin", "D:/plays/a.bin", "D:/plays", "a.bin"},
      {"C:/a/../../..", "C:/", "C:/a/../..", ".."},
      {"/a//b/./c/", "/a/b/c", "/a//b/./c", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(DirName(c.in), c.dir) << c.in;
    EXPECT_EQ(BaseName(c.in), c.base) << c.in;
  }
  EXPECT_TRUE(IsAbsolutePath("C:\\x"));
  EXPECT_TRUE(IsAbsolutePath("/x"));
  EXPECT_FALSE(IsAbsolutePath("C:x")) << "relative to the drive's own working folder";
  EXPECT_FALSE(IsAbsolutePath("x\\y"));
  // The separator already there is neither doubled nor turned round.
  EXPECT_EQ(JoinPath("C:\\a\\", "b"), "C:\\a\\b");
  auto abs = AbsolutePath("x/../y");
  ASSERT_TRUE(abs);
  // The working folder varies between runs, so only the last element and absoluteness are checked.
  EXPECT_EQ(BaseName(*abs), "y");
  EXPECT_TRUE(IsAbsolutePath(*abs)) << *abs;
}

}  // namespace
}  // namespace base
