/*
 * Exercises the settings store on real files in a temporary folder, with HOME pointed inside it so
 * that the default folders do not depend on the machine. A typical case puts a settings file in
 * place, opens a store on its folder, changes it through Update and compares what Get returns with
 * the bytes on disk and with what a newly opened store reads back. The state folder does not exist
 * until a helper or Store::Open creates it. HOME, the file size limit and the stderr capture
 * belong to the whole process, so whatever changes them has to put them back.
 */
#include "settings/settings.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/fs.h"
#include "support/temp_dir.h"

namespace settings {
namespace {

class SettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string at once, because the setenv below may overwrite or free the text getenv
    // points to.
    home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    // Only the name is set; the folder is not created, which DefaultFolders relies on when it
    // expects no Documents folder.
    setenv("HOME", (tmp_ / "home").c_str(), 1);
  }
  void TearDown() override { setenv("HOME", home_.c_str(), 1); }
  std::string file() const { return dir_ + "/settings.json"; }
  void writeFile(const std::string& text) {
    // The folder may not exist yet, since a test often writes its file before the first
    // Store::Open.
    ASSERT_TRUE(base::MakeDirs(dir_));
    ASSERT_TRUE(base::WriteFileAtomic(file(), text));
  }
  std::unique_ptr<Store> open() {
    auto s = Store::Open(dir_);
    // The message is evaluated only when the expectation fails, so error() is never asked of a
    // successful result.
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename());
    // Directory iteration has no defined order; sorting lets tests compare with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }

  support::TempDir tmp_;
  const std::string root_ = tmp_.Path();
  const std::string dir_ = tmp_ / "state/nested";
  std::string home_;
};

// The state folder is two levels deep and neither level exists, so Open has to create the parent
// as well. The defaults live in memory only until the first Update.
TEST_F(SettingsTest, NoFileGivesDefaultsAndWritesNothing) {
  auto store = open();
  EXPECT_EQ(store->Get(), (Settings{"", "auto", ""}));
  struct stat st {};
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(entries().empty());
}

TEST_F(SettingsTest, LoadNormalisesWhatIsRead) {
  // An unknown language is replaced on its own: with "fr" the result is "auto", while "/lib" and
  // "/b" from the same file are kept.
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
    // A new store for each case, because the file is read when a store is opened.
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
  // The exact text also fixes that an empty BackupDir has no key and that the file ends without a
  // newline.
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
  // Sets one bad and one good value: the good "/other" must be dropped together with "fr", since
  // the copy is taken over whole or not at all.
  auto r = store->Update([](Settings& s) {
    s.Language = "fr";
    s.LibraryDir = "/other";
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid language");
  EXPECT_EQ(store->Get(), (Settings{"/lib", "zh", ""}));
  // An update writes indented JSON, so finding the compact text again proves the file was not
  // rewritten even with equal values.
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
  // By default SIGXFSZ ends the process; when it is ignored, the write that passes the limit
  // returns an error instead.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // The file for "/a" is 46 bytes, so the limit is 50, while the new text needs 4140: the write
  // starts and then fails. Only the soft limit is lowered, so it can be raised again.
  small.rlim_cur = before.size() + 4;
  setrlimit(RLIMIT_FSIZE, &small);
  auto r = store->Update([](Settings& s) { s.LibraryDir = std::string(4096, 'x'); });
  // Restored before the first assertion, because a failing ASSERT leaves the test and would keep
  // the limit for those that follow.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(r);
  EXPECT_EQ(store->Get().LibraryDir, "/a");
  EXPECT_EQ(*base::ReadFile(file()), before);
  EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"}) << "no .tmp- file left behind";
}

TEST_F(SettingsTest, ConcurrentUpdatesAllLandAndFileMatchesMemory) {
  auto store = open();
  ASSERT_TRUE(store->Update([](Settings& s) { s.LibraryDir = "/"; }));
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&] {
      // Each change appends to the value it finds, so two updates starting from the same copy
      // would lose an "x". Eight threads with five updates each must give 40.
      for (int k = 0; k < 5; ++k) ASSERT_TRUE(store->Update([](Settings& s) { s.LibraryDir += "x"; }));
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(store->Get().LibraryDir, "/" + std::string(40, 'x')) << "no update lost";
  EXPECT_EQ(open()->Get(), store->Get());
}

// A settings file the program cannot use starts it with what it can, and
// one line on stderr says what was wrong and what is used instead; the
// file itself is left for the next change to replace.
TEST_F(SettingsTest, BadFilesStartWithWhatCanBeUsed) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    Settings want;
    std::string line;  // the part of the one log line that names the fault
  } cases[] = {
      {"a pipe",
       [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       {"", "auto", ""},
       "settings.json: not a regular file; starting with the default settings"},
      {"a link to /dev/zero",
       [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
       {"", "auto", ""},
       "settings.json: not a regular file; starting with the default settings"},
      {"50 MB",
       [](const std::string& p) {
         // Apart from its 50 << 20 = 52,428,800 bytes of padding this is a valid document, so only
         // the size can explain why "/lib" is not used.
         ASSERT_TRUE(base::WriteFile(p, R"({"libraryDir":"/lib","pad":")" + std::string(50 << 20, ' ') + "\"}"));
       },
       {"", "auto", ""},
       "settings.json: file too large; starting with the default settings"},
      {"not JSON",
       [](const std::string& p) { ASSERT_TRUE(base::WriteFile(p, "libraryDir=/lib")); },
       {"", "auto", ""},
       "settings.json is not a settings document ("},
      {"a relative library folder",
       [](const std::string& p) { ASSERT_TRUE(base::WriteFile(p, R"({"libraryDir":"plays","language":"zh"})")); },
       {"", "zh", ""},
       R"(libraryDir "plays" in )"},
      {"a relative backup folder",
       [](const std::string& p) {
         // The library folder is trimmed and cleaned to "/lib/a" without a log line; the one line
         // expected is about the backup folder.
         ASSERT_TRUE(base::WriteFile(p, R"({"libraryDir":" /lib/./a/ ","language":"en","backupDir":"b/c"})"));
       },
       {"/lib/a", "en", ""},
       R"(backupDir "b/c" in )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from an empty folder, as mkfifo and create_symlink fail when the name is already
    // taken.
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(base::MakeDirs(dir_));
    c.make(file());
    testing::internal::CaptureStderr();
    auto store = Store::Open(dir_);
    // The capture ends before the next assertion, so a failure cannot leave stderr redirected.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ((*store)->Get(), c.want);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    // The next change replaces whatever was there with a real settings file.
    ASSERT_TRUE((*store)->Update([](Settings& s) { s.Language = "en"; }));
    EXPECT_EQ(open()->Get().Language, "en");
    // For the pipe and the link this holds only if the update replaced the entry itself instead of
    // writing through it.
    EXPECT_TRUE(base::IsRegularFile(file()));
  }
  // What was used instead is named, too.
  testing::internal::CaptureStderr();
  std::filesystem::remove_all(dir_);
  writeFile(R"({"libraryDir":"rel","backupDir":"rel"})");
  open();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("is not an absolute folder path; no library folder is chosen"), std::string::npos) << err;
  // The folder is computed under the redirected HOME, just as the store computed it when it logged
  // the line.
  EXPECT_NE(err.find("is not an absolute folder path; using the default backup folder " + DefaultBackupDir()),
            std::string::npos)
      << err;
}

TEST(AbsoluteFolderTest, Rule) {
  // For example "  /a/b/../c/ " loses its spaces, then "b/.." and the last slash, which leaves
  // "/a/c"; the root keeps its slash.
  const std::pair<const char*, const char*> good[] = {
      {"/lib", "/lib"}, {"  /a/b/../c/ ", "/a/c"}, {"/x//y/./z", "/x/y/z"}, {"/", "/"}};
  // A refusal becomes the text "refused" and shows up as a mismatch, so the loop goes on to the
  // other inputs.
  for (auto [in, want] : good) EXPECT_EQ(AbsoluteFolder(in).value_or("refused"), want) << in;
  // "~" is not expanded and a drive letter does not count as absolute: a path has to begin with a
  // slash after trimming.
  for (const char* bad : {"", "   ", "plays", "./lib", "~/lib", "C:\\lib"}) {
    auto r = AbsoluteFolder(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code(), "path");
    EXPECT_EQ(r.error().message(), "choose an absolute folder path");
  }
}

TEST_F(SettingsTest, RemoveTemporariesLeavesOnlyTheWritersLeftovers) {
  writeFile(R"({"libraryDir":"/lib"})");
  // The first two names carry the settings file's own prefix and must go. The third belongs to the
  // temporaries of another file and the fourth merely looks similar, so both must stay.
  for (const char* name : {".settings.json.tmp-123", ".settings.json.tmp-9", ".session.json.tmp-5", "notes.tmp-1"}) {
    ASSERT_TRUE(base::WriteFile(dir_ + "/" + name, "x"));
  }
  open()->RemoveTemporaries();
  EXPECT_EQ(entries(), (std::vector<std::string>{".session.json.tmp-5", "notes.tmp-1", "settings.json"}));
}

TEST_F(SettingsTest, UnreadableFileFailsOpen) {
  ASSERT_TRUE(base::MakeDirs(file()));  // a folder where the file should be cannot be read
  // Calls Store::Open directly, because the open() helper would record the expected error as a
  // test failure.
  EXPECT_FALSE(Store::Open(dir_));
}

TEST_F(SettingsTest, DefaultFolders) {
  std::string home = root_ + "/home";
  EXPECT_EQ(DefaultLibraryDir(), home + "/Documents/AI Solvenar Plays");
  EXPECT_EQ(DefaultBackupDir(), home + "/Brenvik恢复出厂备份") << "no Documents folder yet";
  ASSERT_TRUE(base::MakeDirs(home + "/Documents"));
  // The same call now gives another answer: Documents is looked for on each call and not
  // remembered.
  EXPECT_EQ(DefaultBackupDir(), home + "/Documents/Brenvik恢复出厂备份");
  EXPECT_EQ((Settings{"", "auto", ""}).Backups(), DefaultBackupDir());
  EXPECT_EQ((Settings{"", "auto", "/mine"}).Backups(), "/mine");
}

}  // namespace
}  // namespace settings
