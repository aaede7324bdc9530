/*
 * Tests the factory set's table, its placement rules, its checks and the copy on disk. The checks
 * run on the real embedded files as well as on small made-up segments, with verifySet given a
 * lookup that the test controls. ExtractTest works in a temporary folder and uses inode numbers
 * and modification times to tell a file that was replaced from one that was left alone.
 */
#include "factory/factory.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "base/fs.h"
#include "factory/internal.h"
#include "support/temp_dir.h"

namespace factory {
namespace {

namespace fs = std::filesystem;
using namespace detail;

// Spells the table out a second time, so that a changed offset, name or size in Segments has to be
// changed here on purpose too.
TEST(Factory, BuiltInSetIsIntact) {
  auto r = Verify();
  EXPECT_TRUE(r.has_value()) << r.error().message();

  const auto& set = Segments();
  ASSERT_EQ(set.size(), 4u);
  const std::vector<std::tuple<int64_t, std::string, int64_t>> want = {{0x0, "bootloader.bin", 22496},
                                                                       {0x8000, "partition-table.bin", 3072},
                                                                       {0x10000, "plim_card.bin", 2665312},
                                                                       {0x3FA000, "imgava.bin", 1048576}};
  for (size_t i = 0; i < set.size(); ++i) {
    EXPECT_EQ(std::tuple(set[i].Offset, set[i].Name, set[i].Size), want[i]);
    // Lower case matters, because the digest comparison is exact.
    EXPECT_THAT(set[i].SHA256, testing::MatchesRegex("[0-9a-f]{64}"));
    auto bytes = builtinFile("firmware/" + set[i].Name);
    ASSERT_TRUE(bytes.has_value()) << set[i].Name;
    EXPECT_EQ(static_cast<int64_t>(bytes->size()), set[i].Size);
  }
  EXPECT_EQ(set[2].End(), 0x10000 + 2665312);
  EXPECT_TRUE(builtinFile("firmware/imgava.bin")->starts_with("AVA1"));
  // Only the "firmware/" folder holds the set.
  EXPECT_FALSE(builtinFile("bootloader.bin").has_value());
  // A name outside the set yields nothing, even under the right folder.
  EXPECT_FALSE(builtinFile("firmware/cardid.bin").has_value());
}

// The cases sit on both sides of each limit. 0x355000 + 0x1000 ends at 0x356000, where the
// identity area starts, and passes; one byte later it overlaps. At the top, 0x7FF000 + 0x1000 is
// exactly 8 MiB, and 0x1001 is one byte too many. The negative offset ends below zero, so only the
// test of the offset itself can catch it.
TEST(Factory, CheckLayoutPlacementRules) {
  struct Case {
    std::vector<Segment> segments;
    std::string error;  // empty: passes
  } cases[] = {
      {{{0x355000, "below.bin", 0x1000}}, ""},
      {{{0x355001, "touch.bin", 0x1000}}, "touch.bin overlaps the cardid identity area"},
      {{{0x359FFF, "last.bin", 1}}, "last.bin overlaps the cardid identity area"},
      {{{0x35A000, "above.bin", 0x1000}}, ""},
      {{{0x300000, "across.bin", 0x100000}}, "across.bin overlaps the cardid identity area"},
      {{{0x7FF000, "end.bin", 0x1000}}, ""},
      {{{0x7FF000, "over.bin", 0x1001}}, "over.bin does not fit in 8 MB flash"},
      {{{-0x1000, "neg.bin", 0x800}}, "neg.bin does not fit in 8 MB flash"},
      // The first failure in order ends the check.
      {{{0x0, "ok.bin", 0x10}, {0x900000, "far.bin", 1}, {0x356000, "id.bin", 1}},
       "far.bin does not fit in 8 MB flash"},
      {Segments(), ""},
  };
  for (const auto& c : cases) {
    auto r = CheckLayout(c.segments);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      // ASSERT rather than EXPECT, since error() below needs a failed result.
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_TRUE(r.error().Is(ErrIntegrity)) << c.error;
    }
  }
}

// Covers a longer, an empty and an altered input. "abd" has the right length, so it gets as far as
// the digest.
TEST(Factory, CheckSizeThenDigest) {
  const Segment seg{0x1000, "x.bin", 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"};  // "abc"
  EXPECT_TRUE(check(seg, "abc").has_value());
  struct Case {
    Segment seg;
    std::string bytes, error;
  } cases[] = {
      {seg, "abcd", "factory firmware failed its integrity check: x.bin is 4 bytes, want 3"},
      {seg, "", "factory firmware failed its integrity check: x.bin is 0 bytes, want 3"},
      {seg, "abd", "factory firmware failed its integrity check: x.bin SHA-256 mismatch"},
      // Length is checked before the digest.
      {{0, "y.bin", 2, seg.SHA256}, "abc", "factory firmware failed its integrity check: y.bin is 3 bytes, want 2"},
      // The expected digest is compared as written, in lower case.
      {{0, "u.bin", 3, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
       "abc",
       "factory firmware failed its integrity check: u.bin SHA-256 mismatch"},
  };
  for (const auto& c : cases) {
    auto r = check(c.seg, c.bytes);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(r.error().Is(ErrIntegrity));
  }
  EXPECT_EQ(ErrIntegrity.message(), "factory firmware failed its integrity check");
}

// Runs the set's check against an editable copy of the files, to show what is reported and in
// which order.
TEST(Factory, VerifySetOrderLayoutThenFiles) {
  // std::less<> lets find() take the string_view that the lookup receives.
  std::map<std::string, std::string, std::less<>> files;
  for (const auto& s : Segments()) files["firmware/" + s.Name] = std::string(*builtinFile("firmware/" + s.Name));
  // Captures the map by reference, so the edits made below show up in later lookups.
  auto lookup = [&](std::string_view path) -> std::optional<std::string_view> {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_TRUE(verifySet(Segments(), lookup).has_value());

  // Flips one bit and keeps the length, which leaves the fault to the digest check.
  files["firmware/plim_card.bin"][0x1234] ^= 1;
  auto damaged = verifySet(Segments(), lookup);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().message(), "factory firmware failed its integrity check: plim_card.bin SHA-256 mismatch");

  files.erase("firmware/imgava.bin");
  // A set of one segment, because the full set would stop at the damaged plim_card.bin before
  // reaching this file.
  auto missing = verifySet({Segments()[3]}, lookup);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "factory firmware failed its integrity check: imgava.bin missing");
  EXPECT_TRUE(missing.error().Is(ErrIntegrity));

  // A layout fault is found before any file is looked at.
  auto moved = Segments();
  // The first byte of the identity area.
  moved[3].Offset = 0x356000;
  auto r = verifySet(moved, [](std::string_view) -> std::optional<std::string_view> {
    ADD_FAILURE() << "looked up a file";
    return std::nullopt;
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "imgava.bin overlaps the cardid identity area");
}

// Gives each test its own temporary folder, with helpers to inspect what Extract left there.
class ExtractTest : public testing::Test {
 protected:
  static struct stat statOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st;
  }
  static std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
    return names;
  }

  // Must stay declared before root_, which is initialised from it.
  support::TempDir dir_;
  fs::path root_ = dir_.Path();
};

// Extracts, damages two files in different ways, then extracts again: the damaged files must come
// back whole and the other two must stay untouched.
TEST_F(ExtractTest, CopiesOnceAndRepairsDamage) {
  // Neither "state" nor "factory-firmware" exists yet, so Extract has to create the whole chain of
  // folders.
  const std::string state = (root_ / "state" / "factory-firmware").string();
  auto dir = Extract(state);
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_EQ(*dir, state + "/AI-Solvenar-Factory-Default-v1.1.2");
  EXPECT_EQ(entries(*dir),
            (std::set<std::string>{"bootloader.bin", "partition-table.bin", "plim_card.bin", "imgava.bin"}));
  // 07777 keeps the permission bits and drops the file type that st_mode also carries.
  EXPECT_EQ(statOf(*dir).st_mode & 07777, 0755u);
  std::map<std::string, struct stat> first;
  for (const auto& s : Segments()) {
    const fs::path p = fs::path(*dir) / s.Name;
    auto bytes = base::ReadFile(p);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_TRUE(check(s, *bytes).has_value()) << s.Name;
    // Kept for comparison with the state after the second run.
    first[s.Name] = statOf(p);
    EXPECT_EQ(first[s.Name].st_mode & 07777, 0644u) << s.Name;
  }

  // Damage one byte of one file in place and cut another short.
  {
    // Opening for both reading and writing keeps the contents, so a single byte changes. The
    // enclosing block closes the stream, which flushes the byte before the file is examined again.
    std::fstream f(fs::path(*dir) / "plim_card.bin", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0x2000);
    // XOR with a non-zero value always gives a different byte, whatever the file holds at this
    // place.
    f.put('\x5A' ^ static_cast<char>(builtinFile("firmware/plim_card.bin")->at(0x2000)));
  }
  const struct stat damaged = statOf(fs::path(*dir) / "plim_card.bin");
  // Damage of the other kind: this copy fails on its size.
  fs::resize_file(fs::path(*dir) / "imgava.bin", 100);

  auto again = Extract(state);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, *dir);
  for (const auto& s : Segments()) {
    const fs::path p = fs::path(*dir) / s.Name;
    const struct stat now = statOf(p);
    auto bytes = base::ReadFile(p);
    EXPECT_TRUE(check(s, *bytes).has_value()) << s.Name;
    if (s.Name == "plim_card.bin") {
      // The new copy is written while the damaged file still exists, so the two can't share an
      // inode number.
      EXPECT_NE(now.st_ino, damaged.st_ino) << "replaced by a new file";
    } else if (s.Name != "imgava.bin") {
      // Intact files are not copied again.
      EXPECT_EQ(now.st_ino, first[s.Name].st_ino) << s.Name;
      // The inode alone would not reveal a file rewritten in place; the modification time would.
      EXPECT_EQ(now.st_mtim.tv_sec, first[s.Name].st_mtim.tv_sec) << s.Name;
      EXPECT_EQ(now.st_mtim.tv_nsec, first[s.Name].st_mtim.tv_nsec) << s.Name;
    }
  }
  // No temporary file is left behind.
  EXPECT_EQ(entries(*dir).size(), 4u);
}

// Covers a failure halfway through the copy and one before it starts.
TEST_F(ExtractTest, FailuresLeaveNoTemporaryFile) {
  // A folder where a file should be: the rename fails and its ".tmp" is removed.
  const fs::path dir = root_ / "AI-Solvenar-Factory-Default-v1.1.2";
  // The inner folder keeps this one from being empty, and a file can't be renamed over a folder.
  fs::create_directories(dir / "partition-table.bin" / "inside");
  auto r = Extract(root_.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), testing::HasSubstr("partition-table.bin"));
  EXPECT_FALSE(fs::exists(dir / "partition-table.bin.tmp"));
  // Files are copied in the order of Segments, and this one comes before the partition table.
  EXPECT_TRUE(fs::exists(dir / "bootloader.bin")) << "files before it are in place";
  EXPECT_FALSE(fs::exists(dir / "plim_card.bin")) << "the copy stops at the first failure";

  // A file where the set's folder should be.
  std::ofstream(root_ / "blocked").put('x');
  auto blocked = Extract((root_ / "blocked").string());
  ASSERT_FALSE(blocked.has_value());
  // Trouble with the disk must stay distinguishable from a damaged set, which is what ErrIntegrity
  // stands for.
  EXPECT_FALSE(blocked.error().Is(ErrIntegrity));
}

}  // namespace
}  // namespace factory
