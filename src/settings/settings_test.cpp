#include "settings/settings.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "support/temp_dir.h"

namespace settings {
namespace {

class SettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", (tmp_ / "home").c_str(), 1);
  }
  void TearDown() override { setenv("HOME", home_.c_str(), 1); }
  std::string file() const { return dir_ + "/settings.json"; }
  void writeFile(const std::string& text) {
    ASSERT_TRUE(base::MakeDirs(dir_));
    ASSERT_TRUE(base::WriteFileAtomic(file(), text));
  }
  std::unique_ptr<Store> open() {
    auto s = Store::Open(dir_);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  support::TempDir tmp_;
  const std::string root_ = tmp_.Path();
  const std::string dir_ = tmp_ / "state/nested";
  std::string home_;
};

TEST_F(SettingsTest, NoFileGivesDefaultsAndWritesNothing) {
  auto store = open();
  EXPECT_EQ(store->Get(), (Settings{"", "auto", ""}));
  struct stat st {};
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(entries().empty());
}

TEST_F(SettingsTest, LoadNormalisesWhatIsRead) {
  struct Case {
    const char* file;
    Settings want;
  } cases[] = {
      {R"({"libraryDir":"/lib"})", {"/lib", "auto", ""}},
      {R"({"libraryDir":"/lib","language":"fr","backupDir":"/b"})", {"/lib", "auto", "/b"}},
      {R"({"LIBRARYDIR":"/lib","language":"zh","extra":[1]})", {"/lib", "zh", ""}},
      {R"({"libraryDir":"/a","LibraryDir":"/b"})", {"/b", "auto", ""}},  // keys match ignoring case, the last wins
      {"not json at all", {"", "auto", ""}},
      {R"({"libraryDir":5,"language":"en"})", {"", "auto", ""}},  // a wrong type rejects the whole file
      {"null", {"", "auto", ""}},
  };
  for (const auto& c : cases) {
    writeFile(c.file);
    auto store = open();
    EXPECT_EQ(store->Get(), c.want) << c.file;
    EXPECT_EQ(*base::ReadFile(file()), c.file) << "loading never rewrites the file";
  }
}

TEST_F(SettingsTest, UpdateWritesFileInFieldOrder) {
  writeFile("garbage");
  auto store = open();
  auto r = store->Update([](Settings& s) {
    s.LibraryDir = "/lib<&>";
    s.Language = "en";
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Language, "en");
  EXPECT_EQ(*base::ReadFile(file()), "{\n  \"libraryDir\": \"/lib\\u003c\\u0026\\u003e\",\n  \"language\": \"en\"\n}");
  r = store->Update([](Settings& s) { s.BackupDir = "/b"; });
  ASSERT_TRUE(r);
  EXPECT_NE(base::ReadFile(file())->find("\"backupDir\": \"/b\""), std::string::npos);
  EXPECT_EQ(open()->Get(), (Settings{"/lib<&>", "en", "/b"}));
  EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsTest, InvalidLanguageChangesNothing) {
  writeFile(R"({"libraryDir":"/lib","language":"zh"})");
  auto store = open();
  auto r = store->Update([](Settings& s) {
    s.Language = "fr";
    s.LibraryDir = "/other";
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid language");
  EXPECT_EQ(store->Get(), (Settings{"/lib", "zh", ""}));
  EXPECT_EQ(*base::ReadFile(file()), R"({"libraryDir":"/lib","language":"zh"})");
}

TEST_F(SettingsTest, FailedWriteKeepsFileAndMemory) {
  auto store = open();
  ASSERT_TRUE(store->Update([](Settings& s) { s.LibraryDir = "/a"; }));
  const std::string before = *base::ReadFile(file());

  // Limit the size of files this process may write so the next write fails
  // part-way, as a full disk would.
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = before.size() + 4;
  setrlimit(RLIMIT_FSIZE, &small);
  auto r = store->Update([](Settings& s) { s.LibraryDir = std::string(4096, 'x'); });
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(r);
  EXPECT_EQ(store->Get().LibraryDir, "/a");
  EXPECT_EQ(*base::ReadFile(file()), before);
  EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"}) << "no .tmp- file left behind";
}

TEST_F(SettingsTest, ConcurrentUpdatesAllLandAndFileMatchesMemory) {
  auto store = open();
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&] {
      for (int k = 0; k < 5; ++k) ASSERT_TRUE(store->Update([](Settings& s) { s.LibraryDir += "x"; }));
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(store->Get().LibraryDir, std::string(40, 'x')) << "no update lost";
  EXPECT_EQ(open()->Get(), store->Get());
}

TEST_F(SettingsTest, UnreadableFileFailsOpen) {
  ASSERT_TRUE(base::MakeDirs(file()));  // a folder where the file should be cannot be read
  EXPECT_FALSE(Store::Open(dir_));
}

TEST_F(SettingsTest, DefaultFolders) {
  std::string home = root_ + "/home";
  EXPECT_EQ(DefaultLibraryDir(), home + "/Documents/AI Solvenar Plays");
  EXPECT_EQ(DefaultBackupDir(), home + "/Brenvik恢复出厂备份") << "no Documents folder yet";
  ASSERT_TRUE(base::MakeDirs(home + "/Documents"));
  EXPECT_EQ(DefaultBackupDir(), home + "/Documents/Brenvik恢复出厂备份");
  EXPECT_EQ((Settings{"", "auto", ""}).Backups(), DefaultBackupDir());
  EXPECT_EQ((Settings{"", "auto", "/mine"}).Backups(), "/mine");
}

}  // namespace
}  // namespace settings
