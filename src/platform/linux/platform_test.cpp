#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace {

int threadNice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

// The lower priority belongs to the thread that asked and to the threads it
// starts, never to the rest of the program.
TEST(LowerThreadPriority, StaysWithTheThreadAndItsChildren) {
  const int before = threadNice();
  if (before >= 19) GTEST_SKIP() << "the test runs at the lowest priority already";
  int lowered = before, child = before;
  std::thread([&] {
    platform::LowerThreadPriority();
    lowered = threadNice();
    std::thread([&] { child = threadNice(); }).join();
  }).join();
  EXPECT_GT(lowered, before);
  EXPECT_EQ(child, lowered);
  EXPECT_EQ(threadNice(), before) << "the calling program's thread kept its priority";
}

// Sets an environment variable for the life of the object, then puts back
// what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The documents folder is the one the user-dirs.dirs file names, when it
// names a usable one, else ~/Documents.
TEST(DocumentsDir, FollowsUserDirsFile) {
  support::TempDir dir;
  const std::string home = dir / "home";
  ScopedEnv setHome("HOME", home);
  ScopedEnv setConfig("XDG_CONFIG_HOME", dir / "config");
  struct Case {
    std::optional<std::string> file;
    std::string want;
  } cases[] = {
      {std::nullopt, home + "/Documents"},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", home + "/Dokumente"},
      {"# written by xdg-user-dirs-update\n  XDG_DOCUMENTS_DIR=\"/srv/docs/\"  \n", "/srv/docs"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"", home + "/My \"Docs\""},
      {"XDG_DOCUMENTS_DIR=\"$HOME/\"", home},
      {"XDG_DOCUMENTS_DIR=\"$HOME/a\"\nXDG_DOCUMENTS_DIR=\"$HOME/b\"", home + "/b"},
      {"XDG_DOCUMENTS_DIR=\"relative/docs\"", home + "/Documents"},
      {"XDG_DOCUMENTS_DIRS=\"/elsewhere\"\nMY_XDG_DOCUMENTS_DIR=\"/elsewhere\"", home + "/Documents"},
      {"XDG_DOCUMENTS_DIR=\"$HOMEWORK/docs\"", home + "/Documents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("(no file)"));
    std::remove((dir / "config/user-dirs.dirs").c_str());
    if (c.file) dir.Write("config/user-dirs.dirs", *c.file);
    auto docs = platform::DocumentsDir();
    ASSERT_TRUE(docs.has_value()) << docs.error().message();
    EXPECT_EQ(*docs, c.want);
  }
}

}  // namespace
