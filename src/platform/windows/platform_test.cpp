/*
 * Runs the Windows platform functions against the live system: text conversion, known folders,
 * randomness, free space, file locks, process start and the opening of targets. Tests that create
 * files do so in a TempFolder, declared first so that it is removed last, after the locks on files
 * inside it are released. Where a second process is needed, the test executable starts itself with
 * "child" as first argument, and the outcome comes back as an exit code or a file. Expected values
 * are exact where the input fixes them, and loose where they depend on the machine.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/windows/wide.h"
#include "platform/windows/command_line.h"
#include "platform/windows/internal.h"
#include "platform/windows/test_support.h"
#include "support/wait_for.h"

namespace platform {
namespace {

using base::Narrow;
using base::Wide;
using testing::Child;
using testing::ReadAll;
using testing::TempFolder;
using testing::ThisProgram;

// A missing path yields INVALID_FILE_ATTRIBUTES, which has every bit set, so the directory bit
// alone would report it as a folder.
bool isFolder(const std::string& path) {
  const DWORD attrs = ::GetFileAttributesW(Wide(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(Text, RoundTripsThroughUTF16) {
  struct Case {
    std::string utf8;
    std::wstring utf16;
  } cases[] = {
      {"", L""},
      {"plain.txt", L"plain.txt"},
      {"玩法社区", L"玩法社区"},
      {"\xF0\x9F\x98\x80", L"\xD83D\xDE00"},  // beyond the BMP: a surrogate pair
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(Wide(c.utf8), c.utf16);
    EXPECT_EQ(Narrow(c.utf16), c.utf8);
  }
}

TEST(Text, BrokenInputBecomesReplacementCharacters) {
  // The literal is split because a hex escape takes every hex digit that follows: "\xFFb" would be
  // read as one escape.
  EXPECT_EQ(Wide("a\xFF"
                 "b"),
            L"a\xFFFD"
            L"b");
  // Two bytes of a three-byte sequence give a single replacement character, not one for each byte.
  EXPECT_EQ(Wide("\xE4\xB8"), L"\xFFFD");  // cut short
  EXPECT_EQ(Narrow(std::wstring(L"a\xD800"
                                L"b")),
            "a\xEF\xBF\xBD"
            "b");  // a lone surrogate
}

TEST(Text, ChineseFileNameMadeAndListedThroughWideCalls) {
  TempFolder dir;
  const std::string name = "备份 2024.bin";
  HANDLE f =
      ::CreateFileW(Wide(dir / name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  ::CloseHandle(f);
  std::vector<std::string> listed;
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileW(Wide(dir / "*").c_str(), &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  // FindFirstFileW has already filled in the first entry, so the body runs before the first
  // FindNextFileW. The listing also holds "." and "..", hence the search for the name instead of a
  // comparison of the whole list.
  do {
    listed.push_back(Narrow(found.cFileName));
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  EXPECT_NE(std::ranges::find(listed, name), listed.end()) << "listed: " << ::testing::PrintToString(listed);
}

TEST(Folders, AreExistingAbsoluteFoldersWithSlashes) {
  // Only the first element spells out std::pair; the list's element type is deduced from it and
  // the braced ones convert to it.
  for (auto [what, dir] : {std::pair{"config", UserConfigDir()}, {"home", HomeDir()}, {"documents", DocumentsDir()}}) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(dir.has_value()) << dir.error().message();
    EXPECT_TRUE(dir->size() > 3 && (*dir)[1] == ':' && (*dir)[2] == '/') << *dir;
    EXPECT_EQ(dir->find('\\'), std::string::npos) << *dir;
    EXPECT_TRUE(isFolder(*dir)) << *dir;
  }
}

TEST(SystemLanguage, ChineseOfAnyRegionIsZh) {
  struct Case {
    uint16_t langId;
    const char* want;
  } cases[] = {
      {0x0804, "zh"},  // Chinese (Simplified, PRC)
      {0x0404, "zh"},  // Chinese (Traditional, Taiwan)
      {0x0C04, "zh"},  // Chinese (Hong Kong)
      {0x7C04, "zh"},  // Chinese (Traditional), no region
      {0x0409, "en"},  // English (United States)
      {0x0411, "en"},  // Japanese
      {0x0407, "en"},  // German
      {0x0000, "en"},  // neutral
      // The primary language is the low ten bits; the six above them are
      // the sublanguage.
      {0xFC04, "zh"},
      {0x0204, "en"},  // primary language 0x204, not 4
      {0x0414, "en"},  // Norwegian: 0x14, whose low four bits are 4
  };
  for (const auto& c : cases) {
    // The trace shows the id in decimal: 0x0804 appears as 2052.
    SCOPED_TRACE(c.langId);
    EXPECT_EQ(LanguageOf(c.langId), c.want);
  }
  const std::string here = SystemLanguage();
  EXPECT_TRUE(here == "zh" || here == "en") << here;
}

TEST(RandomBytes, FillsTheWholeBuffer) {
  std::vector<uint8_t> a(4096), b(4096);
  ASSERT_TRUE(RandomBytes(a).has_value());
  ASSERT_TRUE(RandomBytes(b).has_value());
  EXPECT_NE(a, b);
  // Every part is written: none of the 16-byte blocks stayed all zeros.
  for (size_t i = 0; i < a.size(); i += 16) {
    // A block of 16 random bytes is all zeros with a chance of 1 in 2^128, so a hit means
    // unwritten memory. The size must stay a multiple of 16, or the last block would run past the
    // end.
    EXPECT_FALSE(std::all_of(a.begin() + i, a.begin() + i + 16, [](uint8_t v) { return v == 0; })) << i;
  }
}

TEST(FreeSpace, MeasuresTheNearestExistingFolder) {
  TempFolder dir;
  // The temporary stream closes at the end of the statement, so the file is on disk before it is
  // measured.
  std::ofstream(std::filesystem::path(Wide(dir / "file"))) << "x";
  // For "not/yet/made" the walk drops one name per round, through "not\yet\" and "not\", until it
  // reaches the temporary folder itself.
  for (const std::string& path :
       {dir.Path(), dir / "file", dir / "not/yet/made", dir / "file/below/a/file", dir / "not\\yet\\made\\"}) {
    SCOPED_TRACE(path);
    auto free = FreeSpace(path);
    ASSERT_TRUE(free.has_value()) << free.error().message();
    EXPECT_GT(*free, 0u);
  }
}

TEST(FreeSpace, FailsOnADriveThatIsNotThere) {
  const DWORD drives = ::GetLogicalDrives();
  char letter = 0;
  for (char c = 'Z'; c >= 'D' && !letter; --c) {
    // Bit 0 stands for A, so Z is bit 25; a clear bit is a letter without a drive.
    if (!(drives & (1u << (c - 'A')))) letter = c;
  }
  if (!letter) GTEST_SKIP() << "every drive letter is in use";
  // The walk ends at the bare drive, such as "Z:", which has no parent to fall back on.
  EXPECT_FALSE(FreeSpace(std::string(1, letter) + ":/not/there").has_value());
}

TEST(LockFile, RefusesASecondHolderUntilReleased) {
  TempFolder dir;
  const std::string path = dir / "instance.lock";
  auto first = LockFile(path);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The file itself opens again, because LockFile shares reading and writing; the refusal comes
  // from the byte lock. That is why the error must match ErrLockRefused and not merely be some
  // failure.
  auto second = LockFile(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrLockRefused)) << second.error().message();
  first->reset();
  auto third = LockFile(path);
  EXPECT_TRUE(third.has_value()) << third.error().message();
}

TEST(LockFile, RefusesAnotherProcessUntilReleased) {
  TempFolder dir;
  const std::string path = dir / "锁.lock";
  auto held = LockFile(path);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  {
    Child other({"child", "lock", path});
    ASSERT_TRUE(other.Started());
    // The exact code matters: the child exits with 1 only for a refused lock and with 2 for other
    // lock failures, and a timeout gives an empty optional, which equals neither.
    EXPECT_EQ(other.Wait(), 1u) << "refused while held";
  }
  held->reset();
  Child other({"child", "lock", path});
  ASSERT_TRUE(other.Started());
  EXPECT_EQ(other.Wait(), 0u) << "granted once released";
}

TEST(LockFile, FailsWhereTheFileCannotBeMade) {
  TempFolder dir;
  // OPEN_ALWAYS creates a missing file but not missing folders, so this fails at the open, before
  // any lock is tried.
  auto lock = LockFile(dir / "missing/folder/x.lock");
  ASSERT_FALSE(lock.has_value());
  EXPECT_FALSE(lock.error().Is(ErrLockRefused));
}

// The arguments a started program gets back are exactly the ones given,
// whatever quotes, backslashes and spaces they hold.
TEST(StartDetached, ArgumentsArriveUnchanged) {
  TempFolder dir;
  const std::string out = dir / "args";
  const std::vector<std::string> table = {
      "plain",
      "",
      "two words",
      "tab\there",
      "say \"hi\"",
      "\"",
      "\"\"",
      "back\\slash",
      "trailing\\",
      "trailing\\\\",
      "C:\\Program Files\\",
      "\\\"",
      "\\\\\"quoted\\\\\"",
      "a\\\\b c",
      "comma,separated",
      "--flag=\"x y\"",
      "中文 参数\\",
      " leading and trailing ",
  };
  // The first three entries are used up by the child: "child" in wmain, "args" and the output path
  // in its dispatch. The table starts right after them.
  std::vector<std::string> args = {"child", "args", out};
  args.insert(args.end(), table.begin(), table.end());
  ASSERT_TRUE(StartDetached(ThisProgram(), args).has_value());
  // StartDetached keeps no process handle to wait on, so the file is polled for. The child moves
  // it into place when finished, so once it exists it can be read whole.
  ASSERT_TRUE(support::WaitFor([&] { return ReadAll(out).has_value(); })) << "the child wrote nothing";
  std::string got = *ReadAll(out);
  std::vector<std::string> parsed;
  // Text such as "5:plain0:9:two words" is cut by length: the first round takes 5 bytes after the
  // colon and erases 7. Colons inside an argument do no harm, since the length before them says
  // how far to skip.
  while (!got.empty()) {
    const size_t colon = got.find(':');
    ASSERT_NE(colon, std::string::npos) << got;
    // The length counts UTF-8 bytes, not characters: the argument with four Chinese characters, a
    // space and a backslash counts 14.
    const size_t n = std::stoul(got.substr(0, colon));
    parsed.push_back(got.substr(colon + 1, n));
    got.erase(0, colon + 1 + n);
  }
  EXPECT_EQ(parsed, table);
}

TEST(StartDetached, RefusesWhatACommandLineCannotCarry) {
  EXPECT_FALSE(StartDetached("pro\"gram", {}).has_value());
  // The explicit length keeps the NUL in the string; built from the bare literal it would end
  // after "a".
  EXPECT_FALSE(StartDetached(ThisProgram(), {std::string("a\0b", 3)}).has_value());
  EXPECT_FALSE(StartDetached("", {}).has_value());
  TempFolder dir;
  EXPECT_FALSE(StartDetached(dir / "no-such-program.exe", {}).has_value());
}

TEST(CommandLine, QuotesEveryArgument) {
  auto line = CommandLine("C:/Program Files/x.exe", {"a", "", "b\\\"c\\"});
  ASSERT_TRUE(line.has_value());
  // In the last argument the backslash before the quote becomes three (two for itself, one for the
  // quote), and the one at the end is doubled so that it does not escape the closing quote.
  EXPECT_EQ(*line, R"("C:/Program Files/x.exe" "a" "" "b\\\"c\\")");
}

TEST(LowerThreadPriority, OnlyTheCallingThread) {
  const int before = ::GetThreadPriority(::GetCurrentThread());
  int lowered = before;
  std::thread([&] {
    LowerThreadPriority();
    lowered = ::GetThreadPriority(::GetCurrentThread());
  }).join();
  // The join above makes the write to lowered visible here and keeps the captured references valid
  // while the thread runs.
  EXPECT_EQ(lowered, THREAD_PRIORITY_BELOW_NORMAL);
  EXPECT_EQ(::GetThreadPriority(::GetCurrentThread()), before);
}

// Only web addresses and existing local paths are opened; nothing that
// would run a command. (Opening for real would start a browser or explorer,
// so only the refusals are tried.)
TEST(OpenWithDefault, RefusesAllButWebAddressesAndLocalPaths) {
  TempFolder dir;
  const std::string script = dir / "run.bat";
  const std::string shortcut = dir / "Run.LNK";
  // Both files exist, so their refusal rests on the file type and not on a failed lookup; what
  // they contain plays no part.
  std::ofstream(std::filesystem::path(Wide(script))) << "echo hi\r\n";
  std::ofstream(std::filesystem::path(Wide(shortcut))) << "x";
  for (const std::string& target : {
           std::string("calc.exe"),
           std::string("cmd /c echo hi"),
           std::string("file:///C:/windows/win.ini"),
           std::string("ftp://example.org/"),
           std::string("javascript:alert(1)"),
           std::string("https://example.org/\" --new-window \"x"),
           std::string("https://example.org/a b"),
           std::string("\\\\server\\share\\file.txt"),
           std::string("//server/share/file.txt"),
           std::string("relative/path.txt"),
           dir / "does-not-exist.txt",
           script,
           script + ".",
           script + " . ",
           dir / "sub/../run.bat",
           script + "::$DATA",
           shortcut,
       }) {
    SCOPED_TRACE(target);
    // Each group stops at a different check: a quote or space in a web address, no leading drive
    // letter, a missing file, a colon past the drive's, or a type that runs. The spellings with
    // trailing dots or ".." are first resolved to run.bat. An entry that got through would really
    // be opened.
    EXPECT_FALSE(OpenWithDefault(target).has_value());
  }
}

}  // namespace
}  // namespace platform
