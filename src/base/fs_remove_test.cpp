#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "support/temp_dir.h"

namespace base {
namespace {

namespace stdfs = std::filesystem;

TEST(Remove, FileRemovesOnlyTheFileOrLink) {
  support::TempDir dir;
  const std::string target = dir.Write("keep/target", "x");
  stdfs::create_symlink(target, dir / "link");
  ASSERT_TRUE(RemoveFile(dir / "link"));
  EXPECT_FALSE(Exists(dir / "link"));
  EXPECT_TRUE(IsRegularFile(target)) << "the link's target stays";
  ASSERT_TRUE(RemoveFile(target));
  EXPECT_FALSE(Exists(target));
  EXPECT_TRUE(RemoveFile(dir / "missing")) << "nothing to remove is no error";
  EXPECT_FALSE(RemoveFile(dir / "keep")) << "a folder is not a file";
}

TEST(Remove, AllRemovesATreeButNotWhatItsLinksPointTo) {
  support::TempDir dir;
  support::TempDir outside;
  const std::string kept = outside.Write("kept", "x");
  dir.Write("tree/a/b/file", "1");
  stdfs::create_directory_symlink(outside.Path(), dir / "tree/a/elsewhere");
  ASSERT_TRUE(RemoveAll(dir / "tree"));
  EXPECT_FALSE(Exists(dir / "tree"));
  EXPECT_TRUE(IsRegularFile(kept));
  EXPECT_TRUE(RemoveAll(dir / "tree")) << "nothing to remove is no error";
}

}  // namespace
}  // namespace base
