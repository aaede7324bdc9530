#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "support/temp_dir.h"

namespace base {
namespace {

namespace stdfs = std::filesystem;

TEST(Remove, AllRemovesATreeButNotWhatItsLinksPointTo) {
  support::TempDir dir;
  support::TempDir outside;
  const std::string kept = outside.Write("kept", "x");
  dir.Write("tree/a/b/file", "1");
  std::error_code ec;
  stdfs::create_directory_symlink(outside.Path(), dir / "tree/a/elsewhere", ec);
  // Windows makes links only for administrators or in developer mode, and
  // Wine not at all.
  if (ec) GTEST_SKIP() << "this system makes no folder links here: " << ec.message();
  ASSERT_TRUE(RemoveAll(dir / "tree"));
  EXPECT_FALSE(Exists(dir / "tree"));
  EXPECT_TRUE(IsRegularFile(kept));
  EXPECT_TRUE(RemoveAll(dir / "tree")) << "nothing to remove is no error";
}

}  // namespace
}  // namespace base
